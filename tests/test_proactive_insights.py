"""Proactive insights: each undelivered insight's "text" is returned once and
marked delivered in the same call."""
import itertools
import json

import pytest

import kel_graph as kg

_ids = itertools.count()


def dev():
    return f"insights-dev-{next(_ids)}"


def undelivered(developer):
    text = kg.fetch_undelivered_insights(developer)
    out = json.loads(text)
    assert out["status"] == "success"
    return out["insights"], text


def stored_members(key):
    [node] = [n for n in json.loads(kg.fetch_nodes_by_type("ProactiveInsight"))["nodes"] if n["node_key"] == key]
    return node["insight_json"]


def test_returned_once_then_marked():
    d = dev()
    text = kg.insert_proactive_insight("w", d, '{"text":"review the PR","priority":2}')
    key = json.loads(text)["node_key"]
    assert text == f'{{"msg":"Proactive insight inserted","node_key":"{key}","status":"success"}}'
    assert undelivered(d)[1] == '{"insights":["review the PR"],"status":"success"}'
    assert undelivered(d)[1] == '{"insights":[],"status":"success"}'
    # The marked document is the newest member; the caller's text stays beside it.
    assert stored_members(key) == [
        '{"delivered":true,"priority":2,"text":"review the PR"}',
        '{"text":"review the PR","priority":2}',
    ]


NOT_RETURNED = object()

# stored document, what the first fetch returns for it, what is stored back
DOCUMENT_CASES = [
    ('{"text":"a","delivered":true}', NOT_RETURNED, None),
    ('{"text":"a","delivered":false}', "a", '{"delivered":true,"text":"a"}'),
    ('{"text":"a","delivered":"true"}', "a", '{"delivered":true,"text":"a"}'),
    ('{"text":"a","delivered":1}', "a", '{"delivered":true,"text":"a"}'),
    ('{"delivered":null}', None, '{"delivered":true}'),
    ('{"note":"no text"}', None, '{"delivered":true,"note":"no text"}'),
    ('{"text":{"b":1,"a":[1.50,2]}}', {"a": [1.5, 2], "b": 1}, '{"delivered":true,"text":{"a":[1.5,2],"b":1}}'),
    ('{"text":"first","text":"last"}', "last", '{"delivered":true,"text":"last"}'),
    ("null", None, '{"delivered":true}'),
    ('["text"]', None, '{"delivered":true}'),
    ('"text"', None, '{"delivered":true}'),
    ("7", None, '{"delivered":true}'),
    ("true", None, '{"delivered":true}'),
    ("not json", NOT_RETURNED, None),
    ("", NOT_RETURNED, None),
    ("[" * 100_000, NOT_RETURNED, None),
    ('{"text":' + "[" * 600 + "]" * 600 + "}", NOT_RETURNED, None),
]


@pytest.mark.parametrize("document, returned, marked", DOCUMENT_CASES, ids=[repr(c[0][:30]) for c in DOCUMENT_CASES])
def test_documents(document, returned, marked):
    d = dev()
    key = json.loads(kg.insert_proactive_insight(None, d, document))["node_key"]
    first, _ = undelivered(d)
    assert first == ([] if returned is NOT_RETURNED else [returned])
    assert undelivered(d)[0] == []
    members = stored_members(key)
    if marked is None:
        assert members == document  # never marked
    else:
        assert members == [marked, document]


def test_non_ascii_text_is_returned_unescaped():
    d = dev()
    kg.insert_proactive_insight(None, d, '{"text":"naïve \\u00e9 ✓"}')
    assert undelivered(d)[1] == '{"insights":["naïve é ✓"],"status":"success"}'


def test_scope_is_the_exact_developer_in_any_workspace_in_slot_order():
    d = dev()
    for i, ws in enumerate(["a", None, "GLOBAL"]):
        kg.insert_proactive_insight(ws, d, json.dumps({"text": i}))
    kg.insert_proactive_insight(None, d.upper(), '{"text":"other"}')
    kg.insert_research_metric(None, d, '{"text":"other type"}')
    assert undelivered(d)[0] == [0, 1, 2]
    assert undelivered(d.upper())[0] == ["other"]


def test_a_developer_without_insights():
    assert undelivered(dev())[1] == '{"insights":[],"status":"success"}'


def test_empty_developer_id():
    kg.insert_proactive_insight("", "", '{"text":""}')
    assert undelivered("")[0] == [""]
