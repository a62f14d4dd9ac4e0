"""Tiny calls, two builds side by side: the cost of entering and leaving the
module (argument binding, conversion, result string) when the operation does
almost nothing.

Each build is imported by its own interpreter, so two environments are
compared, for example today's full-API build and the stable-ABI wheel:

    python3 -m venv /tmp/kel-base && (cd <checkout of the baseline> &&
        /tmp/kel-base/bin/pip install scikit-build-core && /tmp/kel-base/bin/pip install --no-build-isolation .)
    python3 -m venv /tmp/kel-abi3 && /tmp/kel-abi3/bin/pip install dist/kel_graph-*.whl
    python3 bench/bench_tiny_call.py --baseline /tmp/kel-base/bin/python \\
        --candidate /tmp/kel-abi3/bin/python [--instructions] [--only hybrid]

Time: the two sides run alternately, round after round, each round in a
fresh process; every figure is the best over all rounds of the best of
several timing repeats, in nanoseconds per call.

Instructions (--instructions, needs valgrind): instructions executed per
call, from two runs under callgrind that differ only in the number of calls.
Unlike time, this count does not move with the load of a shared machine.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys

# Runs inside each side's interpreter: a small arena, then the calls. With
# "time" it prints the best time of each call; with "loop NAME COUNT" it
# makes that call COUNT times and prints nothing.
CHILD = r"""
import json, sys, timeit
import numpy as np
import kel_graph as kg
for i in range(20):
    kg.insert_episodic_log("bench-ws", "bench-dev", '{"event": "step %d"}' % i)
# The small per-prompt fetches, with the row counts a host typically sees.
kg.provision_api_key("bench-uid", "bench-team", "bench-token-hash-0001", "bench-device", "laptop")
for i in range(14):
    kg.store_project_goal("bench-dev", "bench-ws", "Ship milestone %d of the bench project." % i)
for i in range(86):
    kg.insert_rule(("bench-ws", "GLOBAL", None)[i % 3], ("bench-dev", "SYSTEM")[i % 2],
                   "Rule %d: prefer small, reviewed changes." % i)
kg.insert_proactive_insight("bench-ws", "bench-dev", '{"text": "delivered once"}')
kg.fetch_undelivered_insights("bench-dev")
QUERY = [0.001 * i for i in range(768)]
QUERY_F32 = np.array(QUERY, dtype=np.float32)
calls = {
    "memory_status()": lambda: kg.memory_status(),
    "is_node_synchronized()": lambda: kg.is_node_synchronized(),
    "fetch_episodic_logs(ws, 5)": lambda: kg.fetch_episodic_logs("bench-ws", 5),
    "fetch_episodic_logs(ws, limit=5)": lambda: kg.fetch_episodic_logs("bench-ws", limit=5),
    "delete_node(unknown key)": lambda: kg.delete_node("NodeKey(0v0)"),
    "validate_developer_token(known)": lambda: kg.validate_developer_token("bench-token-hash-0001"),
    "fetch_undelivered_insights(nothing new)": lambda: kg.fetch_undelivered_insights("bench-dev"),
    "fetch_project_goals(14 rows)": lambda: kg.fetch_project_goals("bench-dev", "bench-ws"),
    "fetch_rules(86 rows)": lambda: kg.fetch_rules("bench-ws", "bench-dev"),
    # A list of 768 floats converted; no node holds an embedding to score.
    "calculate_persona_similarity(768 floats)": lambda: kg.calculate_persona_similarity(QUERY),
    # The host's usual form: a numpy float32 array.
    "calculate_persona_similarity(float32 array)": lambda: kg.calculate_persona_similarity(QUERY_F32),
    # No candidates: the answer is an empty list whatever the query says.
    "hybrid_search(no candidates, 768 floats)": lambda: kg.hybrid_search("bench-none", "d", "a few words", QUERY, 0.5),
    "hybrid_search(no candidates, float32 array)":
        lambda: kg.hybrid_search("bench-none", "d", "a few words", QUERY_F32, 0.5),
}
if sys.argv[1] == "names":
    print(json.dumps(list(calls)))
elif sys.argv[1] == "time":
    number = int(sys.argv[2])
    print(json.dumps({name: min(timeit.repeat(fn, number=number, repeat=5)) / number * 1e9
                      for name, fn in calls.items()}))
else:
    fn = calls[sys.argv[2]]
    for _ in range(int(sys.argv[3])):
        fn()
"""


def child(python: str, *args: str, under: list[str] = ()) -> subprocess.CompletedProcess:
    # Instruction counts cover every thread: numpy's BLAS worker threads,
    # which spin while idle, would add a count that depends on timing. A
    # fixed string hash seed keeps the interpreter's own work the same too.
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", PYTHONHASHSEED="0")
    return subprocess.run([*under, python, "-c", CHILD, *args], check=True, capture_output=True, text=True,
                          cwd="/tmp", env=env)


def best_times(sides: dict[str, str], rounds: int, number: int) -> dict[str, dict[str, float]]:
    best: dict[str, dict[str, float]] = {side: {} for side in sides}
    for r in range(rounds):
        # Alternate which side goes first so drift in machine load is shared.
        order = list(sides) if r % 2 == 0 else list(reversed(sides))
        for side in order:
            for call, ns in json.loads(child(sides[side], "time", str(number)).stdout).items():
                best[side][call] = min(ns, best[side].get(call, float("inf")))
    return best


def instructions_per_call(sides: dict[str, str], only: str, few: int = 1000,
                          many: int = 6000) -> dict[str, dict[str, float]]:
    callgrind = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"]

    def executed(python: str, call: str, count: int) -> int:
        summary = child(python, "loop", call, str(count), under=callgrind).stderr
        return int(summary.split("Collected :")[1].split()[0])

    names = [name for name in json.loads(child(next(iter(sides.values())), "names").stdout) if only in name]
    return {side: {call: (executed(python, call, many) - executed(python, call, few)) / (many - few)
                   for call in names}
            for side, python in sides.items()}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--baseline", required=True, help="interpreter that imports the baseline build")
    parser.add_argument("--candidate", default=sys.executable, help="interpreter that imports the new build")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--number", type=int, default=5000, help="calls per timing repeat")
    parser.add_argument("--instructions", action="store_true", help="count instructions instead of timing")
    parser.add_argument("--only", default="", help="measure only the calls whose name contains this text")
    args = parser.parse_args()

    sides = {"baseline": args.baseline, "candidate": args.candidate}
    if args.instructions:
        if not shutil.which("valgrind"):
            sys.exit("--instructions needs valgrind")
        figures, unit = instructions_per_call(sides, args.only), "instructions"
    else:
        figures, unit = best_times(sides, args.rounds, args.number), "ns"
        figures = {side: {call: ns for call, ns in calls.items() if args.only in call} for side, calls in figures.items()}

    width = max(len(c) for c in figures["baseline"])
    print(f"{'call (per call, ' + unit + ')':<{width}}  {'baseline':>10}  {'candidate':>10}  candidate/baseline")
    for call, base in figures["baseline"].items():
        cand = figures["candidate"][call]
        print(f"{call:<{width}}  {base:10.1f}  {cand:10.1f}  {cand / base:18.3f}")


if __name__ == "__main__":
    main()
