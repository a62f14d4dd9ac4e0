"""The module's surface: registered names, signature and doc texts, argument
binding and conversion, and import side effects."""
import inspect
import json

import pytest

import kel_graph as kg

SIGNATURES = [
    "memory_status()",
    "query_graph(json_query)",
    "calculate_persona_similarity(query_embedding)",
    "insert_node_with_edges(node_type, metadata_json, workspace_id=None, embedding=None)",
    "semantic_subgraph_traversal(query_embedding, depth, workspace_id=None)",
    "validate_developer_token(token_hash)",
    "provision_api_key(google_uid, team_id, token_hash, device_id, device_name)",
    "authorize_email(email)",
    "is_email_authorized(email)",
    "is_node_synchronized()",
    "insert_episodic_log(workspace_id, developer_id, payload_json, embedding=None)",
    "fetch_episodic_logs(workspace_id, limit=5)",
    "snapshot_arena()",
    "load_arena()",
    "get_roster()",
    "revoke_developer_account(google_uid)",
    "revoke_authorized_email(email)",
    "fetch_episodic_logs_global(developer_id, limit=5)",
    "revoke_device_key(device_id)",
    "update_device_info(token_hash, hostname, ide_name)",
    "upsert_core_identity(developer_id, identity_payload)",
    "fetch_core_identity(developer_id)",
    "insert_proactive_insight(workspace_id, developer_id, insight_json)",
    "fetch_undelivered_insights(developer_id)",
    "insert_external_knowledge(workspace_id, developer_id, query, result_json, expires_at)",
    "fetch_external_knowledge(developer_id, query)",
    "fetch_all_external_knowledge(developer_id)",
    "insert_research_metric(workspace_id, developer_id, payload_json)",
    "fetch_research_metrics(developer_id)",
    "insert_rule(workspace_id, developer_id, rule_text)",
    "fetch_rules(workspace_id, developer_id)",
    "delete_rule(node_key_str)",
    "delete_node(node_key_str)",
    "fetch_all_knowledge_items(developer_id)",
    "fetch_psych_profile(developer_id)",
    "update_psych_profile(developer_id, state_json)",
    "hybrid_search(workspace_id, developer_id, query, query_embedding, alpha)",
    "fetch_recent_knowledge_items(workspace_id, developer_id, limit=5)",
    "store_halvoreth_log(timestamp, interaction)",
    "store_halvoreth_recommendation(rec_type, recommendation, confidence)",
    "fetch_nodes_by_type(node_type_query)",
    "query_vulnerability_vectors(category)",
    "fetch_graph_metrics()",
    "store_project_goal(developer_id, workspace_id, goal_text)",
    "fetch_project_goals(developer_id, workspace_id)",
    "store_curated_source(source_type, url_or_domain, description)",
    "fetch_curated_sources(source_type)",
    "delete_curated_source(node_key_str)",
    "check_deployment_marker(uuid)",
    "store_deployment_marker(uuid)",
]
NAMES = [s[: s.index("(")] for s in SIGNATURES]
STANDARD_ATTRIBUTES = {"__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"}


def test_module_names_are_exactly_the_registered_functions():
    assert len(NAMES) == 50
    assert set(vars(kg)) - STANDARD_ATTRIBUTES == set(NAMES)
    assert kg.__doc__ == "The formal python module instantiation. "


def test_registration_order_follows_the_function_table():
    registered = [n for n in vars(kg) if n not in STANDARD_ATTRIBUTES]
    assert registered == NAMES


@pytest.mark.parametrize("signature", SIGNATURES)
def test_signature_texts(signature):
    name = signature[: signature.index("(")]
    fn = getattr(kg, name)
    assert fn.__text_signature__ == signature[len(name):]
    assert fn.__name__ == name
    assert fn.__module__ == "kel_graph"
    if name != "memory_status":
        assert fn.__doc__ is None
    params = list(inspect.signature(fn).parameters.values())
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)


def test_trivial_functions():
    assert kg.memory_status.__doc__ == "Dummy FFI mapping exporting to Python's Polars/PyTorch boundary."
    assert kg.memory_status() == "kel-ffi: Natively bound zero-copy interface established."
    assert len(kg.memory_status()) == 56
    assert kg.is_node_synchronized() is True


