"""Research metrics: per developer, across workspaces, returned parsed."""
import itertools
import json

import kel_graph as kg

_ids = itertools.count()


def dev():
    return f"metrics-dev-{next(_ids)}"


def test_insert_result():
    d = dev()
    text = kg.insert_research_metric(None, d, "{}")
    key = json.loads(text)["node_key"]
    assert text == f'{{"msg":"Research metric inserted","node_key":"{key}","status":"success"}}'


def test_every_workspace_in_slot_order_rewritten_and_unparseable_skipped():
    d = dev()
    stored = [
        ("a", '{ "b" : 1.50, "a" : [1e2, -0.0, 12345678901234567890] }'),
        (None, "not json"),
        ("b", "[1, 2]"),
        (None, "3"),
        ("GLOBAL", '"ünï ✓"'),
        ("a", "[" * 100_000),
        ("b", '{"k":1,"k":2}'),
    ]
    for ws, payload in stored:
        kg.insert_research_metric(ws, d, payload)
    kg.insert_research_metric("a", d.upper(), "99")
    kg.insert_proactive_insight("a", d, "98")
    assert kg.fetch_research_metrics(d) == (
        '{"metrics":[{"a":[100.0,-0.0,12345678901234567890],"b":1.5},[1,2],3,"ünï ✓",{"k":2}],"status":"success"}'
    )


def test_a_developer_without_metrics():
    assert kg.fetch_research_metrics(dev()) == '{"metrics":[],"status":"success"}'


def test_empty_developer_and_payload_text():
    kg.insert_research_metric("", "", "")
    kg.insert_research_metric("", "", "{}")
    assert json.loads(kg.fetch_research_metrics(""))["metrics"] == [{}]
