"""semantic_subgraph_traversal, calculate_persona_similarity and
hybrid_search against numpy float32 over the same vectors, on one thread
(like the module's calls) and with all of BLAS's threads, with checks that
the module's results match in-order 32-bit sums computed with numpy.

By default the graph is the host's mix of records (see mix_nodes), and the
reads are a traversal of one workspace, a "GLOBAL" traversal, persona
similarity, hybrid search for one workspace and developer, and two threads
of "GLOBAL" traversals against the same calls made serially. With --dense
every node is embedded and a hybrid-search candidate.

numpy's thread count is set with threadpoolctl (installed beside numpy), so
leave OPENBLAS_NUM_THREADS unset; unset OPENBLAS_CORETYPE and
OPENBLAS_L2_SIZE too, or BLAS may run a slower kernel than the machine's
own. The report names the kernel that ran.

Run: env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE -u OPENBLAS_NUM_THREADS \
     python3 bench/bench_retrieval.py [--nodes 100000] [--repeat 7] [--dense]
"""
import argparse
import json
import os
import struct
import tempfile
import threading
import time

import numpy as np
from threadpoolctl import threadpool_info, threadpool_limits

import kel_graph as kg

DIMS = 768
F32 = np.float32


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


def optional_text(s):
    return b"\x00" if s is None else b"\x01" + text(s)


def binary_snapshot(nodes):
    """Slots 1..n hold `nodes` (workspace, embedding or None, properties) at
    version 1, with ids and markers 0..n-1."""
    parts = [struct.pack("<Q", len(nodes) + 1), b"\x00" + struct.pack("<I", 0)]
    for i, (workspace, e, props) in enumerate(nodes):
        head = b"\x01" + struct.pack("<Q", i) + optional_text(workspace) + b"\x00" + struct.pack("<q", i)
        vector = b"\x00" if e is None else b"\x01" + e.astype("<f4").tobytes()
        parts.append(head + vector + property_map(props) + struct.pack("<I", 1))
    parts.append(struct.pack("<Q", 1) + b"\x00" + struct.pack("<I", 0))
    return b"".join(parts)


def load(nodes):
    os.chdir(tempfile.mkdtemp(prefix="kel-bench-"))
    with open(".kel_arena.bin", "wb") as f:
        f.write(binary_snapshot(nodes))
    assert json.loads(kg.load_arena())["msg"] == "Arena loaded from binary disk"
    os.remove(".kel_arena.bin")


def best_of(repeat, fn):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result


def side_by_side(repeat, *fns):
    """Best time of each function, the calls taking turns so that a busy
    machine slows both sides alike; and each function's last result."""
    times, results = [[] for _ in fns], [None] * len(fns)
    for _ in range(repeat):
        for k, fn in enumerate(fns):
            start = time.perf_counter()
            results[k] = fn()
            times[k].append(time.perf_counter() - start)
    return [min(t) for t in times], results


def in_order_dots(E, q):
    """Per row: -0.0 + e[0]*q[0] + e[1]*q[1] + ..., every step rounded to
    float32; `q` is one vector, or one vector per row."""
    columns = np.ascontiguousarray(E.T)
    factors = columns if q is E else q
    s = np.full(E.shape[0], -0.0, dtype=np.float32)
    for i in range(E.shape[1]):
        s = s + columns[i] * factors[i]
    return s


def numpy_cosines(M, query):
    """The cosine of each row of M with the query, as numpy computes it
    after converting the query the way the module is given it."""
    q = np.asarray(query, dtype=F32)
    return (M @ q) / (np.sqrt(np.einsum("ij,ij->i", M, M)) * np.sqrt(q @ q))


