"""Durable mode for kel_graph: a journal of every change, checkpoints and recovery."""

from typing import Literal

class JournalError(OSError):
    """The journal cannot be opened, read or written: it is locked by another holder, damaged, from another version, or does not follow the snapshot beside it."""

def open(sync: Literal["always", "batch", "off"] = "always") -> str:
    """Open durable mode on the snapshot files' folder (the current directory), recovering what it holds; returns a JSON report."""

def close() -> str:
    """Flush the journal and leave durable mode; returns a JSON message."""

def status() -> str:
    """Describe the open journal as JSON: path, sync mode, records and bytes since the last checkpoint, last flush."""

def check_folder(folder: str) -> str:
    """Check a memory folder's checkpoint, snapshots and journal records without its lock or changing a byte; returns a JSON report of faults."""

def summarize_folder(folder: str) -> str:
    """Count a memory folder's nodes by type and its journal since the checkpoint, read without its lock; returns JSON."""

def export_folder(folder: str, fd: int, embeddings: int = 0) -> str:
    """Write every node of a memory folder as one JSON line to the file descriptor fd, read without its lock; returns a JSON report."""

def backup_folder(folder: str, dest: str) -> str:
    """Copy a memory folder consistently to the new folder dest, while a host may hold it; returns a JSON report."""
