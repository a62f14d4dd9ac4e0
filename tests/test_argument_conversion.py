"""Argument conversion against hostile and unusual objects: sequences that
change or lie while they are read, huge lazy sequences, numbers whose
protocols raise or lie, and numpy arrays and views. Every call ends in a
result or an ordinary exception; the process never dies and nothing is
written by a call that fails."""
import json
import pathlib
import random
import uuid

import numpy as np
import pytest

import kel_graph as kg

DIMS = 768
EMBEDDING_MESSAGE = "Embedding must be exactly 768 dimensions."


def uid():
    return uuid.uuid4().hex


class Shrinker:
    """An item whose __float__ empties the list it sits in, past itself."""

    def __init__(self, target, keep):
        self.target = target
        self.keep = keep

    def __float__(self):
        del self.target[self.keep :]
        return 0.5


class Grower:
    def __init__(self, target, extra):
        self.target = target
        self.extra = extra

    def __float__(self):
        self.target.extend([0.25] * self.extra)
        return 0.5


class LyingLength:
    """Claims `claimed` items but holds `real`."""

    def __init__(self, claimed, real):
        self.claimed = claimed
        self.real = real

    def __len__(self):
        return self.claimed

    def __getitem__(self, i):
        if i >= self.real:
            raise IndexError(i)
        return 0.5


class RaisingLength:
    def __len__(self):
        raise RuntimeError("no length today")

    def __getitem__(self, i):
        return 0.5


class NegativeLength(RaisingLength):
    def __len__(self):
        return -1


class Number:
    """A number whose protocols do as told."""

    def __init__(self, float_result=None, index_result=None):
        self.float_result = float_result
        self.index_result = index_result

    def __float__(self):
        if isinstance(self.float_result, BaseException):
            raise self.float_result
        return self.float_result

    def __index__(self):
        if isinstance(self.index_result, BaseException):
            raise self.index_result
        return self.index_result


def shrinking_list(keep):
    v = []
    v.append(Shrinker(v, keep))
    v.extend([0.25] * (DIMS - 1))
    return v


def growing_list(extra):
    v = []
    v.append(Grower(v, extra))
    v.extend([0.25] * (DIMS - 1))
    return v


EXACT_EMBEDDING_CALLS = {
    "persona": lambda e: kg.calculate_persona_similarity(e),
    "traversal": lambda e: kg.semantic_subgraph_traversal(e, 1, "ws-" + uid()),
    "insert_node": lambda e: kg.insert_node_with_edges("HostileProbe", "{}", "ws-" + uid(), e),
    "insert_log": lambda e: kg.insert_episodic_log("ws-" + uid(), "dev", "{}", e),
}


@pytest.mark.parametrize("call", EXACT_EMBEDDING_CALLS.values(), ids=EXACT_EMBEDDING_CALLS.keys())
@pytest.mark.parametrize(
    "make_embedding",
    [
        pytest.param(lambda: shrinking_list(1), id="float-shrinks-list-to-1"),
        pytest.param(lambda: shrinking_list(0), id="float-clears-list"),
        pytest.param(lambda: growing_list(5), id="float-grows-list"),
        pytest.param(lambda: range(2**62), id="lazy-range-2**62"),
        pytest.param(lambda: range(2**64), id="lazy-range-beyond-ssize"),
        pytest.param(lambda: np.broadcast_to(np.float32(1), (2**40,)), id="numpy-broadcast-2**40"),
        pytest.param(lambda: LyingLength(2**50, 2**50), id="lazy-length-2**50"),
        pytest.param(lambda: [0.0] * (DIMS + 1), id="769"),
        pytest.param(lambda: [], id="empty"),
    ],
)
def test_wrong_or_changing_length_gives_the_embedding_error(call, make_embedding):
    nodes_before = json.loads(kg.fetch_graph_metrics())
    with pytest.raises(ValueError, match=EMBEDDING_MESSAGE):
        call(make_embedding())
    assert json.loads(kg.fetch_graph_metrics()) == nodes_before


@pytest.mark.parametrize(
    "embedding, error, text",
    [
        (range(2**40), TypeError, "argument 'query_embedding': sequence too long for an embedding: 1099511627776 items"),
        (range(2**64), TypeError, "argument 'query_embedding': sequence too long for an embedding"),
        (np.broadcast_to(np.float64(1), (2**40,)), TypeError, "sequence too long for an embedding"),
        (LyingLength(DIMS, 10), IndexError, "10"),
        (RaisingLength(), RuntimeError, "no length today"),
        (NegativeLength(), ValueError, "__len__"),
        ([Number(float_result=RuntimeError("boom"))] * DIMS, RuntimeError, "boom"),
        ([Number(float_result="x")] * DIMS, TypeError, "argument 'query_embedding': "),
        ([object()] * DIMS, TypeError, "argument 'query_embedding': must be real number, not object"),
        ("x" * DIMS, TypeError, "argument 'query_embedding': Can't extract `str` to `Vec`"),
        (12, TypeError, "argument 'query_embedding': 'int' object is not a sequence"),
    ],
)
def test_query_vector_failures_are_ordinary_exceptions(embedding, error, text):
    with pytest.raises(error, match=None) as raised:
        kg.hybrid_search("ws-" + uid(), "dev", "probe", embedding, 0.5)
    assert text in str(raised.value)


