"""A fleet team whose disk fills up: its writes are refused with an error
naming the team and the cause, its reads answer what it kept, and
fleet.status() shows the failure."""

import contextlib
import json

import pytest

ray = pytest.importorskip("ray")

from ray.cluster_utils import Cluster  # noqa: E402

import kel_fleet  # noqa: E402
import kel_journal  # noqa: E402

BATCH = 2000


@pytest.fixture
def fleet_on(small_disk):
    cluster = Cluster(initialize_head=True, head_node_args={"num_cpus": 1})
    ray.init(address=cluster.address)
    fleet = kel_fleet.connect(str(small_disk / "storage"), cluster.address, idle_seconds=None)
    try:
        yield fleet, small_disk
    finally:
        for entry in ray.util.list_named_actors(all_namespaces=True):
            if entry["namespace"] == fleet.namespace:
                with contextlib.suppress(ValueError):
                    ray.kill(ray.get_actor(entry["name"], namespace=fleet.namespace), no_restart=True)
        ray.shutdown()
        cluster.shutdown()


def test_a_team_whose_disk_fills_up_refuses_writes_and_answers_reads(fleet_on):
    fleet, disk = fleet_on
    team = fleet.team("team-full")
    team.insert_rule("ws", "dev", "the first rule")
    # Most of what is left goes: the journal soon needs room it cannot have.
    (disk / "filler").write_bytes(b"\xff" * (9 << 20))
    kept, refusals = 1, []
    while not refusals and kept < 400_000:
        answers = team.batch([("insert_rule", ("ws", "dev", f"rule {kept + n}")) for n in range(BATCH)])
        refusals = [a for a in answers if isinstance(a, BaseException)]
        kept += len(answers) - len(refusals)
        if refusals:
            # Once one write failed, every later one in the batch did too.
            first = next(n for n, a in enumerate(answers) if isinstance(a, BaseException))
            assert all(isinstance(a, BaseException) for a in answers[first:])
    expected = "team 'team-full': journal write failed: No space left on device"
    assert refusals and {(type(e), str(e)) for e in refusals} == {(kel_journal.JournalError, expected)}
    with pytest.raises(kel_journal.JournalError) as refused:
        team.store_project_goal("dev", "ws", "refused too")
    assert str(refused.value) == expected
    # Reads answer what the journal kept, and nothing the refused calls made.
    assert len(json.loads(team.fetch_rules("ws", "dev"))["rules"]) == kept
    assert json.loads(team.fetch_project_goals("dev", "ws"))["goals"] == []
    (entry,) = fleet.status()
    assert entry["team_id"] == "team-full" and entry["state"] == "alive"
    assert entry["journal_failure"] == "journal write failed: No space left on device"
