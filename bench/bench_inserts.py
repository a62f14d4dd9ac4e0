"""Mean insert per family as the arena grows, for this interpreter's module
beside a baseline interpreter's (another build of the module), side by side
in one run.

Each (side, size) build runs in a fresh subprocess and issues the rows of
the host mix (host_mix.py), in the same order as bench_scale.py. Figures are
thread CPU time, which other processes on a busy machine do not inflate. Per
family: the mean of each call timed alone (the clock reads add the same to
both sides). For all inserts: the mean, timed a block of 100 inserts at a
time. The sides alternate and take turns going first (with a fixed order,
the side built second came out up to 1.5x slower in some families at 1M
nodes), so that a change in the machine's state hits both; the best
repetition of each figure is reported.

Run: python3 bench/bench_inserts.py --baseline /path/to/other/python [--sizes 10000,100000] [--reps 3]
"""
import argparse
import json
import os
import subprocess
import sys
import time
from collections import defaultdict

HERE = os.path.dirname(os.path.abspath(__file__))


def build(n):
    """Inserts the first n rows of the mix; returns the per-family means."""
    sys.path.insert(0, HERE)
    from host_mix import FAMILIES, ModuleStore, blocks  # noqa: E402  (imports the module under test)

    store = ModuleStore()
    spent, count = defaultdict(int), defaultdict(int)
    cpu = 0
    clock = time.thread_time_ns
    for block in blocks(n):
        c0 = clock()
        for _, family, f in block:
            t0 = clock()
            store.insert(family, f)
            spent[family] += clock() - t0
        cpu += clock() - c0
        for _, family, _ in block:
            count[family] += 1
    result = {fam: spent[fam] / count[fam] / 1e3 for fam in FAMILIES if count[fam]}
    result["all, timed by block"] = cpu / n / 1e3
    return result


def run_side(python, n):
    out = subprocess.run([python, os.path.abspath(__file__), "--one", str(n)], check=True, capture_output=True,
                         text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--baseline", help="the interpreter whose module is the baseline")
    ap.add_argument("--sizes", default="10000,100000")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--one", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.one:
        print(json.dumps(build(args.one)))
        return
    if not args.baseline:
        ap.error("--baseline is required")
    sides = {"baseline": args.baseline, "this": sys.executable}
    for n in (int(s) for s in args.sizes.split(",")):
        best = {side: {} for side in sides}
        for rep in range(args.reps):
            # Each side goes first in every other repetition.
            for side, python in list(sides.items())[::1 if rep % 2 == 0 else -1]:
                for fam, us in run_side(python, n).items():
                    best[side][fam] = min(us, best[side].get(fam, us))
        print(f"\n== {n:,} nodes, mean insert in us (best of {args.reps}) ==")
        print(f"{'family':<24}{'baseline':>10}{'this':>10}{'ratio':>8}")
        for fam, base in best["baseline"].items():
            mine = best["this"][fam]
            print(f"{fam:<24}{base:>10.2f}{mine:>10.2f}{mine / base:>8.2f}")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
