"""Per-prompt record and identity fetches on a mixed arena, for the installed
module and, side by side, for a baseline build of it.

The arena is built by the module's own inserts, per 100 nodes: 40 episodic
logs over 100 workspaces and 50 developers (a third with embeddings), 15
embedded knowledge items, 10 rules, 10 proactive insights, 10 research
metrics, 5 project goals, 5 external-knowledge entries, 2 curated sources,
2 API keys and 1 authorized e-mail. Each fetch is timed as the median of
repeated calls, with the number of rows it returned (with --cold, each
call comes after 64 MiB of other memory traffic, as a host's call once per
prompt finds its caches holding other work); the inserts that
build the arena are timed too, as the mean per node. (Results themselves are
checked by the tests; here they may differ between builds only where
insert times tie differently.)

With a baseline, the two builds run alternately for --rounds rounds, taking
turns going first (a build measured second in one fixed order came out up to
a fifth slower, even in calls neither build had changed), and each figure is
the best over the rounds.

Run: python3 bench/bench_record_fetches.py [--nodes 100000] [--cold] [--baseline-path DIR] [--rounds 2]
     (DIR: a directory holding another build of kel_graph, put first on sys.path)
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

MEASURE = r"""
import json, random, resource, statistics, sys, time
import kel_graph as kg

nodes = int(sys.argv[1])
cold = sys.argv[2] == "cold"
rng = random.Random(7)
workspaces = [f"ws-{i}" for i in range(100)]
developers = [f"dev-{i}" for i in range(50)]
embedding = [0.001 * i for i in range(768)]

