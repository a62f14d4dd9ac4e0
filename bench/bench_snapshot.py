"""snapshot_arena and load_arena of an arena of generic nodes, half of them
with a 768-float embedding, side by side with plain file I/O of the same
bytes in the same run and the same directory:

- snapshot_arena (both files) against writing the same number of bytes to
  two new files, each flushed with fsync and renamed into place;
- load_arena (the binary file) against reading the binary file whole, both
  from the page cache;
- the peak memory (VmHWM) during each call above the memory before it,
  against the arena's own memory (what building, or loading, it added).

The saves run in the process that built the arena; every load runs in a
fresh process, so that its peak is not mixed with an earlier arena's. With
--baseline, another interpreter's kel_graph (an earlier build) loads the same
file too, each load alternating with one of this build's.

With --mix the arena holds the host mix of typed records (host_mix.py)
instead, as bench_scale.py builds it, so that a load builds the record index
as it does there.

Run: python3 bench/bench_snapshot.py [--nodes 100000] [--repeat 3] [--baseline PYTHON] [--mix]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

BIN = ".kel_arena.bin"
JSON = ".kel_arena.json"

# Shared by the measuring processes: resident and peak memory in bytes, and a
# way to restart the peak at the current size.
MEMORY = """
import re
def status(field):
    with open("/proc/self/status") as f:
        return int(re.search(field + r":\\s+(\\d+) kB", f.read()).group(1)) * 1024
def rss():
    return status("VmRSS")
def peak():
    return status("VmHWM")
def restart_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
"""

# Builds the arena, then saves it `repeat` times; prints one JSON line.
SAVER = MEMORY + """
import json, os, random, sys, time
import kel_graph as kg
nodes, repeat, mix = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
if mix == "records":
    sys.path.insert(0, sys.argv[4])
    from host_mix import ModuleStore, mix_rows
    rows = list(mix_rows(nodes))
    store = ModuleStore()
    before = rss()
    for family, fields in rows:
        store.insert(family, fields)
    arena = rss() - before
    del rows
else:
    rng = random.Random(1)
    embedding = [rng.uniform(-1.0, 1.0) for _ in range(768)]
    before = rss()
    for i in range(nodes):
        kg.insert_node_with_edges("KnowledgeItem", f"knowledge text number {i}", "ws",
                                  embedding if i % 2 == 0 else None)
    arena = rss() - before
saves = []
for _ in range(repeat):
    os.sync()  # every save starts with no other file's data waiting for the disk
    start_rss = rss()
    restart_peak()
    start = time.perf_counter()
    kg.snapshot_arena()
    saves.append({"seconds": time.perf_counter() - start, "extra": peak() - start_rss})
print(json.dumps({"arena": arena, "saves": saves}))
"""

# Loads the binary file once into a fresh arena; prints one JSON line.
LOADER = MEMORY + """
import json, time
import kel_graph as kg
before = rss()
restart_peak()
start, cpu_start = time.perf_counter(), time.process_time()
msg = json.loads(kg.load_arena())["msg"]
seconds, cpu = time.perf_counter() - start, time.process_time() - cpu_start
assert msg == "Arena loaded from binary disk", msg
print(json.dumps({"seconds": seconds, "cpu": cpu, "arena": rss() - before, "extra": peak() - before}))
"""


def run(code, *args, python=sys.executable):
    out = subprocess.run([python, "-c", code, *map(str, args)], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def write_new_file(name, data):
    """The work an atomic replacement cannot avoid: a new file written,
    flushed to disk and renamed over the old one."""
    with open(name + ".new", "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.replace(name + ".new", name)


def plain_save(bin_data, json_data):
    os.sync()
    start = time.perf_counter()
    write_new_file("plain.bin", bin_data)
    write_new_file("plain.json", json_data)
    return time.perf_counter() - start


def plain_read():
    start = time.perf_counter()
    with open(BIN, "rb") as f:
        f.read()
    return time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=100_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--baseline", help="a Python whose kel_graph also loads the file, for comparison")
    ap.add_argument("--mix", action="store_true", help="build bench_scale.py's mix of records")
    a = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        os.chdir(tmp)
        mix = "records" if a.mix else "generic"
        saved = run(SAVER, a.nodes, a.repeat, mix, os.path.dirname(os.path.abspath(__file__)))
        bin_bytes, json_bytes = os.path.getsize(BIN), os.path.getsize(JSON)
        loads, baseline_loads = [], []
        # snapshot_arena drops its files from the page cache: read the binary
        # file once so that every load, like the plain read, finds it cached.
        plain_read()
        for _ in range(a.repeat):
            loads.append(run(LOADER))
            if a.baseline:
                baseline_loads.append(run(LOADER, python=a.baseline))
        reads = [plain_read() for _ in range(a.repeat)]
        # Random bytes, so that no layer below can make them cheaper to write.
        bin_data, json_data = os.urandom(bin_bytes), os.urandom(json_bytes)
        writes = [plain_save(bin_data, json_data) for _ in range(a.repeat)]

    best_save = min(s["seconds"] for s in saved["saves"])
    best_write = min(writes)
    best_load = min(l["seconds"] for l in loads)
    best_read = min(reads)
    # Memory beyond the arena itself: for a save, everything the call added;
    # for a load, what it added besides the arena it leaves behind.
    save_extra = max(s["extra"] for s in saved["saves"])
    load_extra = max(l["extra"] - l["arena"] for l in loads)
    loaded_arena = min(l["arena"] for l in loads)
    mb = 1e6
    if a.mix:
        print(f"{a.nodes:,} nodes of bench_scale.py's record mix; best time and highest peak of {a.repeat}")
    else:
        print(f"{a.nodes:,} nodes, {a.nodes // 2 + a.nodes % 2:,} with embeddings; "
              f"best time and highest peak of {a.repeat}")
    print(f"files: binary {bin_bytes / mb:.1f} MB, JSON {json_bytes / mb:.1f} MB")
    print(f"  snapshot_arena                {best_save * 1e3:9.1f} ms")
    print(f"  write+fsync of the same bytes {best_write * 1e3:9.1f} ms   "
          f"snapshot_arena takes {best_save / best_write:.2f}x (goal 1.25x)")
    print(f"  load_arena                    {best_load * 1e3:9.1f} ms   "
          f"(process CPU {min(l['cpu'] for l in loads) * 1e3:.1f} ms)")
    if baseline_loads:
        print(f"  load_arena, baseline          {min(l['seconds'] for l in baseline_loads) * 1e3:9.1f} ms   "
              f"(process CPU {min(l['cpu'] for l in baseline_loads) * 1e3:.1f} ms)")
    print(f"  read of the binary file       {best_read * 1e3:9.1f} ms   "
          f"load_arena takes {best_load / best_read:.2f}x (goal 2x)")
    print(f"  arena memory, built           {saved['arena'] / mb:9.1f} MB")
    print(f"  peak above it, snapshot_arena {save_extra / mb:9.1f} MB   {save_extra / saved['arena']:.1%} (goal 10%)")
    print(f"  arena memory, loaded          {loaded_arena / mb:9.1f} MB")
    print(f"  peak above it, load_arena     {load_extra / mb:9.1f} MB   {load_extra / loaded_arena:.1%} (goal 10%)")
    if baseline_loads:
        base_extra = max(l["extra"] - l["arena"] for l in baseline_loads)
        base_arena = min(l["arena"] for l in baseline_loads)
        print(f"  peak above it, baseline       {base_extra / mb:9.1f} MB   {base_extra / base_arena:.1%}")

if __name__ == "__main__":
    main()
