"""Halvoreth's log and recommendations: write-only records in workspace
"Halvoreth", read back through the listing by type."""
import json

import pytest

import kel_graph as kg


def listed(node_type, key):
    nodes = json.loads(kg.fetch_nodes_by_type(node_type))["nodes"]
    return [n for n in nodes if n["node_key"] == key]


def test_log_result_and_stored_properties():
    text = kg.store_halvoreth_log("yesterday, 10:00", "asked about ünïcode\n")
    key = json.loads(text)["node_key"]
    assert text == f'{{"msg":"Halvoreth log written natively to GraphArena.","node_key":"{key}","status":"success"}}'
    [node] = listed("HalvorethEpisodicLog", key)
    assert {k: v for k, v in node.items() if k != "marker"} == {
        "interaction": "asked about ünïcode\n",
        "node_key": key,
        "node_type": "HalvorethEpisodicLog",
        "timestamp": "yesterday, 10:00",
    }


def test_recommendation_keeps_confidence_as_text():
    text = kg.store_halvoreth_recommendation("refactor", "split the module", "0.90")
    key = json.loads(text)["node_key"]
    assert text == f'{{"msg":"Halvoreth recommendation written.","node_key":"{key}","status":"success"}}'
    [node] = listed("HalvorethRecommendation", key)
    assert (node["type"], node["recommendation"], node["confidence"]) == ("refactor", "split the module", "0.90")


def test_node_fields_and_write_order_in_the_snapshot(fresh):
    proc = fresh(
        """
        kg.store_halvoreth_log("t", "i")
        kg.store_halvoreth_recommendation("k", "r", "c")
        kg.snapshot_arena()
        for slot in json.load(open(".kel_arena.json"))["nodes"][1:]:
            node = slot["value"]
            entries = node["properties"]["entries"]
            counters = {name: e["val"]["entries"] for name, e in entries.items()}
            print(node["workspace_id"], node["id"] == node["marker"], list(counters.items()))
        """
    )
    assert proc.stdout.splitlines() == [
        "Halvoreth True [('interaction', {'i': {'dots': {'1': 3}}}), ('node_type', {'HalvorethEpisodicLog': "
        "{'dots': {'1': 1}}}), ('timestamp', {'t': {'dots': {'1': 2}}})]",
        "Halvoreth True [('confidence', {'c': {'dots': {'1': 4}}}), ('node_type', {'HalvorethRecommendation': "
        "{'dots': {'1': 1}}}), ('recommendation', {'r': {'dots': {'1': 3}}}), ('type', {'k': {'dots': {'1': 2}}})]",
    ]


def test_confidence_must_be_text():
    with pytest.raises(TypeError):
        kg.store_halvoreth_recommendation("t", "r", 0.9)
