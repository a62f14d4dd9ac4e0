"""The fleet on a local Ray cluster of two nodes, against its baselines run
side by side in the same run:

- one call through the fleet against the same call in process and against
  a bare Ray actor call (same arguments) returning the same text: a small
  fetch and an insert (with the journal syncing always and in batches);
- one prompt's ten fetches in one batch against one call, and against the
  ten sent one by one;
- calls per second with 1, 4 and 16 teams, from host threads;
- two long reads on one team from two host threads, against one after the
  other;
- bringing back an evicted team of each size against load_arena of the
  same snapshot in a fresh process;
- the time from killing a team's process to its next answer.

    python bench/bench_fleet.py [--sizes 10000,20000,100000] [--calls 2000] [--json out.json]
    python bench/bench_fleet.py --sizes 1000000 --only wake     # by hand: 1M nodes

Every team is seeded from a snapshot of the host mix (bench/host_mix.py)
built in a separate process; the in-process side loads the same snapshot.
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import ray
from ray.cluster_utils import Cluster
from ray.util.scheduling_strategies import NodeAffinitySchedulingStrategy

import kel_graph as kg
import kel_fleet
from machine import machine

HERE = os.path.dirname(os.path.abspath(__file__))
SNAPSHOT_FILES = (".kel_arena.bin", ".kel_arena.json")

# Builds the host mix of N inserts in the current directory and snapshots it;
# prints a known token hash for validate_developer_token.
BUILD = r"""
import json, sys
sys.path.insert(0, {here!r})
import host_mix
import kel_graph as kg
store = host_mix.ModuleStore()
token = None
for family, fields in host_mix.mix_rows({n}):
    store.insert(family, fields)
    if family == "account" and token is None:
        token = fields["token"]
kg.snapshot_arena()
print(json.dumps({{"token": token}}))
"""

LOAD_IN_FRESH_PROCESS = r"""
import json, os, time
import kel_graph as kg
start = time.perf_counter()
kg.load_arena()
print(json.dumps({"load_s": time.perf_counter() - start,
                  "nodes": json.loads(kg.fetch_graph_metrics())["total_nodes"]}))
"""

WS, DEV = "ws-17", "dev-23"
INSERT_WS = "ws-bench-inserts"


def prompt_fetches(token):
    """One prompt's ten fetches as (name, args, kwargs)."""
    query = [((i * 37) % 101) / 101.0 for i in range(768)]
    return [
        ("validate_developer_token", (token,), {}),
        ("fetch_undelivered_insights", (DEV,), {}),
        ("fetch_project_goals", (DEV, WS), {}),
        ("fetch_recent_knowledge_items", (WS, DEV, 5), {}),
        ("fetch_external_knowledge", (DEV, "query 42"), {}),
        ("fetch_rules", (WS, DEV), {}),
        ("fetch_research_metrics", (DEV,), {}),
        ("fetch_episodic_logs", (WS, 5), {}),
        ("fetch_episodic_logs_global", (DEV, 5), {}),
        ("hybrid_search", (WS, DEV, "module parsing", query, 0.5), {}),
    ]


@ray.remote(num_cpus=0)
class Echo:
    """The bare baseline: an actor that answers a call of the same shape
    with the text the team would answer, doing nothing else; or, for the
    floor of a durable write, after writing the call into a file of its own
    (into space written beforehand, as the journal writes) and syncing it."""

    def __init__(self, answers, folder=None):
        self.answers = answers
        self.fd = None
        if folder:
            self.fd = os.open(os.path.join(folder, "echo-sync"), os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o600)
            os.pwrite(self.fd, bytes(64 << 20), 0)
            os.fsync(self.fd)
            self.offset = 0

    def call(self, name, args, kwargs):
        return self.answers[name]

    def call_synced(self, name, args, kwargs):
        record = repr((name, args, kwargs)).encode()
        if self.offset + len(record) > (64 << 20):
            self.offset = 0
        os.pwrite(self.fd, record, self.offset)
        self.offset += len(record)
        os.fdatasync(self.fd)
        return self.answers[name]

    def pid(self):
        return os.getpid()


def build_snapshot(n, folder):
    os.makedirs(folder, exist_ok=True)
    out = subprocess.run([sys.executable, "-c", BUILD.format(here=HERE, n=n)], cwd=folder, check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])["token"]


