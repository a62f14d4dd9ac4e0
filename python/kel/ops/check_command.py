"""`kel check FOLDER`: checks a memory folder as a recovery would read it,
without its lock and without changing a byte."""
import argparse
import json
import os
import sys
from typing import Any

from kel.ops import EXIT_FAILED, EXIT_FAULTS, EXIT_OK, progress


def add_parser(subparsers: Any) -> None:
    parser = subparsers.add_parser(
        "check",
        help="verify the snapshots, the checkpoint and every journal record; exit 1 on faults",
        description="Verifies FOLDER's snapshots, its checkpoint and every journal record up to the last one "
        "present when the check began (checksums, order, generation and salt, the checkpoint's link to its "
        "snapshot), without its lock and without changing a byte. Exit 0 when whole; 1 with one line per "
        "fault (file, byte offset, what a recovery would do); 2 when the folder could not be read.",
    )
    parser.add_argument("folder", metavar="FOLDER")
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    import kel_journal

    path = os.path.abspath(args.folder)
    try:
        report = json.loads(progress.run(f"kel check: checking {path}", lambda: kel_journal.check_folder(path)))
    except (kel_journal.JournalError, OSError) as error:
        print(f"kel check: {error}", file=sys.stderr)
        return EXIT_FAILED
    for fault in report["faults"]:
        print(f"{fault['file']}: byte {fault['offset']}: {fault['fault']}; {fault['recovery']}")
    if report["faults"]:
        return EXIT_FAULTS
    print(f"{path}: whole (checkpoint {report['checkpoint']}, {report['records']} journal records checked)")
    return EXIT_OK
