"""`kel check`: every fault found with its file and byte, nothing changed."""
import json
import os
import random
import re
import shutil

import kel_journal
import pytest

from kel_ops_helpers import Writer, build_folder, folder_state, journal_file, kel

BLOCK = 32768


@pytest.fixture(scope="module")
def pristine(tmp_path_factory):
    return build_folder(tmp_path_factory.mktemp("pristine") / "memory")


@pytest.fixture
def damaged(pristine, tmp_path):
    """A private copy of the pristine folder to damage."""
    copy = str(tmp_path / "memory")
    shutil.copytree(pristine, copy)
    return copy


def record_ends(journal_bytes):
    """Offsets where a record ends (and the zero trailer of a block after one):
    cutting the journal there leaves a shorter journal that is whole."""
    ends, pos = set(), 0
    while pos < len(journal_bytes):
        room = BLOCK - pos % BLOCK
        if room < 7:
            if pos in ends:
                ends.update(range(pos, pos + room + 1))
            pos += room
            continue
        length = journal_bytes[pos + 4] | journal_bytes[pos + 5] << 8
        kind = journal_bytes[pos + 6]
        pos += 7 + length
        if kind in (1, 4):  # a whole record, or the last piece of one
            ends.add(pos)
    return ends


def flip(path, offset, mask=0x5A):
    with open(path, "r+b") as f:
        f.seek(offset)
        byte = f.read(1)[0]
        f.seek(offset)
        f.write(bytes([byte ^ mask]))


def fault_lines(result):
    found = re.findall(r"^(.*): byte (\d+): (.*)$", result.stdout, flags=re.M)
    return [(file, int(offset), rest) for file, offset, rest in found]


def test_whole_folder_passes_and_nothing_changes(pristine):
    before = folder_state(pristine)
    result = kel("check", pristine)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "whole" in result.stdout
    assert result.stderr == ""  # no progress line when not on a terminal
    assert folder_state(pristine) == before


@pytest.mark.parametrize("sync", ["always", "off"])
def test_records_being_written_are_never_faults(tmp_path, sync):
    """A host writing fast: records half copied in, and records running on
    past the end the journal had when the check began (the file grows by
    stretches), are not yet there rather than torn."""
    memory = tmp_path / "memory"
    memory.mkdir()
    writer = Writer(memory, sync=sync, pad=3000, every=0)
    try:
        writer.wait_for(20)
        journal = journal_file(memory, "journal")
        checks = 0
        while checks < 20 or (os.path.getsize(journal) < 3 * (4 << 20) and checks < 400):
            report = json.loads(kel_journal.check_folder(str(memory)))
            assert report["faults"] == [], report
            checks += 1
    finally:
        writer.kill()


