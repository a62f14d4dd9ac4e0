"""kel_journal: its reports, recovery of everything a killed process had
(fetches, searches, the next key, snapshot bytes), loads made while it is
open, the lock, and what it refuses: a non-empty arena, damage before the
end, a journal that does not follow its checkpoint, another format version.
Every test runs its processes in a fresh temporary folder, since the graph
and the journal belong to the whole process."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

TESTS = os.path.dirname(os.path.abspath(__file__))
MODES = ["always", "batch", "off"]
JOURNAL = ".kel_journal"
PRELUDE = f"""
import os, signal, sys
sys.path.insert(0, {TESTS!r})
import kel_journal, journal_workload as w

def die():
    sys.stdout.flush()
    os.kill(os.getpid(), signal.SIGKILL)

def save_probe(pools):
    print(json.dumps(w.probe(pools)))
"""
OPEN_KEYS = ["checkpoint", "directory", "elapsed_ms", "records_replayed", "snapshot_loaded", "status", "sync",
             "torn_tail_bytes"]
STATUS_KEYS = ["bytes_since_checkpoint", "checkpoint", "failure", "last_sync_ms", "open", "path",
               "records_since_checkpoint", "sync"]
EMPTY_ARENA = '{"nodes":[{"value":null,"version":0}],"edges":[{"value":null,"version":0}]}'
HEADER_BYTES = 44  # the journal header record with its fragment header


@pytest.fixture
def run(fresh):
    """Runs a snippet (with the journal helpers above) in the test's folder
    and returns the process; `killed` ones must have died by SIGKILL."""

    def go(code, killed=False, ok=True):
        proc = fresh(PRELUDE + textwrap.dedent(code), expect_ok=False)
        if killed:
            assert proc.returncode == -signal.SIGKILL, proc.stderr
        elif ok:
            assert proc.returncode == 0, proc.stderr
        return proc

    go.path = fresh.path
    return go


def lines(proc):
    return [json.loads(line) for line in proc.stdout.splitlines()]


def journal_file(run, generation=1):
    return run.path / JOURNAL / f"journal-{generation}"


# A session that recovers the folder, describes it and stops.
RECOVER = """
print(kel_journal.open({mode!r}))
save_probe(json.load(open("pools.json")))
"""

# A workload with the journal open; the state is probed (the journal closed
# and a plain snapshot saved in another folder) before the process kills itself.
WRITE_AND_DIE = """
print(kel_journal.open({mode!r}))
events = w.run_here({seed}, {steps})
# Nodes that searches rank come in by a JSON load; writes follow.
w.replace_file(".kel_arena.json", w.Workload({seed}).searchable_arena().encode())
if os.path.exists(".kel_arena.bin"):
    os.remove(".kel_arena.bin")
