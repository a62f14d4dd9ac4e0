"""Tiny calls, two builds side by side: the cost of entering and leaving the
module (argument binding, conversion, result string) when the operation does
almost nothing.

Each build is imported by its own interpreter, so two environments are
compared, for example today's full-API build and the stable-ABI wheel:

    python3 -m venv /tmp/kel-base && (cd <checkout of the baseline> &&
        /tmp/kel-base/bin/pip install --no-build-isolation scikit-build-core .)
    python3 -m venv /tmp/kel-abi3 && /tmp/kel-abi3/bin/pip install dist/kel_graph-*.whl
    python3 bench/bench_tiny_call.py --baseline /tmp/kel-base/bin/python \\
        --candidate /tmp/kel-abi3/bin/python

The two sides run alternately, round after round, each round in a fresh
process; every figure is the best over all rounds of the best of several
timing repeats, in nanoseconds per call.
"""
import argparse
import json
import subprocess
import sys

# Runs inside each side's interpreter: a small arena, then each call timed.
CHILD = r"""
import json, sys, timeit
import kel_graph as kg
for i in range(20):
    kg.insert_episodic_log("bench-ws", "bench-dev", '{"event": "step %d"}' % i)
calls = {
    "memory_status()": lambda: kg.memory_status(),
    "is_node_synchronized()": lambda: kg.is_node_synchronized(),
    "fetch_episodic_logs(ws, 5)": lambda: kg.fetch_episodic_logs("bench-ws", 5),
    "fetch_episodic_logs(ws, limit=5)": lambda: kg.fetch_episodic_logs("bench-ws", limit=5),
    "delete_node(unknown key)": lambda: kg.delete_node("NodeKey(0v0)"),
}
number = int(sys.argv[1])
best = {}
for name, fn in calls.items():
    times = timeit.repeat(fn, number=number, repeat=5)
    best[name] = min(times) / number * 1e9
print(json.dumps(best))
"""


def run_side(python: str, number: int) -> dict[str, float]:
    out = subprocess.run([python, "-c", CHILD, str(number)], check=True, capture_output=True, text=True,
                         cwd="/tmp")
    return json.loads(out.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--baseline", required=True, help="interpreter that imports the baseline build")
    parser.add_argument("--candidate", default=sys.executable, help="interpreter that imports the new build")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--number", type=int, default=20000, help="calls per timing repeat")
    args = parser.parse_args()

    sides = {"baseline": args.baseline, "candidate": args.candidate}
    best: dict[str, dict[str, float]] = {side: {} for side in sides}
    for r in range(args.rounds):
        # Alternate which side goes first so drift in machine load is shared.
        order = list(sides) if r % 2 == 0 else list(reversed(sides))
        for side in order:
            for call, ns in run_side(sides[side], args.number).items():
                best[side][call] = min(ns, best[side].get(call, float("inf")))

    width = max(len(c) for c in best["baseline"])
    print(f"{'call':<{width}}  baseline ns  candidate ns  candidate/baseline")
    for call, base_ns in best["baseline"].items():
        cand_ns = best["candidate"][call]
        print(f"{call:<{width}}  {base_ns:11.1f}  {cand_ns:12.1f}  {cand_ns / base_ns:18.3f}")


if __name__ == "__main__":
    main()
