"""Retrieval: semantic subgraph traversal, persona similarity and hybrid
search. Every scenario runs in a fresh process: traversal and persona look at
the whole arena, and nodes that hybrid search can return (with `workspace_id`
and `developer_id` properties) only arrive through a snapshot load."""
import inspect
import json
import math
import random
import struct
import textwrap

import pytest

import kel_graph as kg

DIMS = 768
# --- snapshot files ---------------------------------------------------------


def _clock(counter):
    return {"dots": {"1": counter} if counter else {}}


def property_map(props):
    """A property map as written by actor 1, one value per property, in the
    order of `props`."""
    entries = {}
    for counter, (name, value) in enumerate(props.items(), 1):
        dot = _clock(counter)
        entries[name] = {"clock": dot, "val": {"clock": dot, "entries": {value: dot}, "deferred": {}}}
    return {"clock": _clock(len(props)), "entries": dict(sorted(entries.items())), "deferred": {}}


def node(props, workspace=None, embedding=None):
    return {
        "id": 1,
        "workspace_id": workspace,
        "spatial": None,
        "marker": 1,
        "embedding": embedding,
        "properties": property_map(props),
    }


def write_arena(directory, nodes, versions=None):
    """A JSON snapshot whose slots 1..n hold `nodes` at version 1, so they
    have the keys NodeKey(1v1), NodeKey(2v1), ... With `versions`, slot k has
    versions[k - 1] instead (an even version for a vacant slot, whose node is
    None)."""
    versions = versions or [1] * len(nodes)
    slots = [{"value": None, "version": 0}] + [{"value": n, "version": v} for n, v in zip(nodes, versions)]
    arena = {"nodes": slots, "edges": [{"value": None, "version": 0}]}
    (directory / ".kel_arena.json").write_text(json.dumps(arena, separators=(",", ":")))


def vec(*pairs):
    e = [0.0] * DIMS
    for i, v in pairs:
        e[i] = v
    return e


PRELUDE = f"DIMS = {DIMS}\n" + inspect.getsource(vec)


def child(code):
    """A fresh-process snippet with the `vec` helper defined."""
    return PRELUDE + textwrap.dedent(code)


def outputs(proc):
    return [json.loads(line) for line in proc.stdout.splitlines()]


# --- 32-bit reference arithmetic ----------------------------------------------


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def dot32(a, b):
    # Each operation rounded to binary32 (a double result rounds correctly).
    s = -0.0
    for x, y in zip(a, b):
        s = f32(s + f32(f32(x) * f32(y)))
    return s


def cosine32(e, q):
    dot, ne, nq = dot32(e, q), dot32(e, e), dot32(q, q)
    if ne > 0 and nq > 0:
        return f32(dot / f32(f32(math.sqrt(nq)) * f32(math.sqrt(ne))))
    return 0.0


def bm25(documents, doc, query):
    """Okapi BM25 (k1 1.5, b 0.75) of documents[doc] for whitespace-separated
    lower-case words, in the index's order of operations."""
    return bm25_of({i: d.split() for i, d in enumerate(documents)}, doc, query.split())


def bm25_of(indexed, doc_id, query_tokens):
    """The same over `indexed`, document id -> tokens; 0.0 for an id that is
    not indexed."""
    if doc_id not in indexed:
        return 0.0
    docs = list(indexed.values())
    n, k1, b = len(docs), 1.5, 0.75
    avg = sum(len(d) for d in docs) / n
    norm = k1 * (len(indexed[doc_id]) / avg * b + (1 - b))
    score = 0.0
    for t in query_tokens:
        df = sum(t in d for d in docs)
        if df:
            idf = math.log((n - df + 0.5) / (df + 0.5) + 1)
            tf = indexed[doc_id].count(t)
            score += (k1 + 1) * tf / (tf + norm) * max(idf, 0.0)
    return score


def ascii_tokens(text):
    """The index's tokens of an ASCII text without control characters:
    lower-cased words with only their letters and digits kept."""
    words = ("".join(c for c in w if c.isalnum()) for w in text.lower().split())
    return [w for w in words if w]


def min_max(values):
    lo, hi = min(values), max(values)
    return [(x - lo) / (hi - lo) if hi > lo else 1.0 for x in values]


# --- semantic_subgraph_traversal ---------------------------------------------


