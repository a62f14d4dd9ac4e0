"""The fleet: every team's memory on a Ray cluster, one detached actor per
team, named by its team id in a namespace of the storage root."""

import os
import threading
from typing import Any

import ray
from ray.exceptions import GetTimeoutError, RayActorError

from kel_fleet.folder_modes import make_folder
from kel_fleet.settings import FleetSettings
from kel_fleet.team import Team
from kel_fleet.team_homes import JOURNAL_FOLDER, SNAPSHOT_FILE, TeamHomes, file_size, tree_size
from kel_fleet.team_ids import check_team_id


class FleetStatus(list[dict[str, Any]]):
    """What Fleet.status() answers: one entry per team, and whether the
    cluster requires a token of everything that reaches it
    (requires_token)."""

    def __init__(self, teams: list[dict[str, Any]], requires_token: bool) -> None:
        super().__init__(teams)
        self.requires_token = requires_token

    def __repr__(self) -> str:
        return f"FleetStatus(requires_token={self.requires_token}, teams={list.__repr__(self)})"


class Fleet:
    def __init__(self, storage: str, settings: FleetSettings) -> None:
        self._homes = TeamHomes(os.path.abspath(storage), settings)
        self._teams: dict[str, Team] = {}
        self._lock = threading.Lock()
        make_folder(self.storage, settings.folder_mode)

    @property
    def storage(self) -> str:
        return self._homes.storage

    @property
    def settings(self) -> FleetSettings:
        return self._homes.settings

    @property
    def namespace(self) -> str:
        return self._homes.namespace

    def __repr__(self) -> str:
        return f"<kel_fleet fleet {self.storage!r}>"

    def __reduce__(self) -> tuple[Any, ...]:
        return (Fleet, (self.storage, self.settings))

    def team(self, team_id: str) -> Team:
        """The handle on one team; its actor is started (or its stored memory
        brought back) by the first call."""
        check_team_id(team_id)
        with self._lock:
            team = self._teams.get(team_id)
            if team is None:
                team = self._teams[team_id] = Team(self._homes, team_id)
            return team

    def status(self, timeout_s: float = 10.0) -> FleetStatus:
        """One entry per team, running or stored: its state, node, arena and
        journal sizes, sorted by team id; and whether the cluster requires a
        token."""
        running = {
            entry["name"]
            for entry in ray.util.list_named_actors(all_namespaces=True)
            if entry["namespace"] == self.namespace
        }
        pending: dict[str, Any] = {}
        for team_id in running:
            try:
                actor = ray.get_actor(team_id, namespace=self.namespace)
            except ValueError:  # ended since it was listed
                continue
            pending[team_id] = actor.describe.remote()
        entries: dict[str, dict[str, Any]] = {}
        for team_id, ref in pending.items():
            try:
                entries[team_id] = ray.get(ref, timeout=timeout_s)
            except (GetTimeoutError, RayActorError) as error:
                entries[team_id] = {"team_id": team_id, "state": "unavailable", "error": type(error).__name__}
        for team_id in sorted(os.listdir(self.storage)):
            if team_id not in entries and _is_team_id(team_id) and os.path.isdir(self._homes.folder(team_id)):
                entries[team_id] = self._stored_status(team_id)
        return FleetStatus([entries[team_id] for team_id in sorted(entries)], cluster_requires_token())

    def _stored_status(self, team_id: str) -> dict[str, Any]:
        folder = self._homes.folder(team_id)
        return {
            "team_id": team_id,
            "state": "stored",
            "node_id": None,
            "snapshot_bytes": file_size(os.path.join(folder, SNAPSHOT_FILE)),
            "journal_bytes": tree_size(os.path.join(folder, JOURNAL_FOLDER)),
        }


def cluster_requires_token() -> bool:
    """Whether the connected cluster refuses whoever does not present its
    token. A process connected to a cluster runs in the cluster's mode: a
    cluster with token authentication refuses a process without a token,
    and one without it refuses a process that sends one."""
    try:
        from ray._private.authentication.authentication_utils import is_token_auth_enabled
    except ImportError:  # a Ray without token authentication
        return False
    return bool(is_token_auth_enabled())


def _is_team_id(name: str) -> bool:
    try:
        check_team_id(name)
    except ValueError:
        return False
    return True
