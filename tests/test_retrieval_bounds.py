"""Traversal and persona choice over random arenas built to be hard for the
score bounds that let the module skip most embeddings, against the full
scan: 10,000 random queries, each answer compared with the in-order float32
sums of every node. The arenas hold exact ties over many slots, scores one
float step apart, signed zeros, subnormals, huge values whose products
overflow, NaN and infinities, in every workspace rule, with every depth."""
import json
import struct

import numpy as np

DIMS = 768
F32 = np.float32
WORKSPACES = [None, "GLOBAL", "w1", "w2"]
ARENAS = 8
QUERIES_PER_ARENA = 1250


# --- a binary snapshot: it carries NaN and infinity bit for bit --------------


def _text(s):
    b = s.encode()
    return struct.pack("<Q", len(b)) + b


def _dot(counter):
    return struct.pack("<QQQ", 1, 1, counter)


def _property_map(props):
    entries = []
    for counter, (name, value) in enumerate(props, 1):
        dot = _dot(counter)
        orswot = dot + struct.pack("<Q", 1) + _text(value) + dot + struct.pack("<Q", 0)
        entries.append((name, _text(name) + dot + orswot))
    entries.sort()
    body = b"".join(e for _, e in entries)
    return _dot(len(props)) + struct.pack("<Q", len(entries)) + body + struct.pack("<Q", 0)


def binary_snapshot(nodes):
    """Slots 1..n hold `nodes` (workspace, embedding or None, properties as
    (name, value) pairs) at version 1."""
    parts = [struct.pack("<Q", len(nodes) + 1), b"\x00" + struct.pack("<I", 0)]
    for i, (workspace, e, props) in enumerate(nodes):
        where = b"\x00" if workspace is None else b"\x01" + _text(workspace)
        head = b"\x01" + struct.pack("<Q", i) + where + b"\x00" + struct.pack("<q", i)
        vector = b"\x00" if e is None else b"\x01" + e.astype("<f4").tobytes()
        parts.append(head + vector + _property_map(props) + struct.pack("<I", 1))
    parts.append(struct.pack("<Q", 1) + b"\x00" + struct.pack("<I", 0))
    return b"".join(parts)


# --- random arenas and queries -------------------------------------------------


def random_row(rng, rows, spike):
    """One embedding from a family chosen at random; `spike` is the component
    that one-component queries read."""
    kind = rng.integers(12)
    if kind == 0 and rows:
        row = rows[rng.integers(len(rows))].copy()  # an exact tie
    elif kind == 1:
        row = np.zeros(DIMS, F32)
        row[:: 1 + rng.integers(40)] = rng.integers(-500, 500) * np.finfo(F32).smallest_subnormal
    elif kind == 2:
        row = rng.standard_normal(DIMS, dtype=F32) * F32(1e19)
    elif kind == 3:
        row = np.full(DIMS, -0.0 if rng.integers(2) else 0.0, F32)
    elif kind == 4:
        row = rng.standard_normal(DIMS, dtype=F32)
        row[rng.integers(DIMS)] = rng.choice([np.inf, -np.inf, np.nan])
    elif kind == 5:
        row = rng.standard_normal(DIMS, dtype=F32) * F32(1e-20)
    else:
        row = rng.standard_normal(DIMS, dtype=F32)
    if rng.integers(3) == 0:  # scores a float step or two apart
        row[spike] = np.nextafter(F32(3.0), F32(0), dtype=F32) if rng.integers(2) else F32(3.0)
        if rng.integers(4) == 0:
            row[spike] = np.nextafter(row[spike], F32(0), dtype=F32)
    return row


def random_arena(rng, spike):
    """(workspace, embedding, properties) of 20 to 150 nodes: insights,
    personas with and without names, and nodes that neither reads."""
    nodes, rows = [], []
    for i in range(rng.integers(20, 150)):
        workspace = WORKSPACES[rng.integers(len(WORKSPACES))]
        kind = rng.integers(10)
        embedded = kind < 8
        e = random_row(rng, rows, spike) if embedded else None
        if embedded:
            rows.append(e)
        props = []
        if kind < 6 or kind == 8:
            props.append(("semantic_insight", f"insight {i}"))
        if kind in (4, 5, 6, 9):
            props.append(("node_type", "PersonaNode"))
            if rng.integers(3):
                props.append(("persona_name", f"persona {i}"))
        nodes.append((workspace, e, props))
    return nodes


