"""The operator commands' folder work against what it stands beside, in one
run, on folders of host-mix records (host_mix.py) built once per size:

1. backup: kel_journal.backup_folder (what `kel backup` runs) against
   `cp -r` of the same folder, as it is and followed by a flush of the copy
   (which the backup does), to a folder on the same file system (where the
   backup links what never changes) and, when /dev/shm has room, to another
   file system (where it copies);
2. check: kel_journal.check_folder (what `kel check` runs) against
   load_arena() of a snapshot of the same nodes, each in a fresh process;
3. export: kel_journal.export_folder to a file, in nodes and bytes per second;
4. stall: a host holding the folder inserts (sync "always", then "off")
   while a backup of the folder runs in another process: the longest and
   the 99th-percentile insert during the backup against those before it.

A folder of N nodes is the steady state of a live one: a checkpoint of N/2
nodes (its base the snapshot file itself) and a journal of N/2 records
after it. Sides take turns going first; best of --reps, page cache warm.
Everything is written under --work (by default a temporary folder in the
current directory, which is the disk measured).

Run: python3 bench/bench_ops.py [--sizes 100000,1000000] [--reps 3] [--stall-seconds 4] [--stall-sync always,off]
         [--only backup,check,export,stall] [--work DIR --keep] [--out FILE]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from itertools import islice

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from host_mix import ModuleStore, mix_rows  # noqa: E402  (before numpy: it fixes numpy's thread count)
from machine import machine  # noqa: E402

import kel_graph as kg  # noqa: E402
import kel_journal  # noqa: E402

FULL = "full"  # beside each build: a snapshot of all its nodes, for load_arena


# --------------------------------------------------------------------------
# Workers: each runs in its own process and prints one JSON line


def work_build(folder, n):
    os.chdir(folder)
    rows = mix_rows(n)
    store = ModuleStore()
    for family, f in islice(rows, n // 2):
        store.insert(family, f)
    kel_journal.open("off")
    kg.snapshot_arena()  # the checkpoint: its base is .kel_arena.bin itself
    for family, f in rows:
        store.insert(family, f)
    kel_journal.close()
    os.makedirs(os.path.join(folder, os.pardir, f"{FULL}-{n}"), exist_ok=True)
    os.chdir(os.path.join(folder, os.pardir, f"{FULL}-{n}"))
    kg.snapshot_arena()
    os.sync()
    return {"nodes": json.loads(kg.fetch_graph_metrics())["total_nodes"]}


def work_backup(folder, dest):
    start = time.perf_counter()
    kel_journal.backup_folder(folder, dest)
    seconds = time.perf_counter() - start
    now = time.time()
    return {"s": seconds, "at": [now - seconds, now]}


def work_check(folder):
    start = time.perf_counter()
    report = json.loads(kel_journal.check_folder(folder))
    assert not report["faults"], report
    return {"s": time.perf_counter() - start, "records": report["records"]}


def work_load(folder):
    os.chdir(folder)
    start = time.perf_counter()
    kg.load_arena()
    return {"s": time.perf_counter() - start}


def work_export(folder, out):
    fd = os.open(out, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    start = time.perf_counter()
    report = json.loads(kel_journal.export_folder(folder, fd, 0))
    seconds = time.perf_counter() - start
    os.close(fd)
    return {"s": seconds, "nodes": report["nodes"], "bytes": os.path.getsize(out)}


def work_host(folder, seconds, ready, sync):
    """Holds the folder and inserts for `seconds` after writing `ready`;
    returns each insert's end (wall clock) and duration."""
    os.chdir(folder)
    kel_journal.open(sync)
    store = ModuleStore()
    rows = list(mix_rows(200_000))
    timings = []
    with open(ready, "w"):
        pass
    end = time.time() + seconds
    for family, f in rows:
        start = time.perf_counter()
        store.insert(family, f)
        timings.append((time.time(), time.perf_counter() - start))
        if timings[-1][0] > end:
            break
    kel_journal.close()
    return {"timings": timings}


WORKERS = {"build": work_build, "backup": work_backup, "check": work_check, "load": work_load,
           "export": work_export, "host": work_host}


