"""README.md stays short, and every code block in it works as written.

- python blocks run in a fresh interpreter in a temporary folder;
- the `kel` command lines (sh blocks) and the stdio client configuration
  (the json block) run in order as one session, the way a new user follows
  them, with a temporary folder as the home folder (`~`, and `/home/you` in
  the configuration); the server is started on a free port instead of the
  default one, so that a busy port cannot fail the run;
- install and set-up lines, which build or install everything, are checked
  instead: the wheels' names, the extras, and that each script exists, parses
  and accepts the flags shown;
- the layout block names folders that exist.
"""
import asyncio
import os
import pathlib
import re
import shlex
import signal
import socket
import subprocess
import sys
import time
import tomllib

import pytest

REPO = pathlib.Path(__file__).resolve().parent.parent
README = REPO / "README.md"
BLOCK = re.compile(r"^```(\w*)\n(.*?)^```", re.M | re.S)
MAX_LINES = 250


def readme_blocks(lang):
    text = README.read_text(encoding="utf-8")
    return [body for kind, body in BLOCK.findall(text) if kind == lang]


def command_lines(block):
    """The commands of a shell block, without their trailing comments."""
    lines = []
    for line in block.splitlines():
        words = shlex.split(line, comments=True)
        if words:
            lines.append(words)
    return lines


def shell_commands():
    return [words for block in readme_blocks("sh") for words in command_lines(block)]


def pyproject():
    return tomllib.loads((REPO / "pyproject.toml").read_text(encoding="utf-8"))


def test_readme_is_short():
    lines = README.read_text(encoding="utf-8").count("\n")
    assert lines <= MAX_LINES, f"README.md has {lines} lines; keep it under {MAX_LINES} and move detail to docs/"


def test_every_block_is_checked():
    kinds = {kind for kind, _ in BLOCK.findall(README.read_text(encoding="utf-8"))}
    assert kinds <= {"python", "sh", "json", "text"}, f"no check for README blocks of kind {kinds}"
    for words in shell_commands():
        assert words[0] in ("pip", "bash", "kel"), f"no check for the README command {shlex.join(words)}"


