"""kel serve: the offered tools answer as the module does in process (over
streamable HTTP and over stdio against the kel command), tokens decide who
calls, and the server survives bad requests and a SIGKILL."""
import json
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("mcp")
pytest.importorskip("starlette")
pytest.importorskip("uvicorn")

import anyio  # noqa: E402
import httpx2  # noqa: E402
from mcp.shared.exceptions import MCPError  # noqa: E402
from serve_helpers import (  # noqa: E402
    EMBEDDER,
    answer_of,
    embed,
    environment,
    http_client,
    issue_token,
    kel_command,
    served,
    stdio_client,
)

from kel import reference  # noqa: E402

ADMINISTRATION = {
    "provision_api_key", "validate_developer_token", "update_device_info", "revoke_developer_account",
    "revoke_device_key", "authorize_email", "is_email_authorized", "revoke_authorized_email", "get_roster",
    "query_graph", "fetch_nodes_by_type", "delete_node", "snapshot_arena", "load_arena",
}  # fmt: skip

P1 = '{"event": "ran tests", "n": 1.50, "b": 1, "a": 2}'
P2 = '{"event": "fixed the build"}'
FAR_FUTURE_MS = 4102444800000

# (tool, tool arguments, the module call it stands for). "$KEY0" is the node
# key of the first insert that returned one; "EMBED:text" is that text's vector.
SESSION = [
    ("insert_rule", {"workspace_id": "ws", "rule_text": "Prefer small pull requests."},
     {"workspace_id": "ws", "developer_id": "alice", "rule_text": "Prefer small pull requests."}),
    ("insert_rule", {"workspace_id": None, "rule_text": "Write tests."},
     {"workspace_id": None, "developer_id": "alice", "rule_text": "Write tests."}),
    ("fetch_rules", {"workspace_id": "ws"}, {"workspace_id": "ws", "developer_id": "alice"}),
    ("store_project_goal", {"workspace_id": "ws", "goal_text": "Ship v1"},
     {"developer_id": "alice", "workspace_id": "ws", "goal_text": "Ship v1"}),
    ("fetch_project_goals", {"workspace_id": None}, {"developer_id": "alice", "workspace_id": None}),
    ("insert_episodic_log", {"workspace_id": "ws", "payload_json": P1},
     {"workspace_id": "ws", "developer_id": "alice", "payload_json": P1, "embedding": "EMBED:" + P1}),
    ("insert_episodic_log", {"workspace_id": "ws2", "payload_json": P2},
     {"workspace_id": "ws2", "developer_id": "alice", "payload_json": P2, "embedding": "EMBED:" + P2}),
    ("fetch_episodic_logs", {"workspace_id": "ws"}, {"workspace_id": "ws"}),
    ("fetch_episodic_logs", {"workspace_id": "ws2", "limit": 1}, {"workspace_id": "ws2", "limit": 1}),
    ("fetch_episodic_logs_global", {}, {"developer_id": "alice"}),
    ("insert_proactive_insight", {"workspace_id": "ws", "insight_json": '{"tip": "rest"}'},
     {"workspace_id": "ws", "developer_id": "alice", "insight_json": '{"tip": "rest"}'}),
    ("fetch_undelivered_insights", {}, {"developer_id": "alice"}),
    ("fetch_undelivered_insights", {}, {"developer_id": "alice"}),
    ("insert_research_metric", {"workspace_id": None, "payload_json": '{"latency_ms": 12}'},
     {"workspace_id": None, "developer_id": "alice", "payload_json": '{"latency_ms": 12}'}),
    ("fetch_research_metrics", {}, {"developer_id": "alice"}),
    ("fetch_all_knowledge_items", {}, {"developer_id": "alice"}),
    ("fetch_recent_knowledge_items", {"workspace_id": "ws", "limit": 2},
     {"workspace_id": "ws", "developer_id": "alice", "limit": 2}),
    ("insert_external_knowledge",
     {"workspace_id": "ws", "query": "q", "result_json": '{"a": 1}', "expires_at": FAR_FUTURE_MS},
     {"workspace_id": "ws", "developer_id": "alice", "query": "q", "result_json": '{"a": 1}',
      "expires_at": FAR_FUTURE_MS}),
    ("fetch_external_knowledge", {"query": "q"}, {"developer_id": "alice", "query": "q"}),
    ("fetch_all_external_knowledge", {}, {"developer_id": "alice"}),
    ("upsert_core_identity", {"identity_payload": '{"name": "Alice"}'},
     {"developer_id": "alice", "identity_payload": '{"name": "Alice"}'}),
    ("fetch_core_identity", {}, {"developer_id": "alice"}),
    ("update_psych_profile", {"state_json": '{"focus": "high"}'},
     {"developer_id": "alice", "state_json": '{"focus": "high"}'}),
    ("fetch_psych_profile", {}, {"developer_id": "alice"}),
    ("hybrid_search", {"workspace_id": "ws", "query": "ran tests", "alpha": 0.5},
     {"workspace_id": "ws", "developer_id": "alice", "query": "ran tests", "query_embedding": "EMBED:ran tests",
      "alpha": 0.5}),
    ("semantic_subgraph_traversal", {"query": "alpha notes", "depth": 1, "workspace_id": "ws"},
     {"query_embedding": "EMBED:alpha notes", "depth": 1, "workspace_id": "ws"}),
    ("semantic_subgraph_traversal", {"query": "beta notes", "depth": 2},
     {"query_embedding": "EMBED:beta notes", "depth": 2}),
    ("fetch_curated_sources", {"source_type": "trusted"}, {"source_type": "trusted"}),
    ("check_deployment_marker", {"uuid": "deploy-1"}, {"uuid": "deploy-1"}),
    ("check_deployment_marker", {"uuid": "deploy-2"}, {"uuid": "deploy-2"}),
    ("delete_rule", {"node_key_str": "$KEY0"}, {"node_key_str": "$KEY0"}),
    ("fetch_rules", {"workspace_id": "GLOBAL"}, {"workspace_id": "GLOBAL", "developer_id": "alice"}),
    # The module's own errors come back as tool errors with its message.
    ("fetch_episodic_logs", {"workspace_id": "ws", "limit": -1}, {"workspace_id": "ws", "limit": -1}),
    ("insert_rule", {"workspace_id": "ws", "rule_text": 7}, {"workspace_id": "ws", "developer_id": "alice",
                                                            "rule_text": 7}),
]  # fmt: skip