def mix(n):
    for block in range(n // 100):
        for i in range(40):
            ws, dev = rng.choice(workspaces), rng.choice(developers)
            kg.insert_episodic_log(ws, dev, json.dumps({"event": i}), embedding if i % 3 == 0 else None)
        for i in range(15):
            kg.insert_node_with_edges("KnowledgeItem", json.dumps({"fact": block * 15 + i}),
                                      rng.choice(workspaces + [None]), embedding)
        for i in range(10):
            kg.insert_rule(rng.choice(workspaces + [None, "GLOBAL"]), rng.choice(developers + ["SYSTEM"]),
                           f"rule {block}.{i}")
            kg.insert_proactive_insight(rng.choice(workspaces), rng.choice(developers),
                                        json.dumps({"text": f"insight {block}.{i}"}))
            kg.insert_research_metric(rng.choice(workspaces), rng.choice(developers),
                                      json.dumps({"latency_ms": i, "run": block}))
        for i in range(5):
            kg.store_project_goal(rng.choice(developers), rng.choice(workspaces), f"goal {block}.{i}")
            kg.insert_external_knowledge(None, rng.choice(developers), f"query {i}", json.dumps({"hit": i}),
                                         2**62)
        for i in range(2):
            kg.store_curated_source("TrustedSource", f"site{block}-{i}.org", "docs")
            kg.provision_api_key(f"uid-{block}-{i}", "team", f"token-hash-{block}-{i}", f"device-{block}-{i}", "pc")
        kg.authorize_email(f"user{block}@example.org")

started = time.perf_counter()
mix(nodes)
built = time.perf_counter() - started
last = nodes // 100 - 1
kg.upsert_core_identity("dev-7", "identity")
kg.update_psych_profile("dev-7", "{}")
for dev in developers:
    kg.fetch_undelivered_insights(dev)  # leaves nothing new

calls = {
    "validate_developer_token (late account)": lambda: kg.validate_developer_token(f"token-hash-{last}-1"),
    "fetch_undelivered_insights (nothing new)": lambda: kg.fetch_undelivered_insights("dev-7"),
    "fetch_project_goals(dev, ws)": lambda: kg.fetch_project_goals("dev-7", "ws-3"),
    "fetch_project_goals(dev, None)": lambda: kg.fetch_project_goals("dev-7", None),
    "fetch_recent_knowledge_items(ws, dev, 5)": lambda: kg.fetch_recent_knowledge_items("ws-3", "dev-7", 5),
    "fetch_external_knowledge(dev, query)": lambda: kg.fetch_external_knowledge("dev-7", "query 2"),
    "fetch_rules(ws, dev)": lambda: kg.fetch_rules("ws-3", "dev-7"),
    "fetch_research_metrics(dev)": lambda: kg.fetch_research_metrics("dev-7"),
    "fetch_core_identity(dev)": lambda: kg.fetch_core_identity("dev-7"),
    "fetch_psych_profile(dev)": lambda: kg.fetch_psych_profile("dev-7"),
    "is_email_authorized (late entry)": lambda: kg.is_email_authorized(f"user{last}@example.org"),
    "check_deployment_marker (absent)": lambda: kg.check_deployment_marker("no-such-uuid"),
    "fetch_graph_metrics()": lambda: kg.fetch_graph_metrics(),
}
# Copying 32 MiB over 32 MiB moves more than any cache here holds.
sweep_from, sweep_to = bytearray(32 << 20), bytearray(32 << 20)
out = {}
for name, fn in calls.items():
    result = fn()
    parsed = json.loads(result) if isinstance(result, str) else result
    rows = next((len(v) for v in parsed.values() if isinstance(v, list)), 1) if isinstance(parsed, dict) else 1
    times = []
    deadline = time.perf_counter() + 1.0
    while len(times) < 5 or (time.perf_counter() < deadline and len(times) < (40 if cold else 2000)):
        if cold:
            sweep_to[:] = sweep_from
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    out[name] = {"seconds": statistics.median(times), "rows": rows}
out["inserts of the mix, per node"] = {"seconds": built / nodes, "rows": nodes}
out["peak resident memory"] = {"rss_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}
print(json.dumps(out))
"""


def measure(nodes, path, cold):
    env = dict(os.environ)
    if path:
        env["PYTHONPATH"] = path + os.pathsep + env.get("PYTHONPATH", "")
    with tempfile.TemporaryDirectory() as cwd:
        proc = subprocess.run([sys.executable, "-c", MEASURE, str(nodes), "cold" if cold else "warm"], cwd=cwd,
                              env=env, capture_output=True, text=True, check=True)
    return json.loads(proc.stdout)


def best_of(rounds):
    """Each figure's best over the rounds (seconds and memory alike)."""
    best = rounds[0]
    for other in rounds[1:]:
        for name, m in other.items():
            key = "rss_kib" if "rss_kib" in m else "seconds"
            if m[key] < best[name][key]:
                best[name] = m
    return best


def show(seconds):
    return f"{seconds * 1e6:10.1f} µs" if seconds < 1e-3 else f"{seconds * 1e3:10.2f} ms"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--cold", action="store_true", help="time each call after evicting the caches")
    parser.add_argument("--baseline-path", default=None)
    parser.add_argument("--rounds", type=int, default=1)
    args = parser.parse_args()
    paths = [None, args.baseline_path] if args.baseline_path else [None]
    runs = {path: [] for path in paths}
    for r in range(args.rounds):
        for path in (paths if r % 2 == 0 else paths[::-1]):
            runs[path].append(measure(args.nodes, path, args.cold))
    current = best_of(runs[None])
    baseline = best_of(runs[args.baseline_path]) if args.baseline_path else None
    print(f"{args.nodes} nodes; median per call" + (", caches evicted before each" if args.cold else ""))
    print(f"{'call':44} {'rows':>6} {'this build':>13} {'baseline':>13}")
    rss = current.pop("peak resident memory")["rss_kib"]
    base_rss = baseline.pop("peak resident memory")["rss_kib"] if baseline else None
    for name, m in current.items():
        row = f"{name:44} {m['rows']:6} {show(m['seconds'])}"
        if baseline:
            row += f" {show(baseline[name]['seconds'])}"
        print(row)
    print(f"{'peak resident memory':51} {rss / 1024:10.1f} MiB" + (f" {base_rss / 1024:10.1f} MiB" if baseline else ""))


if __name__ == "__main__":
    main()
