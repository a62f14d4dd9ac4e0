"""`kel backup`: a consistent copy that opens as it is, as private as its
source, of a closed folder and of one a host keeps writing."""
import json
import os
import random
import shutil
import stat
import tempfile
import threading
import time

import kel_journal
import pytest

from kel_ops_helpers import Writer, build_folder, fetch_answers, journal_file, kel, writer_inserts


@pytest.fixture(scope="module")
def closed(tmp_path_factory):
    path = build_folder(tmp_path_factory.mktemp("closed") / "memory")
    # An owner-only folder: the copy must be no more open.
    for root, dirs, files in os.walk(path):
        os.chmod(root, 0o700)
        for name in files:
            os.chmod(os.path.join(root, name), 0o600)
    os.chmod(journal_file(path, "journal"), 0o640)  # a mode of its own, kept by the copy
    return path


def modes(path):
    found = {}
    for root, dirs, files in os.walk(path):
        for name in [*dirs, *files, "."]:
            full = os.path.join(root, name)
            found[os.path.normpath(os.path.relpath(full, path))] = stat.S_IMODE(os.lstat(full).st_mode)
    return found


def other_file_system(tmp_path):
    shm = "/dev/shm"
    if not os.path.isdir(shm) or os.stat(shm).st_dev == os.stat(tmp_path).st_dev:
        pytest.skip("no second file system at /dev/shm")
    return tempfile.mkdtemp(dir=shm)


@pytest.mark.parametrize("where", ["same file system", "another file system"])
def test_closed_folder_copy_opens_with_the_same_answers(closed, tmp_path, where):
    linked = where == "same file system"
    parent = str(tmp_path) if linked else other_file_system(tmp_path)
    dest = os.path.join(parent, "copy")
    try:
        result = kel("backup", closed, dest)
        assert result.returncode == 0, result.stderr
        assert modes(dest) == {name: mode for name, mode in modes(closed).items() if name != ".kel_journal/LOCK"}
        for name in ("checkpoint", "base"):  # linked where they can be
            assert os.path.samefile(journal_file(dest, name), journal_file(closed, name)) == linked
        assert not os.path.samefile(journal_file(dest, "journal"), journal_file(closed, "journal"))
        assert kel("check", dest).returncode == 0
        assert fetch_answers(dest) == fetch_answers(closed)
    finally:
        if not linked:
            shutil.rmtree(parent)


@pytest.mark.parametrize("case", ["dest exists", "dest inside", "no memory"])
def test_refuses_and_leaves_nothing_behind(closed, tmp_path, case):
    source, target = closed, tmp_path / "copy"
    if case == "dest exists":
        target.mkdir()
    elif case == "dest inside":
        target = os.path.join(closed, "nested")
    else:
        source = tmp_path / "empty"
        source.mkdir()
    result = kel("backup", source, target)
    assert result.returncode == 2
    assert "kel backup:" in result.stderr
    assert not os.path.exists(os.path.join(closed, "nested"))
    expected = {"dest exists": ["copy"], "dest inside": [], "no memory": ["empty"]}[case]
    assert sorted(p.name for p in tmp_path.iterdir()) == expected


def check_copy(dest, returned_before, returned_after):
    """The copy holds a prefix of the writer's inserts: every one that had
    returned when the backup began, and none beyond the one in flight."""
    held = writer_inserts(dest)
    assert held == list(range(len(held))), "a gap in the copy"
    assert len(held) - 1 >= returned_before
    assert len(held) - 1 <= returned_after + 1


def test_backup_under_a_writing_host(tmp_path):
    memory = tmp_path / "memory"
    memory.mkdir()
    writer = Writer(memory)
    try:
        writer.wait_for(120)
        before = writer.returned
        result = kel("backup", memory, tmp_path / "copy")
        assert result.returncode == 0, result.stderr
    finally:
        after = writer.kill()
    check_copy(tmp_path / "copy", before, after)


KILL_ROUNDS = int(os.environ.get("KEL_OPS_KILL_ROUNDS", "3"))


def test_backup_while_the_writer_is_killed_at_random_moments(tmp_path):
    rng = random.Random(7)
    for round_ in range(KILL_ROUNDS):
        memory = tmp_path / f"memory-{round_}"
        memory.mkdir()
        writer = Writer(memory)
        try:
            writer.wait_for(rng.randrange(20, 160))
            before = writer.returned
            dest = tmp_path / f"copy-{round_}"
            outcome = {}
            copy = lambda: outcome.update(r=kel_journal.backup_folder(str(memory), str(dest)))  # noqa: E731
            backup = threading.Thread(target=copy)
            backup.start()
            time.sleep(rng.random() * 0.02)
        finally:
            after = writer.kill()
        backup.join(60)
        assert json.loads(outcome["r"])["status"] == "success"
        check_copy(dest, before, after)
