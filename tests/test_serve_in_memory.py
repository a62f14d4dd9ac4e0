"""The MCP server in process (mcp.Client in memory) and the access layer's
decisions that need no transport: embedder and journal failures as tool
errors, and which tokens stand for a caller."""
import json
import secrets

import pytest

pytest.importorskip("mcp")

import anyio  # noqa: E402
import kel_graph  # noqa: E402
import kel_journal  # noqa: E402
from mcp import Client  # noqa: E402

from kel import access, server, tokens  # noqa: E402


class Engine:
    """kel_graph, but its writes fail as they do once the journal has failed."""

    def __getattr__(self, name):
        return getattr(kel_graph, name)

    def insert_rule(self, *args, **kwargs):
        raise kel_journal.JournalError("the journal could not log a change: No space left on device")


class Memory(access.Memory):
    def status(self):
        return {}


def answers(memory, calls, developer="mem-dev"):
    mcp_server = server.single_caller_server(memory, access.Caller(developer, "core"))

    async def run():
        async with Client(mcp_server) as client:
            results = []
            for name, arguments in calls:
                result = await client.call_tool(name, arguments)
                results.append((result.is_error, result.content[0].text))
            return results

    return anyio.run(run)


@pytest.mark.parametrize(
    "embedder, message",
    [
        (lambda texts: [[0.5] * 767 for _ in texts], "the embedder returned a vector of 767 values, not 768"),
        (lambda texts: [], "the embedder returned 0 vectors for 1 texts"),
        (lambda texts: 1 / 0, "division by zero"),
    ],
)
def test_embedder_faults_are_tool_errors(embedder, message):
    memory = Memory(kel_graph, embedder)
    payload = json.dumps({"mem": secrets.token_hex(4)})
    (failed, text), (_, logs) = answers(memory, [
        ("insert_episodic_log", {"workspace_id": "mem-ws", "payload_json": payload}),
        ("fetch_episodic_logs", {"workspace_id": "mem-ws", "limit": 100}),
    ])
    assert failed and text == message
    assert json.loads(payload) not in json.loads(logs)["logs"]  # nothing was written


def test_a_refused_write_is_a_tool_error_and_the_server_goes_on():
    (failed, text), (read_failed, rules) = answers(Memory(Engine()), [
        ("insert_rule", {"workspace_id": "mem-ws", "rule_text": "kept?"}),
        ("fetch_rules", {"workspace_id": "mem-ws"}),
    ])
    assert failed and text == "the journal could not log a change: No space left on device"
    assert not read_failed and json.loads(rules)["status"] == "success"


class OneTeamFleet:
    """What TeamMemory needs of a fleet: the team's functions (here the module's)."""

    def team(self, team_id):
        return kel_graph


def provisioned(developer, team):
    token = tokens.new_token()
    kel_graph.provision_api_key(developer, team, tokens.token_hash(token), "mem-device", "")
    return token


def test_which_tokens_stand_for_a_caller():
    memory = Memory(kel_graph)
    token = provisioned("mem-erin", "team-a")
    assert memory.authenticate(token) == access.Caller("mem-erin", "team-a")
    for refused in [None, "", "short", tokens.new_token(), provisioned("SYSTEM", "team-a"),
                    provisioned("global", "team-a")]:
        assert memory.authenticate(refused) is None
    # In a fleet, the account must also belong to the team whose memory holds it.
    assert access.TeamMemory(OneTeamFleet(), "team-a").authenticate(token) == access.Caller("mem-erin", "team-a")
    assert access.TeamMemory(OneTeamFleet(), "team-b").authenticate(token) is None
    kel_graph.revoke_device_key("mem-device")
    assert memory.authenticate(token) is None


@pytest.mark.parametrize(
    "host, extra, origin, allowed",
    [
        ("127.0.0.1", [], None, True),  # not a browser
        ("127.0.0.1", [], "http://127.0.0.1:8765", True),
        ("127.0.0.1", [], "http://localhost:8765", True),
        ("127.0.0.1", [], "http://localhost:9000", False),  # another local site
        ("127.0.0.1", [], "http://evil.example:8765", False),  # DNS rebinding
        ("127.0.0.1", [], "null", False),
        ("0.0.0.0", ["https://memory.example.com/"], "https://memory.example.com", True),
        ("0.0.0.0", ["https://memory.example.com"], "http://127.0.0.1:8765", False),
        ("0.0.0.0", [], "http://0.0.0.0:8765", False),
    ],
)
def test_which_browser_origins_may_call(host, extra, origin, allowed):
    assert server.OriginPolicy.for_listener(host, 8765, extra).allows(origin) is allowed