def test_depth_chooses_how_many_insights(fresh):
    proc = fresh(
        child(
            """
            for k in range(1, 13):
                kg.insert_node_with_edges("Insight", f"i{k}", None, vec((0, float(k))))
            for depth in (1, 2, 7, 0, 255):
                print(kg.semantic_subgraph_traversal(vec((0, 1.0)), depth))
            """
        )
    )
    best = [f"i{k}" for k in range(12, 0, -1)]
    counts = [3, 5, 10, 10, 10]
    for out, n in zip(outputs(proc), counts):
        assert out == {
            "context": f"Retrieved {n} semantic insights: " + json.dumps(best[:n], separators=(",", ":")),
            "nodes_traversed": 12,
            "status": "success",
            "workspace_id": None,
        }


def test_workspace_matching_uses_the_node_field(fresh):
    proc = fresh(
        child(
            """
            for ws in ["w1", None, "GLOBAL", "w2", "global"]:
                kg.insert_node_with_edges("Insight", f"in {ws}", ws, vec((0, 1.0)))
            for query in [None, "w1", "w2", "GLOBAL", "W1"]:
                print(kg.semantic_subgraph_traversal(vec((0, 1.0)), 1, query))
            """
        )
    )
    found = {}
    for out in outputs(proc):
        assert out["nodes_traversed"] == 5
        context = out["context"]
        found[out["workspace_id"]] = json.loads(context[context.index("[") :]) if "[" in context else []
    # Equal scores keep slot order; depth 1 keeps three.
    assert found == {
        None: ["in None", "in GLOBAL"],
        "w1": ["in w1", "in None", "in GLOBAL"],
        "w2": ["in None", "in GLOBAL", "in w2"],
        "GLOBAL": ["in w1", "in None", "in GLOBAL"],
        "W1": ["in None", "in GLOBAL"],
    }


def test_nodes_without_embedding_or_insight_count_but_add_nothing(fresh):
    proc = fresh(
        child(
            """
            print(kg.semantic_subgraph_traversal(vec(), 2, "ws"))
            kg.insert_node_with_edges("Insight", "no embedding")
            kg.insert_rule(None, "d", "rules have no insight")
            # An episodic log has an embedding but no insight: it scores best
            # and still takes none of the places.
            kg.insert_episodic_log("ws", "d", "{}", vec((5, 9.0)))
            print(kg.semantic_subgraph_traversal(vec((5, 1.0)), 1, "ws"))
            for text, score in [('say "hi"\\n', 3.0), ("b", 2.0), ("c", 1.0)]:
                kg.insert_node_with_edges("Insight", text, None, vec((5, score)))
            print(kg.semantic_subgraph_traversal(vec((5, 1.0)), 1, "ws"))
            """
        )
    )
    assert proc.stdout.splitlines() == [
        '{"context":"No relevant semantic insights found.","nodes_traversed":0,"status":"success","workspace_id":"ws"}',
        '{"context":"No relevant semantic insights found.","nodes_traversed":3,"status":"success","workspace_id":"ws"}',
        # The insight array is JSON inside a JSON string: escaped twice.
        '{"context":"Retrieved 3 semantic insights: [\\"say \\\\\\"hi\\\\\\"\\\\n\\",\\"b\\",\\"c\\"]",'
        '"nodes_traversed":6,"status":"success","workspace_id":"ws"}',
    ]


def test_scores_are_in_order_32_bit_sums(fresh):
    # Reordering the sum would make "b" win: 1e8 + 1 rounds back to 1e8.
    proc = fresh(
        child(
            """
            kg.insert_node_with_edges("Insight", "a", None, vec((0, 1e8), (1, 1.0), (2, -1e8)))
            kg.insert_node_with_edges("Insight", "b", None, vec((0, 0.5)))
            print(kg.semantic_subgraph_traversal(vec((0, 1.0), (1, 1.0), (2, 1.0)), 1))
            """
        )
    )
    assert outputs(proc)[0]["context"] == 'Retrieved 2 semantic insights: ["b","a"]'


