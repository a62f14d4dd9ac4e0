"""Durable mode for kel_graph: a journal of every change, checkpoints and recovery."""

from typing import Literal

class JournalError(OSError):
    """The journal cannot be opened, read or written: it is locked by another holder, damaged, from another version, or does not follow the snapshot beside it; or a write was refused because the journal failed."""

def open(sync: Literal["always", "batch", "off"] = "always") -> str:
    """Open durable mode on the snapshot files' folder (the current directory), recovering what it holds, or, after a close in this process with nothing changed since, starting a new checkpoint from memory; returns a JSON report."""

def close() -> str:
    """Flush the journal and leave durable mode; returns a JSON message. A failure that a call already raised is not raised again."""

def status() -> str:
    """Describe the open journal as JSON: path, sync mode, records and bytes since the last checkpoint, last flush."""
