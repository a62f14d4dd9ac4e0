"""The memory page against MCP at scale: the rules page and a search, each
timed against the same fetch through MCP, on one `kel serve` app holding the
host mix (bench/host_mix.py) of --nodes records.

The server runs in a process of its own (it builds the arena, provisions a
token and serves on a free port); this process is the client, a browser's
HTTP requests with a session cookie on one side and the MCP SDK's client on
the other, taken in turns. Writes bench/results/page.md.

    python3 bench/bench_page.py --nodes 1000000
"""
import argparse
import asyncio
import json
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEVELOPER = "dev-1"
QUERY = "pull requests under 120 lines"


def pairs_of(get_page):
    """(label, page request, MCP tool call) for each row of the report."""
    return [
        ("rules page (GET /memory/rules) / MCP fetch_rules",
         lambda: get_page("/memory/rules", None), ("fetch_rules", {"workspace_id": "GLOBAL"})),
        ("search page (GET /search?q=...) / MCP hybrid_search",
         lambda: get_page("/search", {"q": QUERY}),
         ("hybrid_search", {"workspace_id": "ws-1", "query": QUERY, "alpha": 0.5})),
    ]


def in_process(memory, token, calls):
    """The same pairs without sockets, in one event loop: the page's app
    called as ASGI, the tools through the MCP SDK's client in memory."""
    import anyio
    import httpx2
    from mcp import Client

    from kel import server

    caller = memory.authenticate(token)
    app = server.create_app(server.FolderSite(memory), server.OriginPolicy(frozenset()))

    async def run():
        page = httpx2.AsyncClient(transport=httpx2.ASGITransport(app=app), base_url="http://127.0.0.1")
        form = await page.get("/login")
        nonce = re.search(r'name="csrf" value="([^"]+)"', form.text).group(1)
        assert (await page.post("/login", data={"csrf": nonce, "token": token})).status_code == 303
        results = {}
        async with Client(server.single_caller_server(memory, caller)) as client:
            for label, get_page, (tool, arguments) in pairs_of(lambda path, params: page.get(path, params=params)):
                page_ms, mcp_ms = [], []
                for i in range(calls + 5):
                    start = time.perf_counter()
                    assert (await get_page()).status_code == 200
                    elapsed_page = (time.perf_counter() - start) * 1000
                    start = time.perf_counter()
                    assert not (await client.call_tool(tool, arguments)).is_error
                    if i >= 5:
                        page_ms.append(elapsed_page)
                        mcp_ms.append((time.perf_counter() - start) * 1000)
                results[label] = {"page": page_ms, "mcp": mcp_ms}
        return results

    return anyio.run(run)


def serve(nodes, port, folder, calls):
    """The server side: the arena, a token for DEVELOPER, the in-process
    figures, then kel serve's app on the port."""
    sys.path.insert(0, HERE)
    import host_mix
    import kel_graph as kg
    import uvicorn

    from kel import access, server, tokens

    store = host_mix.ModuleStore()
    for family, fields in host_mix.mix_rows(nodes):
        store.insert(family, fields)
    token = tokens.new_token()
    kg.provision_api_key(DEVELOPER, "team-bench", tokens.token_hash(token), "bench-device", "bench")
    memory = access.LocalMemory(folder)
    local = in_process(memory, token, calls)
    print(json.dumps({"token": token, "nodes": json.loads(kg.fetch_graph_metrics())["total_nodes"],
                      "in_process": local}), flush=True)
    site = server.FolderSite(memory)
    app = server.create_app(site, server.OriginPolicy.for_listener("127.0.0.1", port))
    uvicorn.run(app, host="127.0.0.1", port=port, log_level="warning", access_log=False)


def row(label, r):
    page_median, mcp_median = statistics.median(r["page"]), statistics.median(r["mcp"])
    return (f"| {label} | {page_median:.1f} ms | {percentile(r['page'], 0.99):.1f} ms | {mcp_median:.1f} ms | "
            f"{percentile(r['mcp'], 0.99):.1f} ms | {page_median / mcp_median:.2f} |")


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


