"""Child-process roles for the journal tests: a writer that runs a seeded
random workload with the journal open and reports every call on standard
output, a replayer that runs the reported calls into a fresh graph without
the journal, and a prober that describes a graph's whole state.

    python journal_workload.py writer SEED MODE FIRST_INDEX STEPS [THREADS]
    python journal_workload.py replay PLAN_FILE
    python journal_workload.py recover MODE POOLS_FILE

Every report line is one JSON list: ["open", report], ["call", index, name,
args], ["done", index, answer] (answer: ["ok", value] or ["raised", type,
message]), ["end"]. With the clock shim preloaded (clock_shim()), the
single-threaded writer and the replayer set the wall clock to a time made
from each call's index, so that a replay stores the very time stamps that
the writer stored and the two graphs can be compared byte for byte.
"""
import base64
import ctypes
import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import kel_graph as kg

DIMENSIONS = 768
FIRST_CALL_MS = 1_900_000_000_000  # the clock of call i is this + i
PROBE_MS = FIRST_CALL_MS + 10_000_000  # the clock while a state is probed

CLOCK_SHIM_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <time.h>

static volatile int64_t fixed_ms;  /* 0: the real clock */

void journal_test_set_clock_ms(int64_t ms) { fixed_ms = ms; }

int clock_gettime(clockid_t clock, struct timespec* ts) {
    static int (*real)(clockid_t, struct timespec*);
    const int64_t ms = fixed_ms;
    if (clock == CLOCK_REALTIME && ms != 0) {
        ts->tv_sec = ms / 1000;
        ts->tv_nsec = (ms % 1000) * 1000000;
        return 0;
    }
    if (!real) real = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
    return real(clock, ts);
}
"""


def clock_shim(directory):
    """Builds the preloadable clock library into `directory`; returns its path."""
    source = os.path.join(directory, "clock_shim.c")
    library = os.path.join(directory, "clock_shim.so")
    with open(source, "w") as f:
        f.write(CLOCK_SHIM_SOURCE)
    subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", library, source, "-ldl"], check=True)
    return library


def set_clock(ms):
    """Fixes the wall clock that kel_graph reads (a no-op without the shim)."""
    shims = [lib for lib in os.environ.get("LD_PRELOAD", "").split() if lib.endswith("clock_shim.so")]
    if not shims:
        return
    ctypes.CDLL(shims[0]).journal_test_set_clock_ms(ctypes.c_int64(ms))


TEXTS = [
    "plain words about the parser",
    "the parser the parser parser",
    "héllo wörld café naïve",
    "日本語のテキスト 中文文本",
    "emoji 👩\u200d💻 ok",
    "nul\x00inside",
    "quote \" backslash \\ slash /",
    "",
    "lone surrogate \ud800 here",  # refused before anything is written
]
NODE_TYPES = ["KnowledgeItem", "KnowledgeItem", "Insight", "EpisodicLog", ""]
CURATED_TYPES = ["TrustedSource", "BlacklistedSource", "WatchedSource"]
FETCHED_TYPES = NODE_TYPES + ["Rule", "ProactiveInsight", "ExternalKnowledge", "DeploymentMarker", "TrustedSource",
                              "BlacklistedSource", "ProjectGoal", "HalvorethLog", "HalvorethRecommendation",
                              "DeveloperAccount", "AuthorizedEmail", "CoreIdentity", "PsychProfile",
                              "ResearchMetric", "LaborRegistry"]
EXPIRY_TIMES = [0, -1, FIRST_CALL_MS + 40, PROBE_MS + 1, 2**63 - 1]
DEVELOPERS = ["dev-ada", "dév-ünï", "SYSTEM", "GLOBAL", "GLOBAL_BACKGROUND_WORKER", "dev\x00nul"]
WORKSPACES = ["ws-main", "ws-ü", "GLOBAL", ""]
QUERIES = ["llvm regalloc", "ü query"]
SEARCH_TEXTS = ["parser", "héllo café", "words"]

# Every call that changes the graph, with how often the workload makes it.
WRITE_WEIGHTS = {
    "insert_node_with_edges": 6, "insert_episodic_log": 4, "insert_rule": 4, "delete_rule": 2, "delete_node": 3,
    "provision_api_key": 2, "authorize_email": 2, "revoke_developer_account": 1, "revoke_authorized_email": 1,
    "revoke_device_key": 1, "update_device_info": 2, "upsert_core_identity": 3, "update_psych_profile": 3,
    "insert_proactive_insight": 2, "fetch_undelivered_insights": 2, "insert_external_knowledge": 2,
    "insert_research_metric": 2, "store_halvoreth_log": 1, "store_halvoreth_recommendation": 1,
    "store_project_goal": 2, "store_curated_source": 2, "delete_curated_source": 1, "store_deployment_marker": 2,
    "query_graph": 1, "snapshot_arena": 2, "load_arena": 2,
}
READ_WEIGHTS = {"fetch_nodes_by_type": 2, "hybrid_search": 1}


class Workload:
    """Seeded random calls; answers are fed back so that later calls delete,
    update and revoke what earlier ones made. `tag` keeps the names of
    several workloads (threads) apart."""

    def __init__(self, seed, tag="", weights=None):
        self.rng = random.Random(seed)
        self.tag = tag
        self.weights = dict(weights or {**WRITE_WEIGHTS, **READ_WEIGHTS})
        self.developers = [d + tag for d in DEVELOPERS]
        self.workspaces = [w + tag for w in WORKSPACES]
        self.tokens, self.devices, self.emails, self.uids, self.markers = [], [], [], [], []
        self.queries = list(QUERIES)
        self.keys = ["NodeKey(99999v1)", "bogus"]
        self.serial = 0
        self.pending = []  # file steps that go before the next load

    def pick(self, items):
        return self.rng.choice(items)

    def new_name(self, pool, prefix):
        self.serial += 1
        name = f"{prefix}{self.tag}-{self.serial}"
        pool.append(name)
        return name

    def old_or_new(self, pool, prefix, new_chance=0.7):
        return self.new_name(pool, prefix) if not pool or self.rng.random() < new_chance else self.pick(pool)

    def text(self):
        return self.pick(TEXTS)

    def document(self):
        doc = {"text": self.text(), "n": self.rng.randrange(1000), "developer_id": self.pick(self.developers)}
        return json.dumps(doc, ensure_ascii=self.rng.random() < 0.5)

    def embedding(self):
        if self.rng.random() < 0.1:
            return [0.5] * (DIMENSIONS - 1)  # refused: wrong length
        return self.full_embedding()

    def full_embedding(self):
        return [round(self.rng.gauss(0, 1), 3) for _ in range(DIMENSIONS)]

    def maybe(self, value):
        return None if self.rng.random() < 0.25 else value

    def next_call(self):
        """The next (name, args); file steps are named with a leading dot."""
        if self.pending:
            return self.pending.pop(0)
        names = list(self.weights)
        name = self.rng.choices(names, [self.weights[n] for n in names])[0]
        if name == "load_arena":
            roll = self.rng.random()
            if roll < 0.3:
                self.pending = [("load_arena", [])]
                return (".json_snapshot", [self.searchable_arena()])
            if roll < 0.5:
                self.pending = [("load_arena", [])]
                return (".cut_binary", [self.rng.randrange(40)])
        return name, list(getattr(self, "args_" + name)())

    def note(self, answer):
        for key in _node_keys(answer):
            if key not in self.keys:
                self.keys.append(key)

    def searchable_arena(self):
        """A JSON snapshot of knowledge items: what hybrid_search ranks."""
        nodes = []
        for marker in range(1, self.rng.randrange(2, 6)):
            props = {"workspace_id": self.pick(self.workspaces), "developer_id": self.pick(self.developers),
                     "payload": self.pick(TEXTS[:7]) + " " + self.pick(TEXTS[:7]), "node_type": "KnowledgeItem"}
            nodes.append({"id": marker, "workspace_id": self.maybe(self.pick(self.workspaces)), "spatial": None,
                          "marker": marker, "embedding": self.maybe(self.full_embedding()),
                          "properties": _property_map(props)})
        slots = [{"value": None, "version": 0}] + [{"value": n, "version": 1} for n in nodes]
        return json.dumps({"nodes": slots, "edges": [{"value": None, "version": 0}]}, separators=(",", ":"),
                          ensure_ascii=False)

    # One generator per call: its arguments.

    def args_insert_node_with_edges(self):
        return (self.pick(NODE_TYPES), self.pick([self.document(), self.text()]), self.maybe(self.pick(self.workspaces)),
                self.maybe(self.embedding()))

    def args_insert_episodic_log(self):
        return (self.pick(self.workspaces), self.pick(self.developers), self.document(), self.maybe(self.embedding()))

    def args_insert_rule(self):
        return (self.maybe(self.pick(self.workspaces)), self.pick(self.developers), self.text())

    def args_delete_rule(self):
        return (self.pick(self.keys),)

    def args_delete_node(self):
        return (self.pick(self.keys),)

    def args_delete_curated_source(self):
        return (self.pick(self.keys),)

    def args_provision_api_key(self):
        return (self.old_or_new(self.uids, "uid", 0.5), self.pick(["team-a", "tëam"]),
                self.old_or_new(self.tokens, "tok"), self.old_or_new(self.devices, "device"), self.text())

    def args_authorize_email(self):
        return (self.old_or_new(self.emails, "user@exämple.org"),)

    def args_revoke_developer_account(self):
        return (self.pick(self.uids or ["uid-none"]),)

    def args_revoke_authorized_email(self):
        return (self.pick(self.emails or ["none@example.org"]),)

    def args_revoke_device_key(self):
        return (self.pick(self.devices or ["device-none"]),)

    def args_update_device_info(self):
        return (self.pick(self.tokens or ["tok-none"]), self.pick(["host-1", "hôte"]), self.pick(["vim", "エディタ"]))

    def args_upsert_core_identity(self):
        return (self.pick(self.developers), self.document())

    def args_update_psych_profile(self):
        return (self.pick(self.developers), self.document())

    def args_insert_proactive_insight(self):
        insight = json.dumps({"text": self.text(), "priority": self.rng.randrange(5)})
        return (self.maybe(self.pick(self.workspaces)), self.pick(self.developers), insight)

    def args_fetch_undelivered_insights(self):
        return (self.pick(self.developers),)

    def args_insert_external_knowledge(self):
        return (self.maybe(self.pick(self.workspaces)), self.pick(self.developers),
                self.old_or_new(self.queries, "query", 0.3), self.document(), self.pick(EXPIRY_TIMES))

    def args_insert_research_metric(self):
        return (self.maybe(self.pick(self.workspaces)), self.pick(self.developers), self.document())

    def args_store_halvoreth_log(self):
        return (self.pick(["2024-01-01T00:00:00Z", "yesterday"]), self.text())

    def args_store_halvoreth_recommendation(self):
        return (self.pick(["refactor", "test"]), self.text(), self.pick(["0.9", "high"]))

    def args_store_project_goal(self):
        return (self.pick(self.developers), self.maybe(self.pick(self.workspaces)), self.text())

    def args_store_curated_source(self):
        return (self.pick(CURATED_TYPES), self.pick(["example.org", "https://exämple.org/päth?q=1"]), self.text())

    def args_store_deployment_marker(self):
        return (self.old_or_new(self.markers, "deploy"),)

    def args_query_graph(self):
        return (json.dumps({"action": "SCHEDULE_LABOR", "payload": {"job": self.text(), "n": self.rng.randrange(9)}}),)

    def args_snapshot_arena(self):
        return ()

    def args_load_arena(self):
        return ()

    def args_fetch_nodes_by_type(self):
        return (self.pick(FETCHED_TYPES),)

    def args_hybrid_search(self):
        return (self.pick(self.workspaces), self.pick(self.developers), self.pick(SEARCH_TEXTS), self.embedding(),
                self.pick([0.0, 0.5, 1.0]))


def _property_map(properties):
    """Properties as a JSON snapshot holds them: one actor, one value each."""
    entries = {}
    for counter, (name, value) in enumerate(properties.items(), 1):
        dot = {"dots": {"1": counter}}
        entries[name] = {"clock": dot, "val": {"clock": dot, "entries": {value: dot}, "deferred": {}}}
    return {"clock": {"dots": {"1": len(properties)}}, "entries": dict(sorted(entries.items())), "deferred": {}}


def _node_keys(answer):
    return re.findall(r"NodeKey\([0-9]+v[0-9]+\)", answer if isinstance(answer, str) else "")


def perform(name, args):
    """Runs one call (or file step) in the current directory; returns its answer."""
    try:
        if name == ".files":
            # The snapshot files as another process left them.
            for path, data in zip((".kel_arena.bin", ".kel_arena.json"), args):
                if data is None:
                    if os.path.exists(path):
                        os.remove(path)
                else:
                    replace_file(path, base64.b64decode(data))
            return ["ok", None]
        if name == ".json_snapshot":
            if os.path.exists(".kel_arena.bin"):
                os.remove(".kel_arena.bin")
            replace_file(".kel_arena.json", args[0].encode("utf-8", "surrogatepass"))
            return ["ok", None]
        if name == ".cut_binary":
            # A copy cut short and renamed over the snapshot (never written
            # in place: the journal keeps links to the very file).
            if not os.path.exists(".kel_arena.bin"):
                return ["ok", None]
            with open(".kel_arena.bin", "rb") as f:
                data = f.read()
            replace_file(".kel_arena.bin", data[: min(args[0], len(data))])
            return ["ok", None]
        return ["ok", getattr(kg, name)(*args)]
    except Exception as error:  # the error is part of the answer
        return ["raised", type(error).__name__, str(error)]


def snapshot_files(directory="."):
    """The arguments of a ".files" step that restores the snapshot files of `directory`."""
    out = []
    for name in (".kel_arena.bin", ".kel_arena.json"):
        path = os.path.join(directory, name)
        if os.path.exists(path):
            with open(path, "rb") as f:
                out.append(base64.b64encode(f.read()).decode("ascii"))
        else:
            out.append(None)
    return out


def replace_file(path, data):
    """Writes a new file under `path`, never the file that is there: the
    journal keeps links to the files it read."""
    with open(path + ".part", "wb") as f:
        f.write(data)
    os.replace(path + ".part", path)


class Reporter:
    """One JSON line per event on standard output, flushed at once."""

    def __init__(self):
        self.lock = threading.Lock()

    def __call__(self, *event):
        line = json.dumps(list(event)) + "\n"
        with self.lock:
            sys.stdout.write(line)
            sys.stdout.flush()


def write_calls(report, workload, first_index, steps, index_step=1, fixed_clock=True):
    for n in range(steps):
        index = first_index + n * index_step
        name, args = workload.next_call()
        report("call", index, name, args)
        if fixed_clock:
            set_clock(FIRST_CALL_MS + index)
        answer = perform(name, args)
        report("done", index, answer)
        if answer[0] == "ok":
            workload.note(answer[1])


def run_here(seed, steps, saves_and_loads=True):
    """Runs a workload in this process; returns its events (for pools_of)."""
    weights = None if saves_and_loads else {**WRITE_WEIGHTS, **READ_WEIGHTS, "snapshot_arena": 0, "load_arena": 0}
    events = []
    write_calls(lambda *event: events.append(list(event)), Workload(seed, weights=weights), 0, steps)
    return events


def writer(seed, mode, first_index, steps, threads=1):
    import kel_journal

    report = Reporter()
    report("open", kel_journal.open(mode))
    if threads == 1:
        workload = Workload(seed)
        # Keys made by an earlier life of this folder, for deletes.
        for node_type in FETCHED_TYPES:
            workload.note(kg.fetch_nodes_by_type(node_type))
        write_calls(report, workload, first_index, steps)
        if os.environ.get("KEL_JOURNAL_CRASH_AT"):
            # A last save, so that a crash point set inside saves is reached.
            workload.pending = [("snapshot_arena", [])]
            write_calls(report, workload, first_index + steps, 1)
    else:
        # Disjoint names per thread; call indices interleave by thread.
        weights = {**WRITE_WEIGHTS, "load_arena": 0, "fetch_nodes_by_type": 0, "hybrid_search": 0}
        workers = [threading.Thread(target=write_calls, args=(report, Workload(seed * 100 + t, f"-t{t}", weights),
                                                               first_index + t, steps, threads, False))
                   for t in range(threads)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
    report("end")
    time.sleep(3600)  # until killed


def read_report(text):
    """Events of a report; a last line cut short by the kill is left out."""
    events = []
    for line in text.splitlines(keepends=True):
        if not line.endswith("\n"):
            break
        events.append(json.loads(line))
    return events


def calls_of(events):
    """(returned calls [(index, name, args, answer)], in-flight calls [(index, name, args)])."""
    started, returned = {}, []
    for event in events:
        if event[0] == "call":
            started[event[1]] = (event[2], event[3])
        elif event[0] == "done":
            name, args = started.pop(event[1])
            returned.append((event[1], name, args, event[2]))
    return returned, [(i, n, a) for i, (n, a) in started.items()]


def probe(pools, reads_only=False):
    """The whole state as answers: every fetch over the names the workloads
    use, searches, the snapshot files, the next insert's key and, last,
    what handing over insights marks. Closes the journal first if open.
    `reads_only`: the fetches and searches alone, changing nothing."""
    import kel_journal

    set_clock(PROBE_MS)
    out = {}

    def ask(name, *args):
        out[f"{name}{args!r}"] = perform(name, list(args))

    developers, workspaces = pools["developers"], pools["workspaces"]
    for dev in developers:
        for name in ("fetch_core_identity", "fetch_psych_profile", "fetch_research_metrics",
                     "fetch_all_external_knowledge", "fetch_all_knowledge_items"):
            ask(name, dev)
        ask("fetch_episodic_logs_global", dev, 1000)
        for query in pools["queries"]:
            ask("fetch_external_knowledge", dev, query)
        for ws in workspaces + [None]:
            ask("fetch_rules", ws, dev)
            ask("fetch_project_goals", dev, ws)
            if ws is not None:
                ask("fetch_recent_knowledge_items", ws, dev, 1000)
                for text in SEARCH_TEXTS[:2]:
                    ask("hybrid_search", ws, dev, text, [0.25] * DIMENSIONS, 0.5)
    for ws in workspaces:
        ask("fetch_episodic_logs", ws, 1000)
        ask("semantic_subgraph_traversal", [0.25] * DIMENSIONS, 3, ws)
    for node_type in FETCHED_TYPES:
        ask("fetch_nodes_by_type", node_type)
    for source_type in CURATED_TYPES:
        ask("fetch_curated_sources", source_type)
    for token in pools["tokens"]:
        ask("validate_developer_token", token)
    for email in pools["emails"]:
        ask("is_email_authorized", email)
    for marker in pools["markers"]:
        ask("check_deployment_marker", marker)
    for name in ("get_roster", "fetch_graph_metrics", "memory_status"):
        ask(name)
    ask("query_vulnerability_vectors", "all")
    if reads_only:
        return out

    kel_journal.close()
    here = os.getcwd()
    side = tempfile.mkdtemp(prefix="kel-journal-probe-")
    os.chdir(side)
    ask("snapshot_arena")
    for name in (".kel_arena.bin", ".kel_arena.json"):
        with open(name, "rb") as f:
            data = f.read()
        out[name] = hashlib.sha256(data).hexdigest() if name.endswith(".bin") else data.decode("utf-8", "replace")
    os.chdir(here)
    shutil.rmtree(side)
    ask("insert_rule", None, "dev-probe", "the next key")
    for dev in developers:
        ask("fetch_undelivered_insights", dev)
    return out


def pools_of(events):
    """Every name the reported calls used, for the probe."""
    pools = {"developers": set(DEVELOPERS), "workspaces": set(WORKSPACES), "queries": set(QUERIES),
             "tokens": set(), "emails": set(), "markers": set()}
    slots = {"provision_api_key": {2: "tokens"}, "authorize_email": {0: "emails"}, "revoke_authorized_email":
             {0: "emails"}, "store_deployment_marker": {0: "markers"}, "insert_external_knowledge": {2: "queries"},
             "upsert_core_identity": {0: "developers"}, "insert_rule": {1: "developers", 0: "workspaces"},
             "insert_episodic_log": {0: "workspaces", 1: "developers"}, "update_psych_profile": {0: "developers"},
             "insert_proactive_insight": {1: "developers"}}
    for event in events:
        if event[0] == "call":
            for position, pool in slots.get(event[2], {}).items():
                value = event[3][position]
                if isinstance(value, str):
                    pools[pool].add(value)
    return {k: sorted(v) for k, v in pools.items()}


def replay(plan_file):
    """Runs a plan's calls into this fresh graph (in the current directory), checking that each answers
    as reported (when its answer was seen), then prints the probe. The plan:
    {"calls": [[index, name, args, answer or null], ...], "pools": {...}}."""
    with open(plan_file, encoding="utf-8") as f:
        plan = json.load(f)
    for index, name, args, answer in plan["calls"]:
        set_clock(FIRST_CALL_MS + index)
        again = perform(name, args)
        if answer is not None and again != answer:
            sys.exit(f"call {index} {name} answered {again!r} in the replay, {answer!r} when reported")
    print(json.dumps(probe(plan["pools"])))


def recover(mode, pools_file):
    import kel_journal

    opened = kel_journal.open(mode)
    with open(pools_file, encoding="utf-8") as f:
        pools = json.load(f)
    print(json.dumps({"open": opened, "files": sorted(os.listdir(".kel_journal")), "probe": probe(pools)}))


if __name__ == "__main__":
    role, rest = sys.argv[1], sys.argv[2:]
    if role == "writer":
        writer(int(rest[0]), rest[1], int(rest[2]), int(rest[3]), int(rest[4]) if len(rest) > 4 else 1)
    elif role == "replay":
        replay(rest[0])
    elif role == "recover":
        recover(rest[0], rest[1])
    else:
        sys.exit(f"unknown role {role}")
