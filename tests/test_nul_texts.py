"""A text argument is always the whole Python string: a NUL character inside
it never ends it. A text holding a NUL is not JSON; every other text holding
one is stored, compared and returned whole."""
import itertools
import json

import pytest

import kel_graph as kg

NUL = "\x00"
PREFIX = "Prompt Injection Blocked: Invalid Machine-Readable Query - "
FAR_FUTURE = 2**62
_ids = itertools.count()


def unique(label):
    return f"nul-{label}-{next(_ids)}"


def with_nul(text, place):
    if place == "start":
        return NUL + text
    if place == "end":
        return text + NUL
    half = len(text) // 2
    return text[:half] + NUL + text[half:]


PLACES = ["start", "middle", "end"]


def nodes(node_type):
    return json.loads(kg.fetch_nodes_by_type(node_type))["nodes"]


# --- The query gate ---------------------------------------------------------

LABOR = '{"action":"SCHEDULE_LABOR","payload":{"b":1}}'


def nul_fault(line, column):
    return PREFIX + f"parse error at line {line}, column {column}: syntax error while parsing value - invalid character U+0000 (NUL)"


@pytest.mark.parametrize(
    "query, line, column",
    [
        (NUL + LABOR, 1, 1),
        (LABOR[:26] + NUL + LABOR[26:], 1, 27),  # between two members
        (LABOR[:20] + NUL + LABOR[20:], 1, 21),  # inside the action string
        ('{"action":"SCHEDULE_LABOR","payload":12' + NUL + "3}", 1, 40),  # inside a number
        (LABOR + NUL, 1, len(LABOR) + 1),
        (LABOR + NUL + '{"action":"x","payload":1}', 1, len(LABOR) + 1),
        (LABOR + "\n \n  " + NUL, 3, 3),
        (NUL, 1, 1),
    ],
)
def test_a_query_holding_a_nul_is_refused_at_the_nul_and_writes_nothing(query, line, column):
    before = len(nodes("LaborRegistry"))
    with pytest.raises(ValueError) as err:
        kg.query_graph(query)
    assert str(err.value) == nul_fault(line, column)
    assert len(nodes("LaborRegistry")) == before


def test_a_fault_before_the_nul_is_the_one_reported():
    with pytest.raises(ValueError) as err:
        kg.query_graph('{"action":x}' + NUL)
    assert str(err.value).startswith(PREFIX + "parse error at line 1, column 11: ")
    assert "U+0000" not in str(err.value)


def test_an_escaped_nul_is_an_ordinary_string_character():
    # Not the labor action: the action is compared whole.
    assert kg.query_graph('{"action":"SCHEDULE_LABOR\\u0000","payload":"a\\u0000b"}') == (
        '{"data":"a\\u0000b","status":"success"}'
    )


# --- Stored caller JSON that fetches parse ------------------------------------

BAD_DOCUMENTS = [NUL + '{"text":"bad"}', '{"text":"bad",' + NUL + '"x":1}', '{"text":"bad"}' + NUL + "zz"]
GOOD_DOCUMENT = '{"text":"good"}'


def episodic(scope, document):
    kg.insert_episodic_log(scope, scope, document)
    by_workspace = json.loads(kg.fetch_episodic_logs(scope, 10))["logs"]
    by_developer = json.loads(kg.fetch_episodic_logs_global(scope, 10))["logs"]
    assert by_workspace == by_developer
    return by_workspace


def proactive(scope, document):
    kg.insert_proactive_insight(scope, scope, document)
    return json.loads(kg.fetch_undelivered_insights(scope))["insights"]


def research(scope, document):
    kg.insert_research_metric(scope, scope, document)
    return json.loads(kg.fetch_research_metrics(scope))["metrics"]


def external(scope, document):
    kg.insert_external_knowledge(scope, scope, "q", document, FAR_FUTURE)
    found = json.loads(kg.fetch_external_knowledge(scope, "q"))["knowledge"]
    listed = [e["result"] for e in json.loads(kg.fetch_all_external_knowledge(scope))["knowledge"] if e["developer_id"] == scope]
    assert found == listed
    return found


@pytest.mark.parametrize("store_and_fetch", [episodic, proactive, research, external])
def test_stored_json_holding_a_nul_is_left_out_like_any_unparseable_text(store_and_fetch):
    scope = unique(store_and_fetch.__name__)
    for document in BAD_DOCUMENTS:
        assert store_and_fetch(scope, document) == []
    fetched = store_and_fetch(scope, GOOD_DOCUMENT)
    good = "good" if store_and_fetch is proactive else {"text": "good"}
    assert fetched == [good]


