"""Episodic logs: insert with optional embedding, newest-first fetches per
workspace and per developer, payloads returned in canonical JSON."""
import itertools
import json
import time

import pytest

import kel_graph as kg

_ids = itertools.count()

INSERTED = '{"msg":"Episodic log written natively to GraphArena.","status":"success"}'
EMPTY = '{"logs":[],"status":"success"}'


def unique(prefix):
    return f"episodic-{prefix}-{next(_ids)}"


def insert_spaced(workspace, developer, payloads):
    """Inserts one log per payload, each in a later millisecond."""
    for p in payloads:
        assert kg.insert_episodic_log(workspace, developer, p) == INSERTED
        time.sleep(0.002)


def logs(text):
    out = json.loads(text)
    assert out["status"] == "success"
    return out["logs"]


def test_newest_logs_come_back_oldest_first_up_to_the_limit():
    ws = unique("ws")
    assert kg.fetch_episodic_logs(ws) == EMPTY
    insert_spaced(ws, "d", [f"[{i}]" for i in range(7)])
    assert kg.fetch_episodic_logs(ws) == '{"logs":[[2],[3],[4],[5],[6]],"status":"success"}'
    assert kg.fetch_episodic_logs(ws, 2) == kg.fetch_episodic_logs(ws, limit=2) == (
        '{"logs":[[5],[6]],"status":"success"}'
    )
    assert kg.fetch_episodic_logs(ws, 0) == EMPTY
    assert logs(kg.fetch_episodic_logs(ws, 100)) == [[i] for i in range(7)]


CANONICAL_CASES = [
    ('{ "b" : 1,\n "a" : [true, null] }', '{"a":[true,null],"b":1}'),
    ('{"a": 1, "a": 2}', '{"a":2}'),
    ("1.50", "1.5"),
    ("1e2", "100.0"),
    ("-0.0", "-0.0"),
    ("0.000001", "1e-6"),
    ("1e16", "1e+16"),
    ("12345678901234567890123", "1.2345678901234568e+22"),
    ("[18446744073709551615, 18446744073709551616]", "[18446744073709551615,1.8446744073709552e+19]"),
    ("[-9223372036854775808, -9223372036854775809]", "[-9223372036854775808,-9.223372036854776e+18]"),
    (r'"\u00e9\n\/\u0001"', '"\u00e9\\n/\\u0001"'),
    (' "text" ', '"text"'),
    ("[]", "[]"),
]


@pytest.mark.parametrize("stored, returned", CANONICAL_CASES)
def test_payloads_are_returned_rewritten(stored, returned):
    ws = unique("canonical")
    kg.insert_episodic_log(ws, "d", stored)
    assert kg.fetch_episodic_logs(ws) == '{"logs":[' + returned + '],"status":"success"}'


def test_unparseable_payloads_are_stored_but_skipped():
    ws = unique("unparseable")
    insert_spaced(ws, "d", ["[1]", "plain words", "[" * 1_000_000, '{"a":', "1e400", "[2]", "{", "5 6"])
    assert logs(kg.fetch_episodic_logs(ws, 100)) == [[1], [2]]
    # The limit counts returned values, not stored logs.
    assert logs(kg.fetch_episodic_logs(ws, 2)) == [[1], [2]]
    assert logs(kg.fetch_episodic_logs(ws, 1)) == [[2]]


def test_workspace_and_developer_scopes():
    ws, dev = unique("scope-ws"), unique("scope-dev")
    insert_spaced(ws, dev, ["[1]"])
    insert_spaced(ws.upper(), dev, ["[2]"])
    insert_spaced("GLOBAL", dev, ["[3]"])
    insert_spaced(ws, dev.upper(), ["[4]"])
    insert_spaced(unique("other-ws"), dev, ["[5]"])
    assert logs(kg.fetch_episodic_logs(ws)) == [[1], [4]]
    assert logs(kg.fetch_episodic_logs(ws.upper())) == [[2]]
    assert [3] in logs(kg.fetch_episodic_logs("GLOBAL", 1000))
    # By developer: every workspace, merged by time.
    assert logs(kg.fetch_episodic_logs_global(dev)) == [[1], [2], [3], [5]]
    assert logs(kg.fetch_episodic_logs_global(dev, 2)) == [[3], [5]]
    assert logs(kg.fetch_episodic_logs_global(dev.upper())) == [[4]]
    assert kg.fetch_episodic_logs_global(dev, 0) == EMPTY


