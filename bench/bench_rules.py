"""insert_rule / fetch_rules throughput against a plain-dict Python
implementation of the same three functions, and resident memory per rule.

Run: python3 bench/bench_rules.py [--rules 100000] [--memory-rules 1000000]
"""
import argparse
import json
import subprocess
import sys
import textwrap
import time

import kel_graph as kg


class PyRules:
    """The same contract as insert_rule / fetch_rules / delete_rule, in plain
    Python with dicts, as a baseline."""

    def __init__(self):
        self.slots = [None]  # slot 0 is a sentinel
        self.versions = [0]
        self.free = []

    def insert_rule(self, workspace_id, developer_id, rule_text):
        node = {
            "workspace_id": workspace_id,
            "marker": time.time_ns() // 1_000_000,
            "props": {"node_type": "Rule", "developer_id": developer_id, "rule_text": rule_text},
        }
        if self.free:
            idx = self.free.pop()
            self.versions[idx] += 1
            self.slots[idx] = node
        else:
            idx = len(self.slots)
            self.slots.append(node)
            self.versions.append(1)
        key = f"NodeKey({idx}v{self.versions[idx]})"
        return json.dumps({"msg": "Rule inserted", "node_key": key, "status": "success"},
                          separators=(",", ":"), ensure_ascii=False)

    def fetch_rules(self, workspace_id, developer_id):
        rules = []
        for idx, node in enumerate(self.slots):
            if node is None:
                continue
            p = node["props"]
            if p.get("node_type") != "Rule":
                continue
            ws = node["workspace_id"]
            if not (ws is None or ws == "GLOBAL" or (workspace_id is not None and (ws == workspace_id or workspace_id == "GLOBAL"))):
                continue
            if p.get("developer_id") not in (developer_id, "SYSTEM"):
                continue
            rules.append({"key": f"NodeKey({idx}v{self.versions[idx]})", "rule": p["rule_text"], "workspace_id": ws})
        return json.dumps({"rules": rules, "status": "success"}, separators=(",", ":"), ensure_ascii=False)


def timed(fn, calls):
    start = time.perf_counter()
    for args in calls:
        fn(*args)
    return time.perf_counter() - start


def throughput(n, rounds=3):
    """Best of `rounds` for each side, interleaved so both see the same load.
    Each insert round adds n more rules to both stores; the fetches then run
    over all of them."""
    inserts = [(f"ws-{i % 10}", f"dev-{i % 1000}", f"rule number {i}") for i in range(n)]
    fetches = [(f"ws-{i % 10}", f"dev-{(i * 37) % 1000}") for i in range(50)]
    py = PyRules()
    t_py_ins = t_kg_ins = t_py_fetch = t_kg_fetch = float("inf")
    for _ in range(rounds):
        t_py_ins = min(t_py_ins, timed(py.insert_rule, inserts))
        t_kg_ins = min(t_kg_ins, timed(kg.insert_rule, inserts))
    for _ in range(rounds):
        t_py_fetch = min(t_py_fetch, timed(py.fetch_rules, fetches))
        t_kg_fetch = min(t_kg_fetch, timed(kg.fetch_rules, fetches))
    assert kg.fetch_rules(*fetches[0]) == py.fetch_rules(*fetches[0])
    n_total = n * rounds
    print(f"insert_rule x{n} (best of {rounds}): kel_graph {n / t_kg_ins:,.0f}/s, python {n / t_py_ins:,.0f}/s, "
          f"ratio {t_py_ins / t_kg_ins:.1f}x")
    print(f"fetch_rules x{len(fetches)} over {n_total} rules: kel_graph {t_kg_fetch / len(fetches) * 1e3:.2f} ms/call, "
          f"python {t_py_fetch / len(fetches) * 1e3:.2f} ms/call, ratio {t_py_fetch / t_kg_fetch:.1f}x")


MEMORY_PROBE = """
import kel_graph as kg
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096
kg.insert_rule("w", "d", "warm-up")
before = rss()
for i in range({n}):
    kg.insert_rule("w", "d", "r")
print((rss() - before) / {n})
"""


def memory(n):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(MEMORY_PROBE.format(n=n))],
                         capture_output=True, text=True, check=True)
    print(f"resident memory per rule record over {n:,} rules (short texts): {float(out.stdout):.0f} bytes")


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--rules", type=int, default=100_000)
    ap.add_argument("--memory-rules", type=int, default=1_000_000)
    a = ap.parse_args()
    throughput(a.rules)
    memory(a.memory_rules)
