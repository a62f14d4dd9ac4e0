"""The memory as an MCP server: one low-level MCP server whose tools are the
offered functions of access.Memory, reached over stdio (as the local user who
started it) or over streamable HTTP, where every request carries a developer
token.

create_app builds the Starlette app. It serves MCP at /mcp for a folder and at
/teams/<team_id>/mcp for a fleet; more routes per memory (the memory page)
come from ROUTE_PROVIDERS, each a function of the site that returns routes.
"""
import abc
import dataclasses
import ipaddress
import json
import os
from collections.abc import Callable, Iterable
from typing import Any

import anyio
import mcp_types as types
from mcp.server.lowlevel import Server
from mcp.server.streamable_http_manager import StreamableHTTPSessionManager
from mcp.server.transport_security import TransportSecuritySettings
from mcp.shared.exceptions import MCPError
from starlette.applications import Starlette
from starlette.datastructures import Headers
from starlette.responses import Response
from starlette.routing import BaseRoute, Route
from starlette.types import Receive, Scope, Send

from kel import access, tools
from kel.page.mount import page_routes

MAX_BODY_BYTES = 4 << 20
# Where a request's memory and caller travel from the HTTP layer to the tools.
SCOPE_KEY = "kel.access"

Resolver = Callable[[Any], tuple[access.Memory, access.Caller]]


class Site(abc.ABC):
    """What a server serves: the memory of a folder, or every team of a fleet,
    all with one embedder (or none)."""

    embedder: access.Embedder | None

    @abc.abstractmethod
    def memory_for(self, team_id: str | None) -> access.Memory | None:
        """The memory at a path (team_id None: the folder's), or None."""


class FolderSite(Site):
    def __init__(self, memory: access.LocalMemory) -> None:
        self.memory = memory
        self.embedder = memory.embedder

    def memory_for(self, team_id: str | None) -> access.Memory | None:
        return self.memory if team_id is None else None


class FleetSite(Site):
    """Teams that exist in the fleet's storage; a path never starts a new team."""

    def __init__(self, fleet: Any, embedder: access.Embedder | None = None) -> None:
        self.fleet = fleet
        self.embedder = embedder
        self._teams: dict[str, access.TeamMemory] = {}

    def memory_for(self, team_id: str | None) -> access.Memory | None:
        if team_id is None:
            return None
        known = self._teams.get(team_id)
        if known is not None:
            return known
        from kel_fleet import check_team_id

        try:
            check_team_id(team_id)
        except ValueError:
            return None
        if not os.path.isdir(os.path.join(self.fleet.storage, team_id)):
            return None
        return self._teams.setdefault(team_id, access.TeamMemory(self.fleet, team_id, self.embedder))


@dataclasses.dataclass(frozen=True)
class OriginPolicy:
    """Which browser origins may call (DNS-rebinding defence): requests
    without an Origin header (assistants, scripts) pass; a browser's must be
    the server's own loopback origin or one named with --allow-origin."""

    allowed: frozenset[str]

    @classmethod
    def for_listener(cls, host: str, port: int, extra: Iterable[str] = ()) -> "OriginPolicy":
        allowed = {origin.rstrip("/") for origin in extra}
        if is_loopback(host):
            allowed |= {f"http://127.0.0.1:{port}", f"http://localhost:{port}", f"http://[::1]:{port}"}
        return cls(frozenset(allowed))

    def allows(self, origin: str | None) -> bool:
        return origin is None or origin in self.allowed


def is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def build_server(resolve: Resolver, with_embedder: bool) -> Server[Any]:
    """The MCP server; resolve(ctx) names the memory and caller of a request.
    Every memory it serves has an embedder, or none has."""
    listed = list(tools.tools_for(with_embedder))
    schemas = {tool.name: tool.input_schema for tool in listed}

    async def list_tools(ctx: Any, params: types.PaginatedRequestParams | None) -> types.ListToolsResult:
        return types.ListToolsResult(tools=listed)

    async def call_tool(ctx: Any, params: types.CallToolRequestParams) -> types.CallToolResult:
        memory, caller = resolve(ctx)
        if params.name not in memory.offers():
            raise MCPError(types.INVALID_PARAMS, f"Unknown tool: {params.name}")
        try:
            if memory.in_process and params.name in access.QUICK_READS:
                text = _call(memory, caller, params.name, params.arguments)
            else:
                text = await anyio.to_thread.run_sync(_call, memory, caller, params.name, params.arguments)
        except _Failed as failed:
            return tools.error(failed.message)
        return tools.result(text)

    return Server(
        "kel",
        version=_version(),
        on_list_tools=list_tools,
        on_call_tool=call_tool,
        # Checks of argument headers read a tool's schema here rather than
        # listing every tool for each call.
        get_tool_input_schema=schemas.get,
    )


class _Failed(Exception):
    def __init__(self, message: str) -> None:
        self.message = message


