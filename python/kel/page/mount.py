"""The page inside `kel serve`: at "/" for a folder, at "/teams/<team_id>/"
for each team of a fleet (the MCP endpoints stay where they are, matched
first)."""
from __future__ import annotations

from typing import Any

from starlette.responses import PlainTextResponse
from starlette.routing import BaseRoute, Mount
from starlette.types import Receive, Scope, Send

from kel.page import create_page_app


class TeamPages:
    """One page app per team of the fleet, made when the team is first asked for."""

    def __init__(self, site: Any) -> None:
        self.site = site
        self.apps: dict[str, Any] = {}

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        team_id = scope["path_params"]["team_id"]
        app = self.apps.get(team_id)
        if app is None:
            memory = self.site.memory_for(team_id)
            if memory is None:
                await PlainTextResponse("No such team", status_code=404)(scope, receive, send)
                return
            app = self.apps.setdefault(team_id, create_page_app(memory, team_id))
        await app(scope, receive, send)


def page_routes(site: Any) -> list[BaseRoute]:
    from kel.server import FleetSite, FolderSite

    if isinstance(site, FleetSite):
        return [Mount("/teams/{team_id}", app=TeamPages(site))]
    if isinstance(site, FolderSite):
        return [Mount("/", app=create_page_app(site.memory))]
    return []