# Where a byte is flipped: (file, offset chooser, what a recovery does). The
# report names that very byte: by the checksum that fails, or the field.
REGIONS = [
    ("checkpoint", lambda size: 0, "refuses"),  # its magic text
    ("checkpoint", lambda size: 20, "refuses"),  # generation and salt
    ("checkpoint", lambda size: size // 2, "refuses"),
    ("checkpoint", lambda size: size - 2, "refuses"),  # the stored checksum
    ("base", lambda size: size // 3, "refuses"),
    ("journal", lambda size: 1, "refuses"),  # the first fragment's checksum
    ("journal", lambda size: 4, "refuses"),  # its length
    ("journal", lambda size: 5, "refuses"),
    ("journal", lambda size: 6, "refuses"),  # its type
    ("journal", lambda size: 10, "refuses"),  # the header record's data
    ("journal", lambda size: BLOCK + 100, "refuses"),  # inside the record that spans blocks
    ("journal", lambda size: size // 2 + 3, "refuses"),
    ("journal", lambda size: size - 3, "drops the torn tail"),  # the last record
]


@pytest.mark.parametrize("region,where,recovery", REGIONS)
def test_flipped_byte_is_reported_with_file_and_offset(damaged, region, where, recovery):
    path = journal_file(damaged, region)
    offset = where(os.path.getsize(path))
    flip(path, offset)
    before = folder_state(damaged)
    result = kel("check", damaged)
    assert result.returncode == 1, result.stdout + result.stderr
    lines = fault_lines(result)
    assert len(lines) == 1, result.stdout
    assert lines[0][:2] == (path, offset)
    assert recovery in lines[0][2]
    assert folder_state(damaged) == before


@pytest.mark.parametrize(
    "damage,expect",
    [
        ("remove base", "missing"),
        ("cut base", "bytes where its checkpoint expects"),
        ("cut checkpoint", "checkpoint fails its checksum"),
        ("journal of another checkpoint", "salt"),
        ("no checkpoint", "journal files but no checkpoint"),
    ],
)
def test_missing_and_mismatched_files(damaged, damage, expect):
    journal_folder = os.path.join(damaged, ".kel_journal")
    base, checkpoint, journal = (journal_file(damaged, p) for p in ("base", "checkpoint", "journal"))
    if damage == "remove base":
        os.unlink(base)
    elif damage == "cut base":
        os.truncate(base, os.path.getsize(base) - 1)
    elif damage == "cut checkpoint":
        os.truncate(checkpoint, os.path.getsize(checkpoint) - 9)
    elif damage == "journal of another checkpoint":
        # The same generation's journal, begun by another checkpoint (salt).
        other = damaged + "-other"
        build_folder(other)
        shutil.copyfile(journal_file(other, "journal"), journal)
    elif damage == "no checkpoint":
        os.unlink(checkpoint)
    result = kel("check", damaged)
    assert result.returncode == 1, result.stdout + result.stderr
    assert expect in result.stdout
    assert all(line.startswith(journal_folder) for line in result.stdout.splitlines())


def test_unreadable_folders_exit_2(tmp_path):
    assert kel("check", tmp_path / "nowhere").returncode == 2
    empty = tmp_path / "empty"
    empty.mkdir()
    result = kel("check", empty)
    assert result.returncode == 2
    assert "no journal and no snapshot files" in result.stderr


def test_plain_snapshot_folder_is_checked_as_a_load_reads_it(tmp_path):
    # A folder never opened in durable mode: its binary snapshot, and the
    # JSON file a load falls back to.
    from kel_ops_helpers import python

    python("import kel_graph as kg\nkg.insert_rule('w', 'd', 'r')\nkg.snapshot_arena()\n", cwd=tmp_path)
    assert kel("check", tmp_path).returncode == 0
    os.truncate(tmp_path / ".kel_arena.bin", 30)
    result = kel("check", tmp_path)
    assert result.returncode == 1
    assert ".kel_arena.bin: byte" in result.stdout and "reads .kel_arena.json instead" in result.stdout


FUZZ_RUNS = int(os.environ.get("KEL_OPS_FUZZ_RUNS", "200"))


def test_fuzz_flips_and_cuts_never_pass_a_damaged_file(pristine, tmp_path):
    """Random flips and cuts of the journal and the checkpoint: the check
    never crashes, and passes only a journal cut where a record ends."""
    rng = random.Random(34)
    names = {p: journal_file(pristine, p) for p in ("journal", "checkpoint")}
    originals = {p: open(path, "rb").read() for p, path in names.items()}
    ends = record_ends(originals["journal"])
    work = str(tmp_path / "memory")
    shutil.copytree(pristine, work)
    for run in range(FUZZ_RUNS):
        part = rng.choice(sorted(names))
        target = journal_file(work, part)
        data = bytearray(originals[part])
        cut = rng.random() < 0.25
        if cut:
            at = rng.randrange(len(data))
            del data[at:]
        else:
            at = rng.randrange(len(data))
            data[at] ^= rng.randrange(1, 256)
        with open(target, "wb") as f:
            f.write(data)
        report = json.loads(kel_journal.check_folder(work))
        whole_cut = cut and part == "journal" and at in ends
        if whole_cut:
            assert report["faults"] == [], (run, part, at)
        else:
            assert report["faults"], (run, part, "cut" if cut else "flip", at)
            assert {f["file"] for f in report["faults"]} == {target}
            if cut:
                assert all(f["offset"] <= at for f in report["faults"])
            else:
                assert [f["offset"] for f in report["faults"]] == [at], (run, part, at, report)
        with open(target, "wb") as f:
            f.write(originals[part])
