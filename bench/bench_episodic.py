"""fetch_episodic_logs(ws, 5) latency with 100k logs over 100 workspaces,
against Python's sqlite3 in-memory table indexed on (workspace, marker)
answering the same question; fetch_episodic_logs_global(dev, 5) likewise with
an index on (developer, marker).

Both sides hold the same logs: the arena is loaded from a JSON snapshot
written here (markers chosen so that many logs share a millisecond), and every
answer is checked to be identical. The sqlite side stores the payloads already
rewritten, so it does less work than the module, which parses and rewrites a
payload the first time a fetch returns it and keeps the rewrite until the node
changes. Both are reported: the first pass over every scope right after a load
(each payload parsed), then the median of repeated passes.

Run: python3 bench/bench_episodic.py [--logs 100000] [--workspaces 100] [--rounds 30]
"""
import argparse
import json
import os
import random
import sqlite3
import statistics
import tempfile
import time

import kel_graph as kg

BASE_MS = 1_733_512_345_678


def clock(counter):
    return {"dots": {"1": counter}}


def log_slot(marker, workspace, developer, payload):
    def entry(text, counter):
        return {"clock": clock(counter), "val": {"clock": clock(counter), "entries": {text: clock(counter)},
                                                 "deferred": {}}}
    return {"value": {"id": marker, "workspace_id": workspace, "spatial": None, "marker": marker, "embedding": None,
                      "properties": {"clock": clock(2), "entries": {"developer_id": entry(developer, 2),
                                                                     "payload": entry(payload, 1)},
                                     "deferred": {}}},
            "version": 1}


def make_logs(n, workspaces, rng):
    logs = []
    for i in range(n):
        record = {"summary": f"step {i} of the refactor", "line": rng.randrange(10_000), "event": "edit",
                  "file": f"src/module_{rng.randrange(100)}.py"}
        logs.append({
            "slot": i + 1,
            "marker": BASE_MS + i // 250,  # 250 logs per millisecond: ties in every workspace
            "workspace": f"ws-{i % workspaces}",
            "developer": f"dev-{i % 10}",
            "stored": json.dumps(record),  # as a host would send it: blanks, unsorted keys
            "canonical": json.dumps(record, sort_keys=True, separators=(",", ":")),
        })
    return logs


def write_snapshot(logs):
    arena = {"nodes": [{"value": None, "version": 0}] +
                      [log_slot(l["marker"], l["workspace"], l["developer"], l["stored"]) for l in logs],
             "edges": [{"value": None, "version": 0}]}
    with open(".kel_arena.json", "w") as f:
        json.dump(arena, f, separators=(",", ":"))


def load_arena():
    start = time.perf_counter()
    assert json.loads(kg.load_arena())["status"] == "success"
    return time.perf_counter() - start


def sqlite_db(logs):
    db = sqlite3.connect(":memory:")
    db.execute("CREATE TABLE logs (workspace TEXT, developer TEXT, marker INTEGER, slot INTEGER, payload TEXT)")
    db.executemany("INSERT INTO logs VALUES (?, ?, ?, ?, ?)",
                   [(l["workspace"], l["developer"], l["marker"], l["slot"], l["canonical"]) for l in logs])
    db.execute("CREATE INDEX by_workspace ON logs (workspace, marker)")
    db.execute("CREATE INDEX by_developer ON logs (developer, marker)")
    return db


def sqlite_fetch(db, column):
    query = f"SELECT payload FROM logs WHERE {column} = ? ORDER BY marker DESC, slot ASC LIMIT ?"

    def fetch(scope, limit=5):
        rows = db.execute(query, (scope, limit)).fetchall()
        return '{"logs":[' + ",".join(r[0] for r in reversed(rows)) + '],"status":"success"}'
    return fetch


def per_call_us(fn, scopes):
    start = time.perf_counter_ns()
    for s in scopes:
        fn(s, 5)
    return (time.perf_counter_ns() - start) / len(scopes) / 1000


def compare(name, kel_fn, sql_fn, scopes, rounds):
    """Run right after a load: the first pass (each scope once) parses every
    returned payload."""
    distinct = list(dict.fromkeys(scopes))
    kel_first = per_call_us(kel_fn, distinct)
    sql_first = per_call_us(sql_fn, distinct)
    for s in scopes:
        for limit in (0, 1, 5, 50):
            assert kel_fn(s, limit) == sql_fn(s, limit), (name, s, limit)
    kel_times, sql_times = [], []
    for _ in range(rounds):  # alternate the two sides, one pass over every scope each
        kel_times.append(per_call_us(kel_fn, scopes))
        sql_times.append(per_call_us(sql_fn, scopes))
    kel, sql = statistics.median(kel_times), statistics.median(sql_times)
    print(f"{name + ' first pass':<46}{kel_first:>10.2f}{sql_first:>12.2f}{sql_first / kel_first:>9.1f}x")
    print(f"{name + ' repeated':<46}{kel:>10.2f}{sql:>12.2f}{sql / kel:>9.1f}x")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--logs", type=int, default=100_000)
    ap.add_argument("--workspaces", type=int, default=100)
    ap.add_argument("--rounds", type=int, default=30)
    args = ap.parse_args()
    rng = random.Random(3)
    logs = make_logs(args.logs, args.workspaces, rng)
    db = sqlite_db(logs)
    workspaces = [f"ws-{i}" for i in range(args.workspaces)]
    rng.shuffle(workspaces)
    developers = [f"dev-{i}" for i in range(10)] * (args.workspaces // 10 or 1)
    with tempfile.TemporaryDirectory() as tmp:
        os.chdir(tmp)
        write_snapshot(logs)
        load_seconds = load_arena()
        print(f"{args.logs} logs, {args.workspaces} workspaces, 10 developers "
              f"(arena loaded in {load_seconds:.2f} s)")
        print(f"{'per call (median of ' + str(args.rounds) + ' rounds when repeated)':<46}"
              f"{'kel us':>10}{'sqlite us':>12}{'ratio':>10}")
        compare("fetch_episodic_logs(ws, 5)", kg.fetch_episodic_logs, sqlite_fetch(db, "workspace"), workspaces,
                args.rounds)
        load_arena()  # drops every kept rewrite
        compare("fetch_episodic_logs_global(dev, 5)", kg.fetch_episodic_logs_global, sqlite_fetch(db, "developer"),
                developers, args.rounds)


if __name__ == "__main__":
    main()
