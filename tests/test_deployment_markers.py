"""Deployment markers: identifiers of deployments that have happened."""
import json
import uuid

import pytest

import kel_graph as kg


def test_store_then_check_in_a_fresh_process(fresh):
    proc = fresh(
        """
        print(kg.check_deployment_marker("a"))
        print(kg.store_deployment_marker("a"))
        print(kg.check_deployment_marker("a"), kg.check_deployment_marker("A"), kg.check_deployment_marker("a "))
        """
    )
    assert proc.stdout.splitlines() == [
        "False",
        '{"msg":"Deployment marker a stored","status":"success"}',
        "True False False",
    ]


@pytest.mark.parametrize("marker", ["", "ünïcode ✓", '"quoted"\n', str(uuid.uuid4())])
def test_any_identifier_is_stored_and_found(marker):
    assert kg.store_deployment_marker(marker) == json.dumps(
        {"msg": f"Deployment marker {marker} stored", "status": "success"}, ensure_ascii=False, separators=(",", ":")
    )
    assert kg.check_deployment_marker(marker) is True


def test_other_records_do_not_count():
    marker = str(uuid.uuid4())
    kg.insert_rule(None, marker, marker)
    kg.store_curated_source("DeploymentMarker ", marker, marker)
    assert kg.check_deployment_marker(marker) is False


def test_node_fields(fresh):
    proc = fresh(
        """
        import time
        before = time.time_ns()
        kg.store_deployment_marker("u")
        after = time.time_ns()
        print([n["marker"] for n in json.loads(kg.fetch_nodes_by_type("DeploymentMarker"))["nodes"]])
        kg.snapshot_arena()
        node = json.load(open(".kel_arena.json"))["nodes"][1]["value"]
        print(before <= node["id"] <= after, node["workspace_id"], node["marker"])
        """
    )
    assert proc.stdout.splitlines() == ["[0]", "True system 0"]


def test_another_type_with_a_matching_uuid_does_not_count(fresh):
    proc = fresh(
        """
        import os
        kg.store_deployment_marker("u")
        kg.snapshot_arena()
        snapshot = open(".kel_arena.json").read().replace('"DeploymentMarker":', '"OtherMarker":')
        open(".kel_arena.json", "w").write(snapshot)
        os.remove(".kel_arena.bin")
        kg.load_arena()
        print(kg.check_deployment_marker("u"))
        """
    )
    assert proc.stdout.strip() == "False"
