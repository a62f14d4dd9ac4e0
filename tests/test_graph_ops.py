"""Generic node operations: typed insert with text indexing, delete by key
text, listing by type, graph counts."""
import itertools
import json
import math
import textwrap

import pytest

import kel_graph as kg

_ids = itertools.count()

EMBEDDING_ERROR = "Embedding must be exactly 768 dimensions."


def unique(prefix):
    return f"graph-ops-{prefix}-{next(_ids)}"


def metrics():
    return json.loads(kg.fetch_graph_metrics())


def listed(node_type):
    out = json.loads(kg.fetch_nodes_by_type(node_type))
    assert out["status"] == "success"
    return out["nodes"]


# A JSON snapshot node; `properties` maps a name to [(member, counter), ...]
# written by actor 1 (the highest counter is yielded first).
SNAPSHOT_HELPERS = """
def clock(c):
    return {"dots": {"1": c}}

def node(marker, properties, workspace=None):
    entries = {}
    for name in sorted(properties):
        members = properties[name]
        top = max([c for _, c in members], default=0)
        entries[name] = {"clock": clock(top), "val": {"clock": clock(top),
                         "entries": {m: clock(c) for m, c in members}, "deferred": {}}}
    top = max([e["clock"]["dots"]["1"] for e in entries.values()], default=0)
    return {"value": {"id": max(marker, 0), "workspace_id": workspace, "spatial": None, "marker": marker,
                      "embedding": None, "properties": {"clock": clock(top), "entries": entries, "deferred": {}}},
            "version": 1}

def load(slots):
    import os
    for f in (".kel_arena.bin", ".kel_arena.json"):
        if os.path.exists(f):
            os.remove(f)
    arena = {"nodes": [{"value": None, "version": 0}] + slots, "edges": [{"value": None, "version": 0}]}
    with open(".kel_arena.json", "w") as f:
        json.dump(arena, f, separators=(",", ":"), ensure_ascii=False)
    assert json.loads(kg.load_arena())["status"] == "success"
"""


def test_first_insert_listing_counts_and_delete_in_a_fresh_process(fresh):
    proc = fresh(
        """
        import time
        print(kg.fetch_graph_metrics())
        t0 = time.time_ns() // 1_000_000
        print(kg.insert_node_with_edges("KnowledgeItem", "hello world"))
        t1 = time.time_ns() // 1_000_000
        print(t0, t1)
        print(kg.fetch_nodes_by_type("KnowledgeItem"))
        print(kg.fetch_graph_metrics())
        print(kg.delete_node("NodeKey(1v1)"))
        print(kg.delete_node("NodeKey(1v1)"))
        print(kg.fetch_graph_metrics())
        """
    )
    lines = proc.stdout.splitlines()
    assert lines[0] == '{"episodic_logs":0,"knowledge_items":0,"status":"success","total_edges":0,"total_nodes":0}'
    inserted = json.loads(lines[1])
    t = int(inserted["node_id"])
    t0, t1 = map(int, lines[2].split())
    assert t0 <= t <= t1
    assert lines[1] == (
        f'{{"node_id":"{t}","node_type":"KnowledgeItem","status":"success","workspace_id":null}}'
    )
    assert lines[3] == (
        f'{{"nodes":[{{"marker":{t},"node_key":"NodeKey(1v1)","node_type":"KnowledgeItem",'
        f'"semantic_insight":"hello world"}}],"status":"success"}}'
    )
    assert lines[4] == '{"episodic_logs":0,"knowledge_items":1,"status":"success","total_edges":0,"total_nodes":1}'
    assert lines[5] == '{"msg":"Node deleted","status":"success"}'
    assert lines[6] == '{"msg":"Node not found","status":"error"}'
    assert lines[7] == '{"episodic_logs":0,"knowledge_items":0,"status":"success","total_edges":0,"total_nodes":0}'


def test_insert_result_with_workspace_and_exact_metadata():
    node_type = unique("type")
    metadata = '{ "a" : 1.50 }\u00e9\n'
    out = kg.insert_node_with_edges(node_type, metadata, "ws-\u00e9", [0.5] * 768)
    result = json.loads(out)
    assert out == (
        f'{{"node_id":"{result["node_id"]}","node_type":"{node_type}","status":"success","workspace_id":"ws-\u00e9"}}'
    )
    [node] = listed(node_type)
    # Metadata is stored as given, never parsed or rewritten.
    assert node["semantic_insight"] == metadata
    assert node["marker"] == int(result["node_id"])


