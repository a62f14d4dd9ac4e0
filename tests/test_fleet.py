"""The fleet on a local Ray cluster of two nodes: teams in actors of their
own, their answers against a process fed the same calls, several hosts on
one team, placement over both nodes, and teams coming back after an
eviction, a killed process and a stopped node with every answered call."""

import ast
import contextlib
import importlib.machinery
import importlib.util
import io
import json
import os
import signal
import stat
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

ray = pytest.importorskip("ray")

from ray_cluster import two_node_cluster  # noqa: E402

import kel_fleet  # noqa: E402
from kel_fleet.functions import FUNCTION_NAMES  # noqa: E402

REPO = Path(__file__).resolve().parents[1]

# Failure detection in seconds rather than Ray's default half minute, so a
# stopped node's teams move within the test's time.
FAST_NODE_DEATH = {"health_check_period_ms": 500, "health_check_failure_threshold": 3, "health_check_timeout_ms": 500}


@pytest.fixture(scope="module")
def cluster():
    with two_node_cluster(_system_config=FAST_NODE_DEATH) as cluster:
        yield cluster


@pytest.fixture
def open_fleet(cluster, tmp_path):
    """Connects a fleet on fresh storage; ends its teams afterwards (they are
    detached, so they would outlive the test)."""
    fleets = []

    def connect(**settings):
        fleet = kel_fleet.connect(str(tmp_path / "storage"), cluster.address, **settings)
        fleets.append(fleet)
        return fleet

    yield connect
    for fleet in fleets:
        end_teams(fleet)


def end_teams(fleet):
    for entry in ray.util.list_named_actors(all_namespaces=True):
        if entry["namespace"] == fleet.namespace:
            with contextlib.suppress(ValueError):
                ray.kill(ray.get_actor(entry["name"], namespace=fleet.namespace), no_restart=True)


def describe(fleet, team_id):
    return ray.get(ray.get_actor(team_id, namespace=fleet.namespace).describe.remote())


def wait_for(condition, timeout_s=60.0, what="condition"):
    deadline = time.monotonic() + timeout_s
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.1)


def rule_keys(team, workspace="ws-1", developer="dev-1"):
    return {r["key"] for r in json.loads(team.fetch_rules(workspace, developer))["rules"]}


def read_after_failover(read, timeout_s=60.0):
    """A read sent before Ray saw the node go fails like one in flight; the
    host sends it again, which is safe for a read."""
    deadline = time.monotonic() + timeout_s
    while True:
        try:
            return read()
        except kel_fleet.TeamCallInterrupted:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)


def test_graph_and_journal_import_inside_a_ray_worker(cluster):
    @ray.remote(num_cpus=0)
    def in_worker():
        import kel_graph
        import kel_journal

        return kel_graph.memory_status(), json.loads(kel_journal.status())

    engine, journal = ray.get(in_worker.remote())
    assert engine.startswith("kel-ffi")
    assert journal == {"open": False}


def kel_fleet_imports():
    """Each kel_fleet module (and stub) with the kel_fleet modules it imports,
    at run time or only for typing."""
    package = Path(kel_fleet.__file__).parent
    graph = {}
    for source in [*package.glob("*.py"), *package.glob("*.pyi")]:
        imported = graph.setdefault(source.stem, set())
        for node in ast.walk(ast.parse(source.read_text())):
            names = [node.module] if isinstance(node, ast.ImportFrom) and node.module else []
            names += [alias.name for alias in node.names] if isinstance(node, ast.Import) else []
            imported |= {name.split(".")[1] for name in names if name.startswith("kel_fleet.")}
    return graph


def test_the_handle_does_not_need_the_fleet_and_no_modules_import_each_other():
    graph = kel_fleet_imports()
    reached = {}
    for start in graph:
        seen, todo = set(), list(graph[start])
        while todo:
            module = todo.pop()
            if module not in seen:
                seen.add(module)
                todo += graph.get(module, ())
        reached[start] = seen
    assert "fleet" not in reached["team"]
    assert [module for module, seen in reached.items() if module in seen] == []


def load_random_program():
    loader = importlib.machinery.SourceFileLoader("random_program", str(REPO / "scripts" / "random_program.py"))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("random_program", loader))
    loader.exec_module(module)
    return module


