"""`kel export FOLDER [--out FILE] [--embeddings]`: every node as one JSON
object per line, read without the folder's lock: one generation and a
prefix of its journal."""
import argparse
import contextlib
import json
import os
import sys
import tempfile
from typing import Any

from kel.ops import EXIT_FAILED, EXIT_OK, folder_files, progress


def add_parser(subparsers: Any) -> None:
    parser = subparsers.add_parser(
        "export",
        help="every node as one JSON object per line (for pandas, DuckDB, jq)",
        description="Writes every node of FOLDER as one JSON object per line: its key, type, workspace, time "
        "stamps (id: creation in ms; marker), properties (each a list of members, newest first), whether it "
        "has an embedding and its edges. Reads one consistent state without the folder's lock.",
    )
    parser.add_argument("folder", metavar="FOLDER")
    parser.add_argument("--out", metavar="FILE", help="write to FILE (made as private as the folder's files) "
                        "instead of standard output")
    parser.add_argument("--embeddings", action="store_true", help="write each embedding's 768 floats")
    parser.set_defaults(run=run)


def _export_to_file(path: str, out: str, embeddings: bool) -> dict[str, Any]:
    import kel_journal

    target = os.path.abspath(out)
    fd, temporary = tempfile.mkstemp(prefix=f".{os.path.basename(target)}.", dir=os.path.dirname(target))
    try:
        os.fchmod(fd, folder_files.file_mode(path))
        report = json.loads(
            progress.run(
                f"kel export: writing {target}",
                lambda: kel_journal.export_folder(path, fd, int(embeddings)),
            )
        )
        os.fsync(fd)
        os.close(fd)
        fd = -1
        os.replace(temporary, target)  # never half an export under the name
        return dict(report)
    finally:
        if fd >= 0:
            os.close(fd)
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)


def run(args: argparse.Namespace) -> int:
    import kel_journal

    path = os.path.abspath(args.folder)
    try:
        if args.out:
            report = _export_to_file(path, args.out, args.embeddings)
            print(f"kel export: {report['nodes']} nodes written to {os.path.abspath(args.out)}", file=sys.stderr)
        else:
            sys.stdout.flush()
            fd = sys.stdout.fileno()

            def export() -> str:
                return kel_journal.export_folder(path, fd, int(args.embeddings))

            # Lines on the terminal show their own progress.
            if os.isatty(fd):
                export()
            else:
                progress.run(f"kel export: reading {path}", export)
    except (kel_journal.JournalError, OSError) as error:
        print(f"kel export: {error}", file=sys.stderr)
        return EXIT_FAILED
    return EXIT_OK
