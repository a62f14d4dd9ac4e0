"""The e-mail allow-list: authorize, ask and revoke; addresses are exact bytes."""
import json
import uuid


import kel_graph as kg


def address(local="dev"):
    return f"{local}-{uuid.uuid4().hex}@example.com"


def test_authorize_result_in_a_fresh_process(fresh):
    proc = fresh(
        """
        print(kg.authorize_email("a@b.c"))
        print(kg.authorize_email("a@b.c"))
        """
    )
    assert proc.stdout.splitlines() == [
        '{"email":"a@b.c","msg":"Email natively authorized in Graph DB.","node_key":"NodeKey(1v1)","status":"success"}',
        '{"email":"a@b.c","msg":"Email natively authorized in Graph DB.","node_key":"NodeKey(2v1)","status":"success"}',
    ]


def test_echoed_address_is_escaped():
    email = 'q"b\\s\n\x1f\x7fé' + uuid.uuid4().hex
    raw = kg.authorize_email(email)
    assert raw.startswith('{"email":"q\\"b\\\\s\\n\\u001f\x7fé')
    assert json.loads(raw)["email"] == email
    assert kg.is_email_authorized(email)


def test_addresses_are_compared_as_exact_bytes():
    email = address("Mixed.Case")
    kg.authorize_email(email)
    assert kg.is_email_authorized(email)
    for variant in [email.lower(), email.upper(), f" {email}", f"{email} ", email[:-1]]:
        assert not kg.is_email_authorized(variant)
        assert kg.revoke_authorized_email(variant) == '{"removed_count":0,"status":"success"}'
    assert kg.is_email_authorized(email)


def test_one_revoke_removes_every_duplicate_and_nothing_else():
    email, other = address(), address()
    kg.authorize_email(email)
    kg.authorize_email(email)
    kg.authorize_email(other)
    # An account whose user id is the same text is not an e-mail entry.
    token = uuid.uuid4().hex
    kg.provision_api_key(email, "team", token, "device", "n")
    assert kg.revoke_authorized_email(email) == '{"removed_count":2,"status":"success"}'
    assert not kg.is_email_authorized(email)
    assert kg.is_email_authorized(other)
    assert json.loads(kg.validate_developer_token(token))["developer_id"] == email
    assert kg.revoke_authorized_email(email) == '{"removed_count":0,"status":"success"}'
    kg.revoke_developer_account(email)


def test_unknown_address_is_neither_authorized_nor_revoked():
    email = address("never")
    assert kg.is_email_authorized(email) is False
    assert kg.revoke_authorized_email(email) == '{"removed_count":0,"status":"success"}'


def test_the_empty_address_is_an_ordinary_address(fresh):
    proc = fresh(
        """
        print(kg.is_email_authorized(""))
        kg.authorize_email("")
        print(kg.is_email_authorized(""), kg.is_email_authorized(" "))
        print(kg.get_roster())
        print(kg.revoke_authorized_email(""))
        """
    )
    assert proc.stdout.splitlines() == [
        "False",
        "True False",
        '{"authorized_emails":[""],"developer_accounts":[],"status":"success"}',
        '{"removed_count":1,"status":"success"}',
    ]


def test_an_entry_without_an_address_is_neither_reported_nor_removed(fresh):
    # The generic insert makes an "AuthorizedEmail" node with no "email".
    proc = fresh(
        """
        kg.insert_node_with_edges("AuthorizedEmail", "")
        print(kg.is_email_authorized(""), kg.revoke_authorized_email(""))
        print(kg.get_roster())
        print(kg.fetch_graph_metrics())
        """
    )
    assert proc.stdout.splitlines() == [
        'False {"removed_count":0,"status":"success"}',
        '{"authorized_emails":[],"developer_accounts":[],"status":"success"}',
        '{"episodic_logs":0,"knowledge_items":0,"status":"success","total_edges":0,"total_nodes":1}',
    ]