kg.load_arena()
events += w.run_here({seed} + 1, 40)
pools = w.pools_of(events)
json.dump(pools, open("pools.json", "w"))
print(kel_journal.status())
save_probe(pools)
die()
"""


def write_and_die(run, mode="always", seed=1, steps=150):
    return lines(run(WRITE_AND_DIE.format(mode=mode, seed=seed, steps=steps), killed=True))


def recover(run, mode="always", ok=True):
    proc = run(RECOVER.format(mode=mode), ok=ok)
    if not ok:
        return proc
    return lines(proc)


def assert_same_state(recovered, expected):
    different = [k for k in sorted(set(recovered) | set(expected)) if recovered.get(k) != expected.get(k)]
    assert not different, [f"{k}: {recovered.get(k)!r:.300} != {expected.get(k)!r:.300}" for k in different[:5]]


@pytest.mark.parametrize("mode", MODES)
def test_open_status_and_close_reports(run, mode):
    proc = run(f"""
        print(kel_journal.status())
        print(kel_journal.open({mode!r}))
        print(kel_journal.status())
        kg.insert_rule("w", "d", "one")
        kg.insert_rule("w", "d", "two")
        print(kel_journal.status())
        kg.snapshot_arena()
        print(kel_journal.status())
        print(kel_journal.close())
        print(kel_journal.status())
        print(kel_journal.close())
    """)
    closed, opened, empty, written, saved, close, after, again = lines(proc)
    assert closed == after == {"open": False}
    assert list(opened) == OPEN_KEYS
    assert isinstance(opened["elapsed_ms"], float) and opened["elapsed_ms"] >= 0
    assert {k: v for k, v in opened.items() if k != "elapsed_ms"} == {
        "checkpoint": 1, "directory": str(run.path / JOURNAL), "records_replayed": 0, "snapshot_loaded": False,
        "status": "success", "sync": mode, "torn_tail_bytes": 0}
    for status in (empty, written, saved):
        assert list(status) == STATUS_KEYS
        assert status["open"] is True and status["sync"] == mode and status["failure"] is None
        assert status["path"] == str(journal_file(run, status["checkpoint"]))
    assert (empty["checkpoint"], empty["records_since_checkpoint"], empty["bytes_since_checkpoint"]) == (1, 0, 0)
    assert empty["last_sync_ms"] is None
    assert written["checkpoint"] == 1 and written["records_since_checkpoint"] == 2
    assert written["bytes_since_checkpoint"] > 0
    if mode == "always":
        assert isinstance(written["last_sync_ms"], int)
    # A save is a checkpoint: a new, empty journal.
    assert (saved["checkpoint"], saved["records_since_checkpoint"], saved["bytes_since_checkpoint"]) == (2, 0, 0)
    assert close == {"msg": "Journal closed", "status": "success"}
    assert again == {"msg": "The journal was not open", "status": "success"}


@pytest.mark.parametrize("sync", ["ALWAYS", "", "sometimes", "always ", "batch\x00"])
def test_unknown_sync_mode_is_a_value_error_and_opens_nothing(run, sync):
    proc = run(f"""
        try:
            kel_journal.open({sync!r})
        except ValueError as e:
            print(json.dumps(str(e)))
        print(kel_journal.status())
        print(json.dumps(os.path.exists({JOURNAL!r})))
    """)
    message, status, exists = lines(proc)
    assert message == 'sync must be "always", "batch" or "off"'
    assert status == {"open": False} and exists is False


def test_the_graph_module_keeps_its_fifty_functions(run):
    stubs = open(os.path.join(TESTS, os.pardir, "stubs", "kel_graph-stubs", "__init__.pyi")).read()
    names = sorted(re.findall(r"^def (\w+)\(", stubs, re.M))
    assert len(names) == 50
    proc = run("""
        kel_journal.open("off")
        print(json.dumps(sorted(n for n in vars(kg) if not n.startswith("_"))))
        print(json.dumps(sorted(n for n in vars(kel_journal) if not n.startswith("_"))))
        print(json.dumps(issubclass(kel_journal.JournalError, OSError)))
    """)
    graph, journal, is_os_error = lines(proc)
    assert graph == names
    assert journal == [
        "JournalError", "backup_folder", "check_folder", "close", "export_folder", "open", "status", "summarize_folder"
    ]
    assert is_os_error is True


@pytest.mark.parametrize("mode", MODES)
def test_recovery_after_a_kill_reproduces_the_whole_state(run, mode):
    opened, status, expected = write_and_die(run, mode, seed=11)
    assert opened["records_replayed"] == 0
    recovered, probe = recover(run, mode)
    assert recovered["checkpoint"] == status["checkpoint"]
    assert recovered["records_replayed"] == status["records_since_checkpoint"] > 0
    assert recovered["torn_tail_bytes"] == 0
    assert recovered["snapshot_loaded"] == (status["checkpoint"] > 1)
    assert_same_state(probe, expected)
    # Searches ranked something, so the text index took part.
    assert any('"items":[]' not in v[1] for k, v in probe.items() if k.startswith("hybrid_search"))
    # And again, from the folder as the recovery left it.
    assert_same_state(recover(run, mode)[1], expected)


# Loads with the journal open: a binary one, then (the binary file gone) a
# JSON one of searchable nodes, with writes before, between and after.
LOADS = """
print(kel_journal.open("always"))
events = w.run_here(3, 40)
kg.snapshot_arena()  # a checkpoint too
events += w.run_here(4, 20)
print(kg.load_arena())
events += w.run_here(5, 20, saves_and_loads=False)
if os.path.exists(".kel_arena.bin"):
    os.remove(".kel_arena.bin")
