"""`kel status` and `kel compact` on closed folders and on folders a host holds."""
import json
import os
import socket

import pytest

from kel_ops_helpers import Writer, build_folder, fetch_answers, folder_state, journal_file, kel


@pytest.fixture
def closed(tmp_path):
    return build_folder(tmp_path / "memory")


def status_of(path):
    result = kel("status", path, "--json")
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def test_status_of_a_closed_folder_changes_nothing(closed):
    before = folder_state(closed)
    status = status_of(closed)
    assert folder_state(closed) == before
    assert status["held_by"] is None and status["served"] is False and status["sync"] is None
    assert status["nodes_by_type"]["Rule"] == 12 + 1 - 1 + 20  # inserted, long one, deleted, later
    assert status["nodes_by_type"]["KnowledgeItem"] == 4
    assert status["checkpoint"] == 2
    assert status["records_since_checkpoint"] == 28
    assert 70000 < status["bytes_since_checkpoint"] < status["journal_bytes"]
    assert status["journal_bytes"] == os.path.getsize(journal_file(closed, "journal"))
    assert status["snapshot_bytes"][".kel_arena.bin"] == os.path.getsize(os.path.join(closed, ".kel_arena.bin"))
    readable = kel("status", closed)
    assert "held by: no process" in readable.stdout and "Rule: 32" in readable.stdout
    assert status["nodes"] == json.loads(fetch_answers(closed)[0])["total_nodes"]


def test_reading_commands_while_a_host_holds_the_folder_and_writes(tmp_path):
    memory = tmp_path / "memory"
    memory.mkdir()
    writer = Writer(memory)
    try:
        writer.wait_for(30)
        status = status_of(memory)
        assert status["held_by"] == {"host": socket.gethostname(), "pid": writer.proc.pid}
        assert status["served"] is False
        assert status["nodes_by_type"]["Rule"] >= 30
        for _ in range(3):  # a record being written is never taken for a fault
            check = kel("check", memory)
            assert check.returncode == 0, check.stdout + check.stderr
        before = writer.returned
        export = kel("export", memory)
        assert export.returncode == 0, export.stderr
        texts = sorted(int(json.loads(line)["properties"]["rule_text"][0].split()[1])
                       for line in export.stdout.splitlines())
        assert texts == list(range(len(texts))) and len(texts) - 1 >= before
        compact = kel("compact", memory)
        assert compact.returncode == 2
        assert f"held by process {writer.proc.pid}" in compact.stderr
    finally:
        writer.kill()


def test_compact_folds_the_journal_of_a_closed_folder(closed):
    answers = fetch_answers(closed)  # opening replays the journal, which stays
    result = kel("compact", closed)
    assert result.returncode == 0, result.stderr
    assert "into checkpoint 3" in result.stdout
    status = status_of(closed)
    assert (status["checkpoint"], status["records_since_checkpoint"], status["held_by"]) == (3, 0, None)
    assert fetch_answers(closed) == answers


def test_compact_refuses_a_folder_without_a_journal(tmp_path):
    result = kel("compact", tmp_path)
    assert result.returncode == 2 and "no journal to compact" in result.stderr
    assert list(tmp_path.iterdir()) == []