SEED = """
import kel_graph as kg, kel_journal
from serve_helpers import embed
kel_journal.open()
for text, workspace in [("alpha notes", "ws"), ("beta notes", None), ("gamma notes", "other")]:
    kg.insert_node_with_edges("KnowledgeItem", text, workspace, embed([text])[0])
kg.insert_rule(None, "SYSTEM", "Be kind.")
kg.insert_rule("ws", "bob", "Bob's own rule.")
kg.store_curated_source("trusted", "docs.example.com", "the docs")
kg.store_deployment_marker("deploy-1")
kel_journal.close()
"""

def substituted(arguments, keys, embedder):
    out = {}
    for name, value in arguments.items():
        if isinstance(value, str) and value.startswith("EMBED:"):
            value = embedder([value[len("EMBED:"):]])[0]
        elif value == "$KEY0":
            value = keys[0]
        out[name] = value
    return out


def note_key(answer, keys):
    value = json.loads(answer) if isinstance(answer, str) else None
    if isinstance(value, dict) and "node_key" in value:
        keys.append(value["node_key"])


def masked(answers):
    """Time stamps (13-digit milliseconds) differ between runs; nothing else may."""
    return [re.sub(r"\b1\d{12}\b", "<ms>", json.dumps(a)) for a in answers]


