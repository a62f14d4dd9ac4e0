"""External knowledge: results kept per developer and query until they
expire."""
import itertools
import json
import time

import pytest

import kel_graph as kg

_ids = itertools.count()
BACKGROUND = "GLOBAL_BACKGROUND_WORKER"


def dev():
    return f"external-dev-{next(_ids)}"


def now_ms():
    return time.time_ns() // 1_000_000


def lookup(developer, query):
    return json.loads(kg.fetch_external_knowledge(developer, query))["knowledge"]


def listing(developer, keys=None):
    entries = json.loads(kg.fetch_all_external_knowledge(developer))["knowledge"]
    return [e for e in entries if keys is None or e["node_key"] in keys]


def insert(workspace, developer, query, result, expires_at):
    return json.loads(kg.insert_external_knowledge(workspace, developer, query, result, expires_at))["node_key"]


def test_insert_result_and_exact_lookup():
    d = dev()
    text = kg.insert_external_knowledge(None, d, "what is X?", '{"b": [1.50], "a": "é"}', now_ms() + 60_000)
    key = json.loads(text)["node_key"]
    assert text == f'{{"msg":"External knowledge inserted","node_key":"{key}","status":"success"}}'
    assert kg.fetch_external_knowledge(d, "what is X?") == '{"knowledge":[{"a":"é","b":[1.5]}],"status":"success"}'
    for other_query in ["What is X?", "what is X? ", "what  is X?", ""]:
        assert lookup(d, other_query) == []
    assert lookup(d.upper(), "what is X?") == []


# expires_at relative to now, kept
EXPIRY_CASES = [
    (60_000, True),
    (-1_000, False),
]


@pytest.mark.parametrize("offset, kept", EXPIRY_CASES)
def test_expiry_relative_to_now(offset, kept):
    d = dev()
    key = insert("w", d, "q", "1", now_ms() + offset)
    assert lookup(d, "q") == ([1] if kept else [])
    assert [e["node_key"] for e in listing(d, {key})] == ([key] if kept else [])


@pytest.mark.parametrize("expires_at", [0, -1, -(2**63), 2**63 - 1])
def test_absolute_expiry_values_and_their_stored_text(expires_at):
    d = dev()
    key = insert(None, d, "q", "[]", expires_at)
    assert lookup(d, "q") == ([[]] if expires_at > 0 else [])
    [node] = [n for n in json.loads(kg.fetch_nodes_by_type("ExternalKnowledge"))["nodes"] if n["node_key"] == key]
    assert node["expires_at"] == str(expires_at)


@pytest.mark.parametrize("expires_at", [2**63, -(2**63) - 1, 1.5, "0", None])
def test_expires_at_must_be_a_64_bit_integer(expires_at):
    d = dev()
    with pytest.raises((TypeError, OverflowError)):
        kg.insert_external_knowledge(None, d, "q", "1", expires_at)
    assert lookup(d, "q") == []


def test_several_matches_in_slot_order_and_unparseable_results_skipped():
    d = dev()
    later = now_ms() + 60_000
    for result in ['"first"', "not json", "[" * 100_000, '{"k":1,"k":2}', "null"]:
        insert(None, d, "q", result, later)
    assert lookup(d, "q") == ["first", {"k": 2}, None]
    assert [e["result"] for e in listing(d)] == ["first", {"k": 2}, None]


def test_background_worker_entries_are_listed_for_everyone_but_not_looked_up():
    d, other = dev(), dev()
    later = now_ms() + 60_000
    mine = insert(None, d, "q", '"mine"', later)
    shared = insert("w", BACKGROUND, "q", '"shared"', later)
    theirs = insert(None, other, "q", '"theirs"', later)
    keys = {mine, shared, theirs}
    assert listing(d, keys) == [
        {"developer_id": d, "node_key": mine, "query": "q", "result": "mine"},
        {"developer_id": BACKGROUND, "node_key": shared, "query": "q", "result": "shared"},
    ]
    assert [e["node_key"] for e in listing(other, keys)] == [shared, theirs]
    assert [e["node_key"] for e in listing("GLOBAL", keys)] == [mine, shared, theirs]
    assert lookup(d, "q") == ["mine"]
    assert lookup("GLOBAL", "q") == []


def test_listing_entry_bytes_and_empty_texts():
    key = insert("", "", "", '{"z":0,"y":[true]}', 2**62)
    text = kg.fetch_all_external_knowledge("")
    assert f'{{"developer_id":"","node_key":"{key}","query":"","result":{{"y":[true],"z":0}}}}' in text


def test_unreadable_expiry_texts_never_expire(fresh):
    # Records loaded from a snapshot may hold any text in expires_at.
    proc = fresh(
        """
        import os
        texts = ["+5", "-0", "007", "", "abc", " 5", "5 ", "+-5", "-", "+", "1e3", "٣",
                 "9223372036854775808", "-9223372036854775809"]
        for i, t in enumerate(texts):
            kg.insert_external_knowledge(None, "d", "q", str(i), 111111111111111)
        kg.snapshot_arena()
        snapshot = open(".kel_arena.json").read()
        for t in texts:
            snapshot = snapshot.replace('"111111111111111":', json.dumps(t) + ":", 1)
        open(".kel_arena.json", "w").write(snapshot)
        os.remove(".kel_arena.bin")
        kg.load_arena()
        kept = json.loads(kg.fetch_external_knowledge("d", "q"))["knowledge"]
        print([texts[i] for i in kept])
        """
    )
    assert proc.stdout.strip() == str(["", "abc", " 5", "5 ", "+-5", "-", "+", "1e3", "٣",
                                       "9223372036854775808", "-9223372036854775809"])
