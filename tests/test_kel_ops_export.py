"""`kel export`: one JSON line per node, enough to rebuild the same answers."""
import json
import os
import re
import stat

import pytest

from kel_ops_helpers import build_folder, fetch_answers, kel

# Two nodes and an edge that only a snapshot load can bring (no call makes
# edges), loaded by the folder's first open.
SEED = {
    "nodes": [
        {"value": None, "version": 0},
        {"value": {"id": 5, "workspace_id": None, "spatial": [1.5, -2.0], "marker": 5, "embedding": None,
                   "properties": {"clock": {"dots": {"1": 1}}, "entries": {"node_type": {
                       "clock": {"dots": {"1": 1}}, "val": {"clock": {"dots": {"1": 1}},
                                                            "entries": {"Seed": {"dots": {"1": 1}}}, "deferred": {}}}},
                                  "deferred": {}}}, "version": 1},
        {"value": {"id": 6, "workspace_id": "ws-1", "spatial": None, "marker": 6, "embedding": None,
                   "properties": {"clock": {"dots": {}}, "entries": {}, "deferred": {}}}, "version": 1},
    ],
    "edges": [
        {"value": None, "version": 0},
        {"value": {"source": {"idx": 1, "version": 1}, "target": {"idx": 2, "version": 1},
                   "edge_type": "Trajectory", "weight": 0.25}, "version": 1},
    ],
}


def counter_clock(counter):
    return {"dots": {"1": counter}} if counter else {"dots": {}}


def snapshot_from_lines(lines):
    """A JSON snapshot holding what the lines say: each property's members in
    the order they were exported (newest first) by their counters."""
    slots, edges = {}, []
    for line in lines:
        node = json.loads(line)
        idx, version = map(int, re.fullmatch(r"NodeKey\((\d+)v(\d+)\)", node["key"]).groups())
        counter, entries = 0, {}
        for name in sorted(node["properties"]):
            members = {}
            for member in reversed(node["properties"][name]):  # oldest first: the set's own order
                counter += 1
                members[member] = counter_clock(counter)
            clock = counter_clock(counter)
            entries[name] = {"clock": clock, "val": {"clock": clock, "entries": members, "deferred": {}}}
        value = {
            "id": node["id"], "workspace_id": node["workspace_id"], "spatial": node["spatial"],
            "marker": node["marker"], "embedding": node["embedding"],
            "properties": {"clock": counter_clock(counter), "entries": entries, "deferred": {}},
        }
        slots[idx] = {"value": value, "version": version}
        for edge in node["edges"]:
            target = re.fullmatch(r"NodeKey\((\d+)v(\d+)\)", edge["target"]).groups()
            edges.append({"value": {"source": {"idx": idx, "version": version},
                                    "target": {"idx": int(target[0]), "version": int(target[1])},
                                    "edge_type": edge["type"], "weight": edge["weight"]}, "version": 1})
    node_slots = [slots.get(i, {"value": None, "version": 0}) for i in range(max(slots) + 1)]
    return {"nodes": node_slots, "edges": [{"value": None, "version": 0}, *edges]}


@pytest.fixture(scope="module")
def memory(tmp_path_factory):
    path = tmp_path_factory.mktemp("export") / "memory"
    path.mkdir()
    (path / ".kel_arena.json").write_text(json.dumps(SEED, separators=(",", ":")))
    return build_folder(path)


def test_round_trip_gives_the_same_fetch_answers(memory, tmp_path):
    out = tmp_path / "nodes.jsonl"
    result = kel("export", memory, "--out", out, "--embeddings")
    assert result.returncode == 0, result.stderr
    lines = out.read_text().splitlines()
    answers = fetch_answers(memory)
    assert len(lines) == json.loads(answers[0])["total_nodes"]
    seed = json.loads(lines[0])
    assert seed["edges"] == [{"target": "NodeKey(2v1)", "type": "Trajectory", "weight": 0.25}]
    assert (seed["spatial"], seed["type"], seed["has_embedding"]) == ([1.5, -2.0], "Seed", False)
    profile = [json.loads(line) for line in lines if '"UserPsychProfile"' in line]
    assert len(profile) == 1 and len(profile[0]["properties"]["state_json"]) == 2  # newest first

    rebuilt = tmp_path / "rebuilt"
    rebuilt.mkdir()
    (rebuilt / ".kel_arena.json").write_text(json.dumps(snapshot_from_lines(lines), separators=(",", ":")))
    assert fetch_answers(rebuilt) == answers


def test_lines_to_standard_output_without_embeddings(memory):
    result = kel("export", memory)
    assert result.returncode == 0, result.stderr
    nodes = [json.loads(line) for line in result.stdout.splitlines()]
    keys = ["edges", "has_embedding", "id", "key", "marker", "properties", "spatial", "type", "workspace_id"]
    assert all(list(node) == keys for node in nodes)
    assert sum(node["has_embedding"] for node in nodes) == 5
    assert len({node["key"] for node in nodes}) == len(nodes)


def test_output_file_is_as_private_as_the_snapshot(memory, tmp_path):
    os.chmod(os.path.join(memory, ".kel_arena.bin"), 0o640)
    out = tmp_path / "private.jsonl"
    assert kel("export", memory, "--out", out).returncode == 0
    assert stat.S_IMODE(os.stat(out).st_mode) == 0o640
    assert [p.name for p in tmp_path.iterdir()] == ["private.jsonl"]  # no temporary left


def test_unreadable_folder_exits_2_and_leaves_no_file(tmp_path):
    out = tmp_path / "out.jsonl"
    result = kel("export", tmp_path / "missing", "--out", out)
    assert result.returncode == 2 and "kel export:" in result.stderr
    assert not out.exists() and list(tmp_path.iterdir()) == []