async def measure(base, token, calls):
    import httpx2
    from mcp import Client
    from mcp.client.streamable_http import streamable_http_client

    page = httpx2.AsyncClient(base_url=base, follow_redirects=False, timeout=60)
    form = await page.get("/login")
    nonce = re.search(r'name="csrf" value="([^"]+)"', form.text).group(1)
    signed_in = await page.post("/login", data={"csrf": nonce, "token": token})
    assert signed_in.status_code == 303, signed_in.text
    mcp_http = httpx2.AsyncClient(headers={"Authorization": f"Bearer {token}"}, timeout=60)
    results = {}
    async with Client(streamable_http_client(base + "/mcp", http_client=mcp_http)) as client:
        for label, get_page, (tool, arguments) in pairs_of(lambda path, params: page.get(path, params=params)):
            page_ms, mcp_ms = [], []
            for i in range(calls + 5):
                start = time.perf_counter()
                response = await get_page()
                elapsed_page = (time.perf_counter() - start) * 1000
                assert response.status_code == 200, response.status_code
                start = time.perf_counter()
                result = await client.call_tool(tool, arguments)
                elapsed_mcp = (time.perf_counter() - start) * 1000
                assert not result.is_error, result.content
                if i >= 5:  # the first calls warm both sides up
                    page_ms.append(elapsed_page)
                    mcp_ms.append(elapsed_mcp)
            results[label] = {"page": page_ms, "mcp": mcp_ms, "page_bytes": len(response.content),
                              "mcp_bytes": len(result.content[0].text)}
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--calls", type=int, default=200)
    parser.add_argument("--out", default=os.path.join(HERE, "results", "page.md"))
    parser.add_argument("--serve-side", nargs=2, metavar=("PORT", "FOLDER"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve_side:
        return serve(args.nodes, int(args.serve_side[0]), args.serve_side[1], args.calls)

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with tempfile.TemporaryDirectory() as folder:
        started = time.monotonic()
        server = subprocess.Popen([sys.executable, __file__, "--nodes", str(args.nodes), "--calls", str(args.calls),
                                   "--serve-side", str(port), folder], stdout=subprocess.PIPE, text=True)
        try:
            ready = json.loads(server.stdout.readline())
            built_s = time.monotonic() - started
            base = f"http://127.0.0.1:{port}"
            for _ in range(200):
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.1)
            load_before = os.getloadavg()[0]
            results = asyncio.run(measure(base, ready["token"], args.calls))
            load_after = os.getloadavg()[0]
        finally:
            server.terminate()
            server.wait(30)

    sys.path.insert(0, HERE)
    from machine import machine

    info = machine()
    lines = [
        "# The memory page against MCP",
        "",
        f"Measured {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())} on {info['cpu']} ({info['cores']} cores, "
        f"{info['memory_gb']} GB), Python {info['python']}; `python3 bench/bench_page.py --nodes {args.nodes}`.",
        "",
        f"One `kel serve` app (no embedder) holding the host mix of {ready['nodes']:,} nodes (built in "
        f"{built_s:.0f} s), as developer `{DEVELOPER}`. Each row takes {args.calls} page requests (HTTP with a "
        "session cookie, the whole HTML page rendered) in turns with as many MCP tool calls (the MCP SDK's "
        "client over streamable HTTP with the bearer token), after 5 of each to warm up; times are as the "
        f"client sees them. The machine is shared: its load average was {load_before:.1f} before the "
        f"timed requests and {load_after:.1f} after them, on {info['cores']} cores.",
        "",
        "Over HTTP (uvicorn on a port, as `kel serve` runs):",
        "",
        "| Request | page median | page p99 | MCP median | MCP p99 | page / MCP (median) | page bytes | MCP bytes |",
        "|---|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for label, r in results.items():
        lines.append(row(label, r) + f" {r['page_bytes']:,} | {r['mcp_bytes']:,} |")
    lines += [
        "",
        "In the server's process before it listens, without sockets (the page's app called as ASGI, the tools "
        "through the MCP SDK's client in memory, in one event loop), so that mostly the two sides' own work "
        "is timed:",
        "",
        "| Request | page median | page p99 | MCP median | MCP p99 | page / MCP (median) |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    for label, r in ready["in_process"].items():
        lines.append(row(label, r))
    lines += [
        "",
        f"The search is `{QUERY}`. The page ranks the developer's rules, goals, episodes, knowledge items and "
        "external knowledge (the newest 2,000 of each) by their words; MCP's `hybrid_search` ranks the nodes of workspace `ws-1` that carry the properties it "
        "looks for (none in this mix, whose records keep their workspace in the node), so the MCP side is "
        "the cost of the call itself.",
        "",
    ]
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out, "w") as f:
        f.write("\n".join(lines))
    print("\n".join(lines))


if __name__ == "__main__":
    main()