def seed_team(source, storage, team_id):
    folder = os.path.join(storage, team_id)
    os.makedirs(folder, exist_ok=True)
    for name in SNAPSHOT_FILES:
        shutil.copy(os.path.join(source, name), folder)


def describe(fleet, team_id):
    return ray.get(ray.get_actor(team_id, namespace=fleet.namespace).describe.remote())


def percentiles(samples):
    ordered = sorted(samples)
    return {"median": statistics.median(ordered), "p99": ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))],
            "n": len(ordered)}


def interleaved(sides, calls, round_size=50):
    """Times each side's call one call at a time, the sides taking turns
    round after round; returns each side's median and p99 in seconds."""
    samples = {name: [] for name in sides}
    for _ in range(max(1, calls // round_size)):
        for name, fn in sides.items():
            for _ in range(round_size):
                start = time.perf_counter()
                fn()
                samples[name].append(time.perf_counter() - start)
    return {name: percentiles(s) for name, s in samples.items()}


def measure_calls(fleets, source, token, calls):
    """A small fetch and an insert: in process, bare Ray, fleet."""
    fleet = fleets["always"]
    seed_team(source, fleet.storage, "calls")
    team = fleet.team("calls")
    team.fetch_graph_metrics()
    node = describe(fleet, "calls")["node_id"]
    fetch = ("fetch_project_goals", (DEV, WS), {})
    # Inserts go to a scope of their own, so the prompt's fetches measured
    # next find the mix's rows only.
    insert_text = "Rule from the benchmark: prefer small, reviewed changes."
    insert = ("insert_rule", (INSERT_WS, DEV, insert_text), {})
    answers = {"fetch_project_goals": team.fetch_project_goals(DEV, WS),
               "insert_rule": team.insert_rule(INSERT_WS, DEV, insert_text)}
    echo = Echo.options(scheduling_strategy=NodeAffinitySchedulingStrategy(node, soft=False)).remote(
        answers, os.path.join(fleet.storage, "calls"))
    ray.get(echo.call.remote(*fetch))
    assert kg.fetch_project_goals(DEV, WS) == answers["fetch_project_goals"]

    results = {}
    results["small fetch (fetch_project_goals)"] = interleaved({
        "in process": lambda: kg.fetch_project_goals(DEV, WS),
        "bare Ray actor": lambda: ray.get(echo.call.remote(*fetch)),
        "fleet": lambda: team.fetch_project_goals(DEV, WS),
    }, calls)
    batch_team = fleets["batch"].team("calls-batch")
    batch_team.fetch_graph_metrics()
    results["insert (insert_rule)"] = interleaved({
        "in process": lambda: kg.insert_rule(INSERT_WS, DEV, insert_text),
        "bare Ray actor": lambda: ray.get(echo.call.remote(*insert)),
        "bare Ray actor, syncing a write first": lambda: ray.get(echo.call_synced.remote(*insert)),
        "fleet, sync=always": lambda: team.insert_rule(INSERT_WS, DEV, insert_text),
        "fleet, sync=batch": lambda: batch_team.insert_rule(INSERT_WS, DEV, insert_text),
    }, calls)
    ray.kill(echo)
    return results


def measure_batch(fleet, token, calls):
    team = fleet.team("calls")
    fetches = prompt_fetches(token)
    answers = team.batch(fetches)
    failed = [f[0] for f, a in zip(fetches, answers) if isinstance(a, Exception)]
    assert not failed, failed

    def one_by_one():
        for name, args, kwargs in fetches:
            getattr(team, name)(*args, **kwargs)

    return interleaved({
        "one call (fetch_project_goals)": lambda: team.fetch_project_goals(DEV, WS),
        "ten fetches, one batch": lambda: team.batch(fetches),
        "ten fetches, one by one": one_by_one,
    }, max(100, calls // 5), round_size=20)


def measure_parallel_reads(fleet, source, repeats):
    """Two long reads (a GLOBAL traversal) from two host threads at once,
    against the same two one after the other, on one team."""
    seed_team(source, fleet.storage, "parallel")
    team = fleet.team("parallel")
    team.fetch_graph_metrics()
    query = [((i * 53) % 97) / 97.0 for i in range(768)]

    def traverse():
        team.semantic_subgraph_traversal(query, 1, "GLOBAL")

    serial, parallel = [], []
    for _ in range(repeats):
        start = time.perf_counter()
        traverse()
        traverse()
        serial.append(time.perf_counter() - start)
        threads = [threading.Thread(target=traverse) for _ in range(2)]
        start = time.perf_counter()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        parallel.append(time.perf_counter() - start)
    ray.kill(ray.get_actor("parallel", namespace=fleet.namespace), no_restart=True)
    return {"nodes": json.loads(team_metrics_of(source))["total_nodes"], "serial_s": statistics.median(serial),
            "parallel_s": statistics.median(parallel), "repeats": repeats}


def team_metrics_of(source):
    return subprocess.run([sys.executable, "-c", "import kel_graph as kg; kg.load_arena(); print(kg.fetch_graph_metrics())"],
                          cwd=source, check=True, capture_output=True, text=True).stdout


def measure_throughput(fleet, team_counts, threads, seconds):
    """Host threads each call one team (thread i: team i mod count), three
    fetches to one insert; calls answered per second."""
    out = {}
    for count in team_counts:
        teams = [fleet.team(f"rate-{count}-{i}") for i in range(count)]
        for team in teams:
            team.insert_rule(WS, DEV, "warm-up rule")
        done = [0] * threads
        stop = threading.Event()

        def work(index):
            team = teams[index % count]
            i = 0
            while not stop.is_set():
                if i % 4 == 3:
                    team.insert_rule(WS, DEV, f"rule {i}")
                else:
                    team.fetch_rules(WS, DEV)
                i += 1
            done[index] = i

        workers = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
        start = time.perf_counter()
        for w in workers:
            w.start()
        time.sleep(seconds)
        stop.set()
        for w in workers:
            w.join()
        elapsed = time.perf_counter() - start
        out[count] = {"calls_per_s": sum(done) / elapsed, "threads": threads, "seconds": elapsed}
        for team in teams:
            ray.kill(ray.get_actor(team.team_id, namespace=fleet.namespace), no_restart=True)
    return out


def wait_until_stored(fleet, team_id, timeout_s=600):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        if any(e["team_id"] == team_id and e["state"] == "stored" for e in fleet.status()):
            return
        time.sleep(0.2)
    raise TimeoutError(f"{team_id} was not evicted")


def measure_wake(fleet, sizes, scratch, repeats):
    """An evicted team's first answer against load_arena of its snapshot in
    a fresh process."""
    empty = fleet.team("wake-empty")
    empty.fetch_graph_metrics()
    out = {"empty_team_rss_bytes": describe(fleet, "wake-empty")["rss_bytes"]}
    ray.kill(ray.get_actor("wake-empty", namespace=fleet.namespace), no_restart=True)
    for n in sizes:
        source = os.path.join(scratch, f"mix-{n}")
        build_snapshot(n, source)
        team_id = f"wake-{n}"
        seed_team(source, fleet.storage, team_id)
        team = fleet.team(team_id)
        nodes = json.loads(team.fetch_graph_metrics())["total_nodes"]
        wakes, recoveries, loads, bare_starts, resident = [], [], [], [], []
        for _ in range(repeats):
            wait_until_stored(fleet, team_id)
            start = time.perf_counter()
            assert json.loads(team.fetch_graph_metrics())["total_nodes"] == nodes
            wakes.append(time.perf_counter() - start)
            woken = describe(fleet, team_id)
            recoveries.append(woken["recovery"]["elapsed_ms"] / 1e3)
            resident.append(woken["rss_bytes"])
            folder = os.path.join(fleet.storage, team_id)
            loaded = json.loads(subprocess.run([sys.executable, "-c", LOAD_IN_FRESH_PROCESS], cwd=folder,
                                               check=True, capture_output=True, text=True).stdout)
            assert loaded["nodes"] == nodes
            loads.append(loaded["load_s"])
            start = time.perf_counter()
            bare = Echo.remote({"fetch_graph_metrics": ""})
            ray.get(bare.call.remote("fetch_graph_metrics", (), {}))
            bare_starts.append(time.perf_counter() - start)
            ray.kill(bare)
        out[n] = {"nodes": nodes, "snapshot_bytes": os.path.getsize(os.path.join(folder, ".kel_arena.bin")),
                  "json_snapshot_bytes": os.path.getsize(os.path.join(folder, ".kel_arena.json")),
                  "wake_s": statistics.median(wakes), "journal_open_s": statistics.median(recoveries),
                  "load_arena_s": statistics.median(loads), "bare_actor_start_s": statistics.median(bare_starts),
                  "team_rss_bytes": statistics.median(resident),
                  "repeats": repeats}
        ray.kill(ray.get_actor(team_id, namespace=fleet.namespace), no_restart=True)
    return out


def bare_restart():
    """The same for a bare actor that Ray restarts: its kill to its next answer."""
    echo = Echo.options(max_restarts=-1).remote({"fetch_graph_metrics": ""})
    pid = ray.get(echo.pid.remote())
    os.kill(pid, signal.SIGKILL)
    killed = time.perf_counter()
    while True:
        try:
            ray.get(echo.call.remote("fetch_graph_metrics", (), {}))
            break
        except ray.exceptions.RayActorError:
            time.sleep(0.01)
    answered = time.perf_counter() - killed
    ray.kill(echo, no_restart=True)
    return answered


def measure_recovery(fleet, source, repeats, journal_records):
    """Kill a team's process after journal_records inserts past its last
    checkpoint; time from the kill to the next answer."""
    seed_team(source, fleet.storage, "crash")
    team = fleet.team("crash")
    team.fetch_graph_metrics()
    out = []
    for r in range(repeats):
        for start in range(0, journal_records, 100):
            team.batch([("insert_rule", (WS, DEV, f"rule {r}.{i}"), {}) for i in range(start, start + 100)])
        before = describe(fleet, "crash")
        os.kill(before["pid"], signal.SIGKILL)
        killed = time.perf_counter()
        while True:
            try:
                team.fetch_graph_metrics()
                break
            except kel_fleet.TeamCallInterrupted:  # sent before Ray saw the process go
                time.sleep(0.01)
        answered = time.perf_counter() - killed
        after = describe(fleet, "crash")
        out.append({"kill_to_answer_s": answered, "bare_kill_to_answer_s": bare_restart(),
                    "journal_open_s": after["recovery"]["elapsed_ms"] / 1e3,
                    "records_replayed": after["recovery"]["records_replayed"],
                    "journal_bytes_before": before["journal_bytes"], "nodes": after["graph"]["total_nodes"]})
    return out


def ms(seconds):
    return f"{seconds * 1e3:.2f} ms" if seconds >= 1e-3 else f"{seconds * 1e6:.1f} µs"


def report(r):
    m = r["machine"]
    print(f"Measured {r['when']} on {m['cpu']} ({m['cores']} cores, {m['memory_gb']} GB), Python {m['python']}, "
          f"Ray {m['ray']}; two Ray nodes on this machine (ray.cluster_utils.Cluster, 1 CPU each); "
          f"load average {m['load_average_1min_at_start']:.2f} at the start.\n")
    if "calls" in r:
        print("| Call | side | median | p99 | median / bare Ray |\n|---|---|---:|---:|---:|")
        for call, sides in r["calls"].items():
            bare = sides["bare Ray actor"]["median"]
            for side, s in sides.items():
                print(f"| {call} | {side} | {ms(s['median'])} | {ms(s['p99'])} | {s['median'] / bare:.2f}x |")
        print()
    if "batch" in r:
        one = r["batch"]["one call (fetch_project_goals)"]["median"]
        print("| Prompt fetches | median | p99 | median / one call |\n|---|---:|---:|---:|")
        for side, s in r["batch"].items():
            print(f"| {side} | {ms(s['median'])} | {ms(s['p99'])} | {s['median'] / one:.2f}x |")
        print()
    if "throughput" in r:
        print("| Teams | host threads | calls per second (3 fetches : 1 insert) |\n|---:|---:|---:|")
        for count, t in r["throughput"].items():
            print(f"| {count} | {t['threads']} | {t['calls_per_s']:,.0f} |")
        print()
    if "parallel" in r:
        p = r["parallel"]
        print(f"Two GLOBAL traversals on one team of {p['nodes']:,} nodes: one after the other "
              f"{ms(p['serial_s'])}, from two host threads at once {ms(p['parallel_s'])} "
              f"({p['parallel_s'] / p['serial_s']:.2f}x).\n")
    if "wake" in r:
        wake = dict(r["wake"])
        print(f"A team's process with an empty arena: {wake.pop('empty_team_rss_bytes') / 2**20:.0f} MiB resident.\n")
        print("| Evicted team | snapshot (binary + JSON) | team process resident | first answer after eviction "
              "| journal open in the actor | load_arena, fresh process | new bare Ray actor, first answer "
              "| first answer / load_arena |\n|---:|---:|---:|---:|---:|---:|---:|---:|")
        for n, w in wake.items():
            print(f"| {w['nodes']:,} nodes | {w['snapshot_bytes'] / 2**20:.1f} + {w['json_snapshot_bytes'] / 2**20:.1f} MiB "
                  f"| {w['team_rss_bytes'] / 2**20:.0f} MiB "
                  f"| {ms(w['wake_s'])} | {ms(w['journal_open_s'])} | {ms(w['load_arena_s'])} "
                  f"| {ms(w['bare_actor_start_s'])} | {w['wake_s'] / w['load_arena_s']:.2f}x |")
        print()
    if "recovery" in r:
        print("| Kill (SIGKILL) | records replayed | journal open in the actor | kill to next answer "
              "| bare Ray actor: kill to next answer |\n|---|---:|---:|---:|---:|")
        for i, k in enumerate(r["recovery"], 1):
            print(f"| {i}: {k['nodes']:,} nodes | {k['records_replayed']:,} | {ms(k['journal_open_s'])} "
                  f"| {ms(k['kill_to_answer_s'])} | {ms(k['bare_kill_to_answer_s'])} |")
        print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="10000,20000,100000", help="team sizes (nodes) for the wake-up measure")
    parser.add_argument("--calls", type=int, default=2000, help="timed calls per side")
    parser.add_argument("--mix", type=int, default=2000, help="nodes in the team the calls are timed on")
    parser.add_argument("--teams", default="1,4,16")
    parser.add_argument("--threads", type=int, default=16)
    parser.add_argument("--seconds", type=float, default=5.0, help="per throughput measure")
    parser.add_argument("--repeats", type=int, default=3, help="wake-ups and kills per measure")
    parser.add_argument("--parallel-nodes", type=int, default=100000, help="nodes in the team of the long reads")
    parser.add_argument("--only", choices=["calls", "throughput", "parallel", "wake", "recovery"], action="append")
    parser.add_argument("--json", help="also write the figures here")
    options = parser.parse_args()
    only = set(options.only or ["calls", "throughput", "parallel", "wake", "recovery"])

    scratch = tempfile.mkdtemp(prefix="kel-bench-fleet-")
    cluster = Cluster(initialize_head=True, head_node_args={"num_cpus": 1})
    cluster.add_node(num_cpus=1)
    cluster.wait_for_nodes()
    ray.init(address=cluster.address, log_to_driver=False)
    results = {"when": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), "machine": machine(ray=ray.__version__, load_average_1min_at_start=os.getloadavg()[0])}
    try:
        fleets = {
            "always": kel_fleet.connect(os.path.join(scratch, "always"), idle_seconds=None),
            "batch": kel_fleet.connect(os.path.join(scratch, "batch"), sync="batch", idle_seconds=None),
        }
        source = os.path.join(scratch, f"mix-{options.mix}")
        token = build_snapshot(options.mix, source)
        if "calls" in only:
            os.chdir(source)
            kg.load_arena()
            results["calls"] = measure_calls(fleets, source, token, options.calls)
            results["batch"] = measure_batch(fleets["always"], token, options.calls)
        if "throughput" in only:
            counts = [int(c) for c in options.teams.split(",")]
            results["throughput"] = measure_throughput(fleets["always"], counts, options.threads, options.seconds)
        if "parallel" in only:
            large = os.path.join(scratch, "mix-parallel")
            build_snapshot(options.parallel_nodes, large)
            results["parallel"] = measure_parallel_reads(fleets["always"], large, 5)
        if "wake" in only:
            sleepy = kel_fleet.connect(os.path.join(scratch, "sleepy"), idle_seconds=1.0)
            sizes = [int(s) for s in options.sizes.split(",")]
            results["wake"] = measure_wake(sleepy, sizes, scratch, options.repeats)
        if "recovery" in only:
            results["recovery"] = measure_recovery(fleets["always"], source, options.repeats, 1000)
    finally:
        ray.shutdown()
        cluster.shutdown()
        shutil.rmtree(scratch, ignore_errors=True)
    report(results)
    if options.json:
        with open(options.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