@pytest.mark.parametrize("seed", [1, 2])
def test_answers_match_a_process_fed_the_same_calls(open_fleet, monkeypatch, tmp_path, seed):
    """A seeded random program over every function, once in a process of
    its own and once through a team; the printed calls and answers (time
    stamps masked) must be the same text. The team side runs in the team's
    folder, where the program's snapshot edits must land."""
    steps = 300
    alone = subprocess.run(
        [sys.executable, str(REPO / "scripts" / "random_program.py"), "--seed", str(seed), "--steps", str(steps)],
        capture_output=True, text=True, encoding="utf-8", errors="backslashreplace", check=True,
    ).stdout

    fleet = open_fleet()
    team = fleet.team(f"crosscheck-{seed}")
    program = load_random_program()
    monkeypatch.setattr(program, "kg", team)
    monkeypatch.setattr(program, "module_functions", lambda: sorted(FUNCTION_NAMES))
    folder = tmp_path / "storage" / team.team_id
    folder.mkdir(parents=True)
    monkeypatch.chdir(folder)
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        program.run(seed, steps)
    through_fleet = printed.getvalue().encode("utf-8", "backslashreplace").decode("utf-8")
    assert through_fleet.splitlines() == alone.splitlines()


def test_batch_answers_each_call_as_alone_in_one_round_trip(open_fleet):
    fleet = open_fleet()
    one_by_one, batched = fleet.team("batch-single"), fleet.team("batch-batched")
    calls = [
        ("insert_rule", ("ws-1", "dev-1", "Prefer small pull requests."), {}),
        ("validate_developer_token", ("sha256:unknown",), {}),  # raises ValueError
        ("insert_rule", ("ws-1",), {"developer_id": "dev-1", "rule_text": "Name things."}),
        ("fetch_rules", ("ws-1", "dev-1"), {}),
        ("fetch_episodic_logs", ("ws-1",), {"limit": "five"}),  # raises TypeError
        ("no_such_function", (), {}),
        ("fetch_graph_metrics", ()),
    ]
    expected = []
    for name, args, *kwargs in calls:
        try:
            expected.append(getattr(one_by_one, name)(*args, **(kwargs[0] if kwargs else {})))
        except Exception as error:
            expected.append(error)
    answers = batched.batch(calls)
    assert [type(a) for a in answers] == [type(e) for e in expected]
    assert [str(a) for a in answers] == [str(e) for e in expected]
    assert batched.batch([]) == []


def test_two_host_processes_see_each_others_writes(open_fleet, cluster, tmp_path):
    fleet = open_fleet()
    host = textwrap.dedent("""
        import json, sys, time
        import kel_fleet
        storage, address, me, other = sys.argv[1:]
        team = kel_fleet.connect(storage, address).team("shared-team")
        for i in range(20):
            team.insert_rule("ws-1", "dev-1", f"{me} rule {i}")
        deadline = time.monotonic() + 60
        while True:
            rules = [r["rule"] for r in json.loads(team.fetch_rules("ws-1", "dev-1"))["rules"]]
            if sum(r.startswith(other) for r in rules) == 20 or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        print(json.dumps(sorted(rules)))
    """)
    hosts = [
        subprocess.Popen(
            [sys.executable, "-c", host, fleet.storage, cluster.address, me, other],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )
        for me, other in [("alpha", "beta"), ("beta", "alpha")]
    ]
    seen = []
    for proc in hosts:
        out, err = proc.communicate(timeout=120)
        assert proc.returncode == 0, err
        seen.append(json.loads(out.strip().splitlines()[-1]))
    everything = sorted(f"{who} rule {i}" for who in ("alpha", "beta") for i in range(20))
    assert seen == [everything, everything]


def test_a_handle_passed_to_a_ray_task_reaches_the_same_team(open_fleet):
    fleet = open_fleet()
    team = fleet.team("passed-on")
    team.insert_rule("ws-1", "dev-1", "from the host")

    @ray.remote(num_cpus=0)
    def add_rule(handle):
        handle.insert_rule("ws-1", "dev-1", "from a task")
        return [r["rule"] for r in json.loads(handle.fetch_rules("ws-1", "dev-1"))["rules"]]

    assert ray.get(add_rule.remote(team)) == ["from the host", "from a task"]
    assert [r["rule"] for r in json.loads(team.fetch_rules("ws-1", "dev-1"))["rules"]] == ["from the host", "from a task"]


