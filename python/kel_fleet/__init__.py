"""Many teams' memories across processes and machines, on Ray.

Each team's arena lives in a Ray actor of its own, in durable mode under
storage/<team_id>/; a host process holds handles on any number of teams,
and any number of host processes may hold handles on one team.

    fleet = kel_fleet.connect("/shared/kel")
    team = fleet.team("team-core")
    team.insert_rule("ws-1", "dev-1", "Prefer small pull requests.")
    rules, goals = team.batch([("fetch_rules", ("ws-1", "dev-1"), {}),
                               ("fetch_project_goals", ("dev-1", "ws-1"), {})])
"""

import dataclasses
from typing import Any

try:
    import ray
except ImportError as error:  # Ray is the optional "fleet" dependency
    raise ImportError('kel_fleet needs Ray: pip install "kel_graph[fleet]"') from error

from kel_fleet.errors import FleetError, TeamCallInterrupted
from kel_fleet.fleet import Fleet, FleetStatus
from kel_fleet.settings import FleetSettings
from kel_fleet.team import Team
from kel_fleet.team_ids import check_team_id

__all__ = [
    "Fleet",
    "FleetError",
    "FleetSettings",
    "FleetStatus",
    "Team",
    "TeamCallInterrupted",
    "check_team_id",
    "connect",
]


def connect(
    storage: str,
    address: str | None = None,
    *,
    runtime_env: dict[str, Any] | None = None,
    **settings: Any,
) -> Fleet:
    """Joins the Ray cluster at address (None: a local one) and returns the
    fleet whose teams live under storage, a folder every Ray node and host
    reaches at the same path. A process already connected to Ray keeps its
    connection. settings are the fields of FleetSettings."""
    known = {field.name for field in dataclasses.fields(FleetSettings)}
    unknown = sorted(set(settings) - known)
    if unknown:
        raise TypeError(f"connect() got unknown settings: {', '.join(unknown)}")
    if not ray.is_initialized():
        ray.init(address=address, runtime_env=runtime_env)
    return Fleet(storage, FleetSettings(**settings))
