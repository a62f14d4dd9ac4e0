"""semantic_subgraph_traversal and hybrid_search over nodes with 768-float
embeddings, against a numpy float32 matrix-vector product over the same
embeddings (single-threaded BLAS, like the module). Also checks that the
module's ranking matches in-order 32-bit sums computed with numpy.

Run: python3 bench/bench_retrieval.py [--nodes 100000] [--repeat 7]
"""
import argparse
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import json  # noqa: E402
import struct  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

import kel_graph as kg  # noqa: E402

DIMS = 768


def text(s):
    b = s.encode()
    return struct.pack("<Q", len(b)) + b


def one_dot(counter):
    return struct.pack("<QQQ", 1, 1, counter)


def property_map(props):
    """Binary property map of `props` written in order by actor 1."""
    entries = []
    for counter, (name, value) in enumerate(props, 1):
        dot = one_dot(counter)
        orswot = dot + struct.pack("<Q", 1) + text(value) + dot + struct.pack("<Q", 0)
        entries.append((name, text(name) + dot + orswot))
    entries.sort()
    body = b"".join(e for _, e in entries)
    return one_dot(len(props)) + struct.pack("<Q", len(entries)) + body + struct.pack("<Q", 0)


def binary_snapshot(embeddings, props_of):
    """Slots 1..n hold one node each (version 1) with its embedding."""
    parts = [struct.pack("<Q", len(embeddings) + 1), b"\x00" + struct.pack("<I", 0)]
    for i, e in enumerate(embeddings):
        head = b"\x01" + struct.pack("<Q", i) + b"\x00" + b"\x00" + struct.pack("<q", i) + b"\x01"
        parts.append(head + e.astype("<f4").tobytes() + property_map(props_of(i)) + struct.pack("<I", 1))
    parts.append(struct.pack("<Q", 1) + b"\x00" + struct.pack("<I", 0))
    return b"".join(parts)


def best_of(repeat, fn):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result


def in_order_dots(E, q):
    """Per row: -0.0 + e[0]*q[0] + e[1]*q[1] + ..., every step rounded to
    float32; `q` is one vector, or one vector per row."""
    columns = np.ascontiguousarray(E.T)
    factors = columns if q is E else q
    s = np.full(E.shape[0], -0.0, dtype=np.float32)
    for i in range(E.shape[1]):
        s = s + columns[i] * factors[i]
    return s


def expected_hits_without_text(E, q, alpha):
    """hybrid_search's items when the query has no tokens (every normalised
    BM25 score is 1.0), from in-order float32 sums."""
    dot, ne = in_order_dots(E, q), in_order_dots(E, E)
    nq = in_order_dots(q[None, :], q)[0]
    cos = np.where((ne > 0) & (nq > 0), dot / (np.sqrt(nq) * np.sqrt(ne)), np.float32(0)).astype(np.float64)
    lo, hi = cos.min(), cos.max()
    scores = 1.0 * (1 - alpha) + ((cos - lo) / (hi - lo)) * alpha
    order = [i for i in np.argsort(-scores, kind="stable") if scores[i] > 0.1]
    return [(f"NodeKey({i + 1}v1)", float(scores[i])) for i in order]


def main(n, repeat):
    rng = np.random.default_rng(7)
    E = rng.standard_normal((n, DIMS), dtype=np.float32)
    q = rng.standard_normal(DIMS, dtype=np.float32)
    q_list = q.tolist()
    words = ["alpha", "beta", "gamma", "delta", "omega", "sigma", "kappa", "theta"]
    docs = [" ".join(words[(i * k) % len(words)] for k in (1, 3, 5)) + f" item{i}" for i in range(n)]

    def props(i):
        return [("semantic_insight", f"insight {i}"), ("workspace_id", "ws"), ("developer_id", "dev"),
                ("payload", docs[i])]

    os.chdir(tempfile.mkdtemp(prefix="kel-bench-"))
    with open(".kel_arena.bin", "wb") as f:
        f.write(binary_snapshot(E, props))
    # Index the documents under the keys the loaded nodes will have.
    for d in docs:
        kg.insert_node_with_edges("Doc", d)
    assert json.loads(kg.load_arena())["msg"] == "Arena loaded from binary disk"
    os.remove(".kel_arena.bin")

    # semantic_subgraph_traversal: one in-order dot product per node.
    t_np, _ = best_of(repeat, lambda: E @ q)
    t_kg, out = best_of(repeat, lambda: kg.semantic_subgraph_traversal(q_list, 0))
    ref = in_order_dots(E, q)
    order = np.argsort(-ref, kind="stable")[:10]
    context = json.loads(out)["context"]
    same = context == "Retrieved 10 semantic insights: " + json.dumps([f"insight {i}" for i in order],
                                                                      separators=(",", ":"))
    print(f"semantic_subgraph_traversal over {n:,} nodes: kel_graph {t_kg * 1e3:.1f} ms, "
          f"numpy E @ q {t_np * 1e3:.1f} ms, ratio {t_kg / t_np:.2f}x; "
          f"top 10 identical to in-order float32 sums: {same}")

    # hybrid_search: every node is a candidate; BM25 score, dot and squared
    # length per node, normalisation, blend, sort and a result of n items.
    # The two partial runs isolate the scoring: a query without tokens skips
    # BM25, and a NaN alpha keeps no hit (no result items to write).
    t_cos, _ = best_of(repeat, lambda: (E @ q) / (np.sqrt(np.einsum("ij,ij->i", E, E)) * np.sqrt(q @ q)))
    t_hy, out = best_of(repeat, lambda: kg.hybrid_search("ws", "dev", "gamma omega", q_list, 0.5))
    t_no_text, no_text = best_of(repeat, lambda: kg.hybrid_search("ws", "dev", "", q_list, 0.5))
    same = [(h["key"], h["score"]) for h in json.loads(no_text)["items"]] == expected_hits_without_text(E, q, 0.5)
    t_scoring, empty = best_of(repeat, lambda: kg.hybrid_search("ws", "dev", "", q_list, float("nan")))
    assert json.loads(empty)["items"] == []
    items = json.loads(out)["items"]
    print(f"hybrid_search over {n:,} candidates ({len(items):,} hits): kel_graph {t_hy * 1e3:.1f} ms, "
          f"numpy cosine with norms {t_cos * 1e3:.1f} ms, ratio {t_hy / t_cos:.2f}x "
          f"(numpy E @ q alone: ratio {t_hy / t_np:.2f}x)")
    print(f"  without query tokens (no BM25 lookups): {t_no_text * 1e3:.1f} ms, ratio {t_no_text / t_cos:.2f}x; "
          f"items identical to in-order float32 cosines: {same}")
    print(f"  scoring only (no BM25, no hit kept): {t_scoring * 1e3:.1f} ms, ratio {t_scoring / t_cos:.2f}x")

if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=100_000)
    ap.add_argument("--repeat", type=int, default=7)
    a = ap.parse_args()
    main(a.nodes, a.repeat)