# --------------------------------------------------------------------------
# The parent


def worker(name, *args):
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--worker", name, json.dumps(args)],
                          capture_output=True, text=True)
    if proc.returncode != 0:
        sys.exit(f"worker {name}{args} exited with {proc.returncode}:\n{proc.stderr}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def build(root, n):
    path = os.path.join(root, f"build-{n}")
    if not os.path.exists(os.path.join(root, f"{FULL}-{n}", ".kel_arena.bin")):
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        print(f"  (building {n:,} nodes)", flush=True)
        worker("build", path, n)
    return path


def folder_bytes(path):
    return sum(os.path.getsize(os.path.join(r, f)) for r, _, fs in os.walk(path) for f in fs)


def cp_r(source, dest, flush=False):
    """`cp -r`; with flush, every file and folder of the copy flushed after
    (what the backup does: a copy that a power cut does not take back)."""
    start = time.perf_counter()
    subprocess.run(["cp", "-r", source, dest], check=True)
    if flush:
        for root, dirs, files in os.walk(dest):
            for name in files + dirs + ["."]:
                fd = os.open(os.path.join(root, name), os.O_RDONLY)
                os.fsync(fd)
                os.close(fd)
    return time.perf_counter() - start


def best_of_turns(reps, sides):
    """{name: best seconds} over reps turns, each side going first in turn."""
    names = list(sides)
    best = {name: float("inf") for name in names}
    for rep in range(reps):
        for name in names[rep % len(names):] + names[:rep % len(names)]:
            best[name] = min(best[name], sides[name]())
    return best


def measure_backup(root, path, targets, reps):
    rows = []
    for where, parent in targets:
        counter = [0]

        def dest():
            counter[0] += 1
            d = os.path.join(parent, f"copy-{counter[0]}")
            shutil.rmtree(d, ignore_errors=True)
            return d

        def kel_side():
            d = dest()
            seconds = worker("backup", path, d)["s"]
            shutil.rmtree(d)
            return seconds

        def cp_side(flush):
            d = dest()
            seconds = cp_r(path, d, flush)
            shutil.rmtree(d)
            return seconds

        best = best_of_turns(reps, {"kel backup": kel_side, "cp -r": lambda: cp_side(False),
                                    "cp -r, flushed": lambda: cp_side(True)})
        rows.append({"where": where, **best, "ratio": best["kel backup"] / best["cp -r"],
                     "ratio_flushed": best["kel backup"] / best["cp -r, flushed"]})
        print(f"    backup to {where}: kel backup {best['kel backup']:.3f} s, cp -r {best['cp -r']:.3f} s "
              f"(ratio {rows[-1]['ratio']:.2f}), cp -r flushed {best['cp -r, flushed']:.3f} s "
              f"(ratio {rows[-1]['ratio_flushed']:.2f})", flush=True)
    return rows


def measure_check(root, path, n, reps):
    full = os.path.join(root, f"{FULL}-{n}")
    best = best_of_turns(reps, {"kel check": lambda: worker("check", path)["s"],
                                "load_arena": lambda: worker("load", full)["s"]})
    ratio = best["kel check"] / best["load_arena"]
    print(f"    check {best['kel check']:.3f} s, load_arena {best['load_arena']:.3f} s, ratio {ratio:.2f}", flush=True)
    return {**best, "ratio": ratio}


def measure_export(root, path, reps):
    out = os.path.join(root, "export.jsonl")
    runs = [worker("export", path, out) for _ in range(reps)]
    os.unlink(out)
    best = min(runs, key=lambda r: r["s"])
    row = {**best, "nodes_per_s": best["nodes"] / best["s"], "mb_per_s": best["bytes"] / best["s"] / 1e6}
    print(f"    export {best['nodes']:,} nodes, {best['bytes'] / 1e6:.0f} MB in {best['s']:.3f} s: "
          f"{row['nodes_per_s']:,.0f} nodes/s, {row['mb_per_s']:.0f} MB/s", flush=True)
    return row


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))] if ordered else 0.0


