"""kel_journal when the disk fails it: a write whose change the journal
cannot keep (no space, an I/O error, a file-size limit, a failed flush)
raises JournalError and leaves memory as it was, later writes are refused
before they change anything, reads answer from what is durable, and close()
then open() goes on. Faults are injected at the journal's file layer
(KEL_JOURNAL_FAULT) in every sync mode, for a write of every family, and the
state is compared with a replay of the calls that returned: in the failing
process, after going on, and after a restart. A small tmpfs gives a real
full disk where one can be mounted."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import journal_workload as workload  # noqa: E402

TESTS = os.path.dirname(os.path.abspath(__file__))
WORKLOAD = os.path.join(TESTS, "journal_workload.py")
MODES = ["always", "batch", "off"]
FAULTS = {"write:ENOSPC": "No space left on device", "write:EIO": "Input/output error",
          "write:EFBIG": "File too large", "sync:EIO": "Input/output error"}
# One write of every family, in three groups: each fault meets every group
# in one of the modes, and each mode every group under one of the faults.
TARGETS = [
    ["insert_rule", "store_project_goal", "insert_episodic_log", "insert_proactive_insight",
     "insert_research_metric", "insert_external_knowledge", "store_curated_source", "load_arena"],
    ["delete_rule", "store_halvoreth_log", "fetch_undelivered_insights", "provision_api_key", "authorize_email",
     "upsert_core_identity", "insert_node_with_edges", "snapshot_arena"],
    ["delete_node", "delete_curated_source", "revoke_developer_account", "update_device_info",
     "update_psych_profile", "store_deployment_marker", "query_graph", "store_halvoreth_recommendation"],
]
# Calls that never change the graph, and the file steps beside the calls.
READS = set(workload.READ_WEIGHTS)

# The writer: a workload with the journal open, then for each target: the
# fault armed (close, open: a new checkpoint from memory), the target call,
# a few more calls, the reads, and the documented way to go on. Every call
# and what the process saw is reported on standard output.
DRIVER = r"""
import json, os, re, sys, time
sys.path.insert(0, TESTS)
import kel_graph as kg, kel_journal
import journal_workload as w

mode, fault, targets, seed = json.loads(sys.argv[1])
events = []
reporter = w.Reporter()
def report(*event):
    events.append(list(event))
    reporter(*event)
work = w.Workload(seed)
index = 0

def calls(steps):
    global index
    w.write_calls(report, work, index, steps)
    index += steps

def call(name, args):
    work.pending = [(name, args)]
    calls(1)
    return events[-1][2]

def key_in(answer):
    return re.search(r"NodeKey\(\d+v\d+\)", answer[1]).group(0)

# Each target's arguments, made by a call before the fault where it needs
# a record to act on.
def prepared(name):
    if name == "delete_rule" or name == "delete_node":
        return [key_in(call("insert_rule", ["ws-main", "dev-ada", "to be deleted"]))]
    if name == "delete_curated_source":
        return [key_in(call("store_curated_source", ["TrustedSource", "example.org", "to be deleted"]))]
    if name == "fetch_undelivered_insights":
        call("insert_proactive_insight", [None, "dev-ada", json.dumps({"text": "handed over", "priority": 1})])
        return ["dev-ada"]
    if name in ("revoke_developer_account", "update_device_info"):
        call("provision_api_key", ["uid-target", "team-a", "tok-target", "device-target", "text"])
        return ["uid-target"] if name == "revoke_developer_account" else ["tok-target", "hôte", "vim"]
    if name == "load_arena":
        call("snapshot_arena", [])
    return FIXED[name]

FIXED = {
    "insert_rule": ["ws-main", "dev-ada", "a rule"],
    "store_project_goal": ["dev-ada", "ws-main", "a goal"],
    "insert_episodic_log": ["ws-main", "dev-ada", json.dumps({"text": "a log"}), [0.5] * w.DIMENSIONS],
    "insert_proactive_insight": [None, "dev-ada", json.dumps({"text": "an insight", "priority": 2})],
    "insert_research_metric": ["ws-main", "dev-ada", json.dumps({"metric": 1})],
    "insert_external_knowledge": [None, "dev-ada", "llvm regalloc", json.dumps({"result": 1}), 2**63 - 1],
    "store_curated_source": ["BlacklistedSource", "example.org", "a source"],
    "store_halvoreth_log": ["2024-01-01T00:00:00Z", "a log"],
    "store_halvoreth_recommendation": ["refactor", "a recommendation", "0.9"],
    "provision_api_key": ["uid-new", "team-a", "tok-new", "device-new", "a device"],
    "authorize_email": ["new@example.org"],
    "upsert_core_identity": ["dev-ada", json.dumps({"core": 1})],
    "update_psych_profile": ["dev-ada", json.dumps({"profile": 1})],
    "insert_node_with_edges": ["KnowledgeItem", json.dumps({"text": "parser words"}), "ws-main",
                               [0.25] * w.DIMENSIONS],
    "store_deployment_marker": ["deploy-new"],
    "query_graph": [json.dumps({"action": "SCHEDULE_LABOR", "payload": {"job": "a job", "n": 1}})],
    "snapshot_arena": [],
    "load_arena": [],
}