def test_a_long_query_vector_is_read_to_its_end():
    # Over-long but countable: converted whole, so a bad item at the end still fails.
    v = [0.0] * 5000 + ["bad"]
    with pytest.raises(TypeError, match="argument 'query_embedding'"):
        kg.hybrid_search("ws-" + uid(), "dev", "probe", v, 0.5)
    assert json.loads(kg.hybrid_search("ws-" + uid(), "dev", "probe", [0.0] * 5000, 0.5))["status"] == "success"


FLOAT_DTYPES = [np.float16, np.float32, np.float64, np.longdouble]


@pytest.mark.parametrize("dtype", FLOAT_DTYPES, ids=lambda d: np.dtype(d).name)
@pytest.mark.parametrize(
    "view",
    [
        pytest.param(lambda a: a, id="array"),
        pytest.param(lambda a: np.repeat(a, 2)[::2], id="strided"),
        pytest.param(lambda a: a[::-1][::-1], id="reversed-twice"),
        pytest.param(lambda a: np.asfortranarray(a.reshape(24, 32)).T.T.reshape(-1), id="reshaped"),
    ],
)
def test_numpy_arrays_and_views_store_the_same_floats_as_a_list(dtype, view):
    rng = np.random.default_rng(7)
    base = rng.standard_normal(DIMS).astype(dtype)
    arr = view(base)
    assert arr.shape == (DIMS,)
    expected = [float(np.float32(x)) for x in base.tolist()]
    text = "probe-" + uid()
    kg.insert_node_with_edges("KnowledgeItem", text, "ws-" + uid(), arr)
    items = json.loads(kg.fetch_all_knowledge_items("anyone"))["items"]
    (item,) = [i for i in items if i["payload"] == text]
    assert item["embedding"] == expected


@pytest.mark.parametrize(
    "depth, error",
    [
        (Number(index_result=RuntimeError("index boom")), RuntimeError),
        (Number(index_result=2**70), OverflowError),
        (Number(index_result=-1), OverflowError),
        (Number(index_result=256), OverflowError),
        (1.5, TypeError),
        ("1", TypeError),
    ],
)
def test_integer_arguments_that_raise_or_lie(depth, error):
    with pytest.raises(error):
        kg.semantic_subgraph_traversal([0.0] * DIMS, depth, None)


def test_index_protocol_is_honoured():
    result = kg.semantic_subgraph_traversal([0.0] * DIMS, Number(index_result=2), "ws-" + uid())
    assert json.loads(result)["status"] == "success"


# Seeded random calls with hostile arguments in every position: each call
# returns or raises an ordinary exception, and the engine stays usable.
HOSTILE = [
    lambda: range(2**62),
    lambda: shrinking_list(3),
    lambda: growing_list(2),
    lambda: LyingLength(2**40, 3),
    lambda: RaisingLength(),
    lambda: NegativeLength(),
    lambda: Number(float_result=RuntimeError("f")),
    lambda: Number(index_result=RuntimeError("i")),
    lambda: Number(index_result=2**80, float_result=1e308),
    lambda: np.broadcast_to(np.float16(1), (2**33,)),
    lambda: np.zeros(DIMS, dtype=np.float32)[::-1],
    lambda: "\ud800",
    lambda: "a\x00b",
    lambda: None,
    lambda: 2**100,
    lambda: -1,
    lambda: float("nan"),
    lambda: b"bytes",
    lambda: [0.0] * DIMS,
]
ORDINARY = (TypeError, ValueError, OverflowError, IndexError, RuntimeError, UnicodeError)


def _functions_with_arguments():
    out = []
    for name in dir(kg):
        fn = getattr(kg, name)
        sig = getattr(fn, "__text_signature__", None)
        if not callable(fn) or not sig or name in ("snapshot_arena", "load_arena"):
            continue
        params = [p.split("=")[0].strip() for p in sig.strip("()").split(",") if p.strip()]
        if params and params != ["$module"]:
            out.append((fn, [p for p in params if p != "$module"]))
    return out


def run_random_hostile_calls(seed, calls):
    rng = random.Random(seed)
    functions = _functions_with_arguments()
    assert len(functions) > 40
    for _ in range(calls):
        fn, params = rng.choice(functions)
        args = [rng.choice(HOSTILE)() for _ in params]
        try:
            fn(*args)
        except ORDINARY:
            pass
    assert json.loads(kg.insert_rule(None, "dev", "still fine"))["status"] == "success"


def test_random_hostile_calls_never_crash(fresh):
    # In a fresh process: these calls store odd records that other tests need not see.
    fresh(
        f"""
        import sys
        sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
        from test_argument_conversion import run_random_hostile_calls
        run_random_hostile_calls(seed=1234, calls=3000)
        """
    )