def measure_stall(root, path, seconds, sync):
    live = os.path.join(root, "live")
    shutil.rmtree(live, ignore_errors=True)
    worker("backup", path, live)  # a folder of its own for the host to write
    ready = os.path.join(root, "host-ready")
    host = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--worker", "host",
                             json.dumps([live, seconds, ready, sync])], stdout=subprocess.PIPE, text=True)
    while not os.path.exists(ready):
        time.sleep(0.01)
    time.sleep(seconds / 4)
    dest = os.path.join(root, "stall-copy")
    backup = worker("backup", live, dest)
    out, _ = host.communicate()
    os.unlink(ready)
    shutil.rmtree(dest)
    shutil.rmtree(live)
    timings = json.loads(out.strip().splitlines()[-1])["timings"]
    begin, end = backup["at"]
    # An insert overlaps the backup when it ends after it began and began
    # before it ended.
    during = [d for t, d in timings if t >= begin and t - d <= end]
    outside = [d for t, d in timings if t < begin]
    row = {"sync": sync, "backup_s": backup["s"],
           "inserts_during": len(during), "max_during_ms": max(during, default=0) * 1e3,
           "p99_during_ms": percentile(during, 0.99) * 1e3,
           "inserts_before": len(outside), "max_before_ms": max(outside, default=0) * 1e3,
           "p99_before_ms": percentile(outside, 0.99) * 1e3}
    print(f"    stall, sync={sync}: backup {row['backup_s']:.3f} s; inserts during it: longest "
          f"{row['max_during_ms']:.1f} ms, 99th percentile {row['p99_during_ms']:.2f} ms ({row['inserts_during']}); "
          f"before it: longest {row['max_before_ms']:.1f} ms, 99th percentile {row['p99_before_ms']:.2f} ms "
          f"({row['inserts_before']})", flush=True)
    return row


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="100000,1000000")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--stall-seconds", type=float, default=4.0)
    ap.add_argument("--stall-sync", default="always,off")
    ap.add_argument("--only", default="backup,check,export,stall")
    ap.add_argument("--work", help="folder for the builds (default: a temporary one in the current directory)")
    ap.add_argument("--keep", action="store_true", help="keep --work's builds for a later run")
    ap.add_argument("--out", help="also write the figures here as JSON")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    ap.add_argument("args", nargs="?", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.worker:
        print(json.dumps(WORKERS[a.worker](*json.loads(a.args))), flush=True)
        return

    root = os.path.abspath(a.work) if a.work else tempfile.mkdtemp(prefix="bench_ops-", dir=os.getcwd())
    os.makedirs(root, exist_ok=True)
    only = set(a.only.split(","))
    results = {"machine": machine(), "when": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
               "command": " ".join(["python3 bench/bench_ops.py"] + sys.argv[1:]),
               "load_at_start": os.getloadavg(), "sizes": {}}
    print(f"{results['when']}, load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}, folder {root}")
    try:
        for n in [int(s) for s in a.sizes.split(",")]:
            path = build(root, n)
            size = folder_bytes(path)
            print(f"  {n:,} nodes: folder of {size / 1e6:,.0f} MB", flush=True)
            row = results["sizes"][n] = {"folder_bytes": size}
            if "backup" in only:
                targets = [("the same file system", root)]
                shm = "/dev/shm"
                if os.path.isdir(shm) and shutil.disk_usage(shm).free > 3 * size:
                    targets.append(("another file system (tmpfs)", tempfile.mkdtemp(prefix="bench_ops-", dir=shm)))
                try:
                    row["backup"] = measure_backup(root, path, targets, a.reps)
                finally:
                    for _, parent in targets[1:]:
                        shutil.rmtree(parent)
            if "check" in only:
                row["check"] = measure_check(root, path, n, a.reps)
            if "export" in only:
                row["export"] = measure_export(root, path, a.reps)
            if "stall" in only:
                row["stall"] = [measure_stall(root, path, a.stall_seconds, sync) for sync in a.stall_sync.split(",")]
    finally:
        if not a.keep:
            shutil.rmtree(root)
    results["load_at_end"] = os.getloadavg()
    print(f"load average at the end {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    if a.out:
        with open(a.out, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