def test_teams_spread_over_both_nodes_and_status_lists_them(open_fleet, cluster):
    fleet = open_fleet()
    teams = [fleet.team(f"team-{i:02d}") for i in range(20)]
    for i, team in enumerate(teams):
        team.insert_rule("ws-1", "dev-1", f"rule of team {i}")
    status = {entry["team_id"]: entry for entry in fleet.status()}
    assert sorted(status) == [t.team_id for t in teams]
    assert {entry["state"] for entry in status.values()} == {"alive"}
    nodes = {node["NodeID"] for node in ray.nodes() if node["Alive"]}
    assert {entry["node_id"] for entry in status.values()} == nodes and len(nodes) == 2
    assert all(entry["graph"]["total_nodes"] == 1 for entry in status.values())
    assert all(entry["journal_bytes"] > 0 and entry["rss_bytes"] > 0 for entry in status.values())
    # Each team answers from its own arena.
    assert [json.loads(t.fetch_rules("ws-1", "dev-1"))["rules"][0]["rule"] for t in teams] == [
        f"rule of team {i}" for i in range(20)
    ]


def test_memory_asked_of_ray_grows_with_the_stored_arena(open_fleet, tmp_path):
    fleet = open_fleet(memory_base_bytes=64 << 20, memory_per_stored_byte=2.0)
    small, large = fleet.team("memory-small"), fleet.team("memory-large")
    folder = tmp_path / "storage" / "memory-large"
    folder.mkdir(parents=True)
    build = "import kel_graph as kg\nfor i in range(3000): kg.insert_rule('ws-1', 'dev-1', 'rule %d' % i)\nkg.snapshot_arena()\n"
    subprocess.run([sys.executable, "-c", build], cwd=folder, check=True)
    stored = (folder / ".kel_arena.bin").stat().st_size
    assert small.fetch_graph_metrics() and len(rule_keys(large)) == 3000

    asked = {entry["team_id"]: entry["memory_requested_bytes"] for entry in fleet.status()}
    assert asked == {"memory-small": 64 << 20, "memory-large": (64 << 20) + 2 * stored}


@pytest.mark.parametrize(
    "team_id",
    ["", ".", "..", "../other", "a/b", "a\\b", ".hidden", "-flag", "Team-Core", "team\x00x", "team x", "tëam",
     "t" * 129, 42, None],
)
def test_unsafe_team_ids_are_refused(open_fleet, tmp_path, team_id):
    fleet = open_fleet()
    with pytest.raises(TypeError if not isinstance(team_id, str) else ValueError, match="team id"):
        fleet.team(team_id)
    assert os.listdir(tmp_path / "storage") == []


def test_safe_team_ids_are_accepted(open_fleet):
    fleet = open_fleet()
    for team_id in ["a", "team-core", "team_2.b", "0" * 128, "4f1c9a2e-7d0b-4c1e-9a55-0c6b3f2d8e11"]:
        assert fleet.team(team_id).team_id == team_id


def test_idle_team_is_evicted_and_comes_back_intact(open_fleet):
    fleet = open_fleet(idle_seconds=1.0)
    team = fleet.team("sleepy")
    team.insert_rule("ws-1", "dev-1", "Prefer small pull requests.")
    team.insert_episodic_log("ws-1", "dev-1", '{"event": "ran tests"}', [0.5] * 768)
    team.store_project_goal("dev-1", "ws-1", "Ship the allocator")
    reads = [("fetch_rules", ("ws-1", "dev-1"), {}), ("fetch_episodic_logs", ("ws-1", 5), {}),
             ("fetch_project_goals", ("dev-1", "ws-1"), {}), ("fetch_graph_metrics", (), {})]
    before = team.batch(reads)
    first_process = describe(fleet, "sleepy")["pid"]

    wait_for(lambda: [e["state"] for e in fleet.status()] == ["stored"], what="the idle team's eviction")
    stored = fleet.status()[0]
    assert stored["snapshot_bytes"] > 0
    assert team.batch(reads) == before
    again = describe(fleet, "sleepy")
    assert again["pid"] != first_process and again["recovery"]["snapshot_loaded"]


