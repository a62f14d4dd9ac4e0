"""The page's handlers."""
from __future__ import annotations

import hmac
import json
from typing import Any

from starlette.concurrency import run_in_threadpool
from starlette.datastructures import FormData
from starlette.requests import Request
from starlette.responses import PlainTextResponse, RedirectResponse, Response

from kel.access import EmbedderError
from kel.page import drawing, status
from kel.page.families import FAMILIES, PAGE_SIZE, Reader, Row
from kel.page.search import Embedder, search_records
from kel.page.sessions import SESSION_COOKIE
from kel.page.web import (LOGIN_COOKIE, SECURITY_HEADERS, cookie_path, current_session, new_login_nonce, render,
                          set_cookie, signed_in, state, url)

# How many records share the picture of a record's neighbourhood.
NEIGHBOURS = 8
# How many of the newest rules, goals and episodes the overview shows.
LATEST = 3
# How many search hits a page shows, best first.
SHOWN_HITS = 50


def reader_of(request: Request) -> Reader:
    return Reader(state(request).memory, request.scope["kel_session"].caller)


# --- Logging in and out -------------------------------------------------

async def login(request: Request) -> Response:
    error = None
    status_code = 200
    if request.method == "POST":
        form = await request.form()
        nonce = request.cookies.get(LOGIN_COOKIE, "")
        offered = form.get("csrf")
        token = form.get("token")
        if not nonce or not isinstance(offered, str) or not hmac.compare_digest(nonce.encode(), offered.encode()):
            error, status_code = "The form expired. Please try again.", 403
        elif not isinstance(token, str) or not token.strip():
            error, status_code = "Enter your access token.", 400
        else:
            page = state(request)
            caller = await run_in_threadpool(page.memory.authenticate, token.strip())
            if caller is None:
                error, status_code = "That token is not valid here.", 401
            else:
                page.sessions.end(request.cookies.get(SESSION_COOKIE))  # a new id at every login
                session = page.sessions.start(token.strip(), caller)
                response: Response = RedirectResponse(url(request, "overview"), status_code=303,
                                                      headers=SECURITY_HEADERS)
                set_cookie(request, response, SESSION_COOKIE, session.session_id)
                response.delete_cookie(LOGIN_COOKIE, path=cookie_path(request))
                return response
    # One nonce for as long as the browser keeps it: a login form in another
    # tab, or any other request that lands here, leaves this form valid.
    nonce = request.cookies.get(LOGIN_COOKIE) or new_login_nonce()
    response = render(request, "login.html", status_code, title="Log in", error=error, login_csrf=nonce)
    set_cookie(request, response, LOGIN_COOKIE, nonce)
    return response


@signed_in
def logout(request: Request, form: FormData | None) -> Response:
    state(request).sessions.end(request.scope["kel_session"].session_id)
    response = RedirectResponse(url(request, "login"), status_code=303, headers=SECURITY_HEADERS)
    response.delete_cookie(SESSION_COOKIE, path=cookie_path(request))
    return response


# --- Reading ---------------------------------------------------------------

@signed_in
def overview(request: Request, form: FormData | None) -> Response:
    reader = reader_of(request)
    counts = status.record_counts(reader)
    chart = drawing.bar_chart_svg([(c.slug, c.title, c.count, c.more) for c in counts],
                                  "Your records by family")
    latest = [(family, family.listing(reader, 0, LATEST).rows) for family in FAMILIES.values()
              if family.slug in ("rules", "goals", "episodes")]
    return render(request, "overview.html", title="Overview", chart=chart, latest=latest,
                  durability=status.durability(state(request).memory))


# Deeper pages than this are not asked for (the limit a family's function
# gets grows with the page).
LAST_PAGE = 100_000


def _page_number(request: Request) -> int:
    """The page asked for, counted from 0."""
    try:
        return min(max(0, int(request.query_params.get("page", "1")) - 1), LAST_PAGE - 1)
    except ValueError:
        return 0


