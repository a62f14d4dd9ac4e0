"""What a memory folder holds on disk, read without changing it: the
snapshot files, the journal folder's newest generation, and who holds the
folder's lock."""
import contextlib
import errno
import fcntl
import os
import re
from typing import Any

JOURNAL_FOLDER = ".kel_journal"
SNAPSHOT_FILES = (".kel_arena.bin", ".kel_arena.json")
_HOLDER = re.compile(r"process (\d+) on (.*)")


def open_quietly(path: str, flags: int = 0) -> int:
    """Opens path for reading without touching its access time where allowed."""
    try:
        return os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NOATIME | flags)
    except PermissionError:
        return os.open(path, os.O_RDONLY | os.O_CLOEXEC | flags)


def size_of(path: str) -> int | None:
    try:
        return os.stat(path).st_size
    except FileNotFoundError:
        return None


def snapshot_sizes(folder: str) -> dict[str, int | None]:
    return {name: size_of(os.path.join(folder, name)) for name in SNAPSHOT_FILES}


def journal_size(folder: str, generation: int) -> int | None:
    if generation == 0:
        return None
    return size_of(os.path.join(folder, JOURNAL_FOLDER, f"journal-{generation}"))


def holder(folder: str) -> dict[str, Any] | None:
    """The process that holds the folder's lock, as its lock file names it
    ({"host", "pid"}), or None when no process holds it. Asks without taking
    the lock for longer than the question."""
    path = os.path.join(folder, JOURNAL_FOLDER, "LOCK")
    try:
        fd = open_quietly(path)
    except FileNotFoundError:
        return None
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        except OSError as error:
            if error.errno not in (errno.EWOULDBLOCK, errno.EAGAIN):
                raise
            text = os.pread(fd, 256, 0).decode("utf-8", "replace").strip()
            match = _HOLDER.fullmatch(text)
            if match:
                return {"host": match.group(2), "pid": int(match.group(1))}
            return {"host": None, "pid": None}
        with contextlib.suppress(OSError):
            fcntl.flock(fd, fcntl.LOCK_UN)
        return None
    finally:
        os.close(fd)


def file_mode(folder: str) -> int:
    """The permission bits of the memory's own files (the snapshot's), for
    files made from them; owner-only when the folder holds none yet."""
    for name in SNAPSHOT_FILES:
        with contextlib.suppress(FileNotFoundError):
            return os.stat(os.path.join(folder, name)).st_mode & 0o777
    return 0o600