def ranked_without_text(C, embedded_at, count, query, alpha, in_order=False):
    """hybrid_search's hits for a query without tokens (every normalised BM25
    score is 1.0) over `count` candidates, of which those at `embedded_at`
    have the rows of C: the candidate positions best first (ties in
    candidate order) and their scores. With `in_order` the cosines come from
    in-order float32 sums, the module's arithmetic; else from numpy's own
    products."""
    q = np.asarray(query, dtype=F32)
    if in_order:
        dot, ne, nq = in_order_dots(C, q), in_order_dots(C, C), in_order_dots(q[None, :], q)[0]
    else:
        dot, ne, nq = C @ q, np.einsum("ij,ij->i", C, C), q @ q
    cos = np.where((ne > 0) & (nq > 0), dot / (np.sqrt(nq) * np.sqrt(ne)), F32(0))
    semantic = np.zeros(count)
    semantic[embedded_at] = cos
    lo, hi = semantic.min(initial=np.inf), semantic.max(initial=-np.inf)
    semantic = (semantic - lo) / (hi - lo) if hi > lo else np.ones(count)
    scores = 1.0 * (1 - alpha) + semantic * alpha
    kept = np.flatnonzero(scores > 0.1)
    order = kept[np.argsort(-scores[kept], kind="stable")]
    return order, scores[order]


def expected_hits_without_text(C, embedded_at, count, query, alpha, key_of):
    """The hits as hybrid_search writes them, (key, score), from in-order
    float32 sums; key_of(position) is a candidate's node key."""
    order, scores = ranked_without_text(C, embedded_at, count, query, alpha, in_order=True)
    return [(key_of(int(k)), float(score)) for k, score in zip(order, scores)]


def dense(n, repeat):
    """Every node embedded, every node a hybrid-search candidate."""
    rng = np.random.default_rng(7)
    E = rng.standard_normal((n, DIMS), dtype=np.float32)
    q = rng.standard_normal(DIMS, dtype=np.float32)
    q_list = q.tolist()
    words = ["alpha", "beta", "gamma", "delta", "omega", "sigma", "kappa", "theta"]
    docs = [" ".join(words[(i * k) % len(words)] for k in (1, 3, 5)) + f" item{i}" for i in range(n)]

    def props(i):
        return [("semantic_insight", f"insight {i}"), ("workspace_id", "ws"), ("developer_id", "dev"),
                ("payload", docs[i])]

    # Index the documents under the keys the loaded nodes will have.
    for d in docs:
        kg.insert_node_with_edges("Doc", d)
    load([(None, E[i], props(i)) for i in range(n)])

    # semantic_subgraph_traversal: one in-order dot product per node.
    # numpy converts the same list query the module is given.
    t_np, _ = best_of(repeat, lambda: E @ np.asarray(q_list, dtype=F32))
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
    t_cos, _ = best_of(repeat, lambda: numpy_cosines(E, q_list))
    every_row = np.arange(n)
    t_rank, _ = best_of(repeat, lambda: ranked_without_text(E, every_row, n, q_list, 0.5))
    t_hy, out = best_of(repeat, lambda: kg.hybrid_search("ws", "dev", "gamma omega", q_list, 0.5))
    t_no_text, no_text = best_of(repeat, lambda: kg.hybrid_search("ws", "dev", "", q_list, 0.5))
    same = [(h["key"], h["score"]) for h in json.loads(no_text)["items"]] == \
        expected_hits_without_text(E, every_row, n, q, 0.5, lambda k: slot_keys([k])[0])
    t_scoring, empty = best_of(repeat, lambda: kg.hybrid_search("ws", "dev", "", q_list, float("nan")))
    assert json.loads(empty)["items"] == []
    items = json.loads(out)["items"]
    print(f"hybrid_search over {n:,} candidates ({len(items):,} hits): kel_graph {t_hy * 1e3:.1f} ms, "
          f"numpy cosine with norms {t_cos * 1e3:.1f} ms, ratio {t_hy / t_cos:.2f}x "
          f"(numpy E @ q alone: ratio {t_hy / t_np:.2f}x)")
    print(f"  without query tokens (no BM25 lookups): {t_no_text * 1e3:.1f} ms, ratio {t_no_text / t_cos:.2f}x; "
          f"items identical to in-order float32 cosines: {same}; numpy ranking (cosines, blend, stable sort) "
          f"{t_rank * 1e3:.1f} ms, ratio {t_no_text / t_rank:.2f}x")
    print(f"  scoring only (no BM25, no hit kept): {t_scoring * 1e3:.1f} ms, ratio {t_scoring / t_cos:.2f}x")

