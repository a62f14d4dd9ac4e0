"""One team's process: a Ray actor holding the team's arena in durable mode
under storage/<team_id>/.

The arena is process-wide, so each team has a process of its own. The actor
opens the journal in its constructor, which Ray runs again on every restart
before any call: a restarted team has recovered from its folder before it
answers. Reads run in a small thread pool (the long ones release the
interpreter lock); writes run one at a time in arrival order. A watcher
thread checkpoints when the journal grows past its limit, and checkpoints
and ends the actor once it has been idle long enough.
"""

import json
import os
import sys
import threading
import time
from collections.abc import Sequence
from typing import Any

import ray

from kel_fleet.folder_modes import keep_team_folder
from kel_fleet.functions import FUNCTION_NAMES, READ_ONLY

# Actor ids of this team's evicted processes, one a line: a caller whose call
# met a dead actor listed here knows the call was refused, never run.
EVICTIONS_FILE = ".kel_fleet_evictions"
_EVICTIONS_KEPT = 32

# How long an eviction leaves the answers of the last calls to leave the
# process before ending it.
_EVICTION_GRACE_S = 0.5

_KNOWN = frozenset(FUNCTION_NAMES)

Call = tuple[str, Sequence[Any], dict[str, Any]]


class CallFailed:
    """An exception a graph function raised, carried back to be raised again
    (or returned in its place in a batch)."""

    __slots__ = ("error",)

    def __init__(self, error: BaseException) -> None:
        self.error = error


class Evicting:
    """The answer to a call that arrived while the team was being evicted: it
    was not run."""


def _record_eviction(folder: str, actor_id: str) -> None:
    _write_evictions(folder, (recorded_evictions(folder) + [actor_id])[-_EVICTIONS_KEPT:])


def _withdraw_eviction(folder: str, actor_id: str) -> None:
    ids = recorded_evictions(folder)
    if actor_id in ids:
        _write_evictions(folder, [i for i in ids if i != actor_id])


def recorded_evictions(folder: str) -> list[str]:
    try:
        with open(os.path.join(folder, EVICTIONS_FILE), encoding="ascii") as f:
            return f.read().split()
    except FileNotFoundError:
        return []


def _write_evictions(folder: str, ids: list[str]) -> None:
    path = os.path.join(folder, EVICTIONS_FILE)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="ascii") as f:
        f.write("".join(i + "\n" for i in ids))
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


def _run_one(graph: Any, name: str, args: Sequence[Any], kwargs: dict[str, Any]) -> Any:
    if name not in _KNOWN:
        return CallFailed(AttributeError(f"module 'kel_graph' has no attribute {name!r}"))
    try:
        return getattr(graph, name)(*args, **kwargs)
    except Exception as error:
        return CallFailed(error)