def random_queries(rng, nodes, spike, count):
    rows = [e for _, e, _ in nodes if e is not None]
    queries = np.empty((count, DIMS), F32)
    for k in range(count):
        kind = rng.integers(8)
        if kind == 0:
            q = np.zeros(DIMS, F32)
            q[spike] = rng.choice([1.0, -0.5, 2.0])
        elif kind == 1 and rows:
            q = rows[rng.integers(len(rows))].copy()
        elif kind == 2:
            q = rng.standard_normal(DIMS, dtype=F32) * F32(1e19)
        elif kind == 3:
            q = rng.standard_normal(DIMS, dtype=F32) * F32(1e-25)
        else:
            q = rng.standard_normal(DIMS, dtype=F32)
        if rng.integers(40) == 0:
            q[rng.integers(DIMS)] = rng.choice([np.inf, -np.inf, np.nan])
        queries[k] = q
    return queries


# --- the full scan -------------------------------------------------------------


def in_order_dots(rows, queries):
    """scores[k, j] = -0.0 + rows[j][0]*queries[k][0] + ..., each step in float32."""
    s = np.full((len(queries), len(rows)), -0.0, F32)
    with np.errstate(all="ignore"):
        for i in range(DIMS):
            s = s + queries[:, i : i + 1] * rows[None, :, i]
    return s


def ranked(scores):
    """Positions best first, NaN last, equal scores in position order."""
    return sorted(range(len(scores)), key=lambda j: (bool(np.isnan(scores[j])), -scores[j] if not np.isnan(scores[j]) else 0.0))


def traversal_text(nodes, embedded_at, scores, depth, workspace):
    matching = [
        j for j, n in enumerate(embedded_at)
        if dict(nodes[n][2]).get("semantic_insight") is not None
        and (nodes[n][0] in (None, "GLOBAL") or workspace in (nodes[n][0], "GLOBAL"))
    ]
    best = ranked([scores[j] for j in matching])[: {1: 3, 2: 5}.get(depth, 10)]
    chosen = [dict(nodes[embedded_at[matching[b]]][2])["semantic_insight"] for b in best]
    context = (f"Retrieved {len(chosen)} semantic insights: " + json.dumps(chosen, separators=(",", ":"))
               if chosen else "No relevant semantic insights found.")
    return json.dumps({"context": context, "nodes_traversed": len(nodes), "status": "success",
                       "workspace_id": workspace}, separators=(",", ":"))


def persona_text(nodes, embedded_at, scores):
    name, best = "Productivity Partner", -np.inf
    for j, n in enumerate(embedded_at):
        props = dict(nodes[n][2])
        if props.get("node_type") == "PersonaNode" and scores[j] > best:
            best = scores[j]
            name = props.get("persona_name", name)
    return json.dumps({"active_persona": name}, separators=(",", ":"))


CHILD = """
import numpy as np
queries = np.load("queries.npy")
plan = json.load(open("plan.json"))
kg.load_arena()
with open("answers.jsonl", "w") as out:
    for q, (depth, workspace) in zip(queries, plan):
        q = q.tolist()
        out.write(json.dumps([kg.semantic_subgraph_traversal(q, depth, workspace),
                              kg.calculate_persona_similarity(q)]) + "\\n")
"""


def test_random_queries_answer_as_the_full_scan(fresh):
    rng = np.random.default_rng(35)
    compared = {"insights": 0, "named personas": 0}
    for arena in range(ARENAS):
        spike = int(rng.integers(DIMS))
        nodes = random_arena(rng, spike)
        queries = random_queries(rng, nodes, spike, QUERIES_PER_ARENA)
        plan = [(int(rng.integers(256)), WORKSPACES[rng.integers(len(WORKSPACES))]) for _ in queries]
        (fresh.path / ".kel_arena.bin").write_bytes(binary_snapshot(nodes))
        np.save(fresh.path / "queries.npy", queries)
        (fresh.path / "plan.json").write_text(json.dumps(plan))
        fresh(CHILD)
        answers = [json.loads(line) for line in (fresh.path / "answers.jsonl").read_text().splitlines()]
        assert len(answers) == len(queries)

        embedded_at = [n for n, (_, e, _) in enumerate(nodes) if e is not None]
        scores = in_order_dots(np.stack([nodes[n][1] for n in embedded_at]), queries)
        for k, ((depth, workspace), (traversal, persona)) in enumerate(zip(plan, answers)):
            assert traversal == traversal_text(nodes, embedded_at, scores[k], depth, workspace), (arena, k)
            assert persona == persona_text(nodes, embedded_at, scores[k]), (arena, k)
            compared["insights"] += "Retrieved" in traversal
            compared["named personas"] += "Productivity Partner" not in persona
    assert compared["insights"] > ARENAS * QUERIES_PER_ARENA // 2 and compared["named personas"] > 1000, compared