def test_non_finite_embeddings_rank_last_and_never_fail(fresh):
    proc = fresh(
        child(
            """
            nan, inf = float("nan"), float("inf")
            kg.insert_node_with_edges("Insight", "nan", None, vec((0, nan)))
            kg.insert_node_with_edges("Insight", "low", None, vec((0, -1.0)))
            kg.insert_node_with_edges("Insight", "inf-inf", None, vec((0, inf), (1, inf)))
            kg.insert_node_with_edges("Insight", "inf", None, vec((0, inf)))
            kg.insert_node_with_edges("Insight", "high", None, vec((0, 2.0)))
            print(kg.semantic_subgraph_traversal(vec((0, 1.0), (1, -1.0)), 0))
            print(kg.calculate_persona_similarity(vec((0, nan))))
            """
        )
    )
    out = outputs(proc)
    assert out[0]["context"] == 'Retrieved 5 semantic insights: ["inf","high","low","nan","inf-inf"]'
    assert out[1] == {"active_persona": "Productivity Partner"}


@pytest.mark.parametrize("fn", [kg.semantic_subgraph_traversal, kg.calculate_persona_similarity])
@pytest.mark.parametrize("length", [0, 767, 769])
def test_query_must_have_exactly_768_values(fn, length):
    args = ([0.0] * length, 1) if fn is kg.semantic_subgraph_traversal else ([0.0] * length,)
    with pytest.raises(ValueError, match=r"^Embedding must be exactly 768 dimensions\.$"):
        fn(*args)


# --- calculate_persona_similarity ----------------------------------------------


def test_persona_by_raw_dot_product_with_strict_improvement(fresh):
    write_arena(
        fresh.path,
        [
            node({"node_type": "PersonaNode", "persona_name": "Aligned"}, embedding=vec((0, 1.0))),
            # Less aligned but longer: the raw dot product is larger.
            node({"node_type": "PersonaNode", "persona_name": "Long"}, embedding=vec((0, 3.0), (1, 9.0))),
            # Ties with "Long" on the first axis (the earlier one is kept),
            # wins on the second.
            node({"node_type": "PersonaNode", "persona_name": "Tie"}, embedding=vec((0, 3.0), (1, 100.0))),
            node({"node_type": "PersonaNode", "persona_name": "No embedding"}),
            node({"node_type": "Persona", "persona_name": "Wrong type"}, embedding=vec((0, 50.0))),
        ],
    )
    proc = fresh(
        child(
            """
            print(kg.calculate_persona_similarity(vec((0, 1.0))))
            kg.load_arena()
            print(kg.calculate_persona_similarity(vec((0, 1.0))))
            print(kg.calculate_persona_similarity(vec((1, 1.0))))
            print(kg.calculate_persona_similarity(vec((0, -1.0))))
            """
        )
    )
    assert proc.stdout.splitlines() == [
        '{"active_persona":"Productivity Partner"}',
        '{"active_persona":"Long"}',
        '{"active_persona":"Tie"}',
        '{"active_persona":"Aligned"}',
    ]


def test_unnamed_best_persona_keeps_the_previous_name(fresh):
    write_arena(
        fresh.path,
        [
            node({"node_type": "PersonaNode", "persona_name": "A"}, embedding=vec((0, 1.0))),
            node({"node_type": "PersonaNode"}, embedding=vec((0, 3.0))),
            node({"node_type": "PersonaNode", "persona_name": "C"}, embedding=vec((0, 2.0))),
        ],
    )
    proc = fresh(
        child(
            """
            kg.load_arena()
            print(kg.calculate_persona_similarity(vec((0, 1.0))))
            kg.delete_node("NodeKey(1v1)")
            print(kg.calculate_persona_similarity(vec((0, 1.0))))
            """
        )
    )
    # The unnamed persona raises the bar to 3.0, so "C" (2.0) never wins.
    assert proc.stdout.splitlines() == ['{"active_persona":"A"}', '{"active_persona":"Productivity Partner"}']


# --- hybrid_search -------------------------------------------------------------


def run_hybrid(fresh, documents, nodes, calls):
    """Indexes `documents` under NodeKey(1v1), NodeKey(2v1), ... in the child
    process, then loads `nodes` into those same slots (the index keeps its
    documents across a load) and prints the result of each call."""
    write_arena(fresh.path, nodes)
    proc = fresh(
        f"""
        nan, inf = float("nan"), float("inf")
        for text in {documents!r}:
            kg.insert_node_with_edges("Doc", text)
        kg.load_arena()
        for args in {calls!r}:
            try:
                print(kg.hybrid_search(*args))
            except ValueError as e:
                print(json.dumps({{"ValueError": str(e)}}))
        """
    )
    return outputs(proc)


