"""Developer accounts: provisioning, token validation, device info and
revocation by device or by developer."""
import json
import uuid

import pytest

import kel_graph as kg


def uid(prefix="acct"):
    return f"{prefix}-{uuid.uuid4().hex}"


def provision(google_uid, team="team", token=None, device=None, name="laptop"):
    token = token or uid("token")
    out = json.loads(kg.provision_api_key(google_uid, team, token, device or uid("device"), name))
    return token, out


def validate(token):
    return json.loads(kg.validate_developer_token(token))


def roster_accounts(google_uid):
    return [a for a in json.loads(kg.get_roster())["developer_accounts"] if a["google_uid"] == google_uid]


def test_provision_result_in_a_fresh_process(fresh):
    proc = fresh(
        """
        print(kg.provision_api_key("g", "t", "token-hash-1", "d", "n"))
        print(kg.validate_developer_token("token-hash-1"))
        """
    )
    assert proc.stdout.splitlines() == [
        '{"device_id":"d","google_uid":"g","msg":"Key provisioned in Graph DB natively.",'
        '"node_key":"NodeKey(1v1)","status":"success","team_id":"t"}',
        '{"developer_id":"g","status":"success","team_id":"t"}',
    ]


def test_echoed_arguments_are_escaped_and_the_token_is_never_echoed():
    token = uid("secret-token")
    raw = kg.provision_api_key('q"b\\s\n\x01é', "t\tab", token, "dev/ice", "secret-device-name")
    assert '"google_uid":"q\\"b\\\\s\\n\\u0001é"' in raw
    assert '"team_id":"t\\tab"' in raw
    assert '"device_id":"dev/ice"' in raw
    assert token not in raw and "secret-device-name" not in raw
    out = json.loads(raw)
    assert out["google_uid"] == 'q"b\\s\n\x01é'
    assert set(out) == {"device_id", "google_uid", "msg", "node_key", "status", "team_id"}


def test_no_result_ever_carries_the_token_hash():
    token = uid("hidden")
    google_uid = uid()
    device = uid("device")
    texts = [
        kg.provision_api_key(google_uid, "team", token, device, "n"),
        kg.validate_developer_token(token),
        kg.update_device_info(token, "host", "ide"),
        kg.get_roster(),
        kg.revoke_device_key(device),
    ]
    assert all(token not in t for t in texts)


def test_identical_provisions_make_two_accounts_and_the_lower_slot_answers():
    google_uid = uid()
    token, device = uid("token"), uid("device")
    _, first = provision(google_uid, "team-a", token, device, "n")
    _, second = provision(google_uid, "team-a", token, device, "n")
    assert first["node_key"] != second["node_key"]
    assert len(roster_accounts(google_uid)) == 2

    # Same token, different teams: the account in the lower slot answers,
    # whichever was made first.
    token = uid("token")
    device_a, device_b, device_c = uid("device"), uid("device"), uid("device")
    provision(google_uid, "team-first", token, device_a)
    provision(google_uid, "team-second", token, device_b)
    assert validate(token)["team_id"] == "team-first"
    kg.revoke_device_key(device_a)
    assert validate(token)["team_id"] == "team-second"
    # The next account reuses the slot just freed, below the second account.
    provision(google_uid, "team-third", token, device_c)
    assert validate(token)["team_id"] == "team-third"


def token_of(two_byte_chars, ascii_chars):
    """A fresh token of 2 * two_byte_chars + ascii_chars UTF-8 bytes."""
    seed = uuid.uuid4().int
    wide = "".join(chr(0x100 + (seed >> (11 * i)) % 0x700) for i in range(two_byte_chars))
    return wide + uuid.uuid4().hex[:ascii_chars]


@pytest.mark.parametrize(
    "two_byte_chars, ascii_chars, passes",
    [
        (0, 0, False),
        (0, 9, False),
        (4, 1, False),  # 9 bytes in 5 characters
        (0, 10, True),
        (5, 0, True),  # 10 bytes in 5 characters
    ],
)
def test_length_check_counts_utf8_bytes_even_when_an_account_holds_the_token(two_byte_chars, ascii_chars, passes):
    token = token_of(two_byte_chars, ascii_chars)
    team = uid("team")
    provision(uid(), team, token)
    if passes:
        assert validate(token)["team_id"] == team
    else:
        with pytest.raises(ValueError, match=r"^Invalid token hash provided\.$"):
            kg.validate_developer_token(token)


def test_unknown_token_and_near_misses_are_not_found():
    token = uid("Token")
    google_uid = uid()
    provision(google_uid, "team", token)
    assert validate(token) == {"developer_id": google_uid, "status": "success", "team_id": "team"}
    near_misses = [
        token.lower(),
        f" {token}",
        f"{token} ",
        token[:-1],
        token + "0",
        "X" + token[1:],  # same length, first byte differs
        token[:-1] + ("0" if token[-1] != "0" else "1"),  # same length, last byte differs
    ]
    for miss in near_misses:
        with pytest.raises(ValueError, match=r"^Token hash not found in Graph DB\.$"):
            kg.validate_developer_token(miss)


def test_validation_answers_with_the_matching_developer_only():
    accounts = [(uid(), uid("team")) for _ in range(3)]
    tokens = [provision(g, t)[0] for g, t in accounts]
    for token, (google_uid, team) in zip(tokens, accounts):
        assert validate(token) == {"developer_id": google_uid, "status": "success", "team_id": team}


