import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest


@pytest.fixture
def fresh(tmp_path):
    """Runs a snippet in a new interpreter (a fresh, empty graph) inside a
    temporary directory; returns its standard output. The snippet has
    `kel_graph` imported as `kg` and `json` available."""

    def run(code, expect_ok=True):
        script = "import json\nimport kel_graph as kg\n" + textwrap.dedent(code)
        proc = subprocess.run(
            [sys.executable, "-c", script],
            cwd=tmp_path,
            capture_output=True,
            text=True,
            env=os.environ.copy(),
            timeout=300,
        )
        if expect_ok:
            assert proc.returncode == 0, proc.stderr
        return proc

    run.path = tmp_path
    return run


def loads(text):
    return json.loads(text)


@pytest.fixture
def small_disk(tmp_path):
    """A 16 MB tmpfs, so that a test can fill the disk; skipped where none can
    be mounted (no mount command, or no right to mount)."""
    mount = tmp_path / "disk"
    mount.mkdir()
    if shutil.which("mount") is None:
        pytest.skip("no mount command here")
    proc = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", str(mount)], capture_output=True)
    if proc.returncode != 0:
        pytest.skip(f"no tmpfs can be mounted here: {proc.stderr.decode(errors='replace').strip()}")
    try:
        yield mount
    finally:
        subprocess.run(["umount", "-l", str(mount)], check=False)
