"""The operator commands' side in a server that holds a folder open: what
`kel status`, `backup` and `compact` ask of it over the local channel."""
import json
import os
from typing import Any


def status(memory: Any, message: dict[str, Any]) -> dict[str, Any]:
    """The open journal's own account (sync mode, records since the checkpoint)."""
    import kel_journal

    return {"journal": json.loads(kel_journal.status())}


def backup(memory: Any, message: dict[str, Any]) -> dict[str, Any]:
    import kel_journal

    dest = message.get("dest")
    if not isinstance(dest, str) or not os.path.isabs(dest):
        raise ValueError('"dest" must be an absolute path')
    report: dict[str, Any] = json.loads(kel_journal.backup_folder(memory.folder, dest))
    return report


def compact(memory: Any, message: dict[str, Any]) -> dict[str, Any]:
    """A save of the open folder, which is a checkpoint: the journal folded
    into it and begun again, empty."""
    import kel_graph
    import kel_journal

    before = json.loads(kel_journal.status())
    if not before.get("open"):
        raise OSError("the server holds no open journal")
    result = json.loads(kel_graph.snapshot_arena())
    if result.get("status") != "success":
        raise OSError(result.get("msg", "the save failed"))
    after = json.loads(kel_journal.status())
    return {"checkpoint": after["checkpoint"], "previous_checkpoint": before["checkpoint"]}
