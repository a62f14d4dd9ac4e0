"""Project goals: per developer, exact workspace match or every workspace."""
import itertools
import json
import time

import pytest

import kel_graph as kg

_ids = itertools.count()


def dev():
    return f"goals-dev-{next(_ids)}"


def now_ms():
    return time.time_ns() // 1_000_000


def goals(developer, workspace):
    out = json.loads(kg.fetch_project_goals(developer, workspace))
    assert out["status"] == "success"
    return out["goals"]


def test_store_and_fetch_texts_and_timestamp():
    d = dev()
    before = now_ms()
    stored = kg.store_project_goal(d, None, "ship ✓ \"v2\"")
    after = now_ms()
    key = json.loads(stored)["node_key"]
    assert stored == f'{{"node_key":"{key}","status":"success"}}'
    text = kg.fetch_project_goals(d, None)
    stamp = json.loads(text)["goals"][0]["timestamp"]
    assert before <= stamp <= after
    assert text == (
        f'{{"goals":[{{"goal_text":"ship ✓ \\"v2\\"","node_key":"{key}","timestamp":{stamp},'
        f'"workspace_id":null}}],"status":"success"}}'
    )


# stored workspace, query workspace, visible
SCOPE_CASES = [
    ("w", "w", True),
    ("w", None, True),
    ("w", "W", False),
    ("w", "GLOBAL", False),
    (None, None, True),
    (None, "w", False),
    ("GLOBAL", "w", False),
    ("GLOBAL", "GLOBAL", True),
    ("", "", True),
    ("", None, True),
]


@pytest.mark.parametrize("stored, query, visible", SCOPE_CASES)
def test_workspace_scope(stored, query, visible):
    d = dev()
    key = json.loads(kg.store_project_goal(d, stored, "g"))["node_key"]
    found = [(g["node_key"], g["workspace_id"]) for g in goals(d, query)]
    assert found == ([(key, stored)] if visible else [])


def test_only_the_exact_developer_and_slot_order_across_workspaces():
    d, other = dev(), dev()
    keys = [json.loads(kg.store_project_goal(d, ws, f"g{i}"))["node_key"] for i, ws in enumerate(["a", None, "b"])]
    kg.store_project_goal(other, "a", "not mine")
    kg.store_project_goal("SYSTEM", "a", "nobody's")
    listed = goals(d, None)
    assert [g["node_key"] for g in listed] == keys
    assert [g["goal_text"] for g in listed] == ["g0", "g1", "g2"]
    assert goals(d.upper(), None) == []


def test_empty_texts_are_stored():
    key = json.loads(kg.store_project_goal("", "", ""))["node_key"]
    listed = [g for g in goals("", "") if g["node_key"] == key]
    assert [(g["goal_text"], g["workspace_id"]) for g in listed] == [("", "")]


def test_a_goal_in_a_freed_slot_is_listed_before_older_goals(fresh):
    proc = fresh(
        """
        rule = json.loads(kg.insert_rule(None, "d", "r"))["node_key"]
        older = json.loads(kg.store_project_goal("d", "w", "older"))["node_key"]
        kg.delete_rule(rule)
        newer = json.loads(kg.store_project_goal("d", "w", "newer"))["node_key"]
        print(older, newer)
        print([g["goal_text"] for g in json.loads(kg.fetch_project_goals("d", "w"))["goals"]])
        """
    )
    assert proc.stdout.splitlines() == ["NodeKey(2v1) NodeKey(1v3)", "['newer', 'older']"]