def test_journal_past_its_limit_is_checkpointed(open_fleet):
    fleet = open_fleet(checkpoint_bytes=4096, idle_seconds=None)
    team = fleet.team("chatty")
    for i in range(200):
        team.insert_rule("ws-1", "dev-1", f"rule {i} " + "x" * 40)
    wait_for(lambda: describe(fleet, "chatty")["snapshot_bytes"], what="a checkpoint")
    wait_for(lambda: describe(fleet, "chatty")["journal_bytes"] <= 4096, what="the journal emptied")
    assert len(rule_keys(team)) == 200


def test_team_folder_held_by_another_process_is_refused_clearly(open_fleet, tmp_path):
    """Two processes never share a team's arena: while another process holds
    the folder's journal, the team cannot start and the call says why; once
    the folder is free, the team starts."""
    fleet = open_fleet(open_timeout_s=1.0)
    folder = tmp_path / "storage" / "held"
    folder.mkdir(parents=True)
    hold = "import sys, kel_journal\nkel_journal.open()\nprint('open', flush=True)\nsys.stdin.read()\n"
    holder = subprocess.Popen([sys.executable, "-c", hold], cwd=folder, stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "open"
        with pytest.raises(kel_fleet.FleetError, match="'held'.*could not be brought back from storage"):
            fleet.team("held").fetch_graph_metrics()
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)
    assert json.loads(fleet.team("held").fetch_graph_metrics())["total_nodes"] == 0


def test_killed_team_process_comes_back_with_every_answered_call(open_fleet):
    """Inserts run in a loop while the team's process is killed; the call in
    flight fails with the fleet's own error naming team and call, and every
    insert answered before it is there after the restart."""
    fleet = open_fleet()
    team = fleet.team("crashy")
    answered, interrupted = [], []
    stop = threading.Event()

    def workload(writer):
        i = 0
        while not stop.is_set():
            try:
                answered.append(json.loads(team.insert_rule("ws-1", "dev-1", f"rule {writer}.{i}"))["node_key"])
            except kel_fleet.TeamCallInterrupted as error:
                interrupted.append(error)
            i += 1

    # Three writers, so that some call is always on its way when the kill lands.
    writers = [threading.Thread(target=workload, args=(n,)) for n in range(3)]
    for writer in writers:
        writer.start()
    wait_for(lambda: len(answered) >= 50, what="inserts before the kill")
    pid = describe(fleet, "crashy")["pid"]
    os.kill(pid, signal.SIGKILL)
    wait_for(lambda: len(interrupted) >= 1, what="the interrupted call")
    count = len(answered)
    wait_for(lambda: len(answered) >= count + 50, what="inserts after the restart")
    stop.set()
    for writer in writers:
        writer.join()

    error = interrupted[0]
    assert error.team_id == "crashy" and error.call == "insert_rule"
    assert "'crashy'" in str(error) and "insert_rule" in str(error)
    after = describe(fleet, "crashy")
    assert after["pid"] != pid and after["recovery"]["records_replayed"] > 0
    assert set(answered) <= rule_keys(team)


