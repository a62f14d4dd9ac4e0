"""The memory page's sessions, its mounting per team, and its search
ranking, with the app called in process (no browser, no socket)."""
import re
import uuid

import pytest

pytest.importorskip("mcp")
pytest.importorskip("jinja2")

import anyio  # noqa: E402
import httpx2  # noqa: E402  (the MCP SDK's HTTP client)
import kel_graph as kg  # noqa: E402

from kel import access, server, tokens  # noqa: E402
from kel.page.families import Reader  # noqa: E402
from kel.page.search import search_records  # noqa: E402


def issue(developer, team="team-page"):
    token = tokens.new_token()
    device = tokens.new_device_id()
    kg.provision_api_key(developer, team, tokens.token_hash(token), device, "test")
    return token, device


def developer():
    return f"page-dev-{uuid.uuid4().hex[:8]}"


def folder_app(tmp_path):
    site = server.FolderSite(access.LocalMemory(str(tmp_path)))
    return server.create_app(site, server.OriginPolicy.for_listener("127.0.0.1", 8765))


def visit(app, scenario, base_url="http://127.0.0.1"):
    """Runs scenario(client) against the app; the client keeps cookies as a browser does."""

    async def run():
        async with httpx2.AsyncClient(transport=httpx2.ASGITransport(app=app), base_url=base_url) as client:
            return await scenario(client)

    return anyio.run(run)


async def log_in(client, token, prefix=""):
    form = await client.get(prefix + "/login")
    nonce = re.search(r'name="csrf" value="([^"]+)"', form.text).group(1)
    return await client.post(prefix + "/login", data={"csrf": nonce, "token": token})


def session_cookie(response):
    return next(h for h in response.headers.get_list("set-cookie") if h.startswith("kel_session="))


@pytest.mark.parametrize("base_url, secure", [("http://127.0.0.1", False), ("https://memory.example.org", True)])
def test_session_cookie_is_http_only_strict_and_secure_over_tls(tmp_path, base_url, secure):
    token, _ = issue(developer())
    response = visit(folder_app(tmp_path), lambda client: log_in(client, token), base_url)
    assert response.status_code == 303
    attributes = {part.strip().lower() for part in session_cookie(response).split(";")[1:]}
    assert {"httponly", "samesite=strict", "path=/"} <= attributes
    assert ("secure" in attributes) == secure


def test_login_refuses_bad_tokens_and_forms_without_their_nonce(tmp_path):
    token, _ = issue(developer())

    async def scenario(client):
        assert (await client.post("/login", data={"token": token})).status_code == 403
        refused = await log_in(client, "not-a-token")
        assert refused.status_code == 401 and "That token is not valid here." in refused.text
        assert "kel_session" not in client.cookies
        assert (await client.get("/memory/rules")).headers["location"] == "/login"

    visit(folder_app(tmp_path), scenario)


def test_revoking_the_token_ends_its_open_session(tmp_path):
    token, device = issue(developer())

    async def scenario(client):
        await log_in(client, token)
        assert (await client.get("/memory/rules")).status_code == 200
        kg.revoke_device_key(device)
        assert (await client.get("/memory/rules")).headers["location"] == "/login"

    visit(folder_app(tmp_path), scenario)


class FakeFleet:
    """Teams without Ray: every team's engine is this process's kel_graph."""

    def __init__(self, storage):
        self.storage = str(storage)

    def team(self, team_id):
        return kg

    def status(self):
        return [{"team_id": "team-a", "state": "alive", "node_ip": "10.1.2.3", "rss_bytes": 64 << 20,
                 "memory_requested_bytes": 512 << 20, "journal_bytes": 4096}]


def test_each_team_has_its_own_page_and_admits_only_its_own_tokens(tmp_path):
    pytest.importorskip("kel_fleet")  # the site checks team ids with it
    (tmp_path / "team-a").mkdir()
    (tmp_path / "team-b").mkdir()
    app = server.create_app(server.FleetSite(FakeFleet(tmp_path)), server.OriginPolicy.for_listener("127.0.0.1", 1))
    member, _ = issue(developer(), team="team-a")

    async def scenario(client):
        response = await log_in(client, member, "/teams/team-a")
        assert "path=/teams/team-a/" in session_cookie(response).lower()
        overview = await client.get("/teams/team-a/")
        assert "10.1.2.3" in overview.text and "64.0 MiB" in overview.text and "4,096" in overview.text
        assert 'href="/teams/team-a/memory/rules"' in overview.text
        # The session belongs to team-a's page only, and team-b refuses the token.
        assert (await client.get("/teams/team-b/")).headers["location"] == "/teams/team-b/login"
        assert (await log_in(client, member, "/teams/team-b")).status_code == 401
        assert (await client.get("/teams/team-c/login")).status_code == 404

    visit(app, scenario)


def test_search_ranks_by_words_and_with_an_embedder_by_meaning_too():
    who = developer()
    memory = access.LocalMemory(".")
    caller = access.Caller(who, "team-page")
    for text in ("deploy deploy deploy the staging cluster", "deploy on fridays is forbidden", "unrelated note"):
        memory.call(caller, "insert_rule", {"workspace_id": "ws", "rule_text": text})

    def by_words(reader):
        return [(hit.row.text, round(hit.score, 3)) for hit in search_records(reader, "deploy fridays", None)]

    reader = Reader(memory, caller)
    ranked = by_words(reader)
    assert [text for text, _ in ranked] == ["deploy on fridays is forbidden", "deploy deploy deploy the staging cluster"]
    assert ranked[0][1] == 1.0 and 0.1 < ranked[1][1] < 1.0

    def embedder(texts):
        # The query and the staging text mean the same here; the other does not.
        return [[1.0, 0.0] + [0.0] * 766 if "staging" in t or t == "deploy fridays" else [0.0, 1.0] + [0.0] * 766
                for t in texts]

    meaning = access.LocalMemory(".", embedder)
    hits = search_records(Reader(meaning, caller), "deploy fridays", meaning.embed)
    assert [hit.row.text for hit in hits][0] == "deploy deploy deploy the staging cluster"


def test_search_falls_back_to_words_when_the_embedder_fails(tmp_path):
    def broken(texts):
        raise RuntimeError("model file missing")

    who = developer()
    token, _ = issue(who)
    kg.insert_rule("ws", who, "rotate the signing keys monthly")
    site = server.FolderSite(access.LocalMemory(str(tmp_path), broken))
    app = server.create_app(site, server.OriginPolicy.for_listener("127.0.0.1", 8765))

    async def scenario(client):
        await log_in(client, token)
        return await client.get("/search", params={"q": "signing keys"})

    page = visit(app, scenario)
    assert page.status_code == 200
    assert "the embedder failed (model file missing)" in page.text
    assert "rotate the signing keys monthly" in page.text
