"""The memory page: a developer sees, searches and corrects what the
assistant remembers about them, in a browser.

`create_page_app(memory)` returns a Starlette app to mount at "/" (or at
"/teams/<team_id>/" for one team of a fleet). `memory` is the access layer's
memory object: everything the page reads and changes goes through its
`authenticate` and `call`, so the page follows the same rules as the MCP
tools.
"""
from __future__ import annotations

from typing import Any

from starlette.applications import Starlette
from starlette.routing import Mount, Route
from starlette.staticfiles import StaticFiles

from kel.page import views
from kel.page.web import HERE, PageState

__all__ = ["create_page_app"]


def create_page_app(memory: Any, team_id: str | None = None) -> Starlette:
    routes = [
        Route("/", views.overview, name="overview"),
        Route("/login", views.login, methods=["GET", "POST"], name="login"),
        Route("/logout", views.logout, methods=["POST"], name="logout"),
        Route("/search", views.search_page, name="search"),
        Route("/identity", views.identity_page, name="identity"),
        Route("/insights", views.insights_page, methods=["GET", "POST"], name="insights"),
        Route("/memory/{family}", views.family_page, name="family"),
        Route("/memory/{family}/add", views.add_record, methods=["POST"], name="add"),
        Route("/memory/{family}/{key}", views.record_page, name="record"),
        Route("/memory/{family}/{key}/delete", views.delete_record, methods=["GET", "POST"], name="delete"),
        Mount("/static", StaticFiles(directory=HERE / "static"), name="static"),
    ]
    app = Starlette(routes=routes, exception_handlers={404: views.no_such_page, Exception: views.failure})
    app.state.page = PageState(memory, team_id)
    return app