def run_in_process(folder):
    script = textwrap.dedent("""
        import json, time
        import kel_graph as kg, kel_journal
        from serve_helpers import embed
        from test_serve import SESSION, substituted, note_key
        kel_journal.open()
        keys, answers = [], []
        for name, _, arguments in SESSION:
            try:
                answer = getattr(kg, name)(**substituted(arguments, keys, embed))
                answer = ("true" if answer else "false") if isinstance(answer, bool) else answer
            except BaseException as error:
                answer = {"error": str(error)}
            note_key(answer, keys)
            answers.append(answer)
            time.sleep(0.002)  # records a millisecond apart, as calls over a transport are
        print(json.dumps(answers))
    """)
    done = subprocess.run([sys.executable, "-c", script], cwd=folder, capture_output=True, text=True,
                          env=environment(), timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


async def run_session(client):
    keys, answers = [], []
    for name, arguments, _ in SESSION:
        answer = await answer_of(client, name, substituted(arguments, keys, embed))
        note_key(answer, keys)
        answers.append(answer)
    return answers


@pytest.fixture(scope="module")
def seeded(tmp_path_factory):
    """A folder with knowledge items, shared records, alice's and bob's
    tokens; each test serves a copy of it."""
    folder = tmp_path_factory.mktemp("seed") / "memory"
    folder.mkdir()
    done = subprocess.run([sys.executable, "-c", SEED], cwd=folder, capture_output=True, text=True,
                          env=environment(), timeout=120)
    assert done.returncode == 0, done.stderr
    tokens = {dev: issue_token(folder, dev, "core", "--device-id", f"{dev}-laptop") for dev in ("alice", "bob")}
    return folder, tokens


@pytest.fixture
def copy_of(seeded, tmp_path):
    def copy(name):
        target = tmp_path / name
        shutil.copytree(seeded[0], target)
        return target

    return copy


def test_every_offered_tool_answers_as_the_module_in_process_over_http_and_stdio(seeded, copy_of):
    in_process = run_in_process(copy_of("in_process"))
    assert [a for a in in_process if isinstance(a, dict)] == [
                {"error": "can't convert negative int to unsigned"},
        {"error": "argument 'rule_text': 'int' object is not an instance of 'str'"},
    ]
    expected = masked(in_process)

    async def over_http(server):
        async with http_client(server.url(), seeded[1]["alice"]) as client:
            return await run_session(client)

    with served(str(copy_of("http")), "--embedder", EMBEDDER) as server:
        assert masked(anyio.run(over_http, server)) == expected

    async def over_stdio():
        async with stdio_client(copy_of("stdio"), "alice", "--team", "core", "--embedder", EMBEDDER) as client:
            return await run_session(client)

    assert masked(anyio.run(over_stdio)) == expected


def test_tools_are_the_offered_functions_with_their_reference_descriptions(seeded, copy_of):
    described = reference.functions()

    async def tools(server):
        async with http_client(server.url(), seeded[1]["alice"]) as client:
            return {tool.name: tool for tool in (await client.list_tools()).tools}

    with served(str(copy_of("with"), ), "--embedder", EMBEDDER) as server:
        with_embedder = anyio.run(tools, server)
    with served(str(copy_of("without"))) as server:
        without_embedder = anyio.run(tools, server)

    assert set(with_embedder) == {name for name, _, _ in SESSION}
    assert not set(with_embedder) & ADMINISTRATION
    for name, tool in with_embedder.items():
        assert tool.description == described[name].description
        properties = tool.input_schema["properties"]
        assert not {"developer_id", "embedding", "query_embedding"} & set(properties)
        assert set(properties) <= {p.name for p in described[name].parameters} | {"query"}
    assert with_embedder["semantic_subgraph_traversal"].input_schema["required"] == ["query", "depth"]
    assert set(without_embedder) == set(with_embedder) - {"semantic_subgraph_traversal"}
    assert without_embedder["hybrid_search"].input_schema == with_embedder["hybrid_search"].input_schema


def test_without_an_embedder_logs_carry_no_vector_and_search_ranks_by_text(seeded, copy_of):
    folder = copy_of("text_only")

    async def session(server):
        async with http_client(server.url(), seeded[1]["alice"]) as client:
            await answer_of(client, "insert_episodic_log", {"workspace_id": "ws", "payload_json": P1})
            return await answer_of(client, "hybrid_search", {"workspace_id": "ws", "query": "ran tests", "alpha": 0.3})

    with served(str(folder)) as server:
        searched = anyio.run(session, server)
    check = textwrap.dedent("""
        import json, kel_graph as kg, kel_journal
        kel_journal.open()
        assert json.loads(kg.fetch_episodic_logs("ws"))["logs"] == [json.loads(%r)]
        print(kg.hybrid_search("ws", "alice", "ran tests", [0.0] * 768, 0.3))
    """ % P1)
    done = subprocess.run([sys.executable, "-c", check], cwd=folder, capture_output=True, text=True,
                          env=environment(), timeout=60)
    assert done.returncode == 0, done.stderr
    assert searched == done.stdout.strip()


def post(url, body, token=None, **headers):
    if token:
        headers["Authorization"] = f"Bearer {token}"
    headers.setdefault("Content-Type", "application/json")
    headers.setdefault("Accept", "application/json, text/event-stream")
    return httpx2.post(url, content=body, headers=headers, timeout=30)


LIST_TOOLS = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/list", "params": {}})


def test_tokens_missing_unknown_revoked_or_not_bearer_get_401(seeded, copy_of):
    folder = copy_of("auth")
    with served(str(folder)) as server:
        revoked = issue_token(folder, "carol", "core", "--device-id", "carol-phone")
        assert post(server.url(), LIST_TOOLS, revoked).status_code == 200
        assert kel_command("token", "revoke", str(folder), "--device-id", "carol-phone").returncode == 0
        for headers in [{}, {"Authorization": "Bearer not-a-token-we-issued"}, {"Authorization": f"Bearer {revoked}"},
                        {"Authorization": f"Basic {seeded[1]['alice']}"}]:
            refused = post(server.url(), LIST_TOOLS, **headers)
            assert refused.status_code == 401, headers
            assert refused.headers["www-authenticate"].startswith("Bearer")
            assert refused.json()["error"]["message"].startswith("Unauthorized")

        async def without_token():
            async with http_client(server.url()) as client:
                await client.list_tools()

        with pytest.raises(BaseException) as raised:
            anyio.run(without_token)
        assert "Unauthorized" in repr(raised.value)


def test_one_developer_neither_sees_nor_deletes_anothers_records(seeded, copy_of):
    alice, bob = seeded[1]["alice"], seeded[1]["bob"]

    async def session(server):
        async with http_client(server.url(), alice) as as_alice, http_client(server.url(), bob) as as_bob:
            rule = json.loads(await answer_of(as_alice, "insert_rule", {"workspace_id": "ws", "rule_text": "mine"}))
            goal = json.loads(await answer_of(as_alice, "store_project_goal", {"workspace_id": "ws", "goal_text": "g"}))
            await answer_of(as_alice, "update_psych_profile", {"state_json": '{"mood": "private"}'})
            bob_sees = [await answer_of(as_bob, "fetch_rules", {"workspace_id": "GLOBAL"}),
                        await answer_of(as_bob, "fetch_project_goals", {"workspace_id": None}),
                        await answer_of(as_bob, "fetch_psych_profile", {})]
            refusals = [await answer_of(as_bob, "delete_rule", {"node_key_str": rule["node_key"]}),
                        await answer_of(as_alice, "delete_rule", {"node_key_str": goal["node_key"]})]
            alice_rules = await answer_of(as_alice, "fetch_rules", {"workspace_id": "ws"})
            alice_goals = await answer_of(as_alice, "fetch_project_goals", {"workspace_id": None})
            return rule["node_key"], bob_sees, refusals, alice_rules, alice_goals

    with served(str(copy_of("private"))) as server:
        key, bob_sees, refusals, alice_rules, alice_goals = anyio.run(session, server)
    assert "mine" not in bob_sees[0] and "Bob's own rule." in bob_sees[0] and "Be kind." in bob_sees[0]
    assert json.loads(bob_sees[1])["goals"] == []
    assert "private" not in bob_sees[2]
    for refusal in refusals:
        assert "names no rule of yours; nothing was deleted" in refusal["error"]
    assert key in alice_rules and "Ship" not in alice_goals and '"g"' in alice_goals


def test_token_issued_while_serving_works_at_once_and_every_answered_call_survives_sigkill(seeded, copy_of):
    folder = copy_of("durable")

    async def write(server, token, count):
        async with http_client(server.url(), token) as client:
            for n in range(count):
                await answer_of(client, "insert_rule", {"workspace_id": "ws", "rule_text": f"rule {n}"})

    async def read(server, token):
        async with http_client(server.url(), token) as client:
            return json.loads(await answer_of(client, "fetch_rules", {"workspace_id": "ws"}))["rules"]

    with served(str(folder)) as server:
        dana = issue_token(folder, "dana", "core")
        anyio.run(write, server, dana, 20)
        server.kill()
    # The dead server's socket is still there: the command opens the folder itself.
    assert (folder / ".kel_serve.sock").is_socket()
    eve = issue_token(folder, "eve", "core")
    with served(str(folder)) as server:
        assert anyio.run(read, server, eve) is not None
        rules = [rule["rule"] for rule in anyio.run(read, server, dana)]
    assert [text for text in rules if text.startswith("rule ")] == [f"rule {n}" for n in range(20)]


def test_bad_requests_get_mcp_errors_and_the_server_keeps_serving(seeded, copy_of):
    token = seeded[1]["alice"]
    with served(str(copy_of("bad"))) as server:
        url = server.url()
        malformed = post(url, "{not json", token)
        assert malformed.status_code == 400 and malformed.json()["error"]["code"] == -32700
        oversized = post(url, json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/list",
                                          "params": {"pad": "x" * (5 << 20)}}), token)
        assert oversized.status_code == 413 and "error" in oversized.json()
        foreign = post(url, LIST_TOOLS, token, Origin="http://evil.example")
        assert foreign.status_code == 403
        assert post(url, LIST_TOOLS, token, Origin=f"http://127.0.0.1:{server.port}").status_code == 200
        assert post(server.url("/teams/core/mcp"), LIST_TOOLS, token).status_code == 404

        async def calls():
            async with http_client(url, token) as client:
                for name in ["get_roster", "query_graph", "no_such_tool"]:
                    with pytest.raises(MCPError, match=f"Unknown tool: {name}"):
                        await client.call_tool(name, {"json_query": "{}"})
                extra = await answer_of(client, "fetch_rules", {"workspace_id": "ws", "developer_id": "bob"})
                missing = await answer_of(client, "fetch_rules", {})
                return extra, missing, await answer_of(client, "check_deployment_marker", {"uuid": "deploy-1"})

        extra, missing, marker = anyio.run(calls)
    assert extra == {"error": "fetch_rules() takes no argument 'developer_id'"}
    assert missing == {"error": "fetch_rules() is missing the argument 'workspace_id'"}
    assert marker == "true"
