"""The kel command line: help and the missing-extra message without the
extras, developer tokens issued and revoked on a folder no server holds."""
import hashlib
import json
import os
import re
import subprocess
import sys
import textwrap

import pytest
from serve_helpers import environment, kel_command

WITHOUT_EXTRAS = textwrap.dedent("""
    import sys
    for name in ("mcp", "starlette", "uvicorn", "ray"):
        sys.modules[name] = None  # as if not installed
    from kel.cli import main
    sys.exit(main(sys.argv[1:]))
""")


def kel_without_extras(*args, cwd=None):
    return subprocess.run([sys.executable, "-c", WITHOUT_EXTRAS, *args], capture_output=True, text=True,
                          env=environment(), cwd=cwd, timeout=60)


def test_help_works_and_serve_names_the_extra_without_it(tmp_path):
    helped = kel_without_extras("--help")
    assert helped.returncode == 0 and "token" in helped.stdout and "serve" in helped.stdout
    for args in [("serve", "--help"), ("token", "issue", "--help")]:
        assert kel_without_extras(*args).returncode == 0
    served = kel_without_extras("serve", str(tmp_path / "memory"))
    assert served.returncode == 1
    assert 'pip install "kel_graph[serve]"' in served.stderr
    assert not (tmp_path / "memory").exists()  # refused before touching anything


def fresh_validate(folder, token_hash):
    """validate_developer_token in a new process that opens the folder."""
    script = textwrap.dedent(f"""
        import kel_graph as kg, kel_journal
        kel_journal.open()
        try:
            print(kg.validate_developer_token({token_hash!r}))
        except ValueError as error:
            print(error)
    """)
    done = subprocess.run([sys.executable, "-c", script], cwd=folder, capture_output=True, text=True,
                          env=environment(), timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def test_token_is_printed_once_and_only_its_hash_is_kept(tmp_path):
    folder = tmp_path / "memory"
    issued = kel_command("token", "issue", str(folder), "--developer", "alice", "--team", "core",
                         "--device-id", "alice-laptop", "--device-name", "Alice's laptop")
    assert issued.returncode == 0, issued.stderr
    lines = issued.stdout.splitlines()
    token = lines[-1]
    assert re.fullmatch(r"[A-Za-z0-9_-]{43}", token)  # 256 bits, URL-safe
    assert not any(token in line for line in lines[:-1]) and token not in issued.stderr
    assert stat_mode(folder) == 0o700
    stored = b"".join(path.read_bytes() for path in folder.rglob("*") if path.is_file())
    digest = hashlib.sha256(token.encode()).hexdigest()
    assert token.encode() not in stored and digest.encode() in stored
    assert json.loads(fresh_validate(folder, digest)) == {"developer_id": "alice", "status": "success",
                                                          "team_id": "core"}

    revoked = kel_command("token", "revoke", str(folder), "--developer", "alice")
    assert revoked.returncode == 0, revoked.stderr
    assert revoked.stdout.strip() == '{"removed_count":1,"status":"success"}'
    assert fresh_validate(folder, digest) == "Token hash not found in Graph DB."


def stat_mode(path):
    return os.stat(path).st_mode & 0o777


@pytest.mark.parametrize(
    "args, status, message",
    [
        (["token", "issue", "{f}", "--developer", "SYSTEM", "--team", "core"], 1, "scope of the memory"),
        (["token", "issue", "{f}", "--developer", "GLOBAL_BACKGROUND_WORKER", "--team", "core"], 1, "scope"),
        (["token", "issue", "{f}", "--developer", "alice", "--team", ""], 1, "team id must not be empty"),
        (["token", "revoke", "{f}"], 2, "one of the arguments --device-id --developer is required"),
        (["token", "revoke", "{f}", "--device-id", "x", "--developer", "y"], 2, "not allowed with"),
        (["serve", "{f}", "--stdio"], 2, "--stdio needs --developer DEV"),
        (["serve", "{f}", "--stdio", "--developer", "global"], 2, "scope of the memory"),
        (["serve", "{f}", "--developer", "alice"], 2, "go with --stdio"),
        (["serve", "{f}", "--fleet", "{f}"], 2, "give no FOLDER"),
        (["serve"], 2, "give a FOLDER"),
    ],
)
def test_refused_command_lines(tmp_path, args, status, message):
    done = kel_command(*[arg.replace("{f}", str(tmp_path / "memory")) for arg in args])
    assert done.returncode == status and message in done.stderr, done.stderr


def test_folder_held_by_another_process_is_refused_clearly(tmp_path):
    holder = subprocess.Popen(
        [sys.executable, "-c", "import kel_journal, sys; kel_journal.open(); print('open', flush=True); sys.stdin.read()"],
        cwd=tmp_path, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=environment(),
    )
    try:
        assert holder.stdout.readline().strip() == "open"
        done = kel_command("token", "issue", str(tmp_path), "--developer", "alice", "--team", "core")
        assert done.returncode == 1 and f"process {holder.pid}" in done.stderr
        assert done.stdout == ""
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)