report("open", kel_journal.open(mode))
calls(30)
for name in targets:
    args = prepared(name)
    kel_journal.close()
    os.environ["KEL_JOURNAL_FAULT"] = fault
    report("armed", kel_journal.open(mode))
    report("target", name)
    call(name, args)
    if mode == "batch":
        time.sleep(0.3)  # the flusher meets a failing flush meanwhile
    calls(4)
    report("status", kel_journal.status())
    report("reads", w.probe(w.pools_of(events), reads_only=True))
    try:
        report("close", ["ok", kel_journal.close()])
    except kel_journal.JournalError as error:
        report("close", ["raised", str(error)])
    del os.environ["KEL_JOURNAL_FAULT"]
    report("went on", kel_journal.open(mode))
    calls(6)
report("probe", w.probe(w.pools_of(events)))
report("end")
"""


@pytest.fixture(scope="module")
def clock_env(tmp_path_factory):
    env = os.environ.copy()
    shim = workload.clock_shim(str(tmp_path_factory.mktemp("shim")))
    env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD", ""), shim]))
    for name in ("KEL_JOURNAL_CRASH_AT", "KEL_JOURNAL_FAULT"):
        env.pop(name, None)
    return env


def run_role(args, cwd, env):
    proc = subprocess.run([sys.executable, WORKLOAD, *map(str, args)], cwd=cwd, env=env, capture_output=True,
                          text=True, encoding="utf-8", timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout)


# A fresh graph into which the calls the journal did not refuse are
# replayed, each answering as it did when reported; before the calls at
# `marks` it reads as the writer read with its journal failed, and at the
# end it probes.
REPLAY = r"""
import json, sys
sys.path.insert(0, TESTS)
import journal_workload as w

with open(sys.argv[1], encoding="utf-8") as f:
    plan = json.load(f)
calls, out = plan["calls"], {"reads": []}
for done in range(len(calls) + 1):
    if done in plan["marks"]:
        out["reads"].append(w.probe(plan["pools"], reads_only=True))
    if done < len(calls):
        index, name, args, answer = calls[done]
        w.set_clock(w.FIRST_CALL_MS + index)
        again = w.perform(name, args)
        if again != answer:
            sys.exit(f"call {index} {name} answered {again!r} in the replay, {answer!r} when reported")
out["probe"] = w.probe(plan["pools"])
print(json.dumps(out))
"""


def not_refused(calls):
    return [[i, n, a, answer] for i, n, a, answer in calls if answer[:2] != ["raised", "JournalError"]]


def replay(events, tmp_path, env):
    """What a replay of the reported calls reads at each of the writer's
    reads, and its probe at the end."""
    kept = not_refused(workload.calls_of(events)[0])
    marks = [len(not_refused(workload.calls_of(events[:n])[0])) for n, e in enumerate(events) if e[0] == "reads"]
    plan = tmp_path / "plan.json"
    plan.write_text(json.dumps({"calls": kept, "marks": marks, "pools": workload.pools_of(events)}))
    folder = tmp_path / "replay"
    folder.mkdir()
    proc = subprocess.run([sys.executable, "-c", f"TESTS = {TESTS!r}\n" + REPLAY, str(plan)], cwd=folder, env=env,
                          capture_output=True, text=True, encoding="utf-8", timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout)


def differences(got, want):
    keys = sorted(set(got) | set(want))
    return [f"{k}: {got.get(k)!r:.300} != {want.get(k)!r:.300}" for k in keys if got.get(k) != want.get(k)][:5]


def rounds_of(events):
    """The events of each target's round, from its arming to its going on."""
    rounds, current = [], None
    for event in events:
        if event[0] == "armed":
            current = []
            rounds.append(current)
        if current is not None:
            current.append(event)
        if event[0] == "went on":
            current = None
    return rounds


def changes_nothing(call):
    """Handing over insights when there are none is a read."""
    return call[1] == "fetch_undelivered_insights" and json.loads(call[3][1])["insights"] == []


