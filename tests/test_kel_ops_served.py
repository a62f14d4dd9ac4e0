"""The operator commands on a folder that `kel serve` holds: status, backup
and compact go through the server's channel; check reads beside it."""
import json

import pytest

pytest.importorskip("mcp")
pytest.importorskip("starlette")
pytest.importorskip("uvicorn")

from kel_ops_helpers import build_folder, fetch_answers, kel  # noqa: E402
from serve_helpers import issue_token, served  # noqa: E402


def status_of(path):
    result = kel("status", path, "--json")
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def test_served_folder(tmp_path):
    memory = build_folder(tmp_path / "memory")
    copy = tmp_path / "copy"
    with served(memory) as server:
        issue_token(memory, "dev-1")  # a change the server journals
        status = status_of(memory)
        assert status["served"] is True and status["sync"] == "always"
        assert status["held_by"]["pid"] == server.process.pid
        assert kel("check", memory).returncode == 0

        backup = kel("backup", memory, copy)
        assert backup.returncode == 0, backup.stderr
        nodes = status_of(memory)["nodes"]

        compact = kel("compact", memory)
        assert compact.returncode == 0, compact.stderr
        after = status_of(memory)
        assert (after["checkpoint"], after["records_since_checkpoint"]) == (status["checkpoint"] + 1, 0)
        assert after["nodes"] == nodes
    assert status_of(copy)["nodes"] == nodes
    assert fetch_answers(copy) == fetch_answers(memory)
