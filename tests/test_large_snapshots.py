"""Snapshot files too large to be written in one go: the writer sends them to
disk stretch by stretch, waiting for older stretches as it goes. Every byte
must still arrive, in order, in both files."""
import os

BIN = ".kel_arena.bin"
JSON = ".kel_arena.json"
FROM_BINARY = '{"msg":"Arena loaded from binary disk","status":"success"}'
FROM_JSON = '{"msg":"Arena hydrated from JSON fallback disk","status":"success"}'


def read(fresh, name):
    with open(fresh.path / name, "rb") as f:
        return f.read()


def test_files_of_many_stretches_round_trip_byte_identical(fresh):
    # 7,000 embedded nodes: a JSON file of about 60 MB, well past what the
    # writer lets wait for the disk at once. Every embedding differs, so a
    # lost or repeated stretch cannot go unnoticed.
    fresh(
        """
        for i in range(7_000):
            emb = [((i * 31 + j * 7) % 1009) / 504.5 - 1.0 for j in range(768)]
            kg.insert_node_with_edges("KnowledgeItem", f"insight {i}", f"ws-{i % 10}", emb)
        kg.snapshot_arena()
        """
    )
    saved = {name: read(fresh, name) for name in (BIN, JSON)}
    assert len(saved[JSON]) > 48 << 20

    # Each file, loaded alone and saved again, gives both files back unchanged.
    from_binary = fresh("print(kg.load_arena()); kg.snapshot_arena()")
    assert from_binary.stdout.strip() == FROM_BINARY
    assert {name: read(fresh, name) for name in (BIN, JSON)} == saved

    os.remove(fresh.path / BIN)
    from_json = fresh("print(kg.load_arena()); kg.snapshot_arena()")
    assert from_json.stdout.strip() == FROM_JSON
    assert {name: read(fresh, name) for name in (BIN, JSON)} == saved
