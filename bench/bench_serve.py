"""kel serve against a bare MCP server of the same SDK that returns the same
text: what serving through kel (token check, the access layer, the engine
call on a worker thread) adds to an MCP tool call over streamable HTTP.

    PYTHONPATH=python python3 bench/bench_serve.py [--calls 1000] [--seconds 5]

Latency: one client per server, one `fetch_rules` call to each in turn, so
both see the same moments of a shared machine; the figure is the median of
each side and their ratio (goal: kel at most 1.25x the bare server).
Throughput: calls per second with 1, 4 and 16 clients calling at once, each
in its own MCP session; short runs of kel and of the bare server in turns,
the median run of each.
Both servers run in processes of their own on this machine; the clients run
in this one. The report goes to bench/results/serve.md.
"""
import argparse
import asyncio
import contextlib
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

import httpx2
from mcp import Client
from mcp.client.streamable_http import streamable_http_client

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from machine import machine  # noqa: E402

WORKSPACE, DEVELOPER = "bench-ws", "bench-dev"

# A memory with the rows a host typically sees: 40 of 60 rules apply to
# the developer (its own and SYSTEM's), beside goals and logs.
SEED = textwrap.dedent("""
    import kel_graph as kg, kel_journal
    kel_journal.open()
    for i in range(60):
        kg.insert_rule(("bench-ws", "GLOBAL", None)[i % 3], ("bench-dev", "SYSTEM", "other-dev")[i % 3],
                       "Rule %d: prefer small, reviewed changes." % i)
    for i in range(14):
        kg.store_project_goal("bench-dev", "bench-ws", "Ship milestone %d." % i)
    for i in range(50):
        kg.insert_episodic_log("bench-ws", "bench-dev", '{"event": "step %d"}' % i)
    print(kg.fetch_rules("bench-ws", "bench-dev"))
    kel_journal.close()
""")

# The bare server: the same SDK and transport settings (its tool schema
# looked up directly, as kel's are), one tool that returns a fixed text and
# its object, no authentication, no engine.
BARE = textwrap.dedent("""
    import json, sys
    import mcp_types as types, uvicorn
    from mcp.server.lowlevel import Server
    from mcp.server.streamable_http_manager import StreamableHTTPASGIApp, StreamableHTTPSessionManager
    from mcp.server.transport_security import TransportSecuritySettings
    from starlette.applications import Starlette
    from starlette.routing import Route

    TEXT = open(sys.argv[1]).read()
    TOOL = types.Tool(name="fetch_rules", description="Fixed rules.",
                      input_schema={"type": "object", "properties": {"workspace_id": {"type": ["string", "null"]}}})

    async def list_tools(ctx, params):
        return types.ListToolsResult(tools=[TOOL])

    async def call_tool(ctx, params):
        return types.CallToolResult(content=[types.TextContent(type="text", text=TEXT)],
                                    structured_content=json.loads(TEXT))

    sessions = StreamableHTTPSessionManager(
        app=Server("bare", on_list_tools=list_tools, on_call_tool=call_tool,
                   get_tool_input_schema={TOOL.name: TOOL.input_schema}.get),
        json_response=True, stateless=True,
        security_settings=TransportSecuritySettings(enable_dns_rebinding_protection=False))
    app = Starlette(routes=[Route("/mcp", endpoint=StreamableHTTPASGIApp(sessions), methods=None)],
                    lifespan=lambda app: sessions.run())
    uvicorn.run(app, host="127.0.0.1", port=int(sys.argv[2]), log_level="warning", access_log=False)
""")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_listening(process, port, timeout_s=60.0):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise SystemExit(f"a server exited early: {process.stderr.read().decode()}")
        with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return
        time.sleep(0.05)
    raise SystemExit("a server did not start listening")


@contextlib.asynccontextmanager
async def client(url, token=None):
    headers = {"Authorization": f"Bearer {token}"} if token else {}
    async with httpx2.AsyncClient(headers=headers, timeout=120) as http:
        async with Client(streamable_http_client(url, http_client=http)) as session:
            yield session


async def call(session):
    result = await session.call_tool("fetch_rules", {"workspace_id": WORKSPACE})
    assert not result.is_error, result
    return result.content[0].text


async def latency(kel, bare, calls):
    """Medians of calls in turns, in milliseconds."""
    times = {"kel": [], "bare": []}
    async with client(*kel) as to_kel, client(*bare) as to_bare:
        assert await call(to_kel) == await call(to_bare)
        for _ in range(50):  # warm-up
            await call(to_kel)
            await call(to_bare)
        for _ in range(calls):
            for name, session in (("kel", to_kel), ("bare", to_bare)):
                start = time.perf_counter()
                await call(session)
                times[name].append((time.perf_counter() - start) * 1000)
    return {name: statistics.median(values) for name, values in times.items()}


