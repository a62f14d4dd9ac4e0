"""Traversal, persona choice and hybrid search after every step of random
programs of writing calls (inserts, deletes with slot reuse, updates of a
found node, snapshot loads and round trips), compared with a straightforward
model that reads the whole arena from the JSON snapshot taken after the step."""
import json
import random

import numpy as np
import pytest

from test_retrieval import DIMS, f32, node, property_value, write_arena

WORKSPACES = [None, "w1", "w2", "GLOBAL"]


def in_order_dots(rows, q=None):
    """Per row e: -0.0 + e[0]*q[0] + e[1]*q[1] + ..., every step in float32;
    without `q`, each row with itself."""
    columns = np.asarray(rows, dtype=np.float32).T
    factors = columns if q is None else np.asarray(q, dtype=np.float32)
    s = np.full(columns.shape[1], -0.0, dtype=np.float32)
    for i in range(DIMS):
        s = s + columns[i] * factors[i]
    return s


def live_nodes(arena):
    """(key text, node) of every occupied slot, in slot order."""
    return [
        (f"NodeKey({idx}v{slot['version']})", slot["value"])
        for idx, slot in enumerate(arena["nodes"])
        if slot["value"] is not None
    ]


def ranked(scores):
    """Positions best first, NaN last, ties in position order."""
    return sorted(range(len(scores)), key=lambda i: (np.isnan(scores[i]), -scores[i] if not np.isnan(scores[i]) else 0))


def model_traversal(arena, q, depth, workspace):
    nodes = live_nodes(arena)
    matching = [
        n
        for _, n in nodes
        if n["embedding"]
        and property_value(n, "semantic_insight") is not None
        and (n["workspace_id"] in (None, "GLOBAL") or workspace in (n["workspace_id"], "GLOBAL"))
    ]
    scores = in_order_dots([n["embedding"] for n in matching], q) if matching else []
    chosen = [property_value(matching[i], "semantic_insight") for i in ranked(scores)][: {1: 3, 2: 5}.get(depth, 10)]
    context = (
        f"Retrieved {len(chosen)} semantic insights: " + json.dumps(chosen, separators=(",", ":"), ensure_ascii=False)
        if chosen
        else "No relevant semantic insights found."
    )
    result = {"context": context, "nodes_traversed": len(nodes), "status": "success", "workspace_id": workspace}
    return json.dumps(result, separators=(",", ":"), ensure_ascii=False)


def model_persona(arena, q):
    personas = [n for _, n in live_nodes(arena) if n["embedding"] and property_value(n, "node_type") == "PersonaNode"]
    name, best = "Productivity Partner", -np.inf
    for n, s in zip(personas, in_order_dots([n["embedding"] for n in personas], q) if personas else []):
        if s > best:
            best = s
            name = property_value(n, "persona_name") or name
    return json.dumps({"active_persona": name}, separators=(",", ":"), ensure_ascii=False)


def model_hybrid_by_vector(arena, workspace, developer, q, alpha):
    """hybrid_search's result when BM25 takes no part: the query has no
    tokens (every normalised BM25 score is 1.0) or alpha is 1.0."""
    candidates = [
        (key, n)
        for key, n in live_nodes(arena)
        if property_value(n, "workspace_id") == workspace
        and property_value(n, "developer_id") in (developer, "global")
    ]
    embedded = [n["embedding"] for _, n in candidates if n["embedding"]]
    dots, squares = (in_order_dots(embedded, q), in_order_dots(embedded)) if embedded else ([], [])
    nq = in_order_dots([q], q)[0]
    cosines, k = [], 0
    for _, n in candidates:
        cosine = 0.0
        if n["embedding"]:
            if squares[k] > 0 and nq > 0:
                cosine = float(dots[k] / (np.float32(np.sqrt(nq)) * np.float32(np.sqrt(squares[k]))))
            k += 1
        cosines.append(cosine)
    lo, hi = (min(cosines), max(cosines)) if cosines else (0, 0)
    items = []
    for (key, n), c in zip(candidates, cosines):
        score = 1.0 * (1 - alpha) + ((c - lo) / (hi - lo) if hi > lo else 1.0) * alpha
        if score > 0.1:
            payload = property_value(n, "payload") or property_value(n, "semantic_insight") or ""
            items.append({"key": key, "payload": payload, "score": score})
    items.sort(key=lambda item: -item["score"])
    return json.dumps({"items": items, "status": "success"}, separators=(",", ":"), ensure_ascii=False)


def random_snapshot(rng, pool):
    """Nodes that only a load brings: scope properties, personas with names,
    a psych profile that updates find, and vacant slots."""
    nodes, versions = [], []
    for _ in range(rng.randint(5, 25)):
        if rng.random() < 0.15:
            nodes.append(None)
            versions.append(2)
            continue
        props = {
            name: value
            for name, value in (
                ("workspace_id", rng.choice(["w", "w", "v", None])),
                ("developer_id", rng.choice(["d", "e", "global", None])),
                ("payload", rng.choice(["", "p", None])),
                ("semantic_insight", rng.choice(["s", "t", None])),
                ("node_type", rng.choice(["PersonaNode", "UserPsychProfile", None])),
                ("persona_name", rng.choice(["Ana", "Bo", None])),
            )
            if value is not None
        }
        nodes.append(node(props, workspace=rng.choice(WORKSPACES), embedding=rng.choice(pool)))
        versions.append(rng.choice([1, 1, 3]))
    return nodes, versions


