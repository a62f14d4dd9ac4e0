"""What durable mode does to its files as files: everything in .kel_journal/
takes the permission bits of the snapshot beside it (the folder adds search
wherever read is set), or a plain create's modes when there is no snapshot;
a later chmod of the snapshots is followed; a file being written is private
until its final mode is set; owner and group follow where the process may."""
import json
import os
import pathlib
import signal
import stat
import subprocess
import sys
import tempfile
import textwrap

import pytest

BIN, JSON = ".kel_arena.bin", ".kel_arena.json"
FOLDER = ".kel_journal"
OWNER, GROUP, OTHER = 12345, 12346, 12347

# Printed by a child at each point of its life: every entry under the
# journal folder (the folder itself included) with its permission bits.
PRELUDE = """
import json, os, stat, sys
import kel_graph as kg, kel_journal

def walk(label):
    modes = {".": stat.S_IMODE(os.lstat(".kel_journal").st_mode)}
    for root, folders, files in os.walk(".kel_journal"):
        for name in folders + files:
            path = os.path.join(root, name)
            modes[os.path.relpath(path, ".kel_journal")] = stat.S_IMODE(os.lstat(path).st_mode)
    print(json.dumps([label, modes]), flush=True)
"""


def run(folder, umask, code, check=True):
    script = f"{PRELUDE}\nos.umask({umask})\n{textwrap.dedent(code)}"
    proc = subprocess.run([sys.executable, "-c", script], cwd=folder, capture_output=True, text=True, timeout=120)
    if check:
        assert proc.returncode == 0, proc.stderr
    return walks_in(proc.stdout)


def walks_in(stdout):
    return {label: modes for label, modes in map(json.loads, stdout.splitlines())}


def searchable(bits):
    return bits | ((bits & 0o444) >> 2)


def expected_modes(walk, file_mode, folder_mode):
    """What a walk must show: the folder at folder_mode, every file at file_mode."""
    return {name: folder_mode if name == "." else file_mode for name in walk}


def save_snapshots(folder, mode):
    run(folder, 0o022, "kg.insert_rule('ws', 'dev', 'saved before the journal'); kg.snapshot_arena()")
    for name in (BIN, JSON):
        os.chmod(folder / name, mode)


@pytest.mark.parametrize("snapshot_mode", [0o600, 0o640, 0o644, None], ids=["0600", "0640", "0644", "absent"])
@pytest.mark.parametrize("umask", [0o022, 0o077], ids=["umask022", "umask077"])
def test_every_file_takes_the_snapshots_bits_through_a_journals_life(tmp_path, umask, snapshot_mode):
    if snapshot_mode is not None:
        save_snapshots(tmp_path, snapshot_mode)
    # Without a snapshot, a plain create's modes; the first checkpoint then
    # makes snapshot files with those same bits.
    file_mode = 0o666 & ~umask if snapshot_mode is None else snapshot_mode
    folder_mode = 0o777 & ~umask if snapshot_mode is None else searchable(snapshot_mode)

    walks = run(tmp_path, umask, """
        kel_journal.open()
        walk("open")
        for i in range(20):
            kg.insert_rule("ws", "dev", f"rule {i}")
        walk("inserts")
        kg.snapshot_arena()
        walk("checkpoint")
        kg.insert_rule("ws", "dev", "after the checkpoint")
        kg.load_arena()
        walk("journaled load")
        kel_journal.close()
    """)
    walks |= run(tmp_path, umask, 'kel_journal.open(); walk("reopen"); kg.insert_rule("ws", "dev", "reopened")')

    # A writer killed mid-stream; the next process recovers its records.
    writer = subprocess.Popen(
        [sys.executable, "-c", f"{PRELUDE}\nos.umask({umask})\nkel_journal.open()\nprint('open', flush=True)\n"
         "while True: kg.insert_rule('ws', 'dev', 'written until killed')"],
        cwd=tmp_path, stdout=subprocess.PIPE, text=True)
    assert writer.stdout.readline() == "open\n"
    writer.send_signal(signal.SIGKILL)
    assert writer.wait(timeout=60) == -signal.SIGKILL
    walks |= run(tmp_path, umask, """
        report = json.loads(kel_journal.open())
        assert report["records_replayed"] > 0, report
        walk("recovered")
    """)

    assert list(walks) == ["open", "inserts", "checkpoint", "journaled load", "reopen", "recovered"]
    # The walks saw every kind of file the folder holds.
    seen = set().union(*walks.values())
    assert {"LOCK", "checkpoint-1", "journal-1", "checkpoint-2", "base-2.bin", "loaded-1.bin"} <= seen
    for label, walk in walks.items():
        assert {k: oct(v) for k, v in walk.items()} == {
            k: oct(v) for k, v in expected_modes(walk, file_mode, folder_mode).items()}, label


