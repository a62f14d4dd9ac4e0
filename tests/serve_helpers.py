"""What the kel serve tests share: a deterministic embedder, running the kel
command as a subprocess, and MCP clients over HTTP with a bearer token."""
import contextlib
import hashlib
import os
import socket
import subprocess
import sys
import time
from pathlib import Path

import kel

TESTS = Path(__file__).resolve().parent
KEL_PYTHON = Path(kel.__file__).resolve().parents[1]


def embed(texts):
    """768 values per text from its SHA-256: the same text, the same vector."""
    vectors = []
    for text in texts:
        data = b"".join(hashlib.sha256(f"{k}:{text}".encode()).digest() for k in range(24))
        vectors.append([byte / 255.0 - 0.5 for byte in data])
    return vectors


EMBEDDER = "serve_helpers:embed"


def environment():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(KEL_PYTHON), str(TESTS), env.get("PYTHONPATH", "")])
    return env


def kel_command(*args, **kwargs):
    return subprocess.run(
        [sys.executable, "-m", "kel", *args], capture_output=True, text=True, env=environment(), timeout=120, **kwargs
    )


def issue_token(folder, developer, team="core", *extra):
    done = kel_command("token", "issue", str(folder), "--developer", developer, "--team", team, *extra)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()[-1]


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class KelServer:
    """`kel serve ...` in a subprocess, listening on a free port."""

    def __init__(self, *args, port=None):
        self.port = port or free_port()
        self.process = subprocess.Popen(
            [sys.executable, "-m", "kel", "serve", *args, "--port", str(self.port)],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            env=environment(),
        )
        self._wait_until_listening()

    def url(self, path="/mcp"):
        return f"http://127.0.0.1:{self.port}{path}"

    def _wait_until_listening(self, timeout_s=60.0):
        deadline = time.monotonic() + timeout_s
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError(f"kel serve exited: {self.process.stderr.read().decode()}")
            with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                return
            time.sleep(0.05)
        self.stop()
        raise AssertionError("kel serve did not start listening")

    def kill(self):
        self.process.kill()
        self.process.wait(timeout=30)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.kill()
        self.process.stderr.close()


@contextlib.contextmanager
def served(*args):
    server = KelServer(*args)
    try:
        yield server
    finally:
        server.stop()


@contextlib.asynccontextmanager
async def http_client(url, token=None, headers=None):
    """An mcp.Client over streamable HTTP, with the token as a bearer header."""
    import httpx2
    from mcp import Client
    from mcp.client.streamable_http import streamable_http_client

    all_headers = dict(headers or {})
    if token is not None:
        all_headers["Authorization"] = f"Bearer {token}"
    async with httpx2.AsyncClient(headers=all_headers, timeout=60) as http:
        async with Client(streamable_http_client(url, http_client=http)) as client:
            yield client


def stdio_client(folder, developer, *extra):
    """An mcp.Client that starts `kel serve FOLDER --stdio` as its server."""
    from mcp import Client
    from mcp.client.stdio import StdioServerParameters

    arguments = ["-m", "kel", "serve", str(folder), "--stdio", "--developer", developer, *extra]
    return Client(StdioServerParameters(command=sys.executable, args=arguments, env=environment()))


async def answer_of(client, name, arguments):
    """A tool's answer as the module's: its JSON text, or {"error": message}.
    The structured content must be the same value as the text."""
    import json

    result = await client.call_tool(name, arguments)
    text = result.content[0].text
    if result.is_error:
        return {"error": text}
    value = json.loads(text)
    assert result.structured_content == (value if isinstance(value, dict) else {"result": value})
    return text
