"""`kel token issue` and `kel token revoke`: developer tokens of a folder's
memory, through the server that holds the folder open when one runs (over
its local channel), else by opening the folder here."""
import argparse
import json
import socket
import sys
from typing import Any

from kel import channel, folder, tokens


def add_parser(subparsers: Any) -> None:
    parser = subparsers.add_parser("token", help="issue and revoke developer tokens of a memory folder")
    actions = parser.add_subparsers(title="actions", metavar="ACTION", required=True)

    issue = actions.add_parser(
        "issue",
        help="make a new token for a developer; it is printed once, alone on the last line",
        description="Makes a random token, stores only its SHA-256 and prints the token once, "
        "alone on the last line of the output.",
    )
    issue.add_argument("folder", metavar="FOLDER")
    issue.add_argument("--developer", required=True, metavar="DEV", help="the developer the token acts as")
    issue.add_argument("--team", required=True, metavar="TEAM", help="the developer's team")
    issue.add_argument("--device-id", metavar="ID", help="names the device for revocation (default: a random id)")
    issue.add_argument("--device-name", metavar="NAME", default=None, help="a readable name of the device")
    issue.set_defaults(run=run_issue)

    revoke = actions.add_parser("revoke", help="revoke every token of a device or of a developer")
    revoke.add_argument("folder", metavar="FOLDER")
    which = revoke.add_mutually_exclusive_group(required=True)
    which.add_argument("--device-id", metavar="ID")
    which.add_argument("--developer", metavar="DEV")
    revoke.set_defaults(run=run_revoke)


def run_issue(args: argparse.Namespace) -> int:
    token = tokens.new_token()
    device_id = args.device_id or tokens.new_device_id()
    fields = {
        "developer": args.developer,
        "team": args.team,
        "token_hash": tokens.token_hash(token),
        "device_id": device_id,
        "device_name": args.device_name if args.device_name is not None else socket.gethostname(),
    }
    answer = _through_folder(args.folder, "token_issue", fields)
    if answer is None:
        return 1
    print(f"Issued a token for developer {args.developer} of team {args.team} on device {device_id}.")
    print(f"Revoke it with: kel token revoke {args.folder} --device-id {device_id}")
    print("The token is shown only this once:")
    print(token)
    return 0


def run_revoke(args: argparse.Namespace) -> int:
    fields = {"device_id": args.device_id} if args.device_id is not None else {"developer": args.developer}
    answer = _through_folder(args.folder, "token_revoke", fields)
    if answer is None:
        return 1
    print(json.dumps({"removed_count": answer["removed_count"], "status": answer["status"]}, separators=(",", ":")))
    return 0


def _through_folder(path: str, op: str, fields: dict[str, Any]) -> dict[str, Any] | None:
    """Asks the folder's server, or opens the folder here when none runs.
    Prints a refusal and returns None."""
    try:
        return channel.request(path, op, **fields)
    except channel.NoServer:
        pass
    except channel.ChannelError as error:
        print(f"kel: {error}", file=sys.stderr)
        return None
    import kel_graph
    import kel_journal

    try:
        with folder.opened(path):
            if op == "token_issue":
                return tokens.issue(kel_graph, **fields)
            return tokens.revoke(kel_graph, **fields)
    except (tokens.TokenRefused, kel_journal.JournalError, OSError) as error:
        print(f"kel: {error}", file=sys.stderr)
        return None