@signed_in
def family_page(request: Request, form: FormData | None) -> Response:
    family = FAMILIES.get(request.path_params["family"])
    if family is None:
        return _not_found(request)
    page = _page_number(request)
    listing = family.listing(reader_of(request), page, PAGE_SIZE)
    return render(request, "family.html", title=family.title, family=family, listing=listing, page=page + 1,
                  page_size=PAGE_SIZE, first_index=page * PAGE_SIZE)


@signed_in
def record_page(request: Request, form: FormData | None) -> Response:
    family = FAMILIES.get(request.path_params["family"])
    key = request.path_params["key"]
    reader = reader_of(request)
    row = family.find(reader, key) if family is not None else None
    if family is None or row is None:
        return _not_found(request)
    neighbours = _neighbours(reader, row)
    nodes = [drawing.Node(n.text, n.family, _record_url(request, n), relation) for n, relation in neighbours]
    picture = drawing.neighbourhood_svg(
        drawing.Node(row.text, row.family, None, ""), nodes,
        f"The {family.noun} {row.key} and {len(nodes)} records near it")
    return render(request, "record.html", title=f"{family.title}: {row.key}", family=family, row=row,
                  picture=picture, neighbours=[(n, relation, _record_url(request, n)) for n, relation in neighbours])


def _record_url(request: Request, row: Row) -> str | None:
    if row.key is None:
        return None
    return url(request, "record", family=row.family, key=row.key)


def _neighbours(reader: Reader, row: Row) -> list[tuple[Row, str]]:
    """Records beside this one: first those of the same workspace, then
    others of the same family, newest first."""
    same_workspace: list[tuple[Row, str]] = []
    same_family: list[tuple[Row, str]] = []
    for family in FAMILIES.values():
        if not family.has_workspace and family.slug != row.family:
            continue
        for other in family.rows(reader, 200):
            if other.key is None or other.key == row.key:
                continue
            if row.workspace is not None and other.workspace == row.workspace:
                same_workspace.append((other, "workspace"))
            elif other.family == row.family:
                same_family.append((other, "family"))
    return (same_workspace + same_family)[:NEIGHBOURS]


@signed_in
def search_page(request: Request, form: FormData | None) -> Response:
    query = request.query_params.get("q", "").strip()
    workspace = request.query_params.get("workspace", "").strip()
    memory = state(request).memory
    reader = reader_of(request)
    embed = _embedding(memory) if getattr(memory, "embedder", None) is not None else None
    embedder_error = None
    hits = []
    if query:
        try:
            hits = search_records(reader, query, embed)
        except EmbedderError as failed:  # the words still rank
            embedder_error, embed = str(failed), None
            hits = search_records(reader, query, None)
    indexed: list[dict[str, Any]] = []
    error = None
    if query and workspace:
        try:
            indexed = reader.call("hybrid_search", workspace_id=workspace, query=query, alpha=0.5)["items"]
        except Exception as refusal:  # refused, or the function's own error: shown
            error = str(refusal)
    return render(request, "search.html", title=f"Search: {query}" if query else "Search", query=query,
                  workspace=workspace, hits=hits[:SHOWN_HITS], found=len(hits), indexed=indexed, error=error,
                  semantic=embed is not None, embedder_error=embedder_error,
                  record_url=lambda row: _record_url(request, row))


def _embedding(memory: Any) -> Embedder:
    """The memory's embedder, any failure of it an EmbedderError."""

    def embed(texts: list[str]) -> list[list[float]]:
        try:
            vectors: list[list[float]] = memory.embed(texts)
            return vectors
        except EmbedderError:
            raise
        except Exception as failed:  # the server's own embedder: whatever it raises
            raise EmbedderError(str(failed) or type(failed).__name__) from failed

    return embed