def scoped(workspace="w", developer="d", **props):
    return {"workspace_id": workspace, "developer_id": developer, **props}


def hits(out):
    return [(h["key"], h["score"]) for h in out["items"]]


def test_bm25_blend_without_embeddings(fresh):
    nodes = [node(scoped(payload="p1")), node(scoped(payload="p2"))]
    q = [1.0]  # never read: no candidate has an embedding
    out = run_hybrid(
        fresh,
        ["apple apple banana", "cherry"],
        nodes,
        [("w", "d", "Apple!", q, 0.5), ("w", "d", "apple", q, 0.0), ("w", "d", "apple", q, 1.0), ("w", "d", "", q, 0.3)],
    )
    assert out[0] == {
        "items": [
            {"key": "NodeKey(1v1)", "payload": "p1", "score": 1.0},
            {"key": "NodeKey(2v1)", "payload": "p2", "score": 0.5},
        ],
        "status": "success",
    }
    assert hits(out[1]) == [("NodeKey(1v1)", 1.0)]  # 0.0 is not above 0.1
    # All semantic scores equal, or no query tokens: everything normalises to 1.0.
    assert hits(out[2]) == [("NodeKey(1v1)", 1.0), ("NodeKey(2v1)", 1.0)]
    assert hits(out[3]) == [("NodeKey(1v1)", 1.0), ("NodeKey(2v1)", 1.0)]


def test_result_text_is_compact_with_sorted_keys(fresh):
    write_arena(fresh.path, [node(scoped(payload="p\u00e9"))])
    proc = fresh(
        """
        kg.load_arena()
        print(kg.hybrid_search("w", "d", "x", [], 0.5))
        print(kg.hybrid_search("none", "d", "x", [], 0.5))
        """
    )
    assert proc.stdout.splitlines() == [
        '{"items":[{"key":"NodeKey(1v1)","payload":"p\u00e9","score":1.0}],"status":"success"}',
        '{"items":[],"status":"success"}',
    ]


def test_candidates_by_scope_properties(fresh):
    nodes = [
        node(scoped("w", "d", payload="mine")),
        node(scoped("w", "global", payload="everyone's")),
        node(scoped("w", "other", payload="other's")),
        node(scoped("w2", "d", payload="elsewhere")),
        node({"developer_id": "d", "payload": "field only"}, workspace="w"),
        node(scoped("W", "d", payload="upper case")),
        node(scoped("w", "Global", payload="not the shared developer")),
        node({"workspace_id": "w", "payload": "no developer"}),
    ]
    calls = [("w", "d", "", [], 0.5), ("w", "x", "", [], 0.5), ("w2", "d", "", [], 0.5), ("w", "other", "", [], 0.5)]
    out = run_hybrid(fresh, [], nodes, calls)
    payloads = [[h["payload"] for h in o["items"]] for o in out]
    assert payloads == [
        ["mine", "everyone's"],
        ["everyone's"],
        ["elsewhere"],
        ["everyone's", "other's"],
    ]
    # A single candidate scores 1.0 whatever alpha is.
    assert out[1]["items"][0]["score"] == 1.0


def test_payload_falls_back_to_semantic_insight(fresh):
    nodes = [
        node(scoped(payload="", semantic_insight="insight text")),
        node(scoped(semantic_insight="only insight")),
        node(scoped(payload="payload wins", semantic_insight="ignored")),
        node(scoped()),
    ]
    out = run_hybrid(fresh, [], nodes, [("w", "d", "", [], 0.5)])
    assert [h["payload"] for h in out[0]["items"]] == ["insight text", "only insight", "payload wins", ""]


