"""Crash safety of snapshot_arena: a process killed at any moment of a save,
or two processes saving into one directory at once, never leave a truncated
or mixed snapshot file behind, nor a temporary file that outlives the next
save."""
import json
import random
import re
import subprocess
import sys
import time

FROM_BINARY = "Arena loaded from binary disk"
FROM_JSON = "Arena hydrated from JSON fallback disk"
BASE_RULES = 10_000  # each save takes tens of milliseconds
ADDED_PER_TRIAL = 3
TRIALS = 50

# Fills a fresh graph with rules and saves it, reporting the last save's time.
SETUP = """
import sys, time, kel_graph as kg
for i in range(int(sys.argv[1])):
    kg.insert_rule("w", "d", "rule text %d" % i)
for _ in range(int(sys.argv[2]) if len(sys.argv) > 2 else 1):
    start = time.perf_counter()
    kg.snapshot_arena()
print(time.perf_counter() - start)
"""

# Loads the last snapshot, adds rules, then saves over and over until killed.
WRITER = """
import sys, kel_graph as kg
kg.load_arena()
for i in range(int(sys.argv[1])):
    kg.insert_rule("w", "d", "added")
print("ready", flush=True)
for _ in range(int(sys.argv[2])):
    kg.snapshot_arena()
"""

# Answers each input line with the load message and the number of rules.
# "bin" loads the snapshot as it lies; "json" loads a copy of the JSON file
# alone in a side directory, so that load_arena has to decode that file;
# "<file> <target>" loads a copy of that file alone under the target's name.
CHECKER = """
import json, os, shutil, sys, kel_graph as kg
here = os.getcwd()
for line in sys.stdin:
    words = line.split()
    if words != ["bin"]:
        source, target = words if len(words) == 2 else (".kel_arena.json", ".kel_arena.json")
        shutil.rmtree("../side", ignore_errors=True)
        os.makedirs("../side")
        shutil.copy(source, "../side/" + target)
        os.chdir("../side")
    try:
        msg = json.loads(kg.load_arena())["msg"]
        rules = len(json.loads(kg.fetch_rules("w", "d"))["rules"])
    except Exception as e:
        msg, rules = repr(e), -1
    os.chdir(here)
    print(json.dumps([msg, rules]), flush=True)
"""


def temporaries(directory):
    return sorted(p.name for p in directory.iterdir() if p.name not in (".kel_arena.bin", ".kel_arena.json"))


def python(code, cwd, *args, **kwargs):
    return subprocess.Popen([sys.executable, "-c", code, *map(str, args)], cwd=cwd, **kwargs)


class Checker:
    def __init__(self, directory):
        self.proc = python(CHECKER, directory, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def load(self, which):
        self.proc.stdin.write(which + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def test_killed_saves_always_leave_an_intact_snapshot(tmp_path):
    snap = tmp_path / "snap"
    snap.mkdir()
    setup = python(SETUP, snap, BASE_RULES, stdout=subprocess.PIPE, text=True)
    save_seconds = float(setup.communicate(timeout=120)[0])
    checker = Checker(snap)
    rng = random.Random(7)
    binary_rules = json_rules = BASE_RULES
    killed = {}  # writer pid -> the number of rules it saved
    try:
        for trial in range(TRIALS):
            writer = python(WRITER, snap, ADDED_PER_TRIAL, 10**9, stdout=subprocess.PIPE, text=True)
            assert writer.stdout.readline() == "ready\n"
            # Mostly within the first two saves: before, during or after the
            # first replacement of each file; the writer keeps saving, so a
            # later kill still lands inside some save.
            time.sleep(rng.uniform(0, 2 * save_seconds))
            writer.kill()
            writer.wait()
            writer.stdout.close()

            target = killed[writer.pid] = binary_rules + ADDED_PER_TRIAL
            msg, loaded = checker.load("bin")
            assert msg == FROM_BINARY, f"trial {trial}: {msg}"
            assert loaded in (binary_rules, target), f"trial {trial}"
            msg, in_json = checker.load("json")
            assert msg == FROM_JSON, f"trial {trial}: {msg}"
            assert in_json in (json_rules, target), f"trial {trial}"
            binary_rules, json_rules = loaded, in_json

            # A killed save leaves no temporary file, except for a whole new
            # snapshot caught in the instant between naming it and renaming
            # it into place; a later save removes that one.
            for name in temporaries(snap):
                replaces, owner = re.fullmatch(r"(.+)\.tmp\.(\d+)\.\d+", name).groups()
                assert int(owner) in killed, name
                msg, rules = checker.load(f"{name} {replaces}")
                assert msg == {".kel_arena.bin": FROM_BINARY, ".kel_arena.json": FROM_JSON}[replaces], name
                assert rules == killed[int(owner)], name
    finally:
        checker.close()
    saver = python(SETUP, snap, 0, stdout=subprocess.DEVNULL)
    assert saver.wait(timeout=120) == 0
    assert temporaries(snap) == []


def test_concurrent_saves_into_one_directory_leave_one_whole_snapshot(tmp_path):
    snap = tmp_path / "snap"
    snap.mkdir()
    # Two writers with different contents save at once, several times each.
    writers = [python(SETUP, snap, BASE_RULES + added, 8, stdout=subprocess.DEVNULL) for added in (1, 2)]
    for w in writers:
        assert w.wait(timeout=120) == 0
    # Completed saves leave no temporary files behind.
    assert sorted(p.name for p in snap.iterdir()) == [".kel_arena.bin", ".kel_arena.json"]
    checker = Checker(snap)
    try:
        for which, expected_msg in (("bin", FROM_BINARY), ("json", FROM_JSON)):
            msg, loaded = checker.load(which)
            assert msg == expected_msg
            assert loaded in (BASE_RULES + 1, BASE_RULES + 2)
    finally:
        checker.close()
