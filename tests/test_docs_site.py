"""The documentation site builds with `mkdocs build --strict` (a broken link,
a missing anchor or a page left out of the navigation fails it), holds every
guide, and its design notes give the include levels the layering check uses."""
import importlib.util
import pathlib
import re
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parent.parent
GUIDES = ["durable.md", "fleet.md", "serving.md", "page.md", "operating.md",
          "reference.md", "performance.md", "design.md"]


def test_site_builds_strictly(tmp_path):
    pytest.importorskip("mkdocs")
    proc = subprocess.run([sys.executable, "-m", "mkdocs", "build", "--strict", "--site-dir", str(tmp_path / "site")],
                          cwd=REPO, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    # The benchmarks' records are published beside the guides that link them.
    assert (tmp_path / "site" / "records" / "journal" / "index.html").is_file()


def test_site_holds_every_guide():
    config = (REPO / "mkdocs.yml").read_text(encoding="utf-8")
    nav = set(re.findall(r"^\s*- [^:]+: (\S+\.md)$", config, re.M))
    missing = [page for page in GUIDES if page not in nav or not (REPO / "docs" / page).is_file()]
    assert not missing, f"guides missing from the site: {missing}"


def test_design_notes_give_the_checked_levels():
    module_spec = importlib.util.spec_from_file_location("check_layering", REPO / "scripts" / "check_layering.py")
    layering = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(layering)
    checked = {folder: level + 1 for level, folders in enumerate(layering.LEVELS) for folder in folders}

    design = (REPO / "docs" / "design.md").read_text(encoding="utf-8")
    documented, root = {}, None
    for line in design.split("## The folders and their levels", 1)[1].split("```")[1].splitlines():
        if re.match(r"^\S+/", line):
            root = line.split()[0].rstrip("/")
        elif m := re.match(r"^  (\w+)/\s+(\d+)\s", line):
            documented[f"{root}/{m[1]}"] = int(m[2])
    assert documented == checked
