"""The developer's memory by family, read through the memory functions.

Every read goes through the access layer's `call`, exactly as an MCP tool
call does: the caller's developer id is put in there, never here, so the
page sees what the tools see and nothing more. Each family turns its
function's result into rows of one shape, newest first.
"""
from __future__ import annotations

import json
from dataclasses import dataclass, field
from typing import Any, Callable

# Records the page reads at most for one family listing whose function takes
# a limit (episodic logs, knowledge items); deeper pages ask for more.
PAGE_SIZE = 25


@dataclass(frozen=True)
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


def compact(value: Any) -> str:
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=True)


def _window(rows: list[Row], page: int, size: int) -> Listing:
    start = page * size
    return Listing(rows[start:start + size], len(rows) > start + size, len(rows))


def _rules(reader: Reader) -> list[Row]:
    rules = reader.call("fetch_rules", workspace_id="GLOBAL")["rules"]
    # The function lists rules by slot; later slots were mostly filled later.
    return [Row("rules", r["key"], r["rule"], r["workspace_id"]) for r in reversed(rules)]


def _goals(reader: Reader) -> list[Row]:
    goals = reader.call("fetch_project_goals", workspace_id=None)["goals"]
    rows = [Row("goals", g["node_key"], g["goal_text"], g["workspace_id"], g["timestamp"]) for g in goals]
    rows.reverse()
    rows.sort(key=lambda row: row.time_ms or 0, reverse=True)
    return rows


def _external(reader: Reader) -> list[Row]:
    entries = reader.call("fetch_all_external_knowledge")["knowledge"]
    return [Row("external", e["node_key"], e["query"], None, None,
                {"result": compact(e["result"]), "developer_id": e["developer_id"]})
            for e in reversed(entries)]


def _metrics(reader: Reader) -> list[Row]:
    metrics = reader.call("fetch_research_metrics")["metrics"]
    return [Row("metrics", None, compact(m)) for m in reversed(metrics)]


def _newest_window(name: str, family: str, result_key: str, make: Callable[[Any], Row],
                   oldest_first: bool, **arguments: Any) -> Callable[[Reader, int, int], Listing]:
    """A family whose function returns the newest `limit` records: page n
    asks for one more than it shows, to know whether another page follows."""

    def listing(reader: Reader, page: int, size: int) -> Listing:
        wanted = (page + 1) * size + 1
        found = reader.call(name, limit=wanted, **arguments)[result_key]
        if oldest_first:
            found = list(reversed(found))
        rows = [make(item) for item in found]
        return Listing(rows[page * size:(page + 1) * size], len(rows) == wanted, None)

    return listing


def _episode(payload: Any) -> Row:
    when = payload.get("time") or payload.get("timestamp") if isinstance(payload, dict) else None
    return Row("episodes", None, compact(payload), None, None, {"when": when if isinstance(when, str) else None})


def _knowledge(item: dict[str, Any]) -> Row:
    return Row("knowledge", item["key"], item["payload"], item["workspace_id"])


@dataclass(frozen=True)
class Family:
    slug: str
    title: str
    noun: str  # one record, as a sentence names it
    summary: str
    listing: Callable[[Reader, int, int], Listing]
    # All rows at once, for families whose function returns them all.
    rows: Callable[[Reader], list[Row]] | None = None
    delete_tool: str | None = None
    has_time: bool = False
    has_workspace: bool = True


def _whole(rows: Callable[[Reader], list[Row]]) -> Callable[[Reader, int, int], Listing]:
    return lambda reader, page, size: _window(rows(reader), page, size)


FAMILIES: dict[str, Family] = {f.slug: f for f in [
    Family("rules", "Rules", "rule", "How the assistant should behave for you: yours, and those set for everyone.",
           _whole(_rules), _rules, delete_tool="delete_rule"),
    Family("goals", "Project goals", "goal", "What you are working towards, by workspace.",
           _whole(_goals), _goals, has_time=True),
    Family("episodes", "Episodes", "episode", "What happened in your work, newest first.",
           _newest_window("fetch_episodic_logs_global", "episodes", "logs", _episode, True),
           has_workspace=False),
    Family("knowledge", "Knowledge items", "knowledge item", "Notes the assistant keeps for every workspace.",
           _newest_window("fetch_recent_knowledge_items", "knowledge", "items", _knowledge, False,
                          workspace_id="GLOBAL")),
    Family("external", "External knowledge", "answer from outside",
           "Answers fetched from outside, kept until they expire.",
           _whole(_external), _external, has_workspace=False),
    Family("metrics", "Research metrics", "metric", "Measurements recorded about your work.",
           _whole(_metrics), _metrics, has_workspace=False),
]}


def all_rows(reader: Reader, family: Family, cap: int) -> list[Row]:
    """A family's rows, newest first, at most `cap` of them."""
    if family.rows is not None:
        return family.rows(reader)[:cap]
    return family.listing(reader, 0, cap).rows


def find(reader: Reader, family: Family, key: str) -> Row | None:
    """The caller's record of that family with that key, if they can see it."""
    for row in family.rows(reader) if family.rows is not None else all_rows(reader, family, 10_000):
        if row.key == key:
            return row
    return None
