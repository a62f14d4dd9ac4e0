"""A memory folder opened in durable mode by this process.

kel_journal works on the current directory (the folder of the snapshot
files), so the process moves into the folder for as long as it is open.
"""
import contextlib
import os
from collections.abc import Iterator
from typing import Literal, cast

SyncMode = Literal["always", "batch", "off"]
SYNC_MODES = ("always", "batch", "off")


def prepare(folder: str) -> str:
    """The folder's absolute path, created owner-only if it does not exist yet."""
    path = os.path.abspath(folder)
    os.makedirs(path, mode=0o700, exist_ok=True)
    return path


@contextlib.contextmanager
def opened(folder: str, sync: str = "always") -> Iterator[str]:
    """Opens folder in durable mode (recovering what it holds) and closes it on
    leaving; yields the folder's absolute path. Raises kel_journal.JournalError
    when another process holds the folder."""
    import kel_journal

    path = prepare(folder)
    previous = os.getcwd()
    os.chdir(path)
    try:
        kel_journal.open(sync=cast(SyncMode, sync))
        try:
            yield path
        finally:
            kel_journal.close()
    finally:
        os.chdir(previous)
