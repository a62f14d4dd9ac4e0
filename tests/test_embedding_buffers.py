"""Embeddings handed over as arrays, memoryviews and other buffers: every
entry point that takes 768 floats gives, for any object, exactly what it
gives for the list of that object's items (the floats stored or scored, the
result text, the exception and its message), whether the floats are read
from memory or one item at a time."""
import array
import ctypes
import json
import pathlib
import sys
import uuid

import numpy as np
import pytest

import kel_graph as kg

DIMS = 768
F32 = np.float32

# Narrowing 1e300 to float32, and reading a masked element, warn by design.
pytestmark = pytest.mark.filterwarnings("ignore:overflow encountered in cast", "ignore:Warning. converting a masked")


def uid():
    return uuid.uuid4().hex


def base_values(n=DIMS, seed=3):
    """Float64 values whose narrowing to 32 bits is worth checking: rounding
    (ties to even), overflow to infinity, underflow, subnormals, signed zero,
    NaN and infinities, among ordinary numbers."""
    v = np.random.default_rng(seed).standard_normal(n) * 10.0 ** np.random.default_rng(seed + 1).integers(-8, 9, n)
    specials = [float("nan"), float("inf"), float("-inf"), -0.0, 1e300, -1e300, 1e-300, 1e-45, 0.1,
                1 + 2**-24, 1 + 3 * 2**-24, 3.4028235677973366e38, 2.0**-149 * 1.5]
    v[: len(specials)] = specials[:n]
    return v


class PlainSubclass(np.ndarray):
    """Inherits the array's items and buffer."""


class ListWithItsOwnItems(array.array):
    """Exports its buffer, but gives other items than the buffer holds."""

    def __getitem__(self, i):
        return array.array.__getitem__(self, i) * 2.0


def ctypes_array(kind, values):
    return (kind * len(values))(*values)


# Each maker turns float64 values into one kind of argument. The buffer is
# read straight from memory for native float32/float64 in one contiguous
# dimension; every other kind is read item by item.
FORMS = {
    "numpy-float32": lambda v: v.astype(F32),
    "numpy-float64": lambda v: v.copy(),
    "numpy-float32-offset": lambda v: np.concatenate([[7.0], v]).astype(F32)[1:],
    "numpy-float32-unaligned": lambda v: np.frombuffer(b"\0" + v.astype(F32).tobytes(), dtype=F32, offset=1),
    "numpy-float32-strided": lambda v: np.repeat(v.astype(F32), 2)[::2],
    "numpy-float64-reversed": lambda v: v[::-1],
    "numpy-float32-big-endian": lambda v: v.astype(">f4"),
    "numpy-float64-big-endian": lambda v: v.astype(">f8"),
    "numpy-float32-little-endian": lambda v: v.astype("<f4"),
    "numpy-float16": lambda v: v.astype(np.float16),
    "numpy-longdouble": lambda v: v.astype(np.longdouble),
    "numpy-int32": lambda v: np.nan_to_num(v, posinf=1, neginf=-1).clip(-1e9, 1e9).astype(np.int32),
    "numpy-subclass": lambda v: v.astype(F32).view(PlainSubclass),
    "numpy-masked": lambda v: np.ma.array(v.astype(F32), mask=np.arange(len(v)) % 5 == 0),
    "numpy-2d-column": lambda v: v.astype(F32).reshape(-1, 1),
    "numpy-2d-rows": lambda v: v.astype(F32).reshape(2, -1) if len(v) % 2 == 0 else v.astype(F32).reshape(1, -1),
    "memoryview-f": lambda v: memoryview(v.astype(F32).tobytes()).cast("f"),
    "memoryview-d": lambda v: memoryview(v.tobytes()).cast("d"),
    "memoryview-f-strided": lambda v: memoryview(np.repeat(v.astype(F32), 2).tobytes()).cast("f")[::2],
    "memoryview-bytes": lambda v: memoryview(bytes(i % 251 for i in range(len(v)))),
    "bytes": lambda v: bytes(i % 251 for i in range(len(v))),
    "bytearray": lambda v: bytearray(i % 251 for i in range(len(v))),
    "array-f": lambda v: array.array("f", v),
    "array-d": lambda v: array.array("d", v),
    "array-subclass-own-items": lambda v: ListWithItsOwnItems("d", v),
    "ctypes-float": lambda v: ctypes_array(ctypes.c_float, v),
    "ctypes-double": lambda v: ctypes_array(ctypes.c_double, v),
}


