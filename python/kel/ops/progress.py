"""A progress line on the terminal for work that can take more than a
second; nothing at all when standard error is not a terminal."""
import sys
import threading
import time
from collections.abc import Callable
from typing import Any, TextIO, TypeVar

T = TypeVar("T")

# Work that ends sooner shows nothing.
SHOW_AFTER_SECONDS = 0.5
REFRESH_SECONDS = 0.1
BAR_WIDTH = 24


def _bar(fraction: float | None, tick: int) -> str:
    if fraction is None:  # no known end: a block that sweeps back and forth
        span = 2 * (BAR_WIDTH - 4)
        at = tick % span
        at = at if at < BAR_WIDTH - 3 else span - at
        return "[" + " " * at + "<=>" + " " * (BAR_WIDTH - 3 - at) + "]"
    filled = int(round(max(0.0, min(1.0, fraction)) * BAR_WIDTH))
    return "[" + "#" * filled + "-" * (BAR_WIDTH - filled) + f"] {fraction * 100:3.0f}%"


def run(
    label: str,
    work: Callable[[], T],
    fraction: Callable[[], float | None] | None = None,
    stream: TextIO | None = None,
) -> T:
    """Runs work() (a call that lets the interpreter lock go while it works)
    on a thread of its own and draws `label`, a bar and the time taken on the
    terminal until it ends; `fraction`, if given, says how far it has come.
    Returns what work returned, or raises what it raised."""
    out = sys.stderr if stream is None else stream
    if not out.isatty():
        return work()
    outcome: dict[str, Any] = {}

    def target() -> None:
        try:
            outcome["value"] = work()
        except BaseException as error:  # handed to the calling thread
            outcome["error"] = error

    worker = threading.Thread(target=target, name="kel-progress-work", daemon=True)
    started = time.monotonic()
    worker.start()
    worker.join(SHOW_AFTER_SECONDS)
    tick = 0
    drawn = False
    while worker.is_alive():
        done = fraction() if fraction else None
        line = f"\r{label} {_bar(done, tick)} {time.monotonic() - started:5.1f} s"
        out.write(line)
        out.flush()
        drawn = True
        tick += 1
        worker.join(REFRESH_SECONDS)
    if drawn:
        out.write("\r\x1b[K")  # the line is cleared for what follows
        out.flush()
    if "error" in outcome:
        raise outcome["error"]
    value: T = outcome["value"]
    return value