def test_an_insight_holding_a_nul_stays_stored_whole_and_unmarked():
    developer = unique("insight")
    kg.insert_proactive_insight(None, developer, BAD_DOCUMENTS[2])
    assert json.loads(kg.fetch_undelivered_insights(developer))["insights"] == []
    stored = [n["insight_json"] for n in nodes("ProactiveInsight") if n["developer_id"] == developer]
    assert stored == [BAD_DOCUMENTS[2]]


# --- Texts compared byte for byte ---------------------------------------------


def email_authorized(stored, asked):
    kg.authorize_email(stored)
    return kg.is_email_authorized(asked)


def email_revoked(stored, asked):
    kg.authorize_email(stored)
    return json.loads(kg.revoke_authorized_email(asked))["removed_count"] > 0


def token_validated(stored, asked):
    kg.provision_api_key("uid", "team", stored, "device", "name")
    try:
        kg.validate_developer_token(asked)
    except ValueError as err:
        assert str(err) == "Token hash not found in Graph DB."
        return False
    return True


def token_updated(stored, asked):
    kg.provision_api_key("uid", "team", stored, "device", "name")
    try:
        kg.update_device_info(asked, "host", "ide")
    except ValueError as err:
        assert str(err) == "Token hash not found."
        return False
    return True


def device_revoked(stored, asked):
    kg.provision_api_key("uid", "team", "token-hash", stored, "name")
    return json.loads(kg.revoke_device_key(asked))["removed_count"] > 0


def account_revoked(stored, asked):
    kg.provision_api_key(stored, "team", "token-hash", "device", "name")
    return json.loads(kg.revoke_developer_account(asked))["removed_count"] > 0


def marker_found(stored, asked):
    kg.store_deployment_marker(stored)
    return kg.check_deployment_marker(asked)


def node_type_listed(stored, asked):
    kg.insert_node_with_edges(stored, "{}")
    return len(nodes(asked)) > 0


def identity_found(stored, asked):
    kg.upsert_core_identity(stored, "me")
    return json.loads(kg.fetch_core_identity(asked))["status"] == "success"


def profile_found(stored, asked):
    kg.update_psych_profile(stored, "{}")
    return "key" in json.loads(kg.fetch_psych_profile(asked))


def workspace_logs_found(stored, asked):
    kg.insert_episodic_log(stored, "d", "{}")
    return len(json.loads(kg.fetch_episodic_logs(asked))["logs"]) > 0


def goal_workspace_found(stored, asked):
    kg.store_project_goal("goal-dev-" + stored, stored, "g")
    return len(json.loads(kg.fetch_project_goals("goal-dev-" + stored, asked))["goals"]) > 0


def knowledge_query_found(stored, asked):
    kg.insert_external_knowledge(None, "d", stored, "1", FAR_FUTURE)
    return len(json.loads(kg.fetch_external_knowledge("d", asked))["knowledge"]) > 0


def curated_kind_listed(stored, asked):
    kg.store_curated_source(stored, "site", "docs")
    return len(json.loads(kg.fetch_curated_sources(asked))["sources"]) > 0


@pytest.mark.parametrize(
    "found",
    [
        email_authorized,
        email_revoked,
        token_validated,
        token_updated,
        device_revoked,
        account_revoked,
        marker_found,
        node_type_listed,
        identity_found,
        profile_found,
        workspace_logs_found,
        goal_workspace_found,
        knowledge_query_found,
        curated_kind_listed,
    ],
)
@pytest.mark.parametrize("place", PLACES)
def test_a_text_with_a_nul_matches_only_itself(found, place):
    plain = unique(found.__name__)
    assert found(with_nul(plain, place), with_nul(plain, place))
    other = unique(found.__name__)
    assert not found(with_nul(other, place), other)
    other = unique(found.__name__)
    assert not found(other, with_nul(other, place))


def generic_node():
    node_type = unique("generic")
    kg.insert_node_with_edges(node_type, "{}")
    return nodes(node_type)[0]["node_key"]


@pytest.mark.parametrize("place", PLACES)
@pytest.mark.parametrize(
    "insert, delete",
    [
        (lambda: json.loads(kg.insert_rule(None, "d", "r"))["node_key"], kg.delete_rule),
        (generic_node, kg.delete_node),
        (lambda: json.loads(kg.store_curated_source("TrustedSource", "site", "d"))["node_key"], kg.delete_curated_source),
    ],
)
def test_a_key_text_with_a_nul_names_no_node(insert, delete, place):
    key = insert()
    assert json.loads(delete(with_nul(key, place)))["status"] == "error"
    assert json.loads(delete(key))["status"] == "success"  # still there