def items_of(obj):
    """The list of the items the module reads one at a time from `obj`."""
    return [obj[i] for i in range(len(obj))]


def outcome(call, arg):
    try:
        return "result", call(arg)
    except Exception as e:  # noqa: BLE001 - the class and message are compared
        return type(e).__name__, str(e)


def stored_embedding(embedding):
    """The embedding a new knowledge item keeps, as listed (32-bit floats
    widened to 64; NaN as null), or the insert's failure."""
    payload = "probe-" + uid()
    failed = outcome(lambda e: kg.insert_node_with_edges("KnowledgeItem", payload, "ws-" + uid(), e), embedding)
    if failed[0] != "result":
        return failed
    items = json.loads(kg.fetch_all_knowledge_items("anyone"))["items"]
    (item,) = [i for i in items if i["payload"] == payload]
    return item["embedding"]


# Reads whose result depends on the query's floats; each is made with the
# arena unchanged between the two calls compared.
QUERY_CALLS = {
    "traversal": lambda e, ws: kg.semantic_subgraph_traversal(e, 3, ws),
    "persona": lambda e, ws: kg.calculate_persona_similarity(e),
    "hybrid": lambda e, ws: kg.hybrid_search(ws, "dev", "probe", e, 0.5),
}


@pytest.fixture(scope="module")
def insight_workspace():
    """A workspace with a few embedded insights for traversals to rank."""
    ws = "ws-" + uid()
    rng = np.random.default_rng(5)
    for k in range(12):
        kg.insert_node_with_edges("Insight", f"insight {k}", ws, rng.standard_normal(DIMS).astype(F32).tolist())
    return ws


@pytest.mark.parametrize("form", FORMS.values(), ids=FORMS.keys())
def test_stored_floats_are_those_of_the_items(form):
    arg = form(base_values())
    assert stored_embedding(arg) == stored_embedding(items_of(arg))


@pytest.mark.parametrize("call", QUERY_CALLS.values(), ids=QUERY_CALLS.keys())
@pytest.mark.parametrize("form", FORMS.values(), ids=FORMS.keys())
def test_query_results_are_those_of_the_items(form, call, insight_workspace):
    arg = form(base_values(seed=9))
    assert outcome(lambda e: call(e, insight_workspace), arg) == outcome(
        lambda e: call(e, insight_workspace), items_of(arg)
    )


def test_buffer_reads_see_the_ranking_the_list_gives(insight_workspace):
    # The comparisons above would pass if every call failed alike: the
    # traversal here must rank the workspace's insights.
    q = np.random.default_rng(5).standard_normal(DIMS).astype(F32)  # the first insight's own vector
    context = json.loads(kg.semantic_subgraph_traversal(q, 3, insight_workspace))["context"]
    assert '"insight 0"' in context
    assert kg.semantic_subgraph_traversal(q, 3, insight_workspace) == kg.semantic_subgraph_traversal(
        q.tolist(), 3, insight_workspace
    )


EMBEDDING_CALLS = {
    "insert_node": lambda e: kg.insert_node_with_edges("KnowledgeItem", "{}", "ws-" + uid(), e),
    "insert_log": lambda e: kg.insert_episodic_log("ws-" + uid(), "dev", "{}", e),
    "traversal": lambda e: kg.semantic_subgraph_traversal(e, 1, "ws-" + uid()),
    "persona": lambda e: kg.calculate_persona_similarity(e),
    "hybrid": lambda e: kg.hybrid_search("ws-" + uid(), "dev", "probe", e, 0.5),
}
# 70,000 items: past the count a query vector may have, and past the count
# of which a stored embedding's conversion reads only the first 769.
LENGTHS = [0, 1, 767, 769, 5000, 70_000]
BUFFER_FORMS = ["numpy-float32", "numpy-float64", "memoryview-f", "array-d", "ctypes-float", "numpy-float32-strided"]


@pytest.mark.parametrize("call", EMBEDDING_CALLS.values(), ids=EMBEDDING_CALLS.keys())
@pytest.mark.parametrize("length", LENGTHS)
@pytest.mark.parametrize("form", BUFFER_FORMS)
def test_wrong_lengths_fail_as_the_list_does(form, length, call):
    arg = FORMS[form](base_values(length))
    got, expected = outcome(call, arg), outcome(call, items_of(arg))
    assert got == expected
    # Every length but 768 is refused, except by hybrid search without candidates.
    assert got[0] != "result" or call is EMBEDDING_CALLS["hybrid"] and length <= 65_536