w.replace_file(".kel_arena.json", w.Workload(6).searchable_arena().encode())
print(kg.load_arena())
events += w.run_here(7, 20, saves_and_loads=False)
pools = w.pools_of(events)
json.dump(pools, open("pools.json", "w"))
save_probe(pools)
die()
"""


def test_loads_with_the_journal_open_are_recovered_exactly(run):
    opened, from_binary, from_json, expected = lines(run(LOADS, killed=True))
    assert from_binary["msg"] == "Arena loaded from binary disk"
    assert from_json["msg"] == "Arena hydrated from JSON fallback disk"
    # The recovery reads the very bytes loaded, not the files as they are
    # now: here replaced by a new file, as a save replaces them.
    (run.path / "new.json").write_text(EMPTY_ARENA)
    os.replace(run.path / "new.json", run.path / ".kel_arena.json")
    recovered, probe = recover(run)
    assert_same_state(probe, expected)
    names = os.listdir(run.path / JOURNAL)
    assert any(n.startswith("loaded-") and n.endswith(".bin") for n in names), names
    assert any(n.startswith("loaded-") and n.endswith(".json") for n in names), names


# A save with the journal open (a checkpoint), then writes, probed.
SAVE_THEN_WRITE = """
kel_journal.open("always")
events = w.run_here(8, 40, saves_and_loads=False)
kg.snapshot_arena()
events += w.run_here(9, 20, saves_and_loads=False)
pools = w.pools_of(events)
json.dump(pools, open("pools.json", "w"))
save_probe(pools)
die()
"""


def write_in_place(path, content):
    """As a copy onto the file's name does it: the same file, new content."""
    with open(path, "r+b") as f:
        f.truncate(0)
        f.write(content)


def test_a_loaded_file_written_over_in_place_does_not_change_what_is_recovered(run):
    expected = lines(run(LOADS, killed=True))[-1]
    write_in_place(run.path / ".kel_arena.json", EMPTY_ARENA.encode())
    proc = recover(run, ok=False)
    assert proc.returncode == 0, proc.stderr
    assert_same_state(lines(proc)[1], expected)


# The journal rests on the saved binary file itself (a second name for it,
# not a copy): written over in place it no longer is what the checkpoint
# wrote, whatever its size, and recovery refuses it rather than apply the
# journal to other slots.
@pytest.mark.parametrize("same_size", [False, True])
def test_a_saved_file_written_over_in_place_is_refused_at_recovery(run, same_size):
    run(SAVE_THEN_WRITE, killed=True)
    path = run.path / ".kel_arena.bin"
    if same_size:
        content = bytearray(path.read_bytes())
        # One letter of a stored text for another: the file still decodes.
        at = re.search(rb"[a-z]{4}", content).start()
        content[at] = ord("x") if content[at] != ord("x") else ord("y")
    else:
        content = bytes.fromhex("0100000000000000" "00" "00000000") * 2
    write_in_place(path, bytes(content))
    proc = recover(run, ok=False)
    assert proc.returncode != 0
    assert "JournalError" in proc.stderr
    assert "base-2.bin" in proc.stderr
    assert ("has changed since its checkpoint" if same_size else "is not the one its checkpoint follows") in proc.stderr


# One JSON load per session: the second session's load must not take the
# place of the first one's, which the journal still names. The first loads
# nodes, the second none, so that the first session's inserts land in other
# slots if its load were read from the second's file.
LOAD_IN_SESSION = """
print(kel_journal.open("always"))
w.replace_file(".kel_arena.json", {arena}.encode())
print(kg.load_arena())
events = w.run_here({seed}, 30, saves_and_loads=False)
pools = w.pools_of(events)
json.dump(pools, open("pools.json", "w"))
save_probe(pools)
die()
"""


def test_loads_in_later_sessions_keep_the_files_earlier_records_name(run):
    run(LOAD_IN_SESSION.format(arena="w.Workload(21).searchable_arena()", seed=21), killed=True)
    expected = lines(run(LOAD_IN_SESSION.format(arena=repr(EMPTY_ARENA), seed=22), killed=True))[-1]
    proc = recover(run, ok=False)
    assert proc.returncode == 0, proc.stderr
    assert_same_state(lines(proc)[1], expected)


def test_a_load_whose_file_the_journal_cannot_keep_is_refused_and_changes_nothing(run):
    proc = run("""
import resource
kg.insert_rule("w", "d", "saved")
kg.snapshot_arena()
kel_journal.open("always")
kg.insert_rule("w", "d", "after the save")
before = kg.fetch_rules("w", "d")
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (16, resource.RLIM_INFINITY))  # no copy can be written
try:
    kg.load_arena()
    print(json.dumps("loaded"))
except kel_journal.JournalError as e:
    print(json.dumps(str(e)))
resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print(json.dumps(kg.fetch_rules("w", "d") == before))
kg.insert_rule("w", "d", "after the refused load")
print(kg.fetch_rules("w", "d"))
die()
""", killed=True)
    refusal, unchanged, rules = lines(proc)
    assert refusal.startswith("Cannot keep .kel_arena.bin for the journal: ")
    assert unchanged is True
    recovered = run("""
print(kel_journal.open("always"))
print(kg.fetch_rules("w", "d"))
""")
    assert lines(recovered)[1] == rules


