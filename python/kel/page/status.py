"""The overview's figures: the caller's records by family, the journal's
state, and with a fleet the team's node and memory."""
from __future__ import annotations

import json
from dataclasses import dataclass
from typing import Any

from kel.page.families import FAMILIES, Reader

# Families whose function only gives the newest N: the count stops there.
COUNT_CAP = 100_000


@dataclass(frozen=True)
class Count:
    slug: str
    title: str
    count: int
    more: bool


def record_counts(reader: Reader) -> list[Count]:
    counts = []
    for family in FAMILIES.values():
        if family.rows is not None:
            counts.append(Count(family.slug, family.title, len(family.rows(reader)), False))
        else:
            listing = family.list(reader, 0, COUNT_CAP)
            counts.append(Count(family.slug, family.title, len(listing.rows), listing.has_more))
    return counts


def _as_dict(value: Any) -> dict[str, Any] | None:
    if value is None:
        return None
    if isinstance(value, (str, bytes)):
        value = json.loads(value)
    return dict(value) if isinstance(value, dict) else None


def journal_state(memory: Any) -> dict[str, Any] | None:
    """The durable journal's sync mode, last sync and bytes since the last
    checkpoint, when the memory has a journal."""
    describe = getattr(memory, "journal_status", None)
    return _as_dict(describe()) if callable(describe) else None


def team_state(memory: Any) -> dict[str, Any] | None:
    describe = getattr(memory, "team_status", None)
    return _as_dict(describe()) if callable(describe) else None
