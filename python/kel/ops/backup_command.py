"""`kel backup FOLDER DEST`: a consistent copy that opens as it is, of a
closed folder, of one a host holds and keeps writing, and of a served one
(through its server)."""
import argparse
import json
import os
import sys
from typing import Any

from kel import channel
from kel.ops import EXIT_FAILED, EXIT_OK, folder_files, progress


def add_parser(subparsers: Any) -> None:
    parser = subparsers.add_parser(
        "backup",
        help="a consistent copy of the folder in the new folder DEST",
        description="Copies FOLDER to the new folder DEST consistently, while a host may hold it and keep "
        "writing: the copy holds every call that had returned when the backup began and nothing torn, and "
        "kel_journal.open or kel serve opens it as it is. Files that never change once written are hard "
        "links where DEST is on the same file system; every file keeps its permission bits.",
    )
    parser.add_argument("folder", metavar="FOLDER")
    parser.add_argument("dest", metavar="DEST", help="a folder that does not exist yet")
    parser.set_defaults(run=run)


def _source_bytes(path: str) -> int:
    total = 0
    for name in folder_files.SNAPSHOT_FILES:
        total += folder_files.size_of(os.path.join(path, name)) or 0
    journal = os.path.join(path, folder_files.JOURNAL_FOLDER)
    if os.path.isdir(journal):
        for name in os.listdir(journal):
            if name != "LOCK":
                total += folder_files.size_of(os.path.join(journal, name)) or 0
    return total


def _copied_fraction(staging: str, total: int) -> float | None:
    if total == 0:
        return None
    done = 0
    for root, _, names in os.walk(staging):
        for name in names:
            done += folder_files.size_of(os.path.join(root, name)) or 0
    return min(1.0, done / total)


def _backup_here(path: str, dest: str) -> dict[str, Any]:
    import kel_journal

    staging = os.path.join(os.path.dirname(dest), f".{os.path.basename(dest)}.partial-{os.getpid()}")
    total = _source_bytes(path)
    report: dict[str, Any] = json.loads(
        progress.run(
            f"kel backup: copying {path}",
            lambda: kel_journal.backup_folder(path, dest),
            fraction=lambda: _copied_fraction(staging, total),
        )
    )
    return report


def run(args: argparse.Namespace) -> int:
    import kel_journal

    path = os.path.abspath(args.folder)
    dest = os.path.abspath(args.dest)
    try:
        if folder_files.holder(path) is not None:
            try:
                report = progress.run(
                    f"kel backup: the server copies {path}",
                    lambda: channel.request(path, "backup", timeout=None, dest=dest),
                )
            except channel.NoServer:
                report = _backup_here(path, dest)
        else:
            report = _backup_here(path, dest)
    except (kel_journal.JournalError, channel.ChannelError, OSError) as error:
        print(f"kel backup: {error}", file=sys.stderr)
        return EXIT_FAILED
    print(
        f"kel backup: {path} copied to {report['dest']} (checkpoint {report['checkpoint']}, "
        f"{report['records']} journal records; {report['linked']} files linked, "
        f"{report['copied_bytes']:,} bytes copied)"
    )
    return EXIT_OK