def test_cosine_scores_and_blend(fresh):
    q = [((i * 7) % 11 - 5) / 4 for i in range(DIMS)]
    embeddings = [
        [((i * 3) % 5 - 2) / 8 for i in range(DIMS)],
        [x + ((i % 3) - 1) * 0.75 for i, x in enumerate(q)],
        None,
        [((i * 13) % 7 - 3) / 2 for i in range(DIMS)],
        [0.0] * DIMS,
    ]
    documents = ["needle hay", "hay hay hay", "needle needle", "hay", "needle"]
    nodes = [node(scoped(payload=f"n{i}"), embedding=e) for i, e in enumerate(embeddings)]
    calls = [("w", "d", "needle", q, alpha) for alpha in (0.0, 0.35, 1.0)]
    calls.append(("w", "d", "needle", q + [123.0, -5.0], 0.35))  # values past 768 are ignored
    out = run_hybrid(fresh, documents, nodes, calls)

    semantic = [cosine32(e, q) if e else 0.0 for e in embeddings]
    assert semantic[2] == semantic[4] == 0.0 and len(set(semantic)) == 4
    semantic_norm = min_max(semantic)
    bm25_norm = min_max([bm25(documents, i, "needle") for i in range(len(documents))])
    for result, alpha in zip(out, (0.0, 0.35, 1.0)):
        scores = [b * (1 - alpha) + s * alpha for b, s in zip(bm25_norm, semantic_norm)]
        blend = [(f"NodeKey({i + 1}v1)", score) for i, score in enumerate(scores)]
        want = sorted([h for h in blend if h[1] > 0.1], key=lambda h: -h[1])
        assert hits(result) == want, alpha
    assert [key for key, _ in hits(out[0])] == ["NodeKey(3v1)", "NodeKey(5v1)", "NodeKey(1v1)"]
    assert out[3] == out[1]


def test_a_blend_of_exactly_one_tenth_is_dropped(fresh):
    nodes = [
        node(scoped(payload="text match"), embedding=vec((0, 1.0))),  # BM25 1, cosine 0
        node(scoped(payload="vector match"), embedding=vec((1, 2.0))),  # BM25 0, cosine 1
    ]
    out = run_hybrid(fresh, ["needle", "hay"], nodes, [("w", "d", "needle", vec((1, 1.0)), 0.1)])
    assert hits(out[0]) == [("NodeKey(1v1)", 0.9)]


def test_cosines_of_one_sign_normalise_to_their_own_range(fresh):
    nodes = [
        node(scoped(payload="on axis"), embedding=vec((0, -1.0))),
        node(scoped(payload="askew"), embedding=vec((0, -1.0), (1, 1.0))),
    ]
    calls = [("w", "d", "", vec((0, 1.0)), 1.0), ("w", "d", "", vec((0, -1.0)), 1.0)]
    out = run_hybrid(fresh, [], nodes, calls)
    assert hits(out[0]) == [("NodeKey(2v1)", 1.0)]  # cosines -1.0 and -0.707
    assert hits(out[1]) == [("NodeKey(1v1)", 1.0)]  # cosines 1.0 and 0.707


def test_short_query_embedding_fails_only_when_an_embedding_is_met(fresh):
    nodes = [node(scoped(payload="plain")), node(scoped("w", "e", payload="vector"), embedding=vec((0, 1.0)))]
    out = run_hybrid(fresh, [], nodes, [("w", "d", "", [1.0] * 767, 0.5), ("w", "e", "", [1.0] * 767, 0.5)])
    assert hits(out[0]) == [("NodeKey(1v1)", 1.0)]
    assert out[1] == {"ValueError": "Query embedding must have at least 768 dimensions."}


def test_non_finite_query_values_give_a_defined_result(fresh):
    nodes = [
        node(scoped(payload="a"), embedding=vec((0, 1.0))),
        node(scoped(payload="b"), embedding=vec((1, 1.0))),
    ]
    nan, inf = float("nan"), float("inf")
    calls = [
        ("w", "d", "needle", vec((0, nan)), 0.5),
        ("w", "d", "needle", vec((0, inf), (1, 1.0)), 0.5),
        ("w", "d", "needle", vec((1, 1.0)), nan),
    ]
    out = run_hybrid(fresh, ["needle", "hay"], nodes, calls)
    # A NaN squared length is not above zero: both cosines are 0.0, nothing
    # spreads, and every semantic score normalises to 1.0.
    assert hits(out[0]) == [("NodeKey(1v1)", 1.0), ("NodeKey(2v1)", 0.5)]
    # inf/inf for "a" and 0 x inf for "b" make both cosines NaN, which take
    # no part in the bounds: again no spread.
    assert hits(out[1]) == [("NodeKey(1v1)", 1.0), ("NodeKey(2v1)", 0.5)]
    # A NaN alpha gives NaN blends, none of them above 0.1.
    assert out[2] == {"items": [], "status": "success"}