def random_program(rng, snapshots):
    ops = []
    for _ in range(40):
        r = rng.random()
        if r < 0.3:
            ops.append(["insert", rng.choice(["Insight", "PersonaNode"]), rng.choice(WORKSPACES), rng.randrange(9)])
        elif r < 0.4:
            ops.append(["episodic", rng.choice(["w1", "GLOBAL"]), rng.randrange(9)])
        elif r < 0.5:
            ops.append(["rule", rng.choice(WORKSPACES)])
        elif r < 0.7:
            ops.append(["delete", rng.randrange(1000)])
        elif r < 0.8:
            ops.append(["profile"])
        elif r < 0.9:
            ops.append(["load", rng.randrange(snapshots)])
        else:
            ops.append(["round_trip"])
    return ops


# Runs the program; after each step prints the arena (its JSON snapshot) and
# the reads.
CHILD = """
import os, shutil
with open("program.json") as f:
    program = json.load(f)
pool, queries = program["pool"], program["queries"]
out = open("steps.jsonl", "w")
arena = {"nodes": []}  # as of the previous step
for step, op in enumerate(program["ops"]):
    kind = op[0]
    if kind == "insert":
        kg.insert_node_with_edges(op[1], f"insight {step}", op[2], pool[op[3]])
    elif kind == "episodic":
        kg.insert_episodic_log(op[1], "d", "{}", pool[op[2]])
    elif kind == "rule":
        kg.insert_rule(op[1], "d", f"rule {step}")
    elif kind == "delete":
        live = [f"NodeKey({i}v{s['version']})" for i, s in enumerate(arena["nodes"]) if s["value"] is not None]
        if live:
            kg.delete_node(live[op[1] % len(live)])
    elif kind == "profile":
        kg.update_psych_profile("d", f"state {step}")
    elif kind == "load":
        if os.path.exists(".kel_arena.bin"):
            os.remove(".kel_arena.bin")
        shutil.copy(f"g{op[1]}.json", ".kel_arena.json")
        kg.load_arena()
    else:
        kg.load_arena()  # the binary file of the previous step
    kg.snapshot_arena()
    with open(".kel_arena.json") as f:
        arena = json.load(f)
    reads = []
    for i, ws in enumerate([None, "w1", "w2", "GLOBAL"]):
        reads.append(kg.semantic_subgraph_traversal(queries[i % 2], step % 4, ws))
    reads.append(kg.calculate_persona_similarity(queries[step % 2]))
    for dev in ("d", "e"):
        reads.append(kg.hybrid_search("w", dev, "", queries[0], 0.35))
        reads.append(kg.hybrid_search("w", dev, "s p", queries[1], 1.0))
    out.write(json.dumps({"arena": arena, "reads": reads}) + "\\n")
"""


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_reads_match_a_full_scan_model_after_every_step(fresh, seed):
    rng = random.Random(seed)
    vectors = [[f32(rng.uniform(-1, 1)) for _ in range(DIMS)] for _ in range(6)]
    pool = vectors + [[0.0] * DIMS, None, None]  # repeats make equal scores
    snapshots = [random_snapshot(rng, pool) for _ in range(3)]
    for k, (nodes, versions) in enumerate(snapshots):
        write_arena(fresh.path, nodes, versions)
        (fresh.path / ".kel_arena.json").rename(fresh.path / f"g{k}.json")
    queries = [vectors[0], [f32(rng.uniform(-1, 1)) for _ in range(DIMS)]]
    ops = random_program(rng, len(snapshots))
    (fresh.path / "program.json").write_text(json.dumps({"pool": pool, "queries": queries, "ops": ops}))
    fresh(CHILD)

    lines = (fresh.path / "steps.jsonl").read_text().splitlines()
    assert len(lines) == len(ops)
    seen = {"insights": 0, "personas": 0, "hits": 0}
    for step, (line, op) in enumerate(zip(lines, ops)):
        record = json.loads(line)
        arena, reads = record["arena"], record["reads"]
        want = [model_traversal(arena, queries[i % 2], step % 4, ws) for i, ws in enumerate(WORKSPACES)]
        want.append(model_persona(arena, queries[step % 2]))
        for dev in ("d", "e"):
            want.append(model_hybrid_by_vector(arena, "w", dev, queries[0], 0.35))
            want.append(model_hybrid_by_vector(arena, "w", dev, queries[1], 1.0))
        assert reads == want, (step, op)
        seen["insights"] += sum("Retrieved" in r for r in reads[:4])
        seen["personas"] += reads[4] != '{"active_persona":"Productivity Partner"}'
        seen["hits"] += sum(r != '{"items":[],"status":"success"}' for r in reads[5:])
    # The programs do reach every kind of result.
    assert all(seen.values()), seen

