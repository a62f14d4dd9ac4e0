"""The developer's memory by family, read through the memory functions.

Every read goes through the access layer's `call`, exactly as an MCP tool
call does: the caller's developer id is put in there, never here, so the
page sees what the tools see and nothing more. Each family takes its
function's items newest first and turns those it shows into rows of one
shape.
"""
from __future__ import annotations

import json
from dataclasses import dataclass, field
from typing import Any, Callable

PAGE_SIZE = 25
# The most records a record's page looks through to find its key, for the
# families whose function gives only the newest N.
FIND_LIMIT = 10_000


@dataclass(slots=True)
class Row:
    family: str
    key: str | None
    text: str
    workspace: str | None = None
    time_ms: int | None = None
    extra: dict[str, Any] = field(default_factory=dict)


@dataclass(frozen=True)
class Listing:
    rows: list[Row]
    has_more: bool
    total: int | None  # None when the function only gives a window


class Reader:
    """One caller's view of one memory."""

    def __init__(self, memory: Any, caller: Any) -> None:
        self.memory = memory
        self.caller = caller

    def call(self, name: str, **arguments: Any) -> dict[str, Any]:
        answer: dict[str, Any] = json.loads(self.memory.call(self.caller, name, arguments))
        return answer


# Documents come from the engine with their keys already in order; one
# encoder for all of them (making one per call costs more than the writing).
_COMPACT = json.JSONEncoder(ensure_ascii=False, separators=(",", ":"), check_circular=False)


def compact(value: Any) -> str:
    return _COMPACT.encode(value)


def _items(reader: Reader, name: str, key: str, **arguments: Any) -> list[Any]:
    found: list[Any] = reader.call(name, **arguments)[key]
    return found


# What each function returns, newest first. `limit` is None for every item
# the function has; the families with a limit ask for `limit` items only.

def _rules(reader: Reader, limit: int | None) -> list[Any]:
    # The function lists rules by slot; later slots were mostly filled later.
    return _items(reader, "fetch_rules", "rules", workspace_id="GLOBAL")[::-1]


def _goals(reader: Reader, limit: int | None) -> list[Any]:
    goals = _items(reader, "fetch_project_goals", "goals", workspace_id=None)[::-1]
    goals.sort(key=lambda goal: goal["timestamp"], reverse=True)
    return goals


def _episodes(reader: Reader, limit: int | None) -> list[Any]:
    return _items(reader, "fetch_episodic_logs_global", "logs", limit=limit)[::-1]


def _knowledge(reader: Reader, limit: int | None) -> list[Any]:
    return _items(reader, "fetch_recent_knowledge_items", "items", workspace_id="GLOBAL", limit=limit)


def _external(reader: Reader, limit: int | None) -> list[Any]:
    return _items(reader, "fetch_all_external_knowledge", "knowledge")[::-1]


def _metrics(reader: Reader, limit: int | None) -> list[Any]:
    return _items(reader, "fetch_research_metrics", "metrics")[::-1]


def _episode_row(payload: Any) -> Row:
    """An episode's document; an object's own "time" or "timestamp" text, when
    it has one, dates it on the timeline."""
    when = None
    if isinstance(payload, dict):
        when = next((payload[k] for k in ("time", "timestamp") if isinstance(payload.get(k), str)), None)
    return Row("episodes", None, compact(payload), None, None, {"when": when, "document": payload})


@dataclass(frozen=True)
class Family:
    slug: str
    title: str
    noun: str  # one record, as a sentence names it
    summary: str
    items: Callable[[Reader, int | None], list[Any]]
    row: Callable[[Any], Row]
    limited: bool = False  # the function returns the newest `limit` items
    delete_tool: str | None = None
    has_time: bool = False
    has_workspace: bool = True

    def listing(self, reader: Reader, page: int, size: int) -> Listing:
        start = page * size
        if self.limited:
            # One more than the page shows, to know whether another follows.
            items = self.items(reader, start + size + 1)
            return Listing([self.row(i) for i in items[start:start + size]], len(items) > start + size, None)
        items = self.items(reader, None)
        return Listing([self.row(i) for i in items[start:start + size]], len(items) > start + size, len(items))

    def count(self, reader: Reader, cap: int) -> tuple[int, bool]:
        """How many records (at most `cap` for a family with a limit), and
        whether there are more than that."""
        found = len(self.items(reader, cap + 1 if self.limited else None))
        return (cap, True) if self.limited and found > cap else (found, False)

    def rows(self, reader: Reader, cap: int) -> list[Row]:
        """The newest `cap` rows."""
        return [self.row(i) for i in self.items(reader, cap)[:cap]]

    def find(self, reader: Reader, key: str) -> Row | None:
        """The caller's record of this family with that key, if they can see it."""
        items = self.items(reader, FIND_LIMIT if self.limited else None)
        return next((row for row in map(self.row, items) if row.key == key), None)


FAMILIES: dict[str, Family] = {f.slug: f for f in [
    Family("rules", "Rules", "rule", "How the assistant should behave for you: yours, and those set for everyone.",
           _rules, lambda r: Row("rules", r["key"], r["rule"], r["workspace_id"]), delete_tool="delete_rule"),
    Family("goals", "Project goals", "goal", "What you are working towards, by workspace.",
           _goals, lambda g: Row("goals", g["node_key"], g["goal_text"], g["workspace_id"], g["timestamp"]),
           has_time=True),
    Family("episodes", "Episodes", "episode", "What happened in your work, newest first.",
           _episodes, _episode_row, limited=True, has_workspace=False),
    Family("knowledge", "Knowledge items", "knowledge item", "Notes the assistant keeps for every workspace.",
           _knowledge, lambda k: Row("knowledge", k["key"], k["payload"], k["workspace_id"]), limited=True),
    Family("external", "External knowledge", "answer from outside",
           "Answers fetched from outside, kept until they expire.",
           _external, lambda e: Row("external", e["node_key"], e["query"], None, None,
                                    {"result": compact(e["result"]), "developer_id": e["developer_id"]}),
           has_workspace=False),
    Family("metrics", "Research metrics", "metric", "Measurements recorded about your work.",
           _metrics, lambda m: Row("metrics", None, compact(m)), has_workspace=False),
]}