@pytest.mark.parametrize("length", [0, 1, 767, 769, 1536])
def test_wrong_embedding_length_raises_and_changes_nothing(length):
    node_type = unique("bad-embedding")
    before = metrics()
    with pytest.raises(ValueError) as err:
        kg.insert_node_with_edges(node_type, "never stored", "w", [0.25] * length)
    assert str(err.value) == EMBEDDING_ERROR
    assert metrics() == before
    assert listed(node_type) == []


def test_embedding_is_optional():
    calls = {unique("none-omitted"): (), unique("none-given"): (None, None), unique("given"): ("w", [0.5] * 768)}
    for metadata, args in calls.items():
        kg.insert_node_with_edges("KnowledgeItem", metadata, *args)
    items = {i["payload"]: i for i in json.loads(kg.fetch_all_knowledge_items("anyone"))["items"]}
    assert [len(items[m]["embedding"]) for m in calls] == [0, 0, 768]


def test_delete_matches_only_the_exact_current_key_text():
    node_type = unique("delete")
    kg.insert_node_with_edges(node_type, "x")
    [node] = listed(node_type)
    key = node["node_key"]
    idx, version = key[len("NodeKey("):-1].split("v")
    for text in [
        f"NodeKey({idx}v{int(version) + 1})",
        key.lower(),
        f"NodeKey(0{idx}v{version})",
        key + " ",
        " " + key,
        f"NodeKey({idx}, {version})",
        "",
    ]:
        assert kg.delete_node(text) == '{"msg":"Node not found","status":"error"}', text
    assert listed(node_type) != []
    assert kg.delete_node(key) == '{"msg":"Node deleted","status":"success"}'
    assert kg.delete_node(key) == '{"msg":"Node not found","status":"error"}'
    assert listed(node_type) == []


def test_listing_matches_the_exact_type_only():
    base = unique("exact")
    for t in [base, base.upper(), base + " ", ""]:
        kg.insert_node_with_edges(t, "m")
    assert [n["node_type"] for n in listed(base)] == [base]
    empty = listed("")
    assert empty and all(n["node_type"] == "" for n in empty)


def test_metrics_count_typed_nodes_by_their_type_value():
    before = metrics()
    kg.insert_node_with_edges("EpisodicLog", "typed log")
    kg.insert_node_with_edges("KnowledgeItem", "item")
    kg.insert_node_with_edges("knowledgeitem", "other case")
    kg.insert_episodic_log(unique("ws"), "d", "{}")  # no node type: not counted
    after = metrics()
    assert after["episodic_logs"] == before["episodic_logs"] + 1
    assert after["knowledge_items"] == before["knowledge_items"] + 1
    assert after["total_nodes"] == before["total_nodes"] + 4
    assert after["total_edges"] == before["total_edges"]


def test_listing_multi_member_properties_in_yield_order():
    developer = unique("dev")
    kg.update_psych_profile(developer, '{"v":1}')
    kg.update_psych_profile(developer, '{"v":2}')
    [node] = [n for n in listed("UserPsychProfile") if n.get("developer_id") == developer]
    assert node["state_json"] == ['{"v":2}', '{"v":1}']