def mix_nodes(n, rng):
    """The host's mix, per 100 nodes: 40 episodic logs over 100 workspaces and
    50 developers, a third embedded; 15 embedded knowledge items (a few
    without workspace or in "GLOBAL"); 10 rules, 10 proactive insights, 10
    research metrics, 5 project goals; 5 external-knowledge entries that carry
    `workspace_id`/`developer_id` properties (half embedded, a tenth for every
    developer); 4 curated sources, e-mails and API keys; 1 embedded persona."""
    nodes = []
    for i in range(n):
        k, block = i % 100, i // 100
        ws, dev = f"ws{(block + k) % 100}", f"dev{(block + k) % 50}"
        if k < 40:
            e = rng.standard_normal(DIMS, dtype=np.float32) if k % 3 == 0 else None
            nodes.append((ws, e, [("payload", f'{{"step":{i}}}'), ("developer_id", dev)]))
        elif k < 55:
            where = None if i % 997 == 0 else "GLOBAL" if i % 991 == 0 else ws
            e = rng.standard_normal(DIMS, dtype=np.float32)
            nodes.append((where, e, [("semantic_insight", f"insight {i}"), ("node_type", "KnowledgeItem")]))
        elif k < 90:
            kind = "Rule" if k < 65 else "ProactiveInsight" if k < 75 else "ResearchMetric" if k < 85 else "ProjectGoal"
            nodes.append((ws, None, [("node_type", kind), ("developer_id", dev), ("text", f"{kind} {i}")]))
        elif k < 95:
            e = rng.standard_normal(DIMS, dtype=np.float32) if k % 2 == 0 else None
            owner = "global" if block % 10 == 0 else dev
            props = [("node_type", "ExternalKnowledge"), ("workspace_id", ws), ("developer_id", owner),
                     ("payload", f"result {i}")]
            nodes.append((None, e, props))
        elif k == 99:
            e = rng.standard_normal(DIMS, dtype=np.float32)
            props = [("node_type", "PersonaNode"), ("persona_name", f"persona {i}")]
            nodes.append((None, e, props))
        else:
            nodes.append((None, None, [("node_type", "CuratedSource"), ("url", f"https://example.org/{i}")]))
    return nodes


def slot_keys(indices):
    return [f"NodeKey({i + 1}v1)" for i in indices]


def traversal_check(nodes, indices, q, depth_count=10):
    """The context a traversal over `indices` (slot order) must give."""
    E = np.stack([nodes[i][1] for i in indices])
    order = np.argsort(-in_order_dots(E, q), kind="stable")[:depth_count]
    texts = [dict(nodes[indices[j]][2])["semantic_insight"] for j in order]
    return "Retrieved 10 semantic insights: " + json.dumps(texts, separators=(",", ":"))