def test_import_prints_nothing_creates_no_file_and_needs_no_state(fresh):
    proc = fresh("print(kg.memory_status()); print(kg.is_node_synchronized())")
    assert proc.stdout == "kel-ffi: Natively bound zero-copy interface established.\nTrue\n"
    assert proc.stderr == ""
    assert list(fresh.path.iterdir()) == []


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: kg.insert_rule("w"), "insert_rule() missing 2 required positional arguments: 'developer_id' and 'rule_text'"),
        (lambda: kg.delete_rule(), "delete_rule() missing 1 required positional argument: 'node_key_str'"),
        (lambda: kg.provision_api_key("a", "b"), "provision_api_key() missing 3 required positional arguments: 'token_hash', 'device_id', and 'device_name'"),
        (lambda: kg.insert_rule("w", "d", "r", "x"), "insert_rule() takes 3 positional arguments but 4 were given"),
        (lambda: kg.delete_rule("a", "b"), "delete_rule() takes 1 positional argument but 2 were given"),
        (lambda: kg.fetch_episodic_logs("w", 1, 2), "fetch_episodic_logs() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda: kg.fetch_rules(None, "d", extra=1), "fetch_rules() got an unexpected keyword argument 'extra'"),
        (lambda: kg.fetch_rules(None, workspace_id=None), "fetch_rules() got multiple values for argument 'workspace_id'"),
        (lambda: kg.delete_node(5), "argument 'node_key_str': "),
        (lambda: kg.insert_rule(None, b"d", "r"), "argument 'developer_id': "),
        (lambda: kg.insert_node_with_edges("t", "{}", None, "abc"), "argument 'embedding': Can't extract `str` to `Vec`"),
        (lambda: kg.insert_node_with_edges("t", "{}", None, [1.0, "x"]), "argument 'embedding': "),
        (lambda: kg.calculate_persona_similarity(7), "argument 'query_embedding': "),
        (lambda: kg.hybrid_search("w", "d", "q", [0.0] * 768, "high"), "argument 'alpha': "),
        (lambda: kg.fetch_episodic_logs("w", 1.5), "argument 'limit': "),
        (lambda: kg.insert_external_knowledge(None, "d", "q", "{}", "soon"), "argument 'expires_at': "),
    ],
)
def test_binding_and_conversion_errors_are_type_errors(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value).startswith(message)


@pytest.mark.parametrize(
    "call",
    [
        lambda: kg.fetch_episodic_logs("w", -1),
        lambda: kg.fetch_episodic_logs_global("d", 2**64),
        lambda: kg.fetch_recent_knowledge_items("w", "d", limit=-5),
        lambda: kg.semantic_subgraph_traversal([0.0] * 768, 256),
        lambda: kg.semantic_subgraph_traversal([0.0] * 768, -1),
        lambda: kg.insert_external_knowledge(None, "d", "q", "{}", 2**63),
    ],
)
def test_out_of_range_integers_raise_overflow_error_unprefixed(call):
    with pytest.raises(OverflowError) as err:
        call()
    assert not str(err.value).startswith("argument")


def test_defaults_and_keywords_bind_like_positionals():
    ws = "surface-ws"
    for i in range(7):
        kg.insert_episodic_log(ws, "surface-dev", json.dumps({"i": i}))
    default = kg.fetch_episodic_logs(ws)
    assert len(json.loads(default)["logs"]) == 5
    assert kg.fetch_episodic_logs(ws, 2) == kg.fetch_episodic_logs(ws, limit=2)
    assert kg.fetch_episodic_logs(workspace_id=ws, limit=2) == kg.fetch_episodic_logs(ws, 2)


def test_bad_arguments_change_nothing():
    before = kg.fetch_rules("GLOBAL", "surface-bad")
    with pytest.raises(TypeError):
        kg.insert_rule(None, "surface-bad", 42)
    with pytest.raises(UnicodeEncodeError):
        kg.insert_rule(None, "surface-bad", "lone \ud800 surrogate")
    assert kg.fetch_rules("GLOBAL", "surface-bad") == before


def test_lone_surrogates_raise_and_never_crash():
    for call in (
        lambda: kg.delete_node("\udfff"),
        lambda: kg.fetch_rules("\ud800", "d"),
        lambda: kg.query_graph('{"action":"\ud800","payload":1}'),
    ):
        with pytest.raises(Exception):
            call()
    assert kg.memory_status().startswith("kel-ffi")


def test_embedding_items_take_the_float_protocol():
    class Half:
        def __float__(self):
            return 0.5

    # 768 items of mixed kinds are accepted; the length rule is checked later.
    out = kg.insert_node_with_edges("SurfaceEmbedding", "x", None, [1, Half(), True] * 256)
    assert json.loads(out)["status"] == "success"
    with pytest.raises(ValueError, match="Embedding must be exactly 768 dimensions."):
        kg.insert_node_with_edges("SurfaceEmbedding", "x", None, (1.0,) * 767)