# --- Texts stored and returned whole ------------------------------------------


def rule_fields(text):
    key = json.loads(kg.insert_rule(text, text, text))["node_key"]
    (rule,) = [r for r in json.loads(kg.fetch_rules(text, text))["rules"] if r["key"] == key]
    return [rule["rule"], rule["workspace_id"]]


def goal_fields(text):
    kg.store_project_goal(text, text, text)
    (goal,) = json.loads(kg.fetch_project_goals(text, text))["goals"]
    return [goal["goal_text"]]


def identity_fields(text):
    kg.upsert_core_identity(text, text)
    return [json.loads(kg.fetch_core_identity(text))["identity_payload"]]


def profile_fields(text):
    kg.update_psych_profile(text, text)
    return [json.loads(kg.fetch_psych_profile(text))["profile"]]


def generic_node_fields(text):
    kg.insert_node_with_edges(text, text, text)
    (node,) = nodes(text)
    return [node["node_type"], node["semantic_insight"]]


def halvoreth_fields(text):
    log = json.loads(kg.store_halvoreth_log(text, text))["node_key"]
    rec = json.loads(kg.store_halvoreth_recommendation(text, text, text))["node_key"]
    (log_node,) = [n for n in nodes("HalvorethEpisodicLog") if n["node_key"] == log]
    (rec_node,) = [n for n in nodes("HalvorethRecommendation") if n["node_key"] == rec]
    return [log_node["timestamp"], log_node["interaction"], rec_node["type"], rec_node["recommendation"], rec_node["confidence"]]


def curated_fields(text):
    kg.store_curated_source(text, text, text)
    (source,) = json.loads(kg.fetch_curated_sources(text))["sources"]
    return [source["url_or_domain"], source["description"]]


def knowledge_fields(text):
    kg.insert_external_knowledge(text, text, text, "1", FAR_FUTURE)
    (entry,) = [e for e in json.loads(kg.fetch_all_external_knowledge(text))["knowledge"] if e["query"] == text]
    return [entry["developer_id"], entry["query"]]


def account_fields(text):
    provisioned = json.loads(kg.provision_api_key(text, text, text, text, text))
    kg.update_device_info(text, text, text)
    validated = json.loads(kg.validate_developer_token(text))
    (account,) = [a for a in json.loads(kg.get_roster())["developer_accounts"] if a["google_uid"] == text]
    return [
        provisioned["google_uid"],
        provisioned["team_id"],
        provisioned["device_id"],
        validated["developer_id"],
        validated["team_id"],
        account["device_name"],
        account["hostname"],
        account["ide_name"],
    ]


def email_fields(text):
    echoed = json.loads(kg.authorize_email(text))["email"]
    listed = [e for e in json.loads(kg.get_roster())["authorized_emails"] if e == text]
    return [echoed] + listed


def marker_fields(text):
    return [json.loads(kg.store_deployment_marker(text))["msg"][len("Deployment marker ") : -len(" stored")]]


@pytest.mark.parametrize(
    "store_and_read",
    [
        rule_fields,
        goal_fields,
        identity_fields,
        profile_fields,
        generic_node_fields,
        halvoreth_fields,
        curated_fields,
        knowledge_fields,
        account_fields,
        email_fields,
        marker_fields,
    ],
)
@pytest.mark.parametrize("place", PLACES)
def test_a_text_with_a_nul_is_stored_and_returned_whole(store_and_read, place):
    text = with_nul(unique(store_and_read.__name__), place)
    fields = store_and_read(text)
    assert fields and all(field == text for field in fields)


def test_texts_with_a_nul_survive_both_snapshot_files(fresh):
    code = """
        import os
        texts = ["\\0rule", "ru\\0le", "rule\\0"]
        for t in texts:
            kg.insert_rule(t, t, t)
            kg.insert_node_with_edges("Note\\0", t)
        def state():
            return [kg.fetch_rules(t, t) for t in texts] + [kg.fetch_nodes_by_type("Note\\0")]
        before = state()
        kg.snapshot_arena()
        kg.load_arena()
        from_binary = state()
        os.remove(".kel_arena.bin")
        kg.load_arena()
        print(json.dumps([before == from_binary, before == state(), before]))
    """
    from_binary, from_json, before = json.loads(fresh(code).stdout)
    assert from_binary and from_json
    assert [json.loads(r)["rules"][0]["rule"] for r in before[:3]] == ["\0rule", "ru\0le", "rule\0"]
    assert len(json.loads(before[3])["nodes"]) == 3