def check_round(round_events, mode, fault):
    cause = FAULTS[fault]
    target = next(e[1] for e in round_events if e[0] == "target")
    returned, _ = workload.calls_of(round_events)
    by_event = {e[0]: e[1] for e in round_events if e[0] not in ("call", "done")}
    journal_errors = [answer[2] for _, name, _, answer in returned if answer[:2] == ["raised", "JournalError"]]
    # Once a write raised, no later write returned.
    first = next((n for n, call in enumerate(returned) if call[3][:2] == ["raised", "JournalError"]), None)
    if first is not None:
        late = [call for call in returned[first:] if call[1] not in READS and call[3][0] == "ok"
                and not call[1].startswith(".") and not changes_nothing(call)]
        assert not late, f"{target}: writes returned after the failure: {late}"
        assert all(e == f"journal write failed: {cause}" for e in journal_errors), journal_errors
        assert json.loads(by_event["status"])["failure"] == f"journal write failed: {cause}"
        # A failure a call raised is not raised again by close.
        assert by_event["close"] == ["ok", json.dumps({"msg": "Journal closed", "status": "success"},
                                                      separators=(",", ":"))]
    else:
        # Only a flush at close meets a failing flush without a later call to refuse.
        assert fault == "sync:EIO" and mode != "always", f"{target}: no call met the fault"
        assert by_event["close"] == ["raised", f"the journal closed after a failure: journal write failed: {cause}"]
    if fault.startswith("write:") or mode == "always":
        assert returned[0][3][:2] == ["raised", "JournalError"] or target == "snapshot_arena", \
            f"{target} returned {returned[0][3]} though its change could not be journaled"
    armed, went_on = json.loads(by_event["armed"]), json.loads(by_event["went on"])
    assert went_on["status"] == "success" and went_on["checkpoint"] > armed["checkpoint"]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("fault", list(FAULTS))