def _call(memory: access.Memory, caller: access.Caller, name: str, arguments: dict[str, Any] | None) -> str:
    """One call, its failure (the engine's own message) caught where it happens."""
    try:
        return memory.call(caller, name, arguments)
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as error:  # the engine's internal faults derive from BaseException
        raise _Failed(str(error) or type(error).__name__) from None


def single_caller_server(memory: access.Memory, caller: access.Caller) -> Server[Any]:
    """Every request as one caller: stdio (the local user) and in-process use."""
    return build_server(lambda ctx: (memory, caller), memory.embedder is not None)


def _http_resolver(ctx: Any) -> tuple[access.Memory, access.Caller]:
    request = ctx.request
    if request is None or SCOPE_KEY not in request.scope:
        raise MCPError(types.INVALID_REQUEST, "request without an authenticated caller")
    found: tuple[access.Memory, access.Caller] = request.scope[SCOPE_KEY]
    return found


# Routes that more features (the memory page) add to the app.
ROUTE_PROVIDERS: list[Callable[[Site], list[BaseRoute]]] = [page_routes]


def create_app(site: Site, origins: OriginPolicy, max_body_bytes: int = MAX_BODY_BYTES) -> Starlette:
    server = build_server(_http_resolver, site.embedder is not None)
    sessions = StreamableHTTPSessionManager(
        app=server,
        json_response=True,
        stateless=True,
        # The Origin check is ours (AuthenticatedEndpoint), made before the token's.
        security_settings=TransportSecuritySettings(enable_dns_rebinding_protection=False),
        max_request_body_size=max_body_bytes,
    )

    def endpoint(team_param: bool) -> "AuthenticatedEndpoint":
        return AuthenticatedEndpoint(site, sessions.handle_request, origins, max_body_bytes, team_param)

    if isinstance(site, FleetSite):
        routes: list[BaseRoute] = [Route("/teams/{team_id}/mcp", endpoint=endpoint(True), methods=None)]
    else:
        routes = [Route("/mcp", endpoint=endpoint(False), methods=None)]
    for provider in ROUTE_PROVIDERS:
        routes.extend(provider(site))
    return Starlette(routes=routes, lifespan=lambda app: sessions.run())


class AuthenticatedEndpoint:
    """The MCP endpoint of one site: checks the Origin, finds the memory,
    authenticates the bearer token (401 when missing, unknown or revoked) and
    bounds the body, then hands the request on with its caller."""

    def __init__(
        self, site: Site, app: Any, origins: OriginPolicy, max_body_bytes: int, team_param: bool
    ) -> None:
        self.site = site
        self.app = app
        self.origins = origins
        self.max_body_bytes = max_body_bytes
        self.team_param = team_param

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        headers = Headers(scope=scope)
        if not self.origins.allows(headers.get("origin")):
            return await _error(403, "Origin not allowed", scope, receive, send)
        team_id = scope.get("path_params", {}).get("team_id") if self.team_param else None
        memory = self.site.memory_for(team_id)
        if memory is None:
            return await _error(404, "No such memory", scope, receive, send)
        token = _bearer(headers.get("authorization"))
        try:
            if memory.in_process:  # one quick read: validate_developer_token
                caller = memory.authenticate(token)
            else:
                caller = await anyio.to_thread.run_sync(memory.authenticate, token)
        except Exception as error:  # a fleet team that cannot answer now
            return await _error(503, f"Memory unavailable: {error}", scope, receive, send)
        if caller is None:
            reason = "missing" if token is None else "unknown or revoked"
            return await _error(
                401,
                f"Unauthorized: bearer token {reason}",
                scope,
                receive,
                send,
                {"WWW-Authenticate": 'Bearer realm="kel", error="invalid_token"'},
            )
        declared = headers.get("content-length")
        if declared is not None and declared.isdigit() and int(declared) > self.max_body_bytes:
            return await _error(413, f"Request body larger than {self.max_body_bytes} bytes", scope, receive, send)
        scope[SCOPE_KEY] = (memory, caller)
        await self.app(scope, receive, send)


def _bearer(authorization: str | None) -> str | None:
    if not authorization:
        return None
    scheme, _, token = authorization.partition(" ")
    if scheme.lower() != "bearer":
        return None
    return token.strip() or None


async def _error(
    status: int, message: str, scope: Scope, receive: Receive, send: Send, headers: dict[str, str] | None = None
) -> None:
    """A JSON-RPC error body, so that MCP clients read the refusal as an MCP error."""
    body = json.dumps({"jsonrpc": "2.0", "id": None, "error": {"code": types.INVALID_REQUEST, "message": message}})
    response = Response(body, status_code=status, headers=headers, media_type="application/json")
    await response(scope, receive, send)


def _version() -> str:
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("kel_graph")
    except PackageNotFoundError:
        return "0"
