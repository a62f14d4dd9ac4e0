"""snapshot_arena / load_arena: the two files, fallback order, messages and
standard-error lines. Every test runs in a fresh interpreter inside its own
temporary directory, since a load replaces the whole process-wide graph."""
import json
import os
import re
import struct
import subprocess
import sys
import textwrap

import pytest

BIN = ".kel_arena.bin"
JSON = ".kel_arena.json"
SAVED = '{"msg":"Arena serialized to disk (dual format)","status":"success"}'
FROM_BINARY = '{"msg":"Arena loaded from binary disk","status":"success"}'
FROM_JSON = '{"msg":"Arena hydrated from JSON fallback disk","status":"success"}'
FALLBACK_LINE = re.compile(
    r"Binary deserialization failed \(schema mismatch or corruption\): (.+)\. Falling back to JSON\.\.\."
)
NOT_FOUND_LINE = "Binary snapshot not found, checking for JSON snapshot."
VACANT = {"value": None, "version": 0}


def dumps(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def read(fresh, name, mode="rb"):
    with open(fresh.path / name, mode) as f:
        return f.read()


def write(fresh, name, data):
    with open(fresh.path / name, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)


def clock(**dots):
    return {"dots": {k.lstrip("a"): v for k, v in dots.items()}}


def prop_map(map_clock, entries):
    """entries: name -> (entry clock, set clock, [(member, clock), ...]) with
    members newest first, as the system writes them."""
    return {
        "clock": map_clock,
        "entries": {
            name: {"clock": ec, "val": {"clock": sc, "entries": dict(members), "deferred": {}}}
            for name, (ec, sc, members) in entries.items()
        },
        "deferred": {},
    }


def node(id_, workspace, props, marker=None, spatial=None, embedding=None):
    return {
        "id": id_,
        "workspace_id": workspace,
        "spatial": spatial,
        "marker": id_ if marker is None else marker,
        "embedding": embedding,
        "properties": props,
    }


def rule_node(id_, workspace, developer, text):
    return node(id_, workspace, prop_map(clock(a1=3), {
        "developer_id": (clock(a1=2), clock(a1=2), [(developer, clock(a1=2))]),
        "node_type": (clock(a1=1), clock(a1=1), [("Rule", clock(a1=1))]),
        "rule_text": (clock(a1=3), clock(a1=3), [(text, clock(a1=3))]),
    }))


def edge(source, target, edge_type, weight):
    return {
        "source": {"idx": source[0], "version": source[1]},
        "target": {"idx": target[0], "version": target[1]},
        "edge_type": edge_type,
        "weight": weight,
    }


def arena(nodes, edges=()):
    return dumps({
        "nodes": [VACANT] + [{"value": v, "version": ver} for v, ver in nodes],
        "edges": [VACANT] + [{"value": v, "version": ver} for v, ver in edges],
    })


def rules(proc_line):
    return [r["rule"] for r in json.loads(proc_line)["rules"]]


def test_fresh_arena_files(fresh):
    proc = fresh("print(kg.snapshot_arena())")
    assert proc.stdout == SAVED + "\n"
    assert read(fresh, BIN) == bytes.fromhex("0100000000000000" "00" "00000000") * 2
    assert read(fresh, JSON, "r") == '{"nodes":[{"value":null,"version":0}],"edges":[{"value":null,"version":0}]}'
    assert proc.stderr == ""
    # Nothing but the two files is left behind.
    assert sorted(os.listdir(fresh.path)) == [BIN, JSON]


def test_load_drops_later_nodes_and_the_next_insert_reuses_their_key(fresh):
    proc = fresh(
        """
        kg.insert_rule(None, "d", "kept")
        kg.snapshot_arena()
        dropped = json.loads(kg.insert_rule(None, "d", "dropped"))["node_key"]
        print(kg.load_arena())
        print(kg.fetch_rules(None, "d"))
        print(dropped, json.loads(kg.insert_rule(None, "d", "next"))["node_key"])
        """
    )
    lines = proc.stdout.splitlines()
    assert lines[0] == FROM_BINARY
    assert rules(lines[1]) == ["kept"]
    assert lines[2] == "NodeKey(2v1) NodeKey(2v1)"
    assert proc.stderr == ""


def test_vacant_slots_are_reused_highest_first_after_a_load(fresh):
    proc = fresh(
        """
        keys = [json.loads(kg.insert_rule(None, "d", str(i)))["node_key"] for i in range(1, 6)]
        kg.delete_rule(keys[4])
        kg.delete_rule(keys[1])  # before the load, slot 2 would come back first
        kg.snapshot_arena()
        kg.load_arena()
        print([json.loads(kg.insert_rule(None, "d", "x"))["node_key"] for _ in range(3)])
        """
    )
    assert proc.stdout.strip() == "['NodeKey(5v3)', 'NodeKey(2v3)', 'NodeKey(6v1)']"


def test_integers_beyond_2_53_survive_both_formats(fresh):
    big = 2**64 - 1
    text = arena([
        (rule_node(2**53 + 1, "w", "d", "big"), 1),
        (node(big, None, prop_map(clock(a18446744073709551615=2**53 + 3), {}), marker=-(2**63)), 4294967295),
    ])
    write(fresh, JSON, text)
    proc = fresh(
        """
        print(kg.load_arena())
        print(kg.fetch_rules("w", "d"))
        kg.snapshot_arena()
        print(kg.load_arena())
        kg.snapshot_arena()
        """
    )
    lines = proc.stdout.splitlines()
    assert lines[0] == FROM_JSON
    assert rules(lines[1]) == ["big"]
    assert lines[2] == FROM_BINARY
    assert read(fresh, JSON, "r") == text
    assert str(2**53 + 1).encode() in text.encode()
    assert struct.pack("<Q", 2**53 + 1) in read(fresh, BIN)


def test_binary_truncated_by_one_byte_falls_back_to_json(fresh):
    fresh('kg.insert_rule("w", "d", "saved"); kg.snapshot_arena()')
    write(fresh, BIN, read(fresh, BIN)[:-1])
    proc = fresh('print(kg.load_arena()); print(kg.fetch_rules("w", "d"))')
    assert proc.stdout.splitlines()[0] == FROM_JSON
    assert rules(proc.stdout.splitlines()[1]) == ["saved"]
    lines = proc.stderr.splitlines()
    assert len(lines) == 1 and FALLBACK_LINE.fullmatch(lines[0]), proc.stderr


def test_occupied_first_slot_falls_back_to_json(fresh):
    fresh('kg.insert_rule("w", "d", "from json"); kg.snapshot_arena()')
    empty_map = struct.pack("<QQQ", 0, 0, 0)
    a_node = struct.pack("<QBBqB", 7, 0, 0, 7, 0) + empty_map
    vacant_list = struct.pack("<QBI", 1, 0, 0)
    write(fresh, BIN, struct.pack("<QB", 1, 1) + a_node + struct.pack("<I", 1) + vacant_list)
    proc = fresh('print(kg.load_arena()); print(kg.fetch_rules("w", "d"))')
    assert proc.stdout.splitlines()[0] == FROM_JSON
    assert rules(proc.stdout.splitlines()[1]) == ["from json"]
    match = FALLBACK_LINE.fullmatch(proc.stderr.rstrip("\n"))
    assert match and "first slot not empty" in match.group(1), proc.stderr


def test_no_files_raise_and_leave_the_graph_alone(fresh):
    proc = fresh(
        """
        kg.insert_rule("w", "d", "still here")
        try:
            kg.load_arena()
        except IOError as e:
            print(type(e).__name__, str(e))
        print(kg.fetch_rules("w", "d"))
        """
    )
    lines = proc.stdout.splitlines()
    assert lines[0].startswith("OSError File read failed for both binary and JSON: ")
    assert len(lines[0]) > len("OSError File read failed for both binary and JSON: ")
    assert rules(lines[1]) == ["still here"]
    assert proc.stderr == NOT_FOUND_LINE + "\n"


@pytest.mark.parametrize(
    "json_bytes, prefix",
    [
        (b'{"nodes":[', "JSON Deserialization failed: "),
        (b'{"nodes":[{"value":null,"version":0}],"nodes":[],"edges":[]}', "JSON Deserialization failed: "),
        (b'{"nodes":[{"value":null,"version":0}],"edges":[{"value":null,"version":0}],"x":"\xff"}',
         "File read failed for both binary and JSON: "),
        # The parser would stop at the NUL and accept the document before it.
        (b'{"nodes":[{"value":null,"version":0}],"edges":[{"value":null,"version":0}]}\x00junk',
         "JSON Deserialization failed: "),
        (b'{"nodes":[\x00\xff', "File read failed for both binary and JSON: "),
    ],
    ids=["not JSON", "repeated field", "not UTF-8", "NUL after the document", "not UTF-8 after a NUL"],
)
def test_unusable_json_after_a_corrupt_binary(fresh, json_bytes, prefix):
    write(fresh, BIN, b"\x01")
    write(fresh, JSON, json_bytes)
    proc = fresh(
        """
        kg.insert_rule("w", "d", "still here")
        try:
            kg.load_arena()
        except OSError as e:
            print(str(e))
        print(kg.fetch_rules("w", "d"))
        """
    )
    lines = proc.stdout.splitlines()
    assert lines[0].startswith(prefix) and len(lines[0]) > len(prefix)
    assert rules(lines[1]) == ["still here"]
    assert FALLBACK_LINE.fullmatch(proc.stderr.rstrip("\n"))


@pytest.mark.parametrize("blocked, message", [(BIN, "Binary file write failed: "), (JSON, "JSON file write failed: ")])
def test_write_failures_keep_the_old_file_and_leave_no_temporary(fresh, blocked, message):
    os.mkdir(fresh.path / blocked)  # a directory cannot be replaced by a file
    proc = fresh(
        """
        try:
            kg.snapshot_arena()
        except IOError as e:
            print(str(e))
        """
    )
    line = proc.stdout.strip()
    assert line.startswith(message) and len(line) > len(message)
    assert (fresh.path / blocked).is_dir()
    expected = [BIN, JSON] if blocked == JSON else [BIN]  # the JSON file is not touched after a binary failure
    assert sorted(os.listdir(fresh.path)) == expected


def test_a_save_removes_temporary_files_of_dead_processes_only(fresh):
    dead = subprocess.Popen([sys.executable, "-c", ""])
    dead.wait()
    stale = [f"{BIN}.tmp.{dead.pid}.0", f"{JSON}.tmp.{dead.pid}.17"]
    kept = [
        f"{BIN}.tmp.{os.getpid()}.0",  # a live process's save in progress
        f"{BIN}.tmp.{dead.pid}.0.x",  # not a temporary name
        f"{BIN}.tmp.{dead.pid}",
        f"other.tmp.{dead.pid}.0",
    ]
    for name in stale + kept:
        write(fresh, name, b"partial")
    fresh("kg.snapshot_arena()")
    assert sorted(os.listdir(fresh.path)) == sorted([BIN, JSON] + kept)


def test_a_value_without_json_form_keeps_the_previous_json_file(fresh):
    # A node whose property map holds a pending removal: only the binary
    # format can carry it.
    removal = struct.pack("<QQQ", 1, 1, 1) + struct.pack("<QQ", 1, 1) + b"x"
    a_node = struct.pack("<QBBqB", 7, 0, 0, 7, 0) + struct.pack("<QQQ", 0, 0, 1) + removal
    binary = struct.pack("<QBIB", 2, 0, 0, 1) + a_node + struct.pack("<I", 1) + struct.pack("<QBI", 1, 0, 0)
    write(fresh, BIN, binary)
    write(fresh, JSON, b"previous")
    proc = fresh("print(kg.load_arena()); print(kg.snapshot_arena())")
    assert proc.stdout.splitlines() == [FROM_BINARY, SAVED]
    assert proc.stderr.startswith("Warning: Failed to serialize arena to JSON: ") and proc.stderr.count("\n") == 1
    assert read(fresh, BIN) == binary
    assert read(fresh, JSON) == b"previous"
    assert sorted(os.listdir(fresh.path)) == [BIN, JSON]


def every_kind_of_node():
    t = 1733512345678
    embedding = [((i % 17) - 8) * 0.25 for i in range(768)]
    embedding[3] = 0.1
    generic = node(t, None, prop_map(clock(a1=1, a1733512345678=2), {
        "node_type": (clock(a1733512345678=1), clock(a1733512345678=1), [("KnowledgeItem", clock(a1733512345678=1))]),
        # a later update by actor 1 added a second member
        "semantic_insight": (clock(a1=1, a1733512345678=2), clock(a1=1, a1733512345678=2),
                             [("first", clock(a1733512345678=2)), ("second", clock(a1=1))]),
    }), spatial=[0.5, -3.25], embedding=embedding)
    multi = node(t + 1, "w\u00e9\"\n\u001f", prop_map(clock(a1=3), {
        "tags": (clock(a1=3), clock(a1=3), [("b", clock(a1=3)), ("a", clock(a1=1, a7=2))]),
    }), marker=-5)
    return arena(
        [
            (rule_node(t, "w", "d", "r"), 1),
            (None, 2),
            (generic, 3),
            (None, 6),
            (multi, 1),
            (node(0, None, prop_map(clock(), {})), 7),
        ],
        [
            (edge((1, 1), (3, 3), "Generic", 0.1), 1),
            (edge((3, 3), (1, 1), "PathogenLink", -2.5), 1),
            (None, 2),
            (edge((5, 1), (5, 1), "Trajectory", 100.0), 3),
            (edge((9, 9), (1, 1), "TestResult", 1.0), 1),
        ],
    )


def test_round_trip_of_every_kind_of_node_is_byte_identical(fresh):
    text = every_kind_of_node()
    write(fresh, JSON, text)
    first = fresh("print(kg.load_arena()); kg.snapshot_arena()")
    assert first.stdout.strip() == FROM_JSON
    assert read(fresh, JSON, "r") == text
    saved_bin = read(fresh, BIN)

    second = fresh("print(kg.load_arena()); print(kg.snapshot_arena())")
    assert second.stdout.splitlines() == [FROM_BINARY, SAVED]
    assert second.stderr == ""
    assert read(fresh, BIN) == saved_bin
    assert read(fresh, JSON, "r") == text


def test_reads_after_a_load_in_a_new_process_match_the_saved_process(fresh):
    build = """
        for i in range(6):
            emb = [((i + j) % 7) * 0.5 - 1.5 for j in range(768)] if i % 2 == 0 else None
            kg.insert_node_with_edges("KnowledgeItem", f"insight {i}", "w" if i < 4 else None, emb)
        kg.insert_rule("w", "d", "r")
        kg.snapshot_arena()
        """
    reads = """
        q = [((i % 5) - 2) * 0.125 for i in range(768)]
        print(kg.fetch_nodes_by_type("KnowledgeItem"))
        print(kg.fetch_graph_metrics())
        print(kg.semantic_subgraph_traversal(q, 5, "w"))
        print(kg.fetch_rules("w", "d"))
        """
    saved = fresh(textwrap.dedent(build) + textwrap.dedent(reads))
    loaded = fresh("kg.load_arena()\n" + textwrap.dedent(reads))
    assert loaded.stdout == saved.stdout
    assert '"total_nodes":7' in saved.stdout