def test_a_failed_write_of_every_family_leaves_what_a_replay_of_the_returned_calls_leaves(
        tmp_path, clock_env, mode, fault):
    group = TARGETS[(MODES.index(mode) + list(FAULTS).index(fault)) % len(TARGETS)]
    folder = tmp_path / "data"
    folder.mkdir()
    env = dict(clock_env, TESTS=TESTS)
    driver_arguments = json.dumps([mode, f"{fault}:0", group, 40 + MODES.index(mode)])
    proc = subprocess.run([sys.executable, "-c", f"TESTS = {TESTS!r}\n" + DRIVER, driver_arguments], cwd=folder, env=env,
                          capture_output=True, text=True, encoding="utf-8", timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert "Traceback" not in proc.stderr and "Exception ignored" not in proc.stderr, proc.stderr
    events = workload.read_report(proc.stdout)
    assert events[-1] == ["end"]
    rounds = rounds_of(events)
    assert [next(e[1] for e in r if e[0] == "target") for r in rounds] == group
    for round_events in rounds:
        check_round(round_events, mode, fault)

    assert not workload.calls_of(events)[1], "a call did not finish"
    expected = replay(events, tmp_path, env)
    # Every round's reads with the journal failed (the probe's first part,
    # over the names used until then).
    reads = [e[1] for e in events if e[0] == "reads"]
    assert len(reads) == len(expected["reads"]) == len(group)
    for target, got, want in zip(group, reads, expected["reads"]):
        assert not differences(got, {k: want.get(k) for k in got}), target
    # After going on (memory was written into each new checkpoint), and
    # after a restart.
    probe = next(e[1] for e in events if e[0] == "probe")
    assert not differences(probe, expected["probe"])
    pools_file = tmp_path / "pools.json"
    pools_file.write_text(json.dumps(workload.pools_of(events)))
    recovered = run_role(["recover", mode, pools_file], folder, env)
    assert not differences(recovered["probe"], expected["probe"])


# Several threads write while the flush starts failing: every thread's
# calls after its first failure fail, memory holds exactly what a restart
# recovers, and only calls that returned are in it.
THREADS_FAILING = """
import threading
kel_journal.open({mode!r})
errors, kept = [], {{}}
def writer(t):
    kept[t] = []
    failed = False
    for i in range(400):
        try:
            kg.insert_rule("ws", "dev-%d" % t, "rule %d" % i)
            assert not failed, "a write returned after a failure"
            kept[t].append("rule %d" % i)
        except kel_journal.JournalError as e:
            failed = True
            errors.append(str(e))
threads = [threading.Thread(target=writer, args=(t,)) for t in range(4)]
for t in threads: t.start()
for t in threads: t.join()
listed = {{t: [r["rule"] for r in json.loads(kg.fetch_rules("ws", "dev-%d" % t))["rules"]] for t in kept}}
print(json.dumps({{"errors": sorted(set(errors)), "kept": kept, "listed": listed,
                  "status": json.loads(kel_journal.status())}}))
"""


@pytest.mark.parametrize("mode,fault", [("always", "sync:EIO:60"), ("always", "write:ENOSPC:60"),
                                        ("batch", "write:EIO:500"), ("off", "write:EFBIG:500")])
def test_writers_on_several_threads_meeting_a_failure(fresh, mode, fault):
    os.environ["KEL_JOURNAL_FAULT"] = fault
    try:
        proc = fresh("import kel_journal\n" + textwrap.dedent(THREADS_FAILING.format(mode=mode)))
    finally:
        del os.environ["KEL_JOURNAL_FAULT"]
    seen = json.loads(proc.stdout)
    cause = FAULTS[fault.rsplit(":", 1)[0]]
    assert seen["errors"] == [f"journal write failed: {cause}"]
    assert seen["status"]["failure"] == seen["errors"][0]
    kept = {t: sorted(rules) for t, rules in seen["kept"].items()}
    assert {t: sorted(rules) for t, rules in seen["listed"].items()} == kept
    assert sum(map(len, kept.values())) < 1600, "no write met the fault"
    restarted = fresh("""
        import kel_journal
        kel_journal.open("off")
        print(json.dumps({t: sorted(r["rule"] for r in json.loads(kg.fetch_rules("ws", "dev-%s" % t))["rules"])
                          for t in range(4)}))
    """)
    assert json.loads(restarted.stdout) == kept


# At exit the journal closes: quietly after a failure a call raised; a
# failure only the last flush meets is said in one line, with no traceback.
@pytest.mark.parametrize("mode,fault,said", [
    ("always", "write:ENOSPC:0", ""),
    ("off", "sync:EIO:0",
     "kel_journal: the journal closed after a failure: journal write failed: Input/output error\n"),
])
def test_the_exit_after_a_failure(fresh, mode, fault, said):
    os.environ["KEL_JOURNAL_FAULT"] = fault
    try:
        proc = fresh(f"""
            import kel_journal
            kel_journal.open({mode!r})
            try:
                kg.insert_rule("ws", "dev", "the last rule")
            except kel_journal.JournalError:
                pass
        """)
    finally:
        del os.environ["KEL_JOURNAL_FAULT"]
    assert proc.stderr == said


# A real full disk: a small tmpfs, mostly taken by a file that is removed
# to free space again.
FILL_UP = """
kel_journal.open({mode!r})
returned = refused = 0
while refused < 3 and returned < 200000:
    try:
        kg.insert_rule("ws", "dev", "rule %d" % returned)
        returned += 1
    except kel_journal.JournalError as e:
        refused += 1
        message = str(e)
print(json.dumps([returned, count(), message, json.loads(kel_journal.status())["failure"]]))
"""
# After a restart on the disk still full, then with space again.
GO_ON = """
kel_journal.open({mode!r})
recovered = count()
try:
    kg.insert_rule("ws", "dev", "while the disk is full")
    refused = None
except kel_journal.JournalError as e:
    refused = str(e)
still = count()
os.remove("filler")
kel_journal.close()
kel_journal.open({mode!r})
kg.insert_rule("ws", "dev", "after the space came back")
print(json.dumps([recovered, refused, still, count()]))
"""
PRELUDE = """
import json, os
import kel_graph as kg, kel_journal
def count():
    return len(json.loads(kg.fetch_rules("ws", "dev"))["rules"])
"""


@pytest.mark.parametrize("mode", MODES)
def test_a_full_tmpfs(small_disk, mode):
    (small_disk / "filler").write_bytes(b"\xff" * (9 << 20))

    def run(code):
        proc = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(code)], cwd=small_disk,
                              capture_output=True, text=True, timeout=300, env=os.environ.copy())
        assert proc.returncode == 0, proc.stderr[-3000:]
        # The failure was raised by the calls: the exit closes quietly.
        assert proc.stderr == ""
        return json.loads(proc.stdout)

    returned, listed, message, failure = run(FILL_UP.format(mode=mode))
    assert 0 < returned < 200000
    assert message == failure == "journal write failed: No space left on device"
    assert listed == returned
    recovered, refused, still, after = run(GO_ON.format(mode=mode))
    assert (recovered, refused, still, after) == (returned, message, returned, returned + 1)
    assert run('kel_journal.open("off")\nprint(count())') == returned + 1
