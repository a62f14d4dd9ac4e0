"""`kel compact FOLDER`: folds the journal into a new checkpoint. A closed
folder is opened here; a served one is asked through its server."""
import argparse
import json
import os
import sys
from typing import Any

from kel import channel
from kel.ops import EXIT_FAILED, EXIT_OK, folder_files, progress


def add_parser(subparsers: Any) -> None:
    parser = subparsers.add_parser(
        "compact",
        help="fold the journal into a new checkpoint",
        description="Folds FOLDER's journal into a new checkpoint (a save of the memory), so that opening it "
        "replays nothing. A closed folder is opened by this command; a folder served by kel serve is "
        "compacted by its server; one held by another process is refused.",
    )
    parser.add_argument("folder", metavar="FOLDER")
    parser.set_defaults(run=run)


def _compact_here(path: str) -> dict[str, Any]:
    import kel_graph
    import kel_journal

    def work() -> dict[str, Any]:
        # kel_journal works on the current directory: this command's own.
        previous = os.getcwd()
        os.chdir(path)
        try:
            opened = json.loads(kel_journal.open(sync="always"))
            try:
                result = json.loads(kel_graph.snapshot_arena())
                if result.get("status") != "success":
                    raise OSError(result.get("msg", "the save failed"))
                after = json.loads(kel_journal.status())
            finally:
                kel_journal.close()
        finally:
            os.chdir(previous)
        return {"checkpoint": after["checkpoint"], "previous_checkpoint": opened["checkpoint"]}

    return progress.run(f"kel compact: compacting {path}", work)


def run(args: argparse.Namespace) -> int:
    import kel_journal

    path = os.path.abspath(args.folder)
    if not os.path.isdir(os.path.join(path, folder_files.JOURNAL_FOLDER)):
        print(f"kel compact: {path} has no journal to compact (it was never opened in durable mode)",
              file=sys.stderr)
        return EXIT_FAILED
    try:
        held_by = folder_files.holder(path)
        if held_by is None:
            report = _compact_here(path)
        else:
            try:
                report = progress.run(
                    f"kel compact: the server compacts {path}", lambda: channel.request(path, "compact", timeout=None)
                )
            except channel.NoServer:
                who = f"process {held_by['pid']} on {held_by['host']}" if held_by["pid"] else "another process"
                print(
                    f"kel compact: {path} is held by {who}, which is no kel server: compact it there "
                    "(its snapshot_arena() is a checkpoint) or stop it first",
                    file=sys.stderr,
                )
                return EXIT_FAILED
    except (kel_journal.JournalError, channel.ChannelError, OSError) as error:
        print(f"kel compact: {error}", file=sys.stderr)
        return EXIT_FAILED
    print(
        f"kel compact: {path} folded from checkpoint {report['previous_checkpoint']} into checkpoint "
        f"{report['checkpoint']}"
    )
    return EXIT_OK
