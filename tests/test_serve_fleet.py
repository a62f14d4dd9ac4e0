"""kel serve --fleet: two teams of a fleet on a two-node Ray cluster, each at
its own path, every token kept to its team."""
import contextlib
import json

import pytest

ray = pytest.importorskip("ray")
pytest.importorskip("mcp")

import anyio  # noqa: E402
import httpx2  # noqa: E402
from ray_cluster import two_node_cluster  # noqa: E402
from serve_helpers import answer_of, http_client, served  # noqa: E402

import kel_fleet  # noqa: E402
from kel import tokens  # noqa: E402


@pytest.fixture(scope="module")
def cluster():
    with two_node_cluster() as cluster:
        yield cluster


def provisioned(team, developer, account_team):
    token = tokens.new_token()
    team.provision_api_key(developer, account_team, tokens.token_hash(token), f"{developer}-laptop", "")
    return token


def test_each_team_served_at_its_path_with_tokens_kept_to_it(cluster, tmp_path):
    storage = tmp_path / "storage"
    fleet = kel_fleet.connect(str(storage), cluster.address)
    team_a, team_b = fleet.team("team-a"), fleet.team("team-b")
    token_a = provisioned(team_a, "ann", "team-a")
    token_b = provisioned(team_b, "ben", "team-b")
    # Held by team-a's memory but naming team-b: valid nowhere.
    misfiled = provisioned(team_a, "cat", "team-b")
    try:
        with served("--fleet", str(storage), "--address", cluster.address) as server:
            url_a, url_b = server.url("/teams/team-a/mcp"), server.url("/teams/team-b/mcp")

            async def session():
                async with http_client(url_a, token_a) as as_ann, http_client(url_b, token_b) as as_ben:
                    await answer_of(as_ann, "insert_rule", {"workspace_id": "ws", "rule_text": "team a only"})
                    return (await answer_of(as_ann, "fetch_rules", {"workspace_id": "ws"}),
                            await answer_of(as_ben, "fetch_rules", {"workspace_id": "ws"}))

            seen_by_ann, seen_by_ben = anyio.run(session)
            assert "team a only" in seen_by_ann and json.loads(seen_by_ben)["rules"] == []

            listing = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/list", "params": {}})

            def status(url, token):
                return httpx2.post(url, content=listing, timeout=60, headers={
                    "Authorization": f"Bearer {token}", "Content-Type": "application/json",
                    "Accept": "application/json, text/event-stream"}).status_code

            assert status(url_a, token_a) == 200 and status(url_b, token_b) == 200
            assert status(url_b, token_a) == 401 and status(url_a, token_b) == 401
            assert status(url_a, misfiled) == 401 and status(url_b, misfiled) == 401
            assert status(server.url("/teams/team-z/mcp"), token_a) == 404
            assert status(server.url("/teams/..%2Fteam-a/mcp"), token_a) == 404
            assert not (storage / "team-z").exists()  # a path never starts a team
    finally:
        for entry in ray.util.list_named_actors(all_namespaces=True):
            if entry["namespace"] == fleet.namespace:
                with contextlib.suppress(ValueError):
                    ray.kill(ray.get_actor(entry["name"], namespace=fleet.namespace), no_restart=True)
