"""hybrid_search ranks its hits best first with equal scores in slot order,
for a few hits and for many (which are sorted another way)."""
import json

import pytest

from test_retrieval import node, vec, write_arena

# One-hot vectors against a query of 3, 2 and 1 on the first three axes:
# their normalised cosines are 1, 2/3, 1/3 and 0, the same as no embedding's.
POOL = [vec((0, 1.0)), vec((1, 5.0)), vec((2, 0.25)), vec((3, 1.0)), None]
LEVEL = [3, 2, 1, 0, 0]


@pytest.mark.parametrize("count", [40, 1500])
def test_hits_best_first_and_ties_in_slot_order(fresh, count):
    picks = [(k * 7) % len(POOL) for k in range(count)]
    nodes = [
        node({"workspace_id": "w", "developer_id": "d" if k % 3 else "global", "payload": f"p{k}"},
             embedding=POOL[p])
        for k, p in enumerate(picks)
    ]
    write_arena(fresh.path, nodes)
    proc = fresh(
        f"""
        kg.load_arena()
        print(kg.hybrid_search("w", "d", "", {vec((0, 3.0), (1, 2.0), (2, 1.0))!r}, 0.5))
        """
    )
    items = json.loads(proc.stdout)["items"]
    expected = sorted(range(count), key=lambda k: (-LEVEL[picks[k]], k))
    assert [h["key"] for h in items] == [f"NodeKey({k + 1}v1)" for k in expected]
    by_level = {}
    for k, h in zip(expected, items):
        by_level.setdefault(LEVEL[picks[k]], set()).add(h["score"])
    assert all(len(scores) == 1 for scores in by_level.values())
    assert by_level[3] == {1.0} and by_level[0] == {0.5}
    assert min(by_level[2]) > min(by_level[1]) > 0.5