def test_listing_order_fields_and_replaced_entries_from_a_loaded_snapshot(fresh):
    proc = fresh(
        SNAPSHOT_HELPERS
        + textwrap.dedent(
            """
        load([
            node(5, {"node_type": [("T", 1)], "a": [("first", 2)]}),
            node(9, {"node_type": [("T", 1)], "zeta": [("old", 2), ("new", 3), ("mid", 3)]}),
            node(20, {"node_type": [("T", 1)], "marker": [("12345", 2)]}),
            node(-3, {"node_type": [("T", 1)], "node_key": [("k1", 2), ("k2", 4)]}),
            node(0, {"node_type": [("T", 1)], "empty": []}),
            node(7, {"node_type": [("U", 1)]}),
            node(8, {"node_type": [("T", 5), ("U", 6)], "\\u00e9\\"": [("x\\ny", 2)]}),
        ])
        print(kg.fetch_nodes_by_type("T"))
        print(kg.fetch_nodes_by_type("U"))
        print(kg.fetch_graph_metrics())
        """
        )
    )
    lines = proc.stdout.splitlines()
    expected_t = [
        '{"marker":9,"node_key":"NodeKey(2v1)","node_type":"T","zeta":["new","mid","old"]}',
        '{"a":"first","marker":5,"node_key":"NodeKey(1v1)","node_type":"T"}',
        # A "marker" property replaces the field and sorts as 0, among the
        # markers of 0 in slot order.
        '{"marker":"12345","node_key":"NodeKey(3v1)","node_type":"T"}',
        '{"marker":0,"node_key":"NodeKey(5v1)","node_type":"T"}',
        '{"marker":-3,"node_key":["k2","k1"],"node_type":"T"}',
    ]
    assert lines[0] == '{"nodes":[' + ",".join(expected_t) + '],"status":"success"}'
    # Slot 7's type set yields "U" first, so it is a "U" node, listed with
    # both members; its other property name sorts after the ASCII ones.
    assert lines[1] == (
        '{"nodes":[{"marker":8,"node_key":"NodeKey(7v1)","node_type":["U","T"],"\u00e9\\"":"x\\ny"},'
        '{"marker":7,"node_key":"NodeKey(6v1)","node_type":"U"}],"status":"success"}'
    )
    assert lines[2] == '{"episodic_logs":0,"knowledge_items":0,"status":"success","total_edges":0,"total_nodes":7}'


def _bm25(n, df, tf, dl, avg):
    norm = 1.5 * (dl / avg * 0.75 + (1 - 0.75))
    idf = math.log((n - df + 0.5) / (df + 0.5) + 1)
    return 2.5 * tf / (tf + norm) * max(idf, 0.0)


def test_inserts_index_their_text_under_the_key_text(fresh):
    """The index is read by hybrid search only, whose candidates need
    workspace and developer properties: the inserted nodes get them through
    a reloaded snapshot (the index survives the load)."""
    proc = fresh(
        """
        import os
        for call in (lambda: kg.insert_node_with_edges("KnowledgeItem", "zebra zebra", None, [0.0] * 769),
                     lambda: kg.insert_episodic_log("w", "d", "zebra hello", [0.0] * 767)):
            try:
                call()
            except ValueError:
                pass
        kg.insert_node_with_edges("KnowledgeItem", "hello world")    # NodeKey(1v1)
        kg.insert_episodic_log("w", "d", "zebra plain words")          # NodeKey(2v1), not JSON
        kg.insert_episodic_log("w", "d", "{}")                         # NodeKey(3v1), no tokens
        kg.snapshot_arena()
        os.remove(".kel_arena.bin")
        arena = json.load(open(".kel_arena.json"))
        for slot in arena["nodes"][1:]:
            entries = slot["value"]["properties"]["entries"]
            for name, text in (("developer_id", "d"), ("workspace_id", "w")):
                entries[name] = {"clock": {"dots": {"1": 9}}, "val": {"clock": {"dots": {"1": 9}},
                                 "entries": {text: {"dots": {"1": 9}}}, "deferred": {}}}
            slot["value"]["properties"]["entries"] = dict(sorted(entries.items()))
            slot["value"]["properties"]["clock"] = {"dots": {"1": 9}}
        json.dump(arena, open(".kel_arena.json", "w"), separators=(",", ":"))
        kg.load_arena()
        print(kg.hybrid_search("w", "d", "hello zebra", [1.0] * 768, 0.0))
        """
    )
    # Two documents (the failed inserts and the token-less text added none).
    hello = _bm25(2, 1, 1, 2, 2.5)
    zebra = _bm25(2, 1, 1, 3, 2.5)
    assert json.loads(proc.stdout) == {
        "items": [
            {"key": "NodeKey(1v1)", "payload": "hello world", "score": 1.0},
            {"key": "NodeKey(2v1)", "payload": "zebra plain words", "score": zebra / hello},
        ],
        "status": "success",
    }
