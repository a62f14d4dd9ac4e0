"""`kel serve`: a folder's memory (or every team of a fleet) as an MCP server,
over streamable HTTP with developer tokens, or over stdio as the local user."""
import argparse
import contextlib
import signal
import sys
from typing import Any

from kel import folder, tokens
from kel.extras import require


def add_parser(subparsers: Any) -> None:
    parser = subparsers.add_parser(
        "serve",
        help="serve a memory over MCP (streamable HTTP with developer tokens, or stdio)",
        description="Opens FOLDER in durable mode and serves its memory over MCP: streamable HTTP at /mcp, "
        "every request with 'Authorization: Bearer <token>' (see 'kel token issue'), or stdio as one developer. "
        "With --fleet, serves every team of a fleet at /teams/<team_id>/mcp. "
        "Listens on 127.0.0.1 unless told otherwise; put a TLS reverse proxy in front for anything else.",
    )
    parser.add_argument("folder", metavar="FOLDER", nargs="?", help="the memory folder (not with --fleet)")
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=8765, help="port to listen on (default 8765)")
    parser.add_argument("--sync", choices=folder.SYNC_MODES, default="always", help="journal sync mode")
    parser.add_argument(
        "--embedder",
        metavar="MODULE:CALLABLE",
        help="a callable mapping a list of texts to a list of 768-float lists; without one, the tools that "
        "need an embedding are left out and hybrid_search ranks by text alone",
    )
    parser.add_argument(
        "--allow-origin",
        action="append",
        default=[],
        metavar="ORIGIN",
        help="a browser origin allowed to call, such as https://memory.example.com behind a proxy (repeatable)",
    )
    parser.add_argument("--stdio", action="store_true", help="serve over stdin/stdout as --developer")
    parser.add_argument("--developer", metavar="DEV", help="with --stdio: the developer every call acts as")
    parser.add_argument("--team", metavar="TEAM", help="with --stdio: the developer's team")
    parser.add_argument("--fleet", metavar="STORAGE", help="serve every team of the fleet stored at STORAGE")
    parser.add_argument("--address", metavar="RAY_ADDRESS", help="with --fleet: the Ray cluster (default: local)")
    parser.set_defaults(run=run, parser=parser)


def run(args: argparse.Namespace) -> int:
    usage_error = _usage_error(args)
    if usage_error:
        args.parser.error(usage_error)
    require("serve", "mcp", "starlette", "uvicorn", "jinja2")
    # A terminated server unwinds like an interrupted one: the channel's
    # socket is removed and the journal closed. (uvicorn raises the signal it
    # caught again once it has stopped, which lands here.)
    signal.signal(signal.SIGTERM, _exit_on_signal)
    from kel import access

    try:
        embedder = access.load_embedder(args.embedder) if args.embedder else None
    except (ImportError, AttributeError, ValueError) as error:
        print(f"kel: cannot load the embedder {args.embedder}: {error}", file=sys.stderr)
        return 1
    if args.fleet:
        return _serve_fleet(args, embedder)
    return _serve_folder(args, embedder)


def _exit_on_signal(signum: int, frame: Any) -> None:
    raise SystemExit(0)


def _usage_error(args: argparse.Namespace) -> str | None:
    if args.fleet:
        if args.folder or args.stdio or args.developer or args.team:
            return "--fleet serves a fleet's storage over HTTP: give no FOLDER, --stdio, --developer or --team"
        return None
    if not args.folder:
        return "give a FOLDER (or --fleet STORAGE)"
    if args.address:
        return "--address goes with --fleet"
    if args.stdio:
        if not args.developer:
            return "--stdio needs --developer DEV"
        try:
            tokens.check_developer(args.developer)
        except tokens.TokenRefused as refused:
            return str(refused)
    elif args.developer or args.team:
        return "--developer and --team go with --stdio (over HTTP the token names them)"
    return None


def _serve_folder(args: argparse.Namespace, embedder: Any) -> int:
    import kel_journal

    from kel import access, channel

    with contextlib.ExitStack() as stack:
        try:
            path = stack.enter_context(folder.opened(args.folder, args.sync))
            memory = access.LocalMemory(path, embedder)
            local_channel = channel.ChannelServer(path, memory)
            local_channel.start()
        except (kel_journal.JournalError, OSError) as error:
            print(f"kel: cannot serve {args.folder}: {error}", file=sys.stderr)
            return 1
        stack.callback(local_channel.close)
        if args.stdio:
            _serve_stdio(memory, access.Caller(args.developer, args.team))
        else:
            from kel import server

            site = server.FolderSite(memory)
            origins = server.OriginPolicy.for_listener(args.host, args.port, args.allow_origin)
            _serve_http(server.create_app(site, origins), args, f"{path} at /mcp")
    return 0


def _serve_stdio(memory: Any, caller: Any) -> None:
    import anyio
    from mcp.server.stdio import stdio_server

    from kel import server

    mcp_server = server.single_caller_server(memory, caller)

    async def main() -> None:
        async with stdio_server() as (read_stream, write_stream):
            await mcp_server.run(read_stream, write_stream, mcp_server.create_initialization_options())

    with contextlib.suppress(KeyboardInterrupt):
        anyio.run(main)


def _serve_fleet(args: argparse.Namespace, embedder: Any) -> int:
    require("fleet", "ray")
    import kel_fleet

    from kel import server

    fleet = kel_fleet.connect(args.fleet, address=args.address, sync=args.sync)
    origins = server.OriginPolicy.for_listener(args.host, args.port, args.allow_origin)
    _serve_http(server.create_app(server.FleetSite(fleet, embedder), origins), args, "the fleet at /teams/<team_id>/mcp")
    return 0


def _serve_http(app: Any, args: argparse.Namespace, what: str) -> None:
    import uvicorn

    from kel.server import is_loopback

    host = f"[{args.host}]" if ":" in args.host else args.host
    print(f"kel: serving {what} on http://{host}:{args.port}", file=sys.stderr, flush=True)
    if not is_loopback(args.host):
        print(
            "kel: this listens beyond this machine without TLS: put a TLS reverse proxy in front "
            "(see docs/serving.md)",
            file=sys.stderr,
            flush=True,
        )
    uvicorn.run(app, host=args.host, port=args.port, log_level="warning", access_log=False)
