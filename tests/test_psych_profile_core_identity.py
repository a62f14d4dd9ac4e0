"""Per-developer documents: the psych profile and the core identity."""
import json
import time
import uuid


import kel_graph as kg


def dev():
    return f"Doc-Dev-{uuid.uuid4().hex}"


def nodes_of(node_type, developer_id):
    nodes = json.loads(kg.fetch_nodes_by_type(node_type))["nodes"]
    return [n for n in nodes if n.get("developer_id") == developer_id]


def test_results_in_a_fresh_process(fresh):
    proc = fresh(
        """
        print(kg.fetch_psych_profile("d"))
        print(kg.fetch_core_identity("d"))
        print(kg.update_psych_profile("d", '{"mood": "calm"}'))
        print(kg.fetch_psych_profile("d"))
        print(kg.upsert_core_identity("d", 'line1\\n"quoted"\\\\'))
        print(kg.fetch_core_identity("d"))
        """
    )
    assert proc.stdout.splitlines() == [
        '{"profile":"{}","status":"success"}',
        '{"identity_payload":"","status":"not_found"}',
        '{"status":"success"}',
        '{"key":"NodeKey(1v1)","profile":"{\\"mood\\": \\"calm\\"}","status":"success"}',
        '{"msg":"Core identity upserted","status":"success"}',
        '{"identity_payload":"line1\\n\\"quoted\\"\\\\","status":"success"}',
    ]


def test_second_profile_update_reuses_the_node_and_reads_the_latest():
    developer = dev()
    kg.update_psych_profile(developer, "first")
    key = json.loads(kg.fetch_psych_profile(developer))["key"]
    kg.update_psych_profile(developer, "second")
    assert json.loads(kg.fetch_psych_profile(developer)) == {"key": key, "profile": "second", "status": "success"}


def test_profile_set_keeps_every_text_and_marker_stays_zero():
    developer = dev()
    kg.update_psych_profile(developer, "first")
    kg.update_psych_profile(developer, "second")
    (node,) = nodes_of("UserPsychProfile", developer)
    assert node["state_json"] == ["second", "first"]
    assert node["marker"] == 0


def test_second_upsert_reuses_the_node_and_reads_the_latest():
    developer = dev()
    kg.upsert_core_identity(developer, "first")
    kg.upsert_core_identity(developer, "second")
    assert json.loads(kg.fetch_core_identity(developer)) == {"identity_payload": "second", "status": "success"}


def test_upsert_moves_the_marker_to_the_time_of_the_call():
    developer = dev()
    before = time.time_ns() // 1_000_000
    kg.upsert_core_identity(developer, "first")
    (created,) = nodes_of("CoreIdentity", developer)
    assert before <= created["marker"] <= time.time_ns() // 1_000_000
    time.sleep(0.02)
    before_second = time.time_ns() // 1_000_000
    kg.upsert_core_identity(developer, "second")
    (moved,) = nodes_of("CoreIdentity", developer)
    assert moved["node_key"] == created["node_key"]
    assert before_second <= moved["marker"] <= time.time_ns() // 1_000_000
    assert moved["identity_payload"] == ["second", "first"]


def test_documents_never_cross_developers():
    owner, other = dev(), dev()
    kg.update_psych_profile(owner, "owner-profile")
    kg.upsert_core_identity(owner, "owner-identity")
    # Ids differing only in letter case, or by a prefix, are other developers.
    for stranger in [owner.lower(), owner.upper(), owner[:-1], other, ""]:
        assert kg.fetch_psych_profile(stranger) == '{"profile":"{}","status":"success"}'
        assert kg.fetch_core_identity(stranger) == '{"identity_payload":"","status":"not_found"}'
    kg.update_psych_profile(other, "other-profile")
    kg.upsert_core_identity(other, "other-identity")
    assert json.loads(kg.fetch_psych_profile(owner))["profile"] == "owner-profile"
    assert json.loads(kg.fetch_psych_profile(other))["profile"] == "other-profile"
    assert json.loads(kg.fetch_core_identity(owner))["identity_payload"] == "owner-identity"
    assert json.loads(kg.fetch_core_identity(other))["identity_payload"] == "other-identity"


def test_profile_and_identity_are_separate_documents():
    developer = dev()
    kg.upsert_core_identity(developer, "identity-only")
    assert kg.fetch_psych_profile(developer) == '{"profile":"{}","status":"success"}'
    kg.update_psych_profile(developer, "profile-only")
    assert json.loads(kg.fetch_core_identity(developer))["identity_payload"] == "identity-only"


def test_a_deleted_profile_is_created_afresh():
    developer = dev()
    kg.update_psych_profile(developer, "old")
    old_key = json.loads(kg.fetch_psych_profile(developer))["key"]
    kg.delete_node(old_key)
    assert kg.fetch_psych_profile(developer) == '{"profile":"{}","status":"success"}'
    kg.update_psych_profile(developer, "new")
    fetched = json.loads(kg.fetch_psych_profile(developer))
    assert fetched["profile"] == "new" and fetched["key"] != old_key


def test_documents_without_their_text_are_skipped_by_fetches_only(fresh):
    # Nodes without their document text come only from a loaded snapshot:
    # save both documents, drop their text properties from the JSON file, load.
    proc = fresh(
        """
        import os
        kg.update_psych_profile("d", "dropped")
        kg.upsert_core_identity("d", "dropped")
        kg.snapshot_arena()
        with open(".kel_arena.json") as f:
            snap = json.load(f)
        del snap["nodes"][1]["value"]["properties"]["entries"]["state_json"]
        del snap["nodes"][2]["value"]["properties"]["entries"]["identity_payload"]
        with open(".kel_arena.json", "w") as f:
            json.dump(snap, f)
        os.remove(".kel_arena.bin")
        kg.load_arena()
        print(kg.fetch_psych_profile("d"))
        print(kg.fetch_core_identity("d"))
        kg.update_psych_profile("d", "kept")
        kg.upsert_core_identity("d", "kept")
        print(kg.fetch_psych_profile("d"))
        print(kg.fetch_core_identity("d"))
        for node_type in ("UserPsychProfile", "CoreIdentity"):
            print(len(json.loads(kg.fetch_nodes_by_type(node_type))["nodes"]))
        """
    )
    assert proc.stdout.splitlines() == [
        '{"profile":"{}","status":"success"}',
        '{"identity_payload":"","status":"not_found"}',
        '{"key":"NodeKey(1v1)","profile":"kept","status":"success"}',
        '{"identity_payload":"kept","status":"success"}',
        "1",
        "1",
    ]
