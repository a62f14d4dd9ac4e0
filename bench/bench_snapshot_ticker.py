"""How long a Python thread that ticks every millisecond waits while
snapshot_arena runs, side by side in the same process and directory with the
same thread while the process does nothing for as long, and during plain
file I/O of the same bytes (two new files of the same sizes, each fsync'ed
and renamed into place).

The arena holds generic nodes, a third of them with a 768-float embedding,
or with --mix the rows of the host mix (host_mix.py), inserted as
bench_scale.py inserts them.
Every gap above --log-ms is listed with its start, in milliseconds since the
call began, so that a stall can be matched with what the save was doing, and
split into the time the thread waited runnable for a CPU, ran, and was
blocked (its 1 ms sleep included).

Run: python3 bench/bench_snapshot_ticker.py [--nodes 100000] [--repeat 3] [--log-ms 10] [--mix] [--realtime]
"""
import argparse
import gc
import os
import random
import sys
import tempfile
import threading
import time

import kel_graph as kg

BIN = ".kel_arena.bin"
JSON = ".kel_arena.json"


class Ticker:
    """A thread that sleeps 1 ms at a time and records every gap above a
    threshold, with the gap's start relative to `origin`."""

    def __init__(self, log_above, realtime):
        self.log_above = log_above
        self.realtime = realtime
        self.gaps = []
        self.worst = 0.0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.origin = 0.0

    def run(self):
        # This thread's time on a CPU and time spent runnable but waiting for
        # one, in ns: what of a gap was the scheduler's doing.
        if self.realtime:
            os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1))
        stat = os.open("/proc/thread-self/schedstat", os.O_RDONLY)
        try:
            last = time.perf_counter()
            ran, queued = map(int, os.pread(stat, 100, 0).split()[:2])
            while not self.stop.is_set():
                time.sleep(0.001)
                now = time.perf_counter()
                ran_now, queued_now = map(int, os.pread(stat, 100, 0).split()[:2])
                gap = now - last
                if gap > self.worst:
                    self.worst = gap
                if gap > self.log_above:
                    self.gaps.append((last - self.origin, gap, (ran_now - ran) / 1e9, (queued_now - queued) / 1e9))
                last, ran, queued = now, ran_now, queued_now
        finally:
            os.close(stat)

    def start(self):
        self.thread.start()
        time.sleep(0.05)
        self.worst = 0.0
        self.gaps.clear()
        self.origin = time.perf_counter()

    def finish(self):
        self.stop.set()
        self.thread.join()


def ticked(fn, log_above, realtime):
    """Runs fn with a ticker; returns (seconds, worst gap, logged gaps)."""
    gc.collect()
    os.sync()  # no other file's data waiting for the disk
    ticker = Ticker(log_above, realtime)
    ticker.start()
    start = time.perf_counter()
    fn()
    seconds = time.perf_counter() - start
    ticker.finish()
    return seconds, ticker.worst, ticker.gaps


def plain_save(sizes):
    """The same number of bytes as the two snapshot files, each written to a
    new file in 8 MiB pieces, fsync'ed and renamed into place."""
    piece = os.urandom(8 << 20)
    for name, size in sizes:
        with open(name + ".new", "wb", buffering=0) as f:
            for start in range(0, size, len(piece)):
                f.write(piece[:min(len(piece), size - start)])
            os.fsync(f.fileno())
        os.replace(name + ".new", name)


def report(label, seconds, worst, gaps):
    print(f"  {label:<16} {seconds * 1e3:9.1f} ms, worst tick wait {worst * 1e3:7.2f} ms")
    for at, gap, ran, queued in gaps:
        print(f"      gap of {gap * 1e3:7.2f} ms at {at * 1e3:9.1f} ms: waiting for a CPU {queued * 1e3:6.2f} ms, "
              f"on a CPU {ran * 1e3:6.2f} ms, blocked {(gap - queued - ran) * 1e3:6.2f} ms")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=100_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--log-ms", type=float, default=10.0)
    ap.add_argument("--mix", action="store_true", help="build bench_scale.py's mix of records")
    ap.add_argument("--realtime", action="store_true",
                    help="run the ticker at real-time priority (needs root), so that the machine's other load "
                         "does not hide what the save itself makes it wait for")
    a = ap.parse_args()
    log_above = a.log_ms / 1e3

    if a.mix:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import host_mix

        store = host_mix.ModuleStore()
        for block in host_mix.blocks(a.nodes):
            for _, family, f in block:
                store.insert(family, f)
        print(f"{a.nodes:,} nodes of the scale benchmark's mix")
    else:
        rng = random.Random(1)
        embedding = [rng.uniform(-1.0, 1.0) for _ in range(768)]
        for i in range(a.nodes):
            kg.insert_node_with_edges("KnowledgeItem", f"knowledge text number {i}", f"ws-{i % 100}",
                                      embedding if i % 3 == 0 else None)
        print(f"{a.nodes:,} nodes, a third with embeddings")

    with tempfile.TemporaryDirectory() as tmp:
        os.chdir(tmp)
        for rep in range(a.repeat):
            print(f"run {rep + 1}")
            seconds, worst, gaps = ticked(kg.snapshot_arena, log_above, a.realtime)
            report("snapshot_arena", seconds, worst, gaps)
            # What the machine's other load alone costs the ticker.
            report("idle", *ticked(lambda: time.sleep(seconds), log_above, a.realtime))
            sizes = [("plain" + name, os.path.getsize(name)) for name in (BIN, JSON)]
            report("plain write", *ticked(lambda: plain_save(sizes), log_above, a.realtime))
        sizes = [os.path.getsize(name) for name in (BIN, JSON)]
        print(f"files: binary {sizes[0] / 1e6:.1f} MB, JSON {sizes[1] / 1e6:.1f} MB")


if __name__ == "__main__":
    main()