@signed_in
def identity_page(request: Request, form: FormData | None) -> Response:
    reader = reader_of(request)
    identity = reader.call("fetch_core_identity")
    profile = reader.call("fetch_psych_profile")
    return render(request, "identity.html", title="Identity and profile",
                  identity=identity["identity_payload"] if identity["status"] == "success" else None,
                  profile=profile["profile"] if "key" in profile else None,
                  profile_key=profile.get("key"))


@signed_in
def insights_page(request: Request, form: FormData | None) -> Response:
    delivered = None
    if request.method == "POST":
        delivered = reader_of(request).call("fetch_undelivered_insights")["insights"]
    return render(request, "insights.html", title="Insights", delivered=delivered,
                  shown=[json.dumps(i, ensure_ascii=False) if not isinstance(i, str) else i
                         for i in delivered or []])


# --- Corrections -------------------------------------------------------------

@signed_in
def add_record(request: Request, form: FormData | None) -> Response:
    family = request.path_params["family"]
    assert form is not None  # a POST route: signed_in read its form
    text = str(form.get("text", "")).strip()
    workspace = str(form.get("workspace", "")).strip() or None
    if not text:
        return render(request, "message.html", 400, title="Nothing added", message="The text was empty.",
                      back=url(request, "family", family=family))
    reader = reader_of(request)
    try:
        if family == "rules":
            reader.call("insert_rule", workspace_id=workspace, rule_text=text)
        elif family == "goals":
            reader.call("store_project_goal", workspace_id=workspace, goal_text=text)
        else:
            return _not_found(request)
    except Exception as refusal:  # refused, or the function's own error: shown
        return render(request, "message.html", 400, title="Nothing added", message=str(refusal),
                      back=url(request, "family", family=family))
    return RedirectResponse(url(request, "family", family=family), status_code=303, headers=SECURITY_HEADERS)


@signed_in
def delete_record(request: Request, form: FormData | None) -> Response:
    family = FAMILIES.get(request.path_params["family"])
    key = request.path_params["key"]
    if family is None or family.delete_tool is None:
        return _not_found(request)
    reader = reader_of(request)
    if request.method == "GET":
        row = family.find(reader, key)
        if row is None:
            return _not_found(request)
        return render(request, "confirm_delete.html", title="Delete?", family=family, row=row)
    try:
        result = reader.call(family.delete_tool, node_key_str=key)
    except Exception as refusal:  # refused, or the function's own error: shown
        return render(request, "message.html", 403, title="Not deleted", message=str(refusal),
                      back=url(request, "family", family=family.slug))
    if result.get("status") != "success":
        return render(request, "message.html", 404, title="Not deleted", message=result.get("msg", ""),
                      back=url(request, "family", family=family.slug))
    return render(request, "message.html", title="Deleted", message=f"{result['msg']}: {key}.",
                  back=url(request, "family", family=family.slug))


async def no_such_page(request: Request, error: Exception) -> Response:
    """An address the page does not have. A browser that is not logged in
    is sent to the login form, as from every other page; any other request
    (an MCP client at a wrong path, say) gets a plain 404."""
    if request.method not in ("GET", "HEAD"):
        return PlainTextResponse("Not Found", status_code=404)
    session = await run_in_threadpool(current_session, request)
    if session is None:
        return RedirectResponse(url(request, "login"), status_code=303, headers=SECURITY_HEADERS)
    request.scope["kel_session"] = session
    return _not_found(request)


async def failure(request: Request, error: Exception) -> Response:
    """A read the memory could not answer (a team that is away, a journal
    that failed): the message, not a stack trace."""
    return render(request, "message.html", 500, title="The memory did not answer",
                  message=str(error) or type(error).__name__, back=url(request, "overview"))


def _not_found(request: Request) -> Response:
    return render(request, "message.html", 404, title="Not found",
                  message="There is no such page, or no record of yours with that key.",
                  back=url(request, "overview"))