@pytest.mark.parametrize(
    "arg", [array.array("f", [0.5] * DIMS), array.array("d", [0.5] * 767), bytearray(DIMS)], ids=["f", "d-767", "bytes"]
)
def test_buffer_is_released_after_every_call(arg):
    for call in EMBEDDING_CALLS.values():
        outcome(call, arg)
    before = len(arg)
    arg.extend(arg[:1])  # raises BufferError while an export of `arg` is held
    assert len(arg) == before + 1


# --- hybrid search over candidates, and the stored bits ----------------------
# Hybrid-search candidates only arrive through a snapshot load, so these run
# in a fresh process.


def hybrid_candidates_snapshot(path):
    """A JSON snapshot with embedded hybrid-search candidates of workspace
    "w" and developer "d", and a few without embeddings."""
    rng = np.random.default_rng(21)

    def clock(counter):
        return {"dots": {"1": counter}}

    def node(k, embedding):
        props = {"workspace_id": "w", "developer_id": "d" if k % 3 else "global", "payload": f"doc {k} probe"}
        entries = {}
        for c, (name, value) in enumerate(props.items(), 1):
            entries[name] = {"clock": clock(c), "val": {"clock": clock(c), "entries": {value: clock(c)}, "deferred": {}}}
        properties = {"clock": clock(len(props)), "entries": dict(sorted(entries.items())), "deferred": {}}
        return {"id": k, "workspace_id": None, "spatial": None, "marker": k, "embedding": embedding,
                "properties": properties}

    nodes = [node(k, rng.standard_normal(DIMS).astype(F32).tolist() if k % 4 else None) for k in range(16)]
    slots = [{"value": None, "version": 0}] + [{"value": n, "version": 1} for n in nodes]
    (path / ".kel_arena.json").write_text(json.dumps({"nodes": slots, "edges": [{"value": None, "version": 0}]}))


def compare_hybrid_results_over_candidates():
    assert json.loads(kg.load_arena())["status"] == "success"
    checked = 0
    for name, form in FORMS.items():
        for seed in (1, 2):
            arg = form(np.random.default_rng(seed).standard_normal(DIMS))
            for alpha in (0.0, 0.5, 1.0):
                call = lambda e: kg.hybrid_search("w", "d", "probe doc", e, alpha)  # noqa: E731
                got, expected = outcome(call, arg), outcome(call, items_of(arg))
                assert got == expected, name
                checked += got[0] == "result" and len(json.loads(got[1])["items"]) > 0
    return checked


def test_hybrid_scores_over_candidates_are_those_of_the_items(fresh):
    hybrid_candidates_snapshot(fresh.path)
    proc = fresh(
        f"""
        import sys
        sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
        from test_embedding_buffers import compare_hybrid_results_over_candidates
        print(compare_hybrid_results_over_candidates())
        """
    )
    # Most forms give results with hits: the comparison saw scores.
    assert int(proc.stdout) >= 2 * 3 * 15


@pytest.mark.skipif(sys.byteorder != "little", reason="bit patterns written for a little-endian machine")
def test_stored_bits_match_the_items_including_nan_payloads(fresh):
    # A signalling NaN comes back quiet from a float32 item (widened to a
    # Python float and narrowed again), its payload kept: the buffer read
    # stores the same bits, which only the binary snapshot shows.
    bits = np.zeros(DIMS, dtype=np.uint32)
    bits[:6] = [0x7F800001, 0xFF812345, 0x7FC00001, 0x00000001, 0x80000000, 0x7F7FFFFF]
    bits[6:] = np.random.default_rng(4).integers(0, 2**32, DIMS - 6, dtype=np.uint32)
    proc = fresh(
        f"""
        import numpy as np
        bits = np.array({bits.tolist()!r}, dtype=np.uint32)
        form = bits.view(np.float32)
        kg.insert_node_with_edges("Probe", "from items", None, [form[i] for i in range(len(form))])
        kg.insert_node_with_edges("Probe", "from buffer", None, form)
        kg.snapshot_arena()
        print(open(".kel_arena.bin", "rb").read().hex())
        """
    )
    snapshot = bytes.fromhex(proc.stdout.strip())
    quieted = np.where((bits & 0x7FFFFFFF) > 0x7F800000, bits | 0x00400000, bits).astype("<u4").tobytes()
    assert quieted != bits.astype("<u4").tobytes()
    assert snapshot.count(quieted) == 2