async def throughput(kel, bare, clients, seconds, rounds=5):
    """Calls per second of each server with `clients` sessions calling at
    once: short runs of each in turns, the median run of each."""
    rates = {"kel": [], "bare": []}

    async def run(sessions, length):
        done = 0

        async def one(session, deadline):
            nonlocal done
            while time.perf_counter() < deadline:
                await call(session)
                done += 1

        start = time.perf_counter()
        await asyncio.gather(*(one(session, start + length) for session in sessions))
        return done / (time.perf_counter() - start)

    async with contextlib.AsyncExitStack() as stack:
        sessions = {}
        for name, target in (("kel", kel), ("bare", bare)):
            sessions[name] = [await stack.enter_async_context(client(*target)) for _ in range(clients)]
            for session in sessions[name]:
                await call(session)
        for _ in range(rounds):
            for name in ("kel", "bare"):
                rates[name].append(await run(sessions[name], seconds / rounds))
    return {name: statistics.median(values) for name, values in rates.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", type=int, default=1000, help="calls to each server for the latency medians")
    parser.add_argument("--seconds", type=float, default=10.0,
                        help="time each server is measured at each number of clients")
    parser.add_argument("--sync", default="always", choices=["always", "batch", "off"])
    parser.add_argument("--out", default=str(HERE / "results" / "serve.md"))
    args = parser.parse_args()

    work = Path(tempfile.mkdtemp(prefix="bench-serve-"))
    env = dict(os.environ)
    processes = []
    try:
        folder = work / "memory"
        folder.mkdir()
        seeded = subprocess.run([sys.executable, "-c", SEED], cwd=folder, capture_output=True, text=True,
                                env=env, check=True)
        (work / "rules.json").write_text(seeded.stdout.strip())
        issued = subprocess.run([sys.executable, "-m", "kel", "token", "issue", str(folder), "--developer",
                                 DEVELOPER, "--team", "bench-team"], capture_output=True, text=True, env=env,
                                check=True)
        token = issued.stdout.splitlines()[-1]

        kel_port, bare_port = free_port(), free_port()
        processes.append(subprocess.Popen(
            [sys.executable, "-m", "kel", "serve", str(folder), "--port", str(kel_port), "--sync", args.sync],
            stderr=subprocess.PIPE, env=env))
        processes.append(subprocess.Popen([sys.executable, "-c", BARE, str(work / "rules.json"), str(bare_port)],
                                          stderr=subprocess.PIPE, env=env))
        wait_listening(processes[0], kel_port)
        wait_listening(processes[1], bare_port)
        kel = (f"http://127.0.0.1:{kel_port}/mcp", token)
        bare = (f"http://127.0.0.1:{bare_port}/mcp", None)

        medians = asyncio.run(latency(kel, bare, args.calls))
        rates = {clients: asyncio.run(throughput(kel, bare, clients, args.seconds)) for clients in (1, 4, 16)}
    finally:
        for process in processes:
            process.terminate()
            with contextlib.suppress(subprocess.TimeoutExpired):
                process.wait(timeout=30)
        shutil.rmtree(work, ignore_errors=True)

    ratio = medians["kel"] / medians["bare"]
    about = machine(mcp=_version("mcp"), uvicorn=_version("uvicorn"), load=os.getloadavg()[0])
    lines = [
        "# kel serve against a bare MCP server",
        "",
        "`python3 bench/bench_serve.py` (`--calls %d --seconds %g --sync %s`): `fetch_rules` (40 rules, the"
        % (args.calls, args.seconds, args.sync),
        "developer's and SYSTEM's, of 60 in an arena of 125 records) over streamable HTTP, through `kel serve` with a",
        "bearer token, and through a bare server of the same SDK and transport settings that returns the same",
        "text. Clients are `mcp.Client` sessions in one process; both servers run on the same machine.",
        "",
        f"Machine: {json.dumps(about)}",
        "",
        "| median latency of one call (calls in turns) | kel serve | bare server | ratio (goal <= 1.25) |",
        "|---|---|---|---|",
        f"| fetch_rules | {medians['kel']:.3f} ms | {medians['bare']:.3f} ms | {ratio:.3f} |",
        "",
        "| clients at once | kel serve, calls/s | bare server, calls/s | kel / bare |",
        "|---|---|---|---|",
    ]
    for clients, rate in rates.items():
        lines.append(f"| {clients} | {rate['kel']:.0f} | {rate['bare']:.0f} | {rate['kel'] / rate['bare']:.2f} |")
    report = "\n".join(lines) + "\n"
    print(report)
    Path(args.out).write_text(report)


def _version(name):
    from importlib.metadata import version

    return version(name)


if __name__ == "__main__":
    main()