def test_a_second_open_in_one_process_is_refused(run):
    proc = run("""
        kel_journal.open("always")
        kg.insert_rule("w", "d", "kept")
        try:
            kel_journal.open("batch")
        except kel_journal.JournalError as e:
            print(json.dumps(str(e)))
        print(kel_journal.status())
        print(kg.fetch_rules("w", "d"))
    """)
    message, status, rules = lines(proc)
    assert message == f"the journal {run.path / JOURNAL} is already open in this process"
    assert status["sync"] == "always" and status["records_since_checkpoint"] == 1
    assert [r["rule"] for r in rules["rules"]] == ["kept"]


def test_a_second_process_is_refused_while_the_first_holds_the_folder(run):
    holder = subprocess.Popen(
        [sys.executable, "-c", PRELUDE + "import json\nimport kel_graph as kg\n" + textwrap.dedent("""
            kel_journal.open("always")
            kg.insert_rule("w", "d", "held")
            print("open", flush=True)
            sys.stdin.read()
            kel_journal.close()
        """)], cwd=run.path, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "open\n"
        refused = run("""
            try:
                kel_journal.open("always")
            except kel_journal.JournalError as e:
                print(json.dumps(str(e)))
            print(kel_journal.status())
            print(kg.fetch_graph_metrics())
        """)
        message, status, metrics = lines(refused)
        assert message == f"the journal {run.path / JOURNAL} is held by process {holder.pid} on {socket.gethostname()}"
        assert status == {"open": False}
        assert metrics["total_nodes"] == 0
    finally:
        holder.stdin.close()
        assert holder.wait(timeout=60) == 0
    # Once the holder is gone, the folder opens and holds its write.
    opened = lines(run('print(kel_journal.open("always")); print(kg.fetch_rules("w", "d"))'))
    assert opened[0]["records_replayed"] == 1
    assert [r["rule"] for r in opened[1]["rules"]] == ["held"]


def folder_bytes(path):
    return {p.name: p.read_bytes() for p in sorted(path.iterdir())}


def test_recovery_into_a_non_empty_arena_is_refused_and_changes_nothing(run):
    write_and_die(run, seed=12, steps=40)
    before = folder_bytes(run.path / JOURNAL)
    proc = run("""
        kg.insert_rule("w", "d", "in memory")
        os.mkdir("side")
        def state():
            os.chdir("side")
            kg.snapshot_arena()
            os.chdir("..")
            return (open("side/.kel_arena.bin", "rb").read(), kg.fetch_graph_metrics(),
                    kg.hybrid_search("w", "d", "memory", [0.5] * 768, 0.5))
        before = state()
        try:
            kel_journal.open("always")
        except kel_journal.JournalError as e:
            print(json.dumps(str(e)))
        print(kel_journal.status())
        print(json.dumps(state() == before))
        print(kg.fetch_rules("w", "d"))
    """)
    message, status, unchanged, rules = lines(proc)
    assert message.startswith(f"the journal {run.path / JOURNAL} has changes to recover, and recovery needs an "
                              "empty arena")
    assert status == {"open": False}
    assert unchanged is True
    assert [r["rule"] for r in rules["rules"]] == ["in memory"]
    # LOCK names the last holder; everything else is as it was.
    after = folder_bytes(run.path / JOURNAL)
    assert {k: v for k, v in after.items() if k != "LOCK"} == {k: v for k, v in before.items() if k != "LOCK"}


def test_a_first_open_keeps_what_is_in_memory(run):
    proc = run("""
        kg.insert_rule("w", "d", "before the journal")
        print(kel_journal.open("always"))
        kg.insert_rule("w", "d", "after")
        die()
    """, killed=True)
    assert lines(proc)[0]["snapshot_loaded"] is False
    rules = lines(run('kel_journal.open("off"); print(kg.fetch_rules("w", "d"))'))[0]
    assert [r["rule"] for r in rules["rules"]] == ["before the journal", "after"]


# Two sessions: the first's state is probed; the second adds one rule, whose
# record is the journal's last.
TWO_SESSIONS_FIRST = """
kel_journal.open("always")
events = w.run_here(13, 40)
pools = w.pools_of(events)
json.dump(pools, open("pools.json", "w"))
path = json.loads(kel_journal.status())["path"]
kel_journal.close()
print(json.dumps(path))
print(os.path.getsize(path))
save_probe(pools)
"""
TWO_SESSIONS_SECOND = """
kel_journal.open("always")
kg.insert_rule("w", "d", "the last record")
path = json.loads(kel_journal.status())["path"]
kel_journal.close()
print(os.path.getsize(path))
save_probe(json.load(open("pools.json")))
"""


@pytest.fixture
def two_sessions(run):
    path, first_size, first = lines(run(TWO_SESSIONS_FIRST))
    second_size, second = lines(run(TWO_SESSIONS_SECOND))
    assert second_size > first_size
    return Path(path), first_size, first, second_size, second


@pytest.mark.parametrize("torn", ["cut in the record", "cut in its fragment header", "garbage", "zeros"])
def test_a_torn_tail_is_cut_and_reported(run, two_sessions, torn):
    path, first_size, first, second_size, second = two_sessions
    data = path.read_bytes()
    assert len(data) == second_size
    if torn == "cut in the record":
        kept, expected = first_size + (second_size - first_size) // 2, first
    elif torn == "cut in its fragment header":
        kept, expected = first_size + 3, first
    else:
        kept, expected = second_size + 100, second
        data += os.urandom(100) if torn == "garbage" else bytes(100)
    path.write_bytes(data[:kept])
    whole = first_size if expected is first else second_size
    # Zeros after the last record are space reserved ahead, not a torn record:
    # the tail is counted up to its last byte that is not zero (a cut may end
    # on a zero byte of a checksum or a record, and random bytes may end in one),
    # and only a tail with such a byte is cut off the file.
    torn_bytes = len(data[whole:kept].rstrip(b"\0"))
    recovered, probe = recover(run)
    assert recovered["torn_tail_bytes"] == torn_bytes
    assert_same_state(probe, expected)
    if torn_bytes:
        assert path.stat().st_size == whole
    again, probe = recover(run)
    assert again["torn_tail_bytes"] == 0
    assert_same_state(probe, expected)


EMPTY_STATE = """
try:
    print(json.dumps(["opened", kel_journal.open("always")]))
except kel_journal.JournalError as e:
    print(json.dumps(["refused", str(e)]))
print(kel_journal.status())
print(kg.fetch_graph_metrics())
"""


def refused(run):
    (outcome, message), status, metrics = lines(run(EMPTY_STATE))
    assert outcome == "refused", f"the journal opened: {message}"
    assert status == {"open": False}
    assert metrics["total_nodes"] == 0 and metrics["total_edges"] == 0, "a refused recovery left nodes behind"
    return message


# Damage in the second record, with the rest of its block or blocks more after it.
@pytest.mark.parametrize("records", [5, 600])
def test_damage_before_the_end_is_refused_naming_its_byte(run, records):
    proc = run(f"""
        kel_journal.open("off")
        for i in range({records}):
            print(json.loads(kel_journal.status())["bytes_since_checkpoint"])
            kg.insert_rule("w", "d", "rule %d" % i)
        kel_journal.close()
    """)
    starts = [HEADER_BYTES + offset for offset in lines(proc)]
    path = journal_file(run)
    data = bytearray(path.read_bytes())
    data[starts[1] + 20] ^= 0x40  # inside the second record's data
    path.write_bytes(bytes(data))
    message = refused(run)
    assert re.fullmatch(rf"the journal {re.escape(str(path))} is damaged at byte {starts[1]}: .+", message), message


def crc32c(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


def masked(crc):
    return ((((crc >> 15) | (crc << 17)) & 0xFFFFFFFF) + 0xA282EAD8) & 0xFFFFFFFF


def reframed_header(data, record):
    """The journal with its header record replaced by `record`, framed with
    its checksum as the writer frames it."""
    header = bytes([1]) + record  # type: a whole record
    crc = masked(crc32c(header)).to_bytes(4, "little")
    return crc + len(record).to_bytes(2, "little") + header + data[HEADER_BYTES:]


def journal_with_rules(run, folder, texts):
    folder.mkdir(exist_ok=True)
    subprocess.run([sys.executable, "-c", PRELUDE + "import kel_graph as kg\n" + textwrap.dedent(f"""
        kel_journal.open("always")
        for text in {texts!r}:
            kg.insert_rule("w", "d", text)
        kel_journal.close()
    """)], cwd=folder, check=True)
    return folder / JOURNAL / "journal-1"


def test_the_framing_of_the_tests_matches_the_writer(run):
    data = journal_with_rules(run, run.path, ["x"]).read_bytes()
    assert data[:HEADER_BYTES] == reframed_header(data, data[7:HEADER_BYTES])[:HEADER_BYTES]


@pytest.mark.parametrize("case", ["another folder's journal", "an earlier generation's journal", "version 2"])
def test_a_journal_that_does_not_follow_its_checkpoint_is_refused(run, case):
    path = journal_with_rules(run, run.path, ["mine"])
    if case == "another folder's journal":
        shutil.copy(journal_with_rules(run, run.path / "other", ["theirs"]), path)
        expected = "the journal does not follow the checkpoint beside it"
    elif case == "an earlier generation's journal":
        old = path.read_bytes()
        run('kel_journal.open("always"); kg.snapshot_arena(); kg.insert_rule("w", "d", "later")')
        path = journal_file(run, 2)
        path.write_bytes(old)
        expected = "the journal does not follow the checkpoint beside it"
    else:
        data = path.read_bytes()
        record = bytearray(data[7:HEADER_BYTES])  # after the 7-byte fragment header
        record[9:13] = (2).to_bytes(4, "little")  # after the kind byte and the magic
        path.write_bytes(reframed_header(data, bytes(record)))
        expected = "journal format version 2, this module reads version 1"
    message = refused(run)
    assert message.startswith(f"the journal {path} ") and message.endswith(expected), message


@pytest.mark.parametrize("files", [["bin"], ["json"], ["bin", "json"], []])
def test_a_first_open_loads_the_snapshot_files_beside_it(run, files):
    # The binary file holds other content than the JSON one, so that which
    # one was loaded shows.
    run("""
        events = w.run_here(14, 60)
        kg.snapshot_arena()
        os.rename(".kel_arena.json", "json")
        events += w.run_here(15, 30)
        kg.snapshot_arena()
        os.replace("json", ".kel_arena.json")
        json.dump(w.pools_of(events), open("pools.json", "w"))
    """)
    for name in {"bin", "json"} - set(files):
        os.remove(run.path / f".kel_arena.{name}")
    expected = lines(run("""
        if os.path.exists(".kel_arena.bin") or os.path.exists(".kel_arena.json"):
            kg.load_arena()
        save_probe(json.load(open("pools.json")))
    """))[0]
    proc = run("""
        print(kel_journal.open("always"))
        save_probe(json.load(open("pools.json")))
    """)
    opened, probe = lines(proc)
    assert opened["snapshot_loaded"] is bool(files)
    assert_same_state(probe, expected)
    # The journal's own copy carries on once the files beside it are gone.
    for name in files:
        os.remove(run.path / f".kel_arena.{name}")
    assert_same_state(recover(run)[1], expected)


def test_without_the_journal_no_journal_file_and_no_thread(run):
    proc = run("""
        import threading
        def threads():
            return [threading.active_count(), len(os.listdir("/proc/self/task"))]
        counts = [threads()]
        w.run_here(16, 80)
        kg.snapshot_arena()
        kg.load_arena()
        counts.append(threads())
        print(json.dumps(counts))
        print(json.dumps(sorted(os.listdir("."))))
        kel_journal.open("batch")
        kg.insert_rule("w", "d", "journaled")
        print(kel_journal.close())
        listing = sorted((n, os.stat(".kel_journal/" + n).st_size, os.stat(".kel_journal/" + n).st_mtime_ns)
                         for n in os.listdir(".kel_journal"))
        w.run_here(17, 80)
        kg.snapshot_arena()
        kg.load_arena()
        print(json.dumps(threads()))
        print(json.dumps(listing == sorted((n, os.stat(".kel_journal/" + n).st_size,
                                            os.stat(".kel_journal/" + n).st_mtime_ns)
                                           for n in os.listdir(".kel_journal"))))
    """)
    counts, files, closed, after_close, untouched = lines(proc)
    assert counts[0] == counts[1]
    assert files == [".kel_arena.bin", ".kel_arena.json"]
    assert closed["msg"] == "Journal closed"
    assert after_close == counts[0], "a thread of the closed journal is still running"
    assert untouched is True