@ray.remote(concurrency_groups={"writes": 1, "reads": 4, "control": 1})  # type: ignore[call-overload]
class TeamActor:
    def __init__(
        self,
        team_id: str,
        folder: str,
        sync: str,
        idle_seconds: float | None,
        checkpoint_bytes: int | None,
        open_timeout_s: float,
        folder_mode: int,
    ) -> None:
        # Before anything is written there.
        keep_team_folder(folder, folder_mode)
        # Only a team's process holds an arena; hosts never load the journal.
        import kel_graph
        import kel_journal

        self._graph = kel_graph
        self._journal = kel_journal
        self._team_id = team_id
        self._folder = folder
        self._idle_seconds = idle_seconds
        self._checkpoint_bytes = checkpoint_bytes
        os.chdir(folder)
        self._recovery = json.loads(self._open_journal(sync, open_timeout_s))
        # Ray restarts only actors that were not evicted: one that died
        # between recording its eviction and ending is not evicted after all.
        _withdraw_eviction(folder, str(ray.get_runtime_context().get_actor_id()))

        self._gate = threading.Lock()
        self._in_flight = 0
        self._evicting = False
        self._last_call = time.monotonic()
        # Writes, checkpoints and the eviction's final checkpoint exclude
        # each other.
        self._write_lock = threading.Lock()
        threading.Thread(target=self._watch, name="kel_fleet-watch", daemon=True).start()

    def _open_journal(self, sync: str, timeout_s: float) -> str:
        # After a crash or a lost node, the previous process may hold the
        # journal's lock for a moment longer while it is being torn down.
        deadline = time.monotonic() + timeout_s
        while True:
            try:
                return str(self._journal.open(sync=sync))
            except self._journal.JournalError:
                if time.monotonic() >= deadline:
                    raise
                time.sleep(0.2)

    # Calls

    def _enter(self) -> bool:
        with self._gate:
            if self._evicting:
                return False
            self._in_flight += 1
            return True

    def _leave(self) -> None:
        with self._gate:
            self._in_flight -= 1
            self._last_call = time.monotonic()

    @ray.method(concurrency_group="reads")
    def read(self, name: str, args: Sequence[Any], kwargs: dict[str, Any]) -> Any:
        if not self._enter():
            return Evicting()
        try:
            return _run_one(self._graph, name, args, kwargs)
        finally:
            self._leave()

    @ray.method(concurrency_group="writes")
    def write(self, name: str, args: Sequence[Any], kwargs: dict[str, Any]) -> Any:
        if not self._enter():
            return Evicting()
        try:
            with self._write_lock:
                return _run_one(self._graph, name, args, kwargs)
        finally:
            self._leave()

    @ray.method(concurrency_group="reads")
    def read_batch(self, calls: Sequence[Call]) -> Any:
        if not self._enter():
            return Evicting()
        try:
            return [_run_one(self._graph, *call) for call in calls]
        finally:
            self._leave()

    @ray.method(concurrency_group="writes")
    def write_batch(self, calls: Sequence[Call]) -> Any:
        if not self._enter():
            return Evicting()
        try:
            with self._write_lock:
                return [_run_one(self._graph, *call) for call in calls]
        finally:
            self._leave()

    @ray.method(concurrency_group="control")
    def describe(self) -> dict[str, Any]:
        """Where the team runs and how large it is; not a call, so it does not
        keep the team from going idle."""
        context = ray.get_runtime_context()
        metrics = json.loads(self._graph.fetch_graph_metrics())
        journal = json.loads(self._journal.status())
        with self._gate:
            idle_s = time.monotonic() - self._last_call if self._in_flight == 0 else 0.0
        return {
            "team_id": self._team_id,
            "state": "alive",
            "node_id": context.get_node_id(),
            "node_ip": ray.util.get_node_ip_address(),  # type: ignore[no-untyped-call]
            "pid": os.getpid(),
            "actor_id": context.get_actor_id(),
            "graph": metrics,
            "memory_requested_bytes": int(context.get_assigned_resources().get("memory", 0)),  # type: ignore[no-untyped-call]
            "rss_bytes": _resident_bytes(),
            "snapshot_bytes": _file_size(os.path.join(self._folder, ".kel_arena.bin")),
            "journal_bytes": journal.get("bytes_since_checkpoint"),
            "journal_records": journal.get("records_since_checkpoint"),
            "recovery": self._recovery,
            "idle_seconds": idle_s,
        }

    # Checkpoints and eviction

    def _watch(self) -> None:
        tick = 1.0 if self._idle_seconds is None else max(0.05, min(1.0, self._idle_seconds / 4))
        while True:
            time.sleep(tick)
            try:
                self._checkpoint_if_large()
                if self._idle_seconds is not None and self._evict(self._idle_seconds):
                    return
            except Exception as error:  # the watcher must outlive one failed round
                print(f"kel_fleet team {self._team_id}: {error!r}", file=sys.stderr, flush=True)

    def _checkpoint_if_large(self) -> None:
        if self._checkpoint_bytes is None:
            return
        status = json.loads(self._journal.status())
        if status.get("bytes_since_checkpoint", 0) > self._checkpoint_bytes:
            with self._write_lock:
                self._graph.snapshot_arena()

    def _evict(self, idle_seconds: float) -> bool:
        """Checkpoints and ends the team once it has been idle that long."""
        with self._gate:
            if self._in_flight or time.monotonic() - self._last_call < idle_seconds:
                return False
            self._evicting = True
        # From here on every call is refused unrun, so the checkpoint holds
        # everything any caller was answered.
        try:
            with self._write_lock:
                try:
                    self._graph.snapshot_arena()
                except Exception as error:  # the journal still holds every write
                    print(f"kel_fleet team {self._team_id}: checkpoint before eviction failed: {error!r}",
                          file=sys.stderr, flush=True)
                self._journal.close()
        except BaseException:
            with self._gate:
                self._evicting = False
            raise
        context = ray.get_runtime_context()
        try:
            _record_eviction(self._folder, str(context.get_actor_id()))
        except OSError as error:  # callers meeting the ended actor are then told their call was interrupted
            print(f"kel_fleet team {self._team_id}: eviction not recorded: {error!r}", file=sys.stderr, flush=True)
        time.sleep(_EVICTION_GRACE_S)
        ray.kill(context.current_actor, no_restart=True)
        return True


def _file_size(path: str) -> int | None:
    try:
        return os.path.getsize(path)
    except FileNotFoundError:
        return None


def _resident_bytes() -> int:
    with open("/proc/self/statm", encoding="ascii") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
