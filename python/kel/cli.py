"""The `kel` command line: one argparse subcommand per module.

Each module in SUBCOMMANDS exposes add_parser(subparsers), which registers its
subcommand with set_defaults(run=...); run(args) returns the exit status.
A subcommand that needs an optional extra imports it inside run, so that
`kel --help` works with nothing but the wheel installed.
"""
import argparse
import sys
from collections.abc import Sequence
from types import ModuleType

from kel import serve_command, token_command
from kel.extras import MissingExtra
from kel.ops import backup_command, check_command, compact_command, export_command, status_command

SUBCOMMANDS: list[ModuleType] = [
    token_command, serve_command, status_command, check_command, export_command, backup_command, compact_command
]


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="kel", description="Serve and look after a kel_graph memory.")
    subparsers = parser.add_subparsers(title="commands", metavar="COMMAND")
    for module in SUBCOMMANDS:
        module.add_parser(subparsers)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    run = getattr(args, "run", None)
    if run is None:
        parser.print_help(sys.stderr)
        return 2
    try:
        status: int = run(args)
    except MissingExtra as missing:
        print(f"kel: {missing}", file=sys.stderr)
        return 1
    return status
