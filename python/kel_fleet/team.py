"""A host's handle on one team: the 50 graph functions, each answered by the
team's actor, and batch() to run several in one round trip."""

import inspect
import threading
import time
from collections.abc import Callable, Iterable, Sequence
from typing import Any

import kel_graph
import ray
from ray.exceptions import RayActorError

from kel_fleet.errors import FleetError, TeamCallInterrupted
from kel_fleet.functions import FUNCTION_NAMES, READ_ONLY
from kel_fleet.team_actor import CallFailed, Evicting, recorded_evictions
from kel_fleet.team_homes import TeamHomes
from kel_fleet.team_ids import check_team_id

# How long a call waits for an evicted team to come back before giving up.
_REVIVAL_TIMEOUT_S = 120.0
_REVIVAL_POLL_S = 0.05

_KNOWN = frozenset(FUNCTION_NAMES)


class Team:
    def __init__(self, homes: TeamHomes, team_id: str) -> None:
        self.team_id = check_team_id(team_id)
        self._homes = homes
        self._lock = threading.Lock()
        self._actor: Any = None

    def __repr__(self) -> str:
        return f"<kel_fleet team {self.team_id!r}>"

    def __reduce__(self) -> tuple[Any, ...]:
        # A handle travels to Ray tasks and actors as where its team lives.
        return (Team, (self._homes, self.team_id))

    def batch(self, calls: Iterable[Sequence[Any]]) -> list[Any]:
        """Runs (name, args, kwargs) calls in one round trip and returns their
        answers in order; a call that raised has its exception in its place,
        and the calls after it still run."""
        answers: list[Any] = []
        prepared: list[tuple[str, tuple[Any, ...], dict[str, Any]]] = []
        for call in calls:
            name, args, kwargs = call if len(call) == 3 else (*call, {})
            if name in _KNOWN:
                prepared.append((name, *_portable(tuple(args), dict(kwargs))))
                answers.append(None)
            else:  # as getattr on the handle would have raised
                answers.append(AttributeError(f"'Team' object has no attribute {name!r}"))
        if prepared:
            method = "read_batch" if all(name in READ_ONLY for name, _, _ in prepared) else "write_batch"
            names = [name for name, _, _ in prepared]
            label = f"batch of {len(names)} calls ({', '.join(names[:5])}{', ...' if len(names) > 5 else ''})"
            results = iter(self._submit(method, label, (prepared,)))
            answers = [a if isinstance(a, AttributeError) else _unwrap(next(results)) for a in answers]
        return answers

    def _call(self, method: str, name: str, args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any:
        answer = self._submit(method, name, (name, *_portable(args, kwargs)))
        if type(answer) is CallFailed:
            raise answer.error
        return answer

    def _submit(self, method: str, label: str, payload: tuple[Any, ...]) -> Any:
        deadline = None
        while True:
            actor = self._actor or self._resolve()
            try:
                answer = ray.get(getattr(actor, method).remote(*payload))
            except RayActorError as error:
                self._forget(actor)
                if getattr(error, "actor_init_failed", False):
                    raise FleetError(
                        f"team {self.team_id!r}: {label}: the team could not be brought back from storage: {error}"
                    ) from error
                if not self._evicted(error):
                    raise TeamCallInterrupted(self.team_id, label, _first_line(error)) from error
                # Ended for idleness, which it does only after refusing every
                # later call: this one never ran, and the next actor may start.
                continue
            if type(answer) is not Evicting:
                return answer
            # Refused unrun by a team going idle: sent again once its actor
            # has ended and the next one has the team.
            self._forget(actor)
            deadline = deadline or time.monotonic() + _REVIVAL_TIMEOUT_S
            if time.monotonic() > deadline:
                raise FleetError(f"team {self.team_id!r}: {label}: the team did not come back after eviction")
            time.sleep(_REVIVAL_POLL_S)

    def _resolve(self) -> Any:
        with self._lock:
            if self._actor is None:
                self._actor = self._homes.actor_for(self.team_id)
            return self._actor

    def _forget(self, actor: Any) -> None:
        with self._lock:
            if self._actor is actor:
                self._actor = None

    def _evicted(self, error: RayActorError) -> bool:
        """Whether the dead actor had ended itself for idleness, which it does
        only after refusing every later call."""
        actor_id = getattr(error, "actor_id", None)
        return actor_id is not None and actor_id in recorded_evictions(self._homes.folder(self.team_id))


def _unwrap(answer: Any) -> Any:
    return answer.error if type(answer) is CallFailed else answer


def _portable(args: tuple[Any, ...], kwargs: dict[str, Any]) -> tuple[tuple[Any, ...], dict[str, Any]]:
    """Arguments as they can travel: a memoryview cannot be pickled, so it
    goes as the list of its items, which the graph functions read alike."""
    if any(type(a) is memoryview for a in args):
        args = tuple(a.tolist() if type(a) is memoryview else a for a in args)
    if any(type(v) is memoryview for v in kwargs.values()):
        kwargs = {k: v.tolist() if type(v) is memoryview else v for k, v in kwargs.items()}
    return args, kwargs


def _first_line(error: BaseException) -> str:
    text = str(error).strip()
    return text.splitlines()[0] if text else type(error).__name__


def _forwarder(name: str) -> Callable[..., Any]:
    method = "read" if name in READ_ONLY else "write"

    def call(self: Team, *args: Any, **kwargs: Any) -> Any:
        return self._call(method, name, args, kwargs)

    function = getattr(kel_graph, name)
    signature = inspect.signature(function)
    self_parameter = inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD)
    call.__name__ = name
    call.__qualname__ = f"Team.{name}"
    call.__doc__ = function.__doc__
    call.__signature__ = signature.replace(  # type: ignore[attr-defined]
        parameters=[self_parameter, *signature.parameters.values()]
    )
    return call


for _name in FUNCTION_NAMES:
    setattr(Team, _name, _forwarder(_name))
del _name
