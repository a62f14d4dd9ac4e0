"""How a fleet's teams run, and who may read their storage."""

from dataclasses import dataclass


@dataclass(frozen=True)
class FleetSettings:
    """How teams run. The process that first starts a team's actor decides
    them for that actor's life."""

    sync: str = "always"
    # A team without calls for this long is checkpointed and its actor ended
    # (None: never).
    idle_seconds: float | None = 600.0
    # A journal past this size is checkpointed (None: only on eviction).
    checkpoint_bytes: int | None = 64 << 20
    # Memory asked of Ray for a team: a fixed part for the process and a
    # multiple of what its folder holds. Measured (bench/bench_fleet.py): a
    # team's process takes 79 MiB with an empty arena, and an arena about
    # 0.9 times its binary snapshot; the rest is room to load and grow.
    memory_base_bytes: int = 96 << 20
    memory_per_stored_byte: float = 1.5
    # "SPREAD" puts teams on the nodes in turn; "DEFAULT" fills a node's
    # memory first.
    scheduling_strategy: str = "SPREAD"
    # How long a restarted actor waits for its predecessor's journal lock.
    open_timeout_s: float = 60.0
    # The mode of the storage root the fleet creates and of every team's
    # folder; the files in them get it without search (0o700: 0o600). Wider
    # only for a deployment that shares the storage with a group on purpose.
    folder_mode: int = 0o700

    def __post_init__(self) -> None:
        if self.sync not in ("always", "batch", "off"):
            raise ValueError(f"sync must be 'always', 'batch' or 'off', not {self.sync!r}")
        mode = self.folder_mode
        if type(mode) is not int or mode & ~0o777 or mode & 0o700 != 0o700:
            shown = oct(mode) if type(mode) is int else repr(mode)
            raise ValueError(
                f"folder_mode must be permission bits from 0o700 to 0o777 that include 0o700 (the fleet's own "
                f"access), not {shown}"
            )
