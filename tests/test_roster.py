"""The roster: every account with its device and every authorized address."""
import json
import uuid


import kel_graph as kg


def test_empty_roster(fresh):
    proc = fresh("print(kg.get_roster())")
    assert proc.stdout == '{"authorized_emails":[],"developer_accounts":[],"status":"success"}\n'


def test_roster_text_in_slot_order(fresh):
    proc = fresh(
        """
        kg.provision_api_key("g1", "t1", "token-1-secret", "d1", "n1")
        kg.authorize_email("b@x")
        kg.provision_api_key("g1", "t1", "token-2-secret", "d2", "n\\"2")
        kg.authorize_email("a@x")
        kg.authorize_email("b@x")
        kg.update_device_info("token-2-secret", "h1", "i1")
        kg.update_device_info("token-2-secret", "h2", "i2")
        print(kg.get_roster())
        # Freed slots are reused: the new entry takes the first account's slot.
        kg.revoke_device_key("d1")
        kg.authorize_email("c@x")
        print(kg.get_roster())
        """
    )
    first, second = proc.stdout.splitlines()
    assert first == (
        '{"authorized_emails":["b@x","a@x","b@x"],"developer_accounts":['
        '{"device_id":"d1","device_name":"n1","google_uid":"g1","hostname":"","ide_name":"","team_id":"t1"},'
        '{"device_id":"d2","device_name":"n\\"2","google_uid":"g1","hostname":"h2","ide_name":"i2","team_id":"t1"}'
        '],"status":"success"}'
    )
    assert "secret" not in first
    assert second == (
        '{"authorized_emails":["c@x","b@x","a@x","b@x"],"developer_accounts":['
        '{"device_id":"d2","device_name":"n\\"2","google_uid":"g1","hostname":"h2","ide_name":"i2","team_id":"t1"}'
        '],"status":"success"}'
    )


def test_revoked_records_leave_the_roster():
    google_uid = f"roster-{uuid.uuid4().hex}"
    email = f"{google_uid}@example.com"
    kg.provision_api_key(google_uid, "t", uuid.uuid4().hex, "d", "n")
    kg.authorize_email(email)
    roster = json.loads(kg.get_roster())
    assert email in roster["authorized_emails"]
    assert google_uid in [a["google_uid"] for a in roster["developer_accounts"]]
    kg.revoke_developer_account(google_uid)
    kg.revoke_authorized_email(email)
    roster = json.loads(kg.get_roster())
    assert email not in roster["authorized_emails"]
    assert google_uid not in [a["google_uid"] for a in roster["developer_accounts"]]


def test_other_node_types_are_skipped_and_bare_accounts_listed(fresh):
    # The generic insert writes only "node_type" and "semantic_insight": an
    # account node with none of the six listed properties.
    proc = fresh(
        """
        kg.insert_node_with_edges("DeveloperAccount", "{}")
        kg.insert_node_with_edges("developeraccount", "{}")
        kg.insert_rule(None, "d", "r")
        kg.update_psych_profile("d", "{}")
        print(kg.get_roster())
        """
    )
    assert proc.stdout == (
        '{"authorized_emails":[],"developer_accounts":['
        '{"device_id":"","device_name":"","google_uid":"","hostname":"","ide_name":"","team_id":""}'
        '],"status":"success"}\n'
    )
