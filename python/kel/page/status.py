"""The overview's figures: the caller's records by family, the journal's
state, and with a fleet the team's node and memory."""
from __future__ import annotations

from dataclasses import dataclass
from typing import Any

from kel.page.families import FAMILIES, Reader

# Families whose function only gives the newest N: the count stops there.
COUNT_CAP = 10_000


@dataclass(frozen=True)
class Count:
    slug: str
    title: str
    count: int
    more: bool


@dataclass(frozen=True)
class Durability:
    """What the overview shows of the memory's journal and, for a team of a
    fleet, where it runs; None where the memory does not say."""

    sync: str | None = None
    last_sync_ms: int | None = None
    bytes_since_checkpoint: int | None = None
    team_state: str | None = None
    node: str | None = None
    resident_bytes: int | None = None
    requested_bytes: int | None = None
    error: str | None = None


def record_counts(reader: Reader) -> list[Count]:
    return [Count(family.slug, family.title, *family.count(reader, COUNT_CAP)) for family in FAMILIES.values()]


def durability(memory: Any) -> Durability:
    try:
        found = memory.status()
    except Exception as error:  # a team that does not answer is shown, not fatal
        return Durability(error=str(error) or type(error).__name__)
    journal = found.get("journal")
    if isinstance(journal, dict):
        return Durability(sync=journal.get("sync"), last_sync_ms=journal.get("last_sync_ms"),
                          bytes_since_checkpoint=journal.get("bytes_since_checkpoint"))
    if "team_id" in found:
        return Durability(bytes_since_checkpoint=found.get("journal_bytes"), team_state=found.get("state"),
                          node=found.get("node_ip") or found.get("node_id"),
                          resident_bytes=found.get("rss_bytes"), requested_bytes=found.get("memory_requested_bytes"))
    return Durability()
