"""`kel status FOLDER [--json]`: what a memory folder holds, read without its
lock while a host may hold it."""
import argparse
import json
import os
import sys
from typing import Any

from kel import channel
from kel.ops import EXIT_FAILED, EXIT_OK, folder_files, progress


def add_parser(subparsers: Any) -> None:
    parser = subparsers.add_parser(
        "status",
        help="nodes by type, file sizes, the journal since its checkpoint, and who holds the folder",
        description="Reads FOLDER without its lock and without changing it (also while a host holds it) and "
        "tells its nodes by type, snapshot and journal sizes, checkpoint generation, records and bytes since "
        "the checkpoint, sync mode (known when a server or this command holds it) and which process holds it.",
    )
    parser.add_argument("folder", metavar="FOLDER")
    parser.add_argument("--json", action="store_true", help="print one JSON object")
    parser.set_defaults(run=run)


def folder_status(path: str) -> dict[str, Any]:
    import kel_journal

    summary = json.loads(progress.run(f"kel status: reading {path}", lambda: kel_journal.summarize_folder(path)))
    held_by = folder_files.holder(path)
    served = False
    sync = None
    if held_by is not None:
        try:
            journal = channel.request(path, "status", timeout=10.0)["journal"]
            served = True
            sync = journal.get("sync")
        except channel.ChannelError:
            pass  # held by a host that is no server: its sync mode is its own
    return {
        "bytes_since_checkpoint": summary["bytes_since_checkpoint"],
        "checkpoint": summary["checkpoint"],
        "edges": summary["edges"],
        "folder": path,
        "held_by": held_by,
        "journal_bytes": folder_files.journal_size(path, summary["checkpoint"]),
        "nodes": summary["nodes"],
        "nodes_by_type": summary["nodes_by_type"],
        "nodes_without_type": summary["nodes_without_type"],
        "records_since_checkpoint": summary["records_since_checkpoint"],
        "served": served,
        "snapshot_bytes": folder_files.snapshot_sizes(path),
        "sync": sync,
    }


def _size(n: int | None) -> str:
    return "none" if n is None else f"{n:,} bytes"


def _print_readable(status: dict[str, Any]) -> None:
    print(f"folder: {status['folder']}")
    held = status["held_by"]
    if held is None:
        print("held by: no process (closed)")
    else:
        who = f"process {held['pid']} on {held['host']}" if held["pid"] is not None else "a process"
        print(f"held by: {who}{' (kel serve)' if status['served'] else ''}")
    print(f"sync: {status['sync'] or 'unknown (set by the process that holds the folder)'}")
    print(f"checkpoint: {status['checkpoint'] or 'none (never opened in durable mode)'}")
    print(
        f"since the checkpoint: {status['records_since_checkpoint']:,} records, "
        f"{status['bytes_since_checkpoint']:,} bytes"
    )
    print(f"journal file: {_size(status['journal_bytes'])}")
    for name, size in status["snapshot_bytes"].items():
        print(f"{name}: {_size(size)}")
    print(f"nodes: {status['nodes']:,}  edges: {status['edges']:,}")
    for node_type, count in status["nodes_by_type"].items():
        print(f"  {node_type}: {count:,}")
    if status["nodes_without_type"]:
        print(f"  (no node_type): {status['nodes_without_type']:,}")


def run(args: argparse.Namespace) -> int:
    import kel_journal

    path = os.path.abspath(args.folder)
    try:
        status = folder_status(path)
    except (kel_journal.JournalError, OSError) as error:
        print(f"kel status: {error}", file=sys.stderr)
        return EXIT_FAILED
    if args.json:
        print(json.dumps(status, sort_keys=True))
    else:
        _print_readable(status)
    return EXIT_OK