def test_missing_uid_and_team_read_as_unknown(fresh):
    if not (hasattr(kg, "snapshot_arena") and hasattr(kg, "load_arena")):
        pytest.skip("snapshot save and load are not registered in this build")
    # Accounts without these properties come only from a loaded snapshot: save
    # two accounts, drop one property of each from the JSON file, load it.
    proc = fresh(
        """
        import os
        kg.provision_api_key("g1", "t1", "token-without-uid", "d1", "n1")
        kg.provision_api_key("g2", "t2", "token-without-team", "d2", "n2")
        kg.snapshot_arena()
        with open(".kel_arena.json") as f:
            snap = json.load(f)
        del snap["nodes"][1]["value"]["properties"]["entries"]["google_uid"]
        del snap["nodes"][2]["value"]["properties"]["entries"]["team_id"]
        with open(".kel_arena.json", "w") as f:
            json.dump(snap, f)
        os.remove(".kel_arena.bin")
        kg.load_arena()
        print(kg.validate_developer_token("token-without-uid"))
        print(kg.validate_developer_token("token-without-team"))
        """
    )
    assert proc.stdout.splitlines() == [
        '{"developer_id":"unknown_uid","status":"success","team_id":"t1"}',
        '{"developer_id":"g2","status":"success","team_id":"unknown_team"}',
    ]


def test_update_device_info_adds_host_and_editor():
    google_uid = uid()
    token, _ = provision(google_uid)
    assert roster_accounts(google_uid)[0]["hostname"] == ""
    assert kg.update_device_info(token, "host-1", "vim") == '{"msg":"Device info updated","status":"success"}'
    kg.update_device_info(token, "host-2", "emacs")
    account = roster_accounts(google_uid)[0]
    assert (account["hostname"], account["ide_name"]) == ("host-2", "emacs")


def test_device_info_values_accumulate_newest_first():
    if not hasattr(kg, "fetch_nodes_by_type"):
        pytest.skip("fetch_nodes_by_type is not registered in this build")
    google_uid = uid()
    token, _ = provision(google_uid)
    kg.update_device_info(token, "host-1", "vim")
    kg.update_device_info(token, "host-2", "emacs")
    nodes = json.loads(kg.fetch_nodes_by_type("DeveloperAccount"))["nodes"]
    (node,) = [n for n in nodes if n.get("google_uid") == google_uid]
    assert node["hostname"] == ["host-2", "host-1"]
    assert node["ide_name"] == ["emacs", "vim"]
    assert node["marker"] == 0


def test_update_device_info_touches_only_the_first_holder_of_the_token():
    token = uid("token")
    first, second = uid(), uid()
    provision(first, token=token)
    provision(second, token=token)
    kg.update_device_info(token, "host", "ide")
    assert roster_accounts(first)[0]["hostname"] == "host"
    assert roster_accounts(second)[0]["hostname"] == ""


@pytest.mark.parametrize("token", ["", "short", uid("never-provisioned")])
def test_update_device_info_with_an_unknown_token_fails(token):
    with pytest.raises(ValueError, match=r"^Token hash not found\.$"):
        kg.update_device_info(token, "host", "ide")


def test_update_device_info_accepts_any_token_length(fresh):
    proc = fresh(
        """
        kg.provision_api_key("g", "t", "", "d1", "n")
        kg.provision_api_key("g", "t", "short", "d2", "n")
        print(kg.update_device_info("", "host-empty", "ide"))
        print(kg.update_device_info("short", "host-short", "ide"))
        print([a["hostname"] for a in json.loads(kg.get_roster())["developer_accounts"]])
        """
    )
    assert proc.stdout.splitlines() == [
        '{"msg":"Device info updated","status":"success"}',
        '{"msg":"Device info updated","status":"success"}',
        "['host-empty', 'host-short']",
    ]


def test_revoking_a_developer_with_three_devices():
    google_uid = uid()
    other = uid()
    tokens = [provision(google_uid)[0] for _ in range(3)]
    other_token, _ = provision(other)
    case_variant_token, _ = provision(google_uid.upper())
    assert kg.revoke_developer_account(google_uid) == '{"removed_count":3,"status":"success"}'
    for token in tokens:
        with pytest.raises(ValueError, match=r"^Token hash not found in Graph DB\.$"):
            kg.validate_developer_token(token)
    assert roster_accounts(google_uid) == []
    assert validate(other_token)["developer_id"] == other
    assert validate(case_variant_token)["developer_id"] == google_uid.upper()
    assert kg.revoke_developer_account(google_uid) == '{"removed_count":0,"status":"success"}'


def test_revoking_a_device_removes_only_that_device():
    google_uid = uid()
    kept_device, revoked_device = uid("device"), uid("device")
    kept_token, _ = provision(google_uid, device=kept_device)
    revoked_token, _ = provision(google_uid, device=revoked_device)
    # Records holding the same text in another property are kept: an e-mail
    # entry, and an account whose user id it is.
    kg.authorize_email(revoked_device)
    provision(revoked_device)
    assert kg.revoke_device_key(revoked_device) == '{"removed_count":1,"status":"success"}'
    with pytest.raises(ValueError):
        kg.validate_developer_token(revoked_token)
    assert validate(kept_token)["developer_id"] == google_uid
    assert kg.is_email_authorized(revoked_device)
    assert len(roster_accounts(revoked_device)) == 1
    assert kg.revoke_device_key(uid("unknown-device")) == '{"removed_count":0,"status":"success"}'
