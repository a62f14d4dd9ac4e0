"""Rules: insert, scoped fetch and delete by key text."""
import itertools
import json

import pytest

import kel_graph as kg

_ids = itertools.count()


def dev():
    return f"rules-dev-{next(_ids)}"


def fetch(workspace, developer):
    out = json.loads(kg.fetch_rules(workspace, developer))
    assert out["status"] == "success"
    return out["rules"]


def test_first_keys_and_slot_reuse_in_a_fresh_process(fresh):
    proc = fresh(
        """
        k = [json.loads(kg.insert_rule(None, "d", t))["node_key"] for t in "ab"]
        print(kg.delete_rule(k[0]), kg.delete_rule(k[1]))
        k += [json.loads(kg.insert_rule(None, "d", t))["node_key"] for t in "cd"]
        print(k)
        print(kg.fetch_rules(None, "d"))
        """
    )
    lines = proc.stdout.splitlines()
    assert lines[0] == '{"msg":"Rule deleted","status":"success"} {"msg":"Rule deleted","status":"success"}'
    assert lines[1] == "['NodeKey(1v1)', 'NodeKey(2v1)', 'NodeKey(2v3)', 'NodeKey(1v3)']"
    # Slot order, not insertion order: "d" reused slot 1.
    assert lines[2] == (
        '{"rules":[{"key":"NodeKey(1v3)","rule":"d","workspace_id":null},'
        '{"key":"NodeKey(2v3)","rule":"c","workspace_id":null}],"status":"success"}'
    )


def test_insert_result_and_empty_fetch(fresh):
    proc = fresh(
        """
        print(kg.fetch_rules(None, "d"))
        print(kg.insert_rule("w", "d", "r"))
        """
    )
    assert proc.stdout.splitlines() == [
        '{"rules":[],"status":"success"}',
        '{"msg":"Rule inserted","node_key":"NodeKey(1v1)","status":"success"}',
    ]


# (stored workspace, stored developer) -> which queries (workspace, developer) see it
SCOPE_CASES = [
    # stored workspace, query workspace, visible
    (None, None, True),
    (None, "any", True),
    ("GLOBAL", None, True),
    ("GLOBAL", "w1", True),
    ("w1", "w1", True),
    ("w1", None, False),
    ("w1", "w2", False),
    ("w1", "W1", False),
    ("w1", "GLOBAL", True),
    ("global", "w1", False),
    ("global", "global", True),
]


@pytest.mark.parametrize("stored, query, visible", SCOPE_CASES)
def test_workspace_scope(stored, query, visible):
    d = dev()
    key = json.loads(kg.insert_rule(stored, d, "rule"))["node_key"]
    rules = fetch(query, d)
    assert (rules == [{"key": key, "rule": "rule", "workspace_id": stored}]) is visible
    if not visible:
        assert rules == []


def test_developer_scope_system_rules_and_case():
    d = dev()
    own = json.loads(kg.insert_rule("scope-ws", d, "own"))["node_key"]
    kg.insert_rule("scope-ws", d.upper(), "other case")
    kg.insert_rule("scope-ws", "system", "lower-case system is ordinary")
    system_keys = {r["key"] for r in fetch("scope-ws", "SYSTEM")}
    rules = fetch("scope-ws", d)
    assert [r["key"] for r in rules if r["rule"] == "own"] == [own]
    assert {r["key"] for r in rules} - {own} == system_keys
    assert all(r["rule"] not in ("other case", "lower-case system is ordinary") for r in rules)


def test_system_rule_reaches_every_developer():
    key = json.loads(kg.insert_rule("system-ws", "SYSTEM", "everyone"))["node_key"]
    for d in (dev(), dev()):
        assert key in [r["key"] for r in fetch("system-ws", d)]
        assert key in [r["key"] for r in fetch("GLOBAL", d)]
        assert key not in [r["key"] for r in fetch("other-ws", d)]


def test_global_query_sees_every_workspace_in_slot_order():
    d = dev()
    keys = [json.loads(kg.insert_rule(w, d, w or "none"))["node_key"] for w in ("a", "b", None)]
    got = [r["key"] for r in fetch("GLOBAL", d) if r["rule"] in ("a", "b", "none")]
    assert got == keys


def test_texts_are_kept_exactly_and_escaped():
    d = dev()
    text = 'quote " backslash \\ newline \n tab \t nul \x00 é 字 /'
    kg.insert_rule("", d, text)
    kg.insert_rule(None, d, "")
    assert [r["rule"] for r in fetch("", d)] == [text, ""]
    raw = kg.fetch_rules("", d)
    assert '\\"' in raw and "\\u0000" in raw and "é字/" in raw.replace(" ", "")


def test_delete_rule_only_matches_exact_live_rule_keys():
    d = dev()
    key = json.loads(kg.insert_rule(None, d, "r"))["node_key"]
    goal_key = json.loads(kg.store_project_goal(d, None, "goal"))["node_key"]
    not_found = '{"msg":"Rule not found","status":"error"}'
    for variant in (key.lower(), key + " ", " " + key, key.replace("(", "( "), goal_key, ""):
        assert kg.delete_rule(variant) == not_found
    assert json.loads(kg.fetch_project_goals(d, None))["goals"][0]["node_key"] == goal_key
    assert kg.delete_rule(key) == '{"msg":"Rule deleted","status":"success"}'
    assert kg.delete_rule(key) == not_found
    assert fetch(None, d) == []
