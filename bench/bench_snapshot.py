"""snapshot_arena / load_arena of an arena of generic nodes, half of them with
a 768-float embedding, against one plain write and one plain read of the same
number of bytes, and against pickle of an equivalent Python structure, all in
the same run and the same directory.

snapshot_arena writes the binary file and then the JSON file; the JSON text
is by far the larger. The binary part of a save is estimated from the change
time of ".kel_arena.bin" (set when it is renamed into place, at the file
system's clock granularity); the total is measured as is. load_arena reads
the binary file, so its time is the binary load.

Run: python3 bench/bench_snapshot.py [--nodes 100000] [--repeat 3]
"""
import argparse
import gc
import json
import os
import pickle
import random
import tempfile
import time

import kel_graph as kg

BIN = ".kel_arena.bin"
JSON = ".kel_arena.json"


def build(n):
    """Fills the arena and returns the same content as plain Python values."""
    rng = random.Random(1)
    embedding = [rng.uniform(-1.0, 1.0) for _ in range(768)]
    mirror = []
    for i in range(n):
        text = f"knowledge text number {i}"
        emb = embedding if i % 2 == 0 else None
        kg.insert_node_with_edges("KnowledgeItem", text, "ws", emb)
        mirror.append({
            "id": i, "workspace_id": "ws", "marker": i, "embedding": list(emb) if emb else None,
            "properties": {"node_type": ["KnowledgeItem"], "semantic_insight": [text]},
        })
    return mirror


def timed(fn):
    os.sync()  # every measurement starts with no other file's data waiting for the disk
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def plain_write(data, sync, name="plain.bin"):
    def run():
        with open(name, "wb") as f:
            f.write(data)
            if sync:
                f.flush()
                os.fsync(f.fileno())
    return run


def new_file_write(data):
    """Write and flush a file that does not exist yet while "plain.bin" still
    holds the previous bytes: the work an atomic replacement must do."""
    seconds = timed(plain_write(data, sync=True, name="plain.new"))
    os.replace("plain.new", "plain.bin")
    return seconds


def plain_read():
    with open("plain.bin", "rb") as f:
        return f.read()


def pickle_save(mirror):
    def run():
        with open("mirror.pickle", "wb") as f:
            f.write(pickle.dumps(mirror, protocol=pickle.HIGHEST_PROTOCOL))
            f.flush()
            os.fsync(f.fileno())
    return run


def pickle_load():
    with open("mirror.pickle", "rb") as f:
        return pickle.loads(f.read())


def snapshot_with_binary_estimate():
    os.sync()
    start_ns = time.time_ns()
    start = time.perf_counter()
    kg.snapshot_arena()
    total = time.perf_counter() - start
    binary = (os.stat(BIN).st_ctime_ns - start_ns) / 1e9
    return total, binary


def load():
    result = json.loads(kg.load_arena())
    assert result["msg"] == "Arena loaded from binary disk", result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=100_000)
    ap.add_argument("--repeat", type=int, default=3)
    a = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        os.chdir(tmp)
        mirror = build(a.nodes)
        gc.collect()
        gc.disable()
        kg.snapshot_arena()  # warm-up; also sets the file sizes
        bin_bytes, json_bytes = os.path.getsize(BIN), os.path.getsize(JSON)
        same_size = os.urandom(bin_bytes)
        best = {}

        def keep(name, seconds):
            best[name] = min(best.get(name, float("inf")), seconds)

        for _ in range(a.repeat):
            total, binary = snapshot_with_binary_estimate()
            keep("save total", total)
            keep("save binary part", binary)
            keep("load_arena", timed(load))
            keep("plain write", timed(plain_write(same_size, sync=False)))
            keep("plain write+fsync", timed(plain_write(same_size, sync=True)))
            keep("new file+fsync", new_file_write(same_size))
            keep("plain read", timed(plain_read))
            keep("pickle save", timed(pickle_save(mirror)))
            keep("pickle load", timed(pickle_load))
        pickle_bytes = os.path.getsize("mirror.pickle")

    mb = 1e6
    print(f"{a.nodes:,} nodes, {a.nodes // 2 + a.nodes % 2:,} with embeddings; best of {a.repeat}")
    print(f"files: binary {bin_bytes / mb:.1f} MB, JSON {json_bytes / mb:.1f} MB, pickle {pickle_bytes / mb:.1f} MB")
    for name, size in [("save binary part", bin_bytes), ("load_arena", bin_bytes), ("plain write", bin_bytes),
                       ("plain write+fsync", bin_bytes), ("new file+fsync", bin_bytes), ("plain read", bin_bytes),
                       ("pickle save", pickle_bytes), ("pickle load", pickle_bytes)]:
        print(f"  {name:<18} {best[name] * 1e3:8.1f} ms  {size / mb / best[name]:8.1f} MB/s")
    print(f"  {'save total':<18} {best['save total'] * 1e3:8.1f} ms  "
          f"{(bin_bytes + json_bytes) / mb / best['save total']:8.1f} MB/s (both files)")
    print("ratios (lower is better; goal: binary save and load within 2x of plain write/read):")
    print(f"  binary save / plain write+fsync  {best['save binary part'] / best['plain write+fsync']:.2f}x")
    print(f"  binary save / plain write        {best['save binary part'] / best['plain write']:.2f}x")
    print(f"  binary save / new file+fsync     {best['save binary part'] / best['new file+fsync']:.2f}x")
    print(f"  load_arena / plain read          {best['load_arena'] / best['plain read']:.2f}x")
    print(f"  binary save / pickle save        {best['save binary part'] / best['pickle save']:.2f}x")
    print(f"  load_arena / pickle load         {best['load_arena'] / best['pickle load']:.2f}x")
    print(f"  save total / pickle save         {best['save total'] / best['pickle save']:.2f}x")


if __name__ == "__main__":
    main()
