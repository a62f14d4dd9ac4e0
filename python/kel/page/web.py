"""What every page handler shares: templates, the session of a request,
CSRF checks, security headers and the cookie's attributes."""
from __future__ import annotations

import json
import secrets
from datetime import datetime, timezone
from functools import wraps
from pathlib import Path
from typing import Any, Awaitable, Callable

import jinja2
from starlette.concurrency import run_in_threadpool
from starlette.datastructures import FormData
from starlette.requests import Request
from starlette.responses import HTMLResponse, RedirectResponse, Response

from kel.page.sessions import SESSION_COOKIE, Session, SessionStore

HERE = Path(__file__).parent
LOGIN_COOKIE = "kel_login"

# Only our own files: no inline script or style, no other host, no framing.
SECURITY_HEADERS = {
    "Content-Security-Policy": ("default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                                "form-action 'self'; frame-ancestors 'none'; base-uri 'none'"),
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "X-Frame-Options": "DENY",
    "Cache-Control": "no-store",
}

TEMPLATES = jinja2.Environment(
    loader=jinja2.FileSystemLoader(HERE / "templates"),
    autoescape=True,
    undefined=jinja2.StrictUndefined,
    trim_blocks=True,
    lstrip_blocks=True,
)


def _time_text(ms: int, form: str) -> str:
    """A millisecond time stamp in UTC; one out of the calendar's range (a
    record loaded from elsewhere) as its number."""
    try:
        moment = datetime.fromtimestamp(ms / 1000, tz=timezone.utc)
    except (OverflowError, ValueError, OSError):
        return str(ms)
    if form == "iso":
        return moment.isoformat(timespec="milliseconds").replace("+00:00", "Z")
    return moment.strftime("%Y-%m-%d %H:%M:%S UTC")


def _pretty_json(text: str) -> str:
    try:
        return json.dumps(json.loads(text), indent=2, ensure_ascii=False, sort_keys=True)
    except ValueError:
        return text


TEMPLATES.filters["isotime"] = lambda ms: _time_text(ms, "iso")
TEMPLATES.filters["shorttime"] = lambda ms: _time_text(ms, "short")
TEMPLATES.filters["prettyjson"] = _pretty_json
TEMPLATES.filters["jsontext"] = lambda value: json.dumps(value, ensure_ascii=False)
TEMPLATES.filters["mebibytes"] = lambda n: "unknown" if n is None else f"{n / 2**20:,.1f} MiB"


class PageState:
    """One memory's page: the memory, its sessions, and how it is named."""

    def __init__(self, memory: Any, team_id: str | None) -> None:
        self.memory = memory
        self.team_id = team_id
        self.sessions = SessionStore()


def state(request: Request) -> PageState:
    return request.app.state.page  # type: ignore[no-any-return]


def _prefix(request: Request) -> str:
    """Where the page is mounted: "" at the root, "/teams/<team_id>" for a team."""
    return str(request.scope.get("root_path") or "").rstrip("/")


def url(request: Request, name: str, **params: Any) -> str:
    # The page's own router: mounted inside another app, the request's
    # router is the outer one, which does not know these names.
    return _prefix(request) + str(request.app.router.url_path_for(name, **params))


def cookie_path(request: Request) -> str:
    return _prefix(request) + "/"


def set_cookie(request: Request, response: Response, name: str, value: str) -> None:
    response.set_cookie(name, value, path=cookie_path(request), httponly=True, samesite="strict",
                        secure=request.url.scheme == "https")


def render(request: Request, template: str, status_code: int = 200, **context: Any) -> HTMLResponse:
    session = request.scope.get("kel_session")
    page = state(request)
    body = TEMPLATES.get_template(template).render(
        request=request, session=session, team_id=page.team_id,
        url=lambda name, **params: url(request, name, **params),
        csrf=session.csrf if session else "", **context)
    return HTMLResponse(body, status_code=status_code, headers=SECURITY_HEADERS)


def current_session(request: Request) -> Session | None:
    """The request's session, if its token still authenticates."""
    page = state(request)
    session = page.sessions.get(request.cookies.get(SESSION_COOKIE))
    if session is None:
        return None
    caller = page.memory.authenticate(session.token)
    if caller is None or caller != session.caller:
        page.sessions.end(session.session_id)
        return None
    return session


# A page's handler: the request, and its form when it was posted. Handlers
# run on a worker thread, as the MCP tools' calls do: a memory call can wait
# (on the engine's locks, or on a fleet team far away) without holding up
# the server's other requests.
Handler = Callable[[Request, FormData | None], Response]


def signed_in(handler: Handler) -> Callable[[Request], Awaitable[Response]]:
    """Runs the handler only for a live session; anyone else gets the login
    form. A form that changes something must carry the session's CSRF token."""

    @wraps(handler)
    async def guarded(request: Request) -> Response:
        session = await run_in_threadpool(current_session, request)
        if session is None:
            return RedirectResponse(url(request, "login"), status_code=303, headers=SECURITY_HEADERS)
        request.scope["kel_session"] = session
        form = None
        if request.method == "POST":
            form = await request.form()
            offered = form.get("csrf")
            if not session.csrf_matches(offered if isinstance(offered, str) else None):
                return render(request, "message.html", 403, title="Refused",
                              message="This form did not come from your current session, so nothing was changed. "
                                      "Go back, reload the page and try again.")
        return await run_in_threadpool(handler, request, form)

    return guarded


def new_login_nonce() -> str:
    return secrets.token_urlsafe(24)
