"""Where a fleet's teams live: each team's folder under the storage root and
its actor, named by the team id, in the fleet's own Ray namespace. A team
handle needs only this, not the fleet."""

import hashlib
import os
from dataclasses import dataclass
from typing import Any

from kel_fleet.settings import FleetSettings
from kel_fleet.team_actor import TeamActor

SNAPSHOT_FILE = ".kel_arena.bin"
JOURNAL_FOLDER = ".kel_journal"


@dataclass(frozen=True)
class TeamHomes:
    storage: str  # absolute
    settings: FleetSettings

    @property
    def namespace(self) -> str:
        # Two fleets on different storage share no actor.
        return "kel_fleet-" + hashlib.sha256(self.storage.encode()).hexdigest()[:16]

    def folder(self, team_id: str) -> str:
        return os.path.join(self.storage, team_id)

    def memory_for(self, team_id: str) -> int:
        folder = self.folder(team_id)
        stored = (file_size(os.path.join(folder, SNAPSHOT_FILE)) or 0) + tree_size(os.path.join(folder, JOURNAL_FOLDER))
        return int(self.settings.memory_base_bytes + self.settings.memory_per_stored_byte * stored)

    def actor_for(self, team_id: str) -> Any:
        """The team's actor, started if none runs."""
        s = self.settings
        return TeamActor.options(  # type: ignore[attr-defined]
            name=team_id,
            namespace=self.namespace,
            lifetime="detached",
            get_if_exists=True,
            max_restarts=-1,
            # A call in flight when the actor dies is reported, never re-sent.
            max_task_retries=0,
            num_cpus=0,
            memory=self.memory_for(team_id),
            scheduling_strategy=s.scheduling_strategy,
        ).remote(
            team_id, self.folder(team_id), s.sync, s.idle_seconds, s.checkpoint_bytes, s.open_timeout_s, s.folder_mode
        )


def file_size(path: str) -> int | None:
    try:
        return os.path.getsize(path)
    except FileNotFoundError:
        return None


def tree_size(path: str) -> int:
    total = 0
    for root, _, files in os.walk(path):
        for name in files:
            try:
                total += os.path.getsize(os.path.join(root, name))
            except FileNotFoundError:
                pass
    return total