def random_graph(rng):
    """Indexed documents, snapshot slots and their versions for one random
    scenario. Documents are indexed under NodeKey(1v1), NodeKey(2v1), ... in
    order; a slot loaded at version 3, or past the end of the snapshot, keeps
    its document in the statistics without a node that owns it."""
    words = ["alpha", "Beta", "gamma,", "delta!", "k9", "x", "-", '"node_type":']
    documents = [" ".join(rng.choice(words) for _ in range(rng.randint(0, 6))) for _ in range(rng.randint(30, 45))]
    payloads = ["", "plain", 'quote " and \\ slash', "tab\tline\nend\x01\x7f", "caf\u00e9 \u2603", "gamma item"]
    pool = [[f32(rng.uniform(-1, 1)) for _ in range(DIMS)] for _ in range(6)] + [[0.0] * DIMS, None, None]
    nodes, versions = [], []
    for _ in range(len(documents) - rng.randint(0, 5)):
        if rng.random() < 0.1:
            nodes.append(None)
            versions.append(2)
            continue
        props = {
            name: value
            for name, value in (
                ("workspace_id", rng.choice(["w", "w", "w", "v", None])),
                ("developer_id", rng.choice(["d", "d", "e", "global", "Global", None])),
                ("payload", rng.choice(payloads + [None])),
                ("semantic_insight", rng.choice(payloads + [None])),
            )
            if value is not None
        }
        nodes.append(node(props, embedding=rng.choice(pool)))
        versions.append(rng.choice([1, 1, 1, 1, 3]))
    return documents, nodes, versions


def model_hybrid(indexed, nodes, versions, workspace_id, developer_id, query, q, alpha):
    """hybrid_search's result text, computed the straightforward way."""
    candidates = [
        (f"NodeKey({slot}v{version})", n)
        for slot, (n, version) in enumerate(zip(nodes, versions), 1)
        if n
        and property_value(n, "workspace_id") == workspace_id
        and property_value(n, "developer_id") in (developer_id, "global")
    ]
    raw_bm25 = [bm25_of(indexed, key, ascii_tokens(query)) for key, _ in candidates]
    raw_semantic = [cosine32(n["embedding"], q[:DIMS]) if n["embedding"] else 0.0 for _, n in candidates]
    blends = [b * (1 - alpha) + s * alpha for b, s in zip(min_max(raw_bm25 or [0]), min_max(raw_semantic or [0]))]
    items = []
    for (key, n), score in zip(candidates, blends):
        if score > 0.1:
            payload = property_value(n, "payload") or property_value(n, "semantic_insight") or ""
            items.append({"key": key, "payload": payload, "score": score})
    items.sort(key=lambda item: -item["score"])
    return json.dumps({"items": items, "status": "success"}, separators=(",", ":"), ensure_ascii=False)


def property_value(n, name):
    entry = n["properties"]["entries"].get(name)
    return next(iter(entry["val"]["entries"])) if entry else None


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_graphs_match_a_straightforward_model(fresh, seed):
    rng = random.Random(seed)
    documents, nodes, versions = random_graph(rng)
    queries = ["", "gamma", "Gamma gamma, K9", "alpha zzz x beta", "zzz", rng.choice(documents)]
    vectors = [[f32(rng.uniform(-1, 1)) for _ in range(DIMS)], [f32(rng.uniform(-1, 1)) for _ in range(DIMS + 3)]]
    calls = [
        ("w", developer, query, q, alpha)
        for developer in ("d", "e")
        for query in queries
        for q in vectors
        for alpha in (0.0, 0.35, 1.0)
    ]
    write_arena(fresh.path, nodes, versions)
    (fresh.path / "calls.json").write_text(json.dumps(calls))
    proc = fresh(
        f"""
        for text in {documents!r}:
            kg.insert_node_with_edges("Doc", text)
        kg.load_arena()
        with open("calls.json") as f:
            for args in json.load(f):
                print(kg.hybrid_search(*args))
        """
    )
    indexed = {f"NodeKey({k}v1)": ascii_tokens(d) for k, d in enumerate(documents, 1) if ascii_tokens(d)}
    lines = proc.stdout.splitlines()
    assert len(lines) == len(calls)
    tied = 0
    for line, call in zip(lines, calls):
        assert line == model_hybrid(indexed, nodes, versions, *call), call
        scores = [h["score"] for h in json.loads(line)["items"]]
        tied += len(scores) - len(set(scores))
    assert tied > 0  # the scenarios do exercise the order of equal scores