def mix(n, repeat):
    rng = np.random.default_rng(11)
    nodes = mix_nodes(n, rng)
    load(nodes)
    q = rng.standard_normal(DIMS, dtype=np.float32)
    q_list = q.tolist()
    insight = [i for i, (_, e, props) in enumerate(nodes) if e is not None and props[0][0] == "semantic_insight"]
    print(f"mix of {n:,} nodes: {sum(e is not None for _, e, _ in nodes):,} embedded, {len(insight):,} insights")

    # Traversals: numpy scores the same vectors, gathered into one matrix
    # beforehand (the gather is not timed), on one thread and on all.
    for workspace in ("ws7", "GLOBAL"):
        scored = [i for i in insight if workspace == "GLOBAL" or nodes[i][0] in (None, "GLOBAL", workspace)]
        E = np.stack([nodes[i][1] for i in scored])
        (t_kg, t_arr, t_np), (out, out_arr, _) = side_by_side(
            repeat,
            lambda: kg.semantic_subgraph_traversal(q_list, 0, workspace),
            lambda: kg.semantic_subgraph_traversal(q, 0, workspace),
            lambda: E @ q,
        )
        with threadpool_limits(limits=ALL_THREADS):
            (t_all,), _ = side_by_side(repeat, lambda: E @ q)
        same = json.loads(out)["context"] == traversal_check(nodes, scored, q) and out_arr == out
        print(f"semantic_subgraph_traversal {workspace!r} ({len(scored):,} vectors): kel_graph {t_kg * 1e3:.3f} ms, "
              f"numpy {t_np * 1e3:.3f} ms, ratio {t_kg / t_np:.2f}x (query as a float32 array: {t_arr * 1e3:.3f} ms, "
              f"{t_arr / t_np:.2f}x); numpy on {ALL_THREADS} threads {t_all * 1e3:.3f} ms, ratio {t_kg / t_all:.2f}x; "
              f"top 10 identical to in-order sums: {same}")

    # Persona similarity: numpy's first best of the same vectors.
    personas = [i for i, (_, e, props) in enumerate(nodes) if e is not None and dict(props).get("node_type") == "PersonaNode"]
    P = np.stack([nodes[i][1] for i in personas])
    (t_kg, t_np), (out, _) = side_by_side(repeat, lambda: kg.calculate_persona_similarity(q_list),
                                          lambda: int(np.argmax(P @ q)))
    with threadpool_limits(limits=ALL_THREADS):
        (t_all,), _ = side_by_side(repeat, lambda: int(np.argmax(P @ q)))
    best = personas[int(np.argmax(in_order_dots(P, q)))]
    same = json.loads(out)["active_persona"] == dict(nodes[best][2])["persona_name"]
    print(f"calculate_persona_similarity ({len(personas):,} personas): kel_graph {t_kg * 1e3:.3f} ms, "
          f"numpy {t_np * 1e3:.3f} ms, ratio {t_kg / t_np:.2f}x; numpy on {ALL_THREADS} threads {t_all * 1e3:.3f} ms, "
          f"ratio {t_kg / t_all:.2f}x; persona identical to in-order sums: {same}")

    # hybrid_search for one workspace and developer. numpy gets the query in
    # the same form as the module (a list is converted on both sides) and
    # returns the same answer, the ranked hits and their scores, only not as
    # text; its cosines alone are timed beside, for scale.
    workspace, developer = "ws7", "dev7"
    candidates = [
        i for i, (_, _, props) in enumerate(nodes)
        if dict(props).get("workspace_id") == workspace and dict(props).get("developer_id") in (developer, "global")
    ]
    embedded_at = np.array([k for k, i in enumerate(candidates) if nodes[i][1] is not None], dtype=np.intp)
    C = np.stack([nodes[candidates[k]][1] for k in embedded_at]) if len(embedded_at) else np.zeros((0, DIMS), F32)
    alpha = 0.5
    expected = expected_hits_without_text(C, embedded_at, len(candidates), q, alpha,
                                          lambda k: slot_keys([candidates[k]])[0])

    def module(query):
        return lambda: kg.hybrid_search(workspace, developer, "", query, alpha)

    def numpy_ranking(query):
        return lambda: ranked_without_text(C, embedded_at, len(candidates), query, alpha)

    for form, query in (("list", q_list), ("float32 array", q)):
        (t_hy, t_rank, t_cos), (out, _, _) = side_by_side(repeat, module(query), numpy_ranking(query),
                                                          lambda query=query: numpy_cosines(C, query))
        same = [(h["key"], h["score"]) for h in json.loads(out)["items"]] == expected
        print(f"hybrid_search {workspace!r}/{developer!r} ({len(candidates)} candidates, {len(embedded_at)} embedded), "
              f"query as a {form}: kel_graph {t_hy * 1e6:.1f} us, numpy ranking {t_rank * 1e6:.1f} us, "
              f"ratio {t_hy / t_rank:.2f}x (numpy cosines alone {t_cos * 1e6:.1f} us, {t_hy / t_cos:.2f}x); "
              f"hits identical to in-order float32 sums: {same}")

    # Two threads of "GLOBAL" traversals against the same calls one after the
    # other; a gain needs the interpreter lock released around the call.
    calls = 2 * repeat

    def run(k):
        for _ in range(k):
            kg.semantic_subgraph_traversal(q_list, 0, "GLOBAL")

    t_serial, _ = best_of(3, lambda: run(calls))
    threads_time = []
    for _ in range(3):
        threads = [threading.Thread(target=run, args=(calls // 2,)) for _ in range(2)]
        start, cpu_start = time.perf_counter(), time.process_time()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        threads_time.append((time.perf_counter() - start, time.process_time() - cpu_start))
    t_threads, cpu = min(threads_time)
    # Process CPU time over wall time: 2.0 when both threads run all along, so
    # a low figure on a busy machine says the cores were taken, not the lock.
    print(f"{calls} 'GLOBAL' traversals: serial {t_serial * 1e3:.1f} ms, two threads {t_threads * 1e3:.1f} ms, "
          f"ratio {t_threads / t_serial:.2f}x; CPU time over wall time with two threads {cpu / t_threads:.2f}")


def host(n, repeat):
    """Traversals over the host's own mix (host_mix.py), built with the
    module's inserts as a host issues them: a workspace's traversal reads its
    knowledge items and those without a workspace or in "GLOBAL"."""
    import sys
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from host_mix import ModuleStore, mix_rows

    os.chdir(tempfile.mkdtemp(prefix="kel-bench-"))
    store, knowledge = ModuleStore(), []
    for family, f in mix_rows(n):
        store.insert(family, f)
        if family == "knowledge":
            knowledge.append((f["ws"], f["text"], f["embedding"]))
    q = np.random.default_rng(5).standard_normal(DIMS, dtype=np.float32)
    q_list = q.tolist()
    print(f"host mix of {n:,} nodes: {len(knowledge):,} knowledge items")
    for workspace in ("ws-17", "GLOBAL"):
        scored = [k for k in knowledge if workspace == "GLOBAL" or k[0] in (None, "GLOBAL", workspace)]
        E = np.stack([e for _, _, e in scored])
        (t_kg, t_arr, t_np), (out, out_arr, _) = side_by_side(
            repeat,
            lambda: kg.semantic_subgraph_traversal(q_list, 0, workspace),
            lambda: kg.semantic_subgraph_traversal(q, 0, workspace),
            lambda: E @ q,
        )
        with threadpool_limits(limits=ALL_THREADS):
            (t_all,), _ = side_by_side(repeat, lambda: E @ q)
        order = np.argsort(-in_order_dots(E, q), kind="stable")[:10]
        want = "Retrieved 10 semantic insights: " + json.dumps([scored[i][1] for i in order], separators=(",", ":"))
        same = json.loads(out)["context"] == want and out_arr == out
        print(f"semantic_subgraph_traversal {workspace!r} ({len(scored):,} vectors): kel_graph {t_kg * 1e3:.3f} ms, "
              f"numpy {t_np * 1e3:.3f} ms, ratio {t_kg / t_np:.2f}x (query as a float32 array: {t_arr * 1e3:.3f} ms, "
              f"{t_arr / t_np:.2f}x); numpy on {ALL_THREADS} threads {t_all * 1e3:.3f} ms, ratio {t_kg / t_all:.2f}x; "
              f"top 10 identical to in-order sums: {same}")


# BLAS's own thread count, before any limit.
ALL_THREADS = max((pool["num_threads"] for pool in threadpool_info()), default=1)

if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=100_000)
    ap.add_argument("--repeat", type=int, default=15)
    ap.add_argument("--dense", action="store_true", help="every node embedded and a hybrid candidate")
    ap.add_argument("--host-mix", action="store_true", help="traversals over host_mix.py's rows, inserted")
    a = ap.parse_args()
    print("BLAS:", ", ".join(f"{p['internal_api']} {p['version']} {p.get('architecture')} kernel, "
                             f"{p['num_threads']} threads" for p in threadpool_info()))
    # The module's calls each run on one thread; so does the baseline unless
    # a figure says otherwise.
    with threadpool_limits(limits=1):
        (dense if a.dense else host if a.host_mix else mix)(a.nodes, a.repeat)