@pytest.mark.parametrize("block", readme_blocks("python"), ids=lambda b: b.splitlines()[0][:40])
def test_python_block_runs(block, tmp_path):
    if "kel_fleet" in block:
        pytest.importorskip("ray")
    proc = subprocess.run([sys.executable, "-c", block], cwd=tmp_path, capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr


def test_install_lines_name_real_wheels_and_extras():
    project = pyproject()["project"]
    version, extras = project["version"], project["optional-dependencies"]
    installs = [words[2:] for words in shell_commands() if words[:2] == ["pip", "install"]]
    prose = re.findall(r'pip install "kel_graph\[(\w+)\]"', README.read_text(encoding="utf-8"))
    assert installs or prose
    for args in installs:
        for arg in args:
            wheel = re.fullmatch(r"kel_graph-(.+)-cp311-abi3-manylinux2014_(\w+)\.manylinux_2_17_(\w+)\.whl", arg)
            assert wheel, f"not a release wheel's name: {arg}"
            assert wheel[1] == version and wheel[2] == wheel[3] and wheel[2] in ("x86_64", "aarch64"), arg
    for extra in prose:
        assert extra in extras, f'README installs "kel_graph[{extra}]", which pyproject.toml does not define'


def script_help(path):
    """`bash SCRIPT --help`, in a session of its own: a script that does not
    know --help would start its real work, which must not outlive the test."""
    proc = subprocess.Popen(["bash", str(path), "--help"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        raise AssertionError(f"{path.name} --help did not answer within 30 s: it does not know --help")
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)


def test_setup_scripts_exist_and_accept_their_flags():
    scripts = [words[1:] for words in shell_commands() if words[0] == "bash"]
    assert scripts
    for script, *flags in scripts:
        path = REPO / script
        assert path.is_file(), f"README runs {script}, which does not exist"
        syntax = subprocess.run(["bash", "-n", str(path)], capture_output=True, text=True)
        assert syntax.returncode == 0, syntax.stderr
        if flags:
            usage = script_help(path)
            assert usage.returncode == 0, usage.stderr
            for flag in flags:
                assert re.search(rf"(^|\s){re.escape(flag)}\b", usage.stdout), f"{script} --help does not offer {flag}"


def test_layout_names_existing_folders():
    (layout,) = readme_blocks("text")
    for line in layout.splitlines():
        folder = line.split()[0]
        assert (REPO / folder).is_dir(), f"README's layout names {folder}, which does not exist"


def test_links_reach_files():
    text = README.read_text(encoding="utf-8")
    targets = re.findall(r"\]\(([^)#\s]+)(?:#[^)]*)?\)", text)
    assert targets
    missing = [t for t in targets if "://" not in t and not (REPO / t).exists()]
    assert not missing, f"README links to files that do not exist: {missing}"
    headings = {re.sub(r"[^\w\- ]", "", h.lower()).replace(" ", "-") for h in re.findall(r"^#+ (.+)$", text, re.M)}
    anchors = set(re.findall(r"\]\(#([^)]+)\)", text))
    assert anchors <= headings, f"README links to sections it does not have: {anchors - headings}"


# --- the kel command as a user runs it -------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        assert proc.poll() is None, f"kel serve exited with {proc.returncode}: {proc.stderr.read()}"
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.1)
    raise AssertionError(f"kel serve did not listen on port {port} within {seconds} s")


def initialize(port, token=None):
    import httpx

    headers = {"Accept": "application/json, text/event-stream", "Content-Type": "application/json"}
    if token is not None:
        headers["Authorization"] = f"Bearer {token}"
    request = {"jsonrpc": "2.0", "id": 1, "method": "initialize",
               "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                          "clientInfo": {"name": "readme", "version": "1"}}}
    return httpx.post(f"http://127.0.0.1:{port}/mcp", json=request, headers=headers, timeout=30)


async def stdio_tool_names(config, cwd, env):
    from mcp import Client
    from mcp.client.stdio import StdioServerParameters

    (server,) = config["mcpServers"].values()
    params = StdioServerParameters(command=server["command"], args=server["args"], cwd=str(cwd), env=env)
    async with Client(params) as client:
        return {tool.name for tool in (await client.list_tools()).tools}


def test_kel_commands_run_as_written(tmp_path):
    for module in ("mcp", "starlette", "uvicorn", "httpx"):
        pytest.importorskip(module)
    import json

    # `kel` is this interpreter's, whether or not its console script is installed.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "kel").write_text(f'#!/bin/sh\nexec "{sys.executable}" -m kel "$@"\n')
    (bin_dir / "kel").chmod(0o755)
    env = dict(os.environ, PATH=f"{bin_dir}{os.pathsep}{os.environ['PATH']}", HOME=str(tmp_path / "work"))
    work = tmp_path / "work"
    work.mkdir()

    def run(words):
        proc = subprocess.run(words, cwd=work, env=env, capture_output=True, text=True, timeout=300)
        assert proc.returncode == 0, f"{shlex.join(words)} exited with {proc.returncode}:\n{proc.stderr}"
        return proc.stdout

    def at_home(words):
        return [str(work) + word[1:] if word.startswith("~/") else word for word in words]

    commands = [at_home(words) for words in shell_commands() if words[0] == "kel"]
    assert [w[:2] for w in commands][:2] == [["kel", "token"], ["kel", "serve"]]
    token = None
    for words in commands:
        if words[:2] == ["kel", "token"]:
            token = run(words).strip().splitlines()[-1]
        elif words[:2] == ["kel", "serve"]:
            port = free_port()
            server = subprocess.Popen(words + ["--port", str(port)], cwd=work, env=env,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                wait_for_port(port, server)
                assert initialize(port).status_code == 401
                assert initialize(port, token).status_code == 200
            finally:
                server.send_signal(signal.SIGTERM)
                server.communicate(timeout=60)
            # The stdio client configuration, against the same folder.
            (config,) = [json.loads(block.replace("/home/you/", f"{work}/")) for block in readme_blocks("json")]
            assert "fetch_rules" in asyncio.run(stdio_tool_names(config, work, env))
        else:
            run(words)