@pytest.mark.parametrize("length", [0, 767, 769])
def test_wrong_embedding_length_raises_and_stores_nothing(length):
    ws = unique("embedding")
    before = json.loads(kg.fetch_graph_metrics())["total_nodes"]
    with pytest.raises(ValueError) as err:
        kg.insert_episodic_log(ws, "d", "[1]", [0.5] * length)
    assert str(err.value) == "Embedding must be exactly 768 dimensions."
    assert json.loads(kg.fetch_graph_metrics())["total_nodes"] == before
    assert kg.fetch_episodic_logs(ws) == EMPTY
    assert kg.insert_episodic_log(ws, "d", "[2]", [0.5] * 768) == INSERTED
    assert kg.insert_episodic_log(ws, "d", "[3]", embedding=None) == INSERTED
    assert len(logs(kg.fetch_episodic_logs(ws))) == 2


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda: kg.insert_episodic_log(None, "d", "[1]"), TypeError, "argument 'workspace_id'"),
        (lambda: kg.insert_episodic_log("w", "d", "[1]", "abc"), TypeError, "Can't extract `str` to `Vec`"),
        (lambda: kg.fetch_episodic_logs("w", -1), OverflowError, ""),
        (lambda: kg.fetch_episodic_logs_global("d", 2**64), OverflowError, ""),
        (lambda: kg.fetch_episodic_logs("w", 1.0), TypeError, "argument 'limit'"),
    ],
)
def test_argument_errors(call, error, text):
    with pytest.raises(error) as err:
        call()
    assert text in str(err.value)


def test_deleted_logs_are_not_returned(fresh):
    proc = fresh(
        """
        import time
        for p in ["[1]", "[2]", "[3]"]:
            kg.insert_episodic_log("w", "d", p)
            time.sleep(0.002)
        print(kg.delete_node("NodeKey(2v1)"))
        print(kg.fetch_episodic_logs("w"), kg.fetch_episodic_logs_global("d"))
        kg.insert_episodic_log("w", "d", "[4]")  # reuses slot 2
        print(kg.fetch_episodic_logs("w"))
        """
    )
    assert proc.stdout.splitlines() == [
        '{"msg":"Node deleted","status":"success"}',
        '{"logs":[[1],[3]],"status":"success"} {"logs":[[1],[3]],"status":"success"}',
        '{"logs":[[1],[3],[4]],"status":"success"}',
    ]


def test_same_millisecond_logs_keep_slot_order(fresh):
    """Equal markers sort by slot: of two logs in one millisecond, the one in
    the lower slot comes later in the result, whichever was inserted first."""
    proc = fresh(
        """
        import time
        def now():
            return time.time_ns() // 1_000_000

        def same_millisecond_pair(free_slots_first):
            for attempt in range(10_000):
                filler = f"filler-{free_slots_first}-{attempt}"
                for i in range(3):
                    kg.insert_node_with_edges(filler, str(i))
                keys = sorted((n["node_key"] for n in json.loads(kg.fetch_nodes_by_type(filler))["nodes"]),
                              key=lambda k: int(k[8:].split("v")[0]))
                if free_slots_first:
                    # Freed last-first: the next insert takes the higher slot.
                    kg.delete_node(keys[0])
                    kg.delete_node(keys[2])
                ws = f"w-{free_slots_first}-{attempt}"
                t0 = now()
                kg.insert_episodic_log(ws, "d", '"first"')
                kg.insert_episodic_log(ws, "d", '"second"')
                if now() == t0:
                    return kg.fetch_episodic_logs(ws)
            raise AssertionError("no two inserts in one millisecond")

        print(same_millisecond_pair(False))
        print(same_millisecond_pair(True))
        """
    )
    assert proc.stdout.splitlines() == [
        '{"logs":["second","first"],"status":"success"}',
        '{"logs":["first","second"],"status":"success"}',
    ]


def test_loaded_nodes_with_payloads_are_listed_like_logs(fresh):
    """A load replaces what the fetches walk: logs inserted after the save are
    gone, and loaded payload sets with several members give one entry each."""
    proc = fresh(
        """
        import os, time
        for p in ["[1]", "[2]"]:
            kg.insert_episodic_log("w", "d", p)
            time.sleep(0.002)
        kg.snapshot_arena()
        kg.insert_episodic_log("w", "d", "[3]")
        os.remove(".kel_arena.bin")
        arena = json.load(open(".kel_arena.json"))
        first = arena["nodes"][1]["value"]["properties"]["entries"]["payload"]["val"]["entries"]
        first["[1, 0.50]"] = {"dots": {"1": 7}}   # newer member: yielded first
        first["not json"] = {"dots": {"1": 8}}
        arena["nodes"][2]["value"]["workspace_id"] = "elsewhere"
        json.dump(arena, open(".kel_arena.json", "w"), separators=(",", ":"))
        kg.load_arena()
        print(kg.fetch_episodic_logs("w"))
        print(kg.fetch_episodic_logs("elsewhere"))
        print(kg.fetch_episodic_logs_global("d"))
        print(kg.fetch_episodic_logs_global("d", 2))
        """
    )
    assert proc.stdout.splitlines() == [
        '{"logs":[[1],[1,0.5]],"status":"success"}',
        '{"logs":[[2]],"status":"success"}',
        '{"logs":[[1],[1,0.5],[2]],"status":"success"}',
        '{"logs":[[1,0.5],[2]],"status":"success"}',
    ]