def test_example_session_runs_against_three_teams(cluster, tmp_path):
    storage = tmp_path / "example"
    run = subprocess.run(
        [sys.executable, str(REPO / "examples" / "fleet_session.py"), "--address", cluster.address,
         "--storage", str(storage)],
        capture_output=True, text=True, timeout=180,
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout.count("deployment known: True") == 3
    assert run.stdout.count(" prompt: 2 rules, 1 goals") == 3
    assert sorted(os.listdir(storage)) == ["team-compilers", "team-runtime", "team-tooling"]
    end_teams(kel_fleet.connect(str(storage)))


def modes_under(folder):
    """The permission bits of `folder` and of everything under it."""
    modes = {".": stat.S_IMODE(os.lstat(folder).st_mode)}
    for root, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(root, name)
            modes[os.path.relpath(path, folder)] = stat.S_IMODE(os.lstat(path).st_mode)
    return modes


def as_expected(modes, folder_mode):
    """What modes_under must show: folders at folder_mode, files without search."""
    return {name: oct(folder_mode if name == "." or name.endswith(".kel_journal") else folder_mode & 0o666)
            for name in modes}


def test_a_teams_storage_is_readable_by_no_one_else_through_its_life(open_fleet, tmp_path):
    """Under the hosts' and nodes' usual umask (022): after the first write,
    a checkpoint, and an eviction and return, no folder or file the team
    has is open to group or others."""
    previous = os.umask(0o022)
    try:
        fleet = open_fleet(idle_seconds=1.0)
        team = fleet.team("private")
        folder = tmp_path / "storage" / "private"
        seen = {}
        team.insert_rule("ws-1", "dev-1", "Prefer small pull requests.")
        seen["first write"] = modes_under(folder)
        team.snapshot_arena()
        seen["checkpoint"] = modes_under(folder)
        wait_for(lambda: [e["state"] for e in fleet.status()] == ["stored"], what="the idle team's eviction")
        seen["evicted"] = modes_under(folder)
        assert len(rule_keys(team)) == 1
        seen["returned"] = modes_under(folder)
    finally:
        os.umask(previous)
    assert oct(stat.S_IMODE(os.stat(tmp_path / "storage").st_mode)) == oct(0o700)
    names = set().union(*seen.values())
    assert {".kel_arena.bin", ".kel_arena.json", ".kel_fleet_evictions", ".kel_journal/LOCK"} <= names
    for moment, modes in seen.items():
        assert {name: oct(mode) for name, mode in modes.items()} == as_expected(modes, 0o700), moment


def test_folder_mode_widens_the_storage_for_a_group_and_brings_existing_files_to_it(open_fleet, tmp_path):
    folder = tmp_path / "storage" / "shared-with-group"
    folder.mkdir(parents=True, mode=0o755)
    build = "import kel_graph as kg\nkg.insert_rule('ws-1', 'dev-1', 'made by hand')\nkg.snapshot_arena()\n"
    subprocess.run([sys.executable, "-c", "import os; os.umask(0o022)\n" + build], cwd=folder, check=True)
    fleet = open_fleet(folder_mode=0o750)
    team = fleet.team("shared-with-group")
    team.insert_rule("ws-1", "dev-1", "made through the fleet")
    team.snapshot_arena()
    modes = modes_under(folder)
    assert {".kel_arena.bin", ".kel_journal", ".kel_journal/checkpoint-2"} <= set(modes)
    assert {name: oct(mode) for name, mode in modes.items()} == as_expected(modes, 0o750)
    assert len(rule_keys(team)) == 2


@pytest.mark.parametrize("folder_mode", [0o600, 0o500, 0o1700, 0o4777, -1, "0o700", 7.0])
def test_a_folder_mode_that_would_lock_the_fleet_out_is_refused(folder_mode):
    with pytest.raises(ValueError, match="folder_mode"):
        kel_fleet.FleetSettings(folder_mode=folder_mode)


def test_status_reports_whether_the_cluster_requires_a_token(open_fleet, tmp_path):
    assert open_fleet().status().requires_token is True
    # A cluster run without token authentication, from a process of its own.
    without = textwrap.dedent("""
        import sys
        import ray
        from ray.cluster_utils import Cluster
        import kel_fleet
        cluster = Cluster(initialize_head=True, head_node_args={"num_cpus": 1}, enable_token_auth=False)
        try:
            ray.init(address=cluster.address)
            status = kel_fleet.connect(sys.argv[1], cluster.address).status()
            print(status.requires_token, list(status))
        finally:
            ray.shutdown()
            cluster.shutdown()
    """)
    run = subprocess.run([sys.executable, "-c", without, str(tmp_path / "open")], capture_output=True, text=True,
                         timeout=180)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip().splitlines()[-1] == "False []"


def test_teams_of_a_stopped_node_come_back_on_the_other(open_fleet, cluster):
    """Runs last: it replaces the cluster's second node."""
    fleet = open_fleet()
    teams = [fleet.team(f"node-team-{i}") for i in range(6)]
    answered = {t.team_id: [json.loads(t.insert_rule("ws-1", "dev-1", f"rule {i}"))["node_key"] for i in range(10)]
                for t in teams}
    head = cluster.head_node.node_id
    worker = next(node for node in cluster.worker_nodes)
    moved = [e["team_id"] for e in fleet.status() if e["node_id"] == worker.node_id]
    assert moved, "no team was placed on the second node"

    cluster.remove_node(worker)
    try:
        for team in teams:
            assert set(answered[team.team_id]) <= read_after_failover(lambda: rule_keys(team)), team.team_id
        placed = {e["team_id"]: e["node_id"] for e in fleet.status()}
        assert {placed[t] for t in moved} == {head}
    finally:
        cluster.add_node(num_cpus=1)
        cluster.wait_for_nodes()