def test_a_later_chmod_is_followed_by_the_next_checkpoint_and_the_next_open(tmp_path):
    save_snapshots(tmp_path, 0o644)
    walks = run(tmp_path, 0o022, """
        kel_journal.open()
        kg.insert_rule("ws", "dev", "shared at first")
        walk("before")
        for name in (".kel_arena.bin", ".kel_arena.json"):
            os.chmod(name, 0o600)
        kg.insert_rule("ws", "dev", "then private")
        walk("chmod, no checkpoint yet")
        kg.snapshot_arena()
        walk("checkpoint")
    """)
    assert walks["before"] == expected_modes(walks["before"], 0o644, 0o755)
    # Nothing is written between the chmod and the checkpoint but records.
    assert walks["chmod, no checkpoint yet"] == walks["before"]
    assert walks["checkpoint"] == expected_modes(walks["checkpoint"], 0o600, 0o700)

    # Widened for a group while closed: the folder and the files kept in it
    # follow at the next open.
    for name in (BIN, JSON):
        os.chmod(tmp_path / name, 0o640)
    walks = run(tmp_path, 0o022, 'kel_journal.open(); walk("reopen")')
    assert walks["reopen"] == expected_modes(walks["reopen"], 0o640, 0o750)


def test_a_process_refused_by_the_lock_leaves_the_folder_alone(tmp_path):
    """No snapshot: the holder's umask (077) made the folder 0700; another
    process, under umask 022, is refused and changes nothing."""
    holder = subprocess.Popen(
        [sys.executable, "-c", f"{PRELUDE}\nos.umask(0o077)\nkel_journal.open()\nwalk('held')\nsys.stdin.read()"],
        cwd=tmp_path, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        held = walks_in(holder.stdout.readline())["held"]
        assert held == expected_modes(held, 0o600, 0o700)
        refused = run(tmp_path, 0o022, """
            try:
                kel_journal.open()
            except kel_journal.JournalError as error:
                print(json.dumps(["refused", str(error)]))
            walk("after")
        """)
        assert "is held by process" in refused["refused"]
        assert refused["after"] == held
    finally:
        holder.stdin.close()
        holder.wait(timeout=60)


def test_only_the_json_snapshot_sets_the_bits_when_there_is_no_binary_one(tmp_path):
    save_snapshots(tmp_path, 0o640)
    os.chmod(tmp_path / JSON, 0o600)
    os.remove(tmp_path / BIN)
    walks = run(tmp_path, 0o022, 'kel_journal.open(); walk("open")')
    assert set(walks["open"]) == {".", "LOCK", "checkpoint-1", "journal-1", "base-1.bin"}
    assert walks["open"] == expected_modes(walks["open"], 0o600, 0o700)


def test_a_read_only_snapshot_still_leaves_the_journal_writable_by_its_owner():
    """Snapshots at 0440: the journal's files are 0640 and the folder 0750,
    so that their owner (not root, which any mode lets through) can write,
    checkpoint and reopen; the base linked to the snapshot is the snapshot
    itself and keeps its mode."""
    with tempfile.TemporaryDirectory() as where:
        tmp_path = pathlib.Path(where)
        save_snapshots(tmp_path, 0o440)
        become = ""
        if os.geteuid() == 0:
            os.chmod(tmp_path, 0o777)
            for name in (BIN, JSON):
                os.chown(tmp_path / name, OTHER, OTHER)
            become = f"os.setgroups([]); os.setgid({OTHER}); os.setuid({OTHER})"
        walks = run(tmp_path, 0o022, f"""
{become}
kel_journal.open()
kg.insert_rule("ws", "dev", "written beside a read-only snapshot")
kg.snapshot_arena()
kg.insert_rule("ws", "dev", "journaled after the checkpoint")
walk("checkpoint")
""")
        walks |= run(tmp_path, 0o022, f"""
{become}
report = json.loads(kel_journal.open())
assert (report["checkpoint"], report["records_replayed"]) == (2, 1), report
walk("reopen")
""")
    for label, walk in walks.items():
        assert walk.pop("base-2.bin") == 0o440, label
        assert walk == expected_modes(walk, 0o640, 0o750), label


# Builds an arena whose text index makes a checkpoint image of some
# megabytes, then checkpoints again and again.
LARGE_CHECKPOINTER = PRELUDE + """
os.umask(0o022)
words = [f"w{n}" for n in range(40_000)]
for i in range(6_000):
    kg.insert_node_with_edges("KnowledgeItem", " ".join(words[(i * 37 + j * 101) % 40_000] for j in range(60)))
kg.snapshot_arena()
os.chmod(".kel_arena.bin", 0o640)
kel_journal.open()
kg.snapshot_arena()
print("ready", flush=True)
for _ in range(30):
    kg.snapshot_arena()
"""


def journal_files_open_in(pid, folder):
    """The name and stat of each file in `folder` that process `pid` has open.
    Each is opened here and both read from that, so that a descriptor the
    process closes and reuses meanwhile cannot pair one file's name with
    another's mode."""
    fds = f"/proc/{pid}/fd"
    found = []
    try:
        for fd in os.listdir(fds):
            try:
                mine = os.open(f"{fds}/{fd}", os.O_RDONLY | os.O_NONBLOCK)
            except OSError:  # closed meanwhile, or no file
                continue
            try:
                target = os.readlink(f"/proc/self/fd/{mine}")
                if target.startswith(f"{folder}/"):
                    found.append((os.path.basename(target), os.fstat(mine)))
            finally:
                os.close(mine)
    except (FileNotFoundError, ProcessLookupError):  # the process ended meanwhile
        pass
    return found


def test_a_checkpoint_being_written_is_private_until_its_mode_is_set(tmp_path):
    checkpointer = subprocess.Popen([sys.executable, "-c", LARGE_CHECKPOINTER], cwd=tmp_path,
                                    stdout=subprocess.PIPE, text=True)
    assert checkpointer.stdout.readline() == "ready\n"
    folder = tmp_path / FOLDER
    [image] = [name for name in os.listdir(folder) if name.startswith("checkpoint-")]
    written = os.path.getsize(folder / image)
    # Shorter than a finished image: still being written.
    modes_while_written = []
    while checkpointer.poll() is None:
        modes_while_written += [stat.S_IMODE(st.st_mode) for name, st in journal_files_open_in(checkpointer.pid, folder)
                                if name.startswith("checkpoint-") and stat.S_ISREG(st.st_mode) and st.st_size < written]
    assert checkpointer.wait() == 0
    assert len(modes_while_written) >= 10, "too few looks at a checkpoint being written"
    assert set(modes_while_written) == {0o600}
    assert {name: stat.S_IMODE(os.stat(folder / name).st_mode) for name in os.listdir(folder)} == dict.fromkeys(
        os.listdir(folder), 0o640)


# Who opens the journal beside snapshots owned by OWNER:GROUP with mode 0640,
# and the owner and group everything in the folder then has.
@pytest.mark.skipif(os.geteuid() != 0, reason="handing files to other users needs root")
@pytest.mark.parametrize(
    "opener, groups, expected_owner",
    [("root", [], (OWNER, GROUP)), ("another user in the group", [GROUP], (OTHER, GROUP))],
)
def test_owner_and_group_follow_where_the_process_may_set_them(opener, groups, expected_owner):
    # Outside pytest's own folders, which only root may pass through.
    with tempfile.TemporaryDirectory() as where:
        tmp_path = pathlib.Path(where)
        os.chmod(tmp_path, 0o777)
        owners = owners_after_open(tmp_path, opener, groups)
    assert {"LOCK", "checkpoint-1", "journal-1", "base-1.bin", "loaded-1.bin"} <= set(owners)
    assert owners == dict.fromkeys(owners, expected_owner)


def owners_after_open(tmp_path, opener, groups):
    save_snapshots(tmp_path, 0o640)
    for name in (BIN, JSON):
        os.chown(tmp_path / name, OWNER, GROUP)
        os.chmod(tmp_path / name, 0o644 if opener != "root" else 0o640)  # the other user must read it
    become = "" if opener == "root" else f"os.setgroups({groups}); os.setgid({OTHER}); os.setuid({OTHER})"
    run(tmp_path, 0o022, f"{become}\nkel_journal.open()\nkg.insert_rule('ws', 'dev', 'r')\nkg.load_arena()")
    folder = tmp_path / FOLDER
    return {name: (st.st_uid, st.st_gid) for name in [".", *os.listdir(folder)] for st in [os.lstat(folder / name)]}
