"""MkDocs hook: publishes the benchmarks' records, which live beside the
benchmarks in bench/results/, as the site's records/ section, with an index
page listing them. The guides show current figures and link the records for
their history as ../bench/results/NAME, a link that also works when the
repository is browsed; on the site it leads to records/NAME, so a record
renamed or removed breaks the build's link check."""
import pathlib

from mkdocs.structure.files import File, Files, InclusionLevel

RESULTS = pathlib.Path(__file__).resolve().parents[2] / "bench" / "results"
PUBLISHED = {".md", ".png", ".svg"}


def title_of(record: pathlib.Path) -> str:
    for line in record.read_text(encoding="utf-8").splitlines():
        if line.startswith("# "):
            return line[2:].strip()
    return f"{record.stem} benchmark"


def on_files(files: Files, config) -> Files:
    records = sorted(p for p in RESULTS.iterdir() if p.suffix in PUBLISHED)
    for record in records:
        # Reached through the index and the guides' links, not the navigation.
        files.append(File.generated(config, f"records/{record.name}", abs_src_path=str(record),
                                    inclusion=InclusionLevel.NOT_IN_NAV))
    listing = "".join(f"- [{title_of(r)}]({r.name}) (`bench/results/{r.name}`)\n"
                      for r in records if r.suffix == ".md")
    index = ("# Measurement records\n\n"
             "Each benchmark's dated runs: the machine, the command, individual runs, and what was\n"
             "tried and not kept. The guides and the performance page show the current figures.\n\n"
             + listing)
    files.append(File.generated(config, "records/index.md", content=index))
    return files


def on_page_markdown(markdown: str, page, config, files) -> str:
    depth = page.file.src_uri.count("/")
    return markdown.replace("](" + "../" * (depth + 1) + "bench/results/", "](" + "../" * depth + "records/")
