"""Durable mode for kel_graph: every change is appended to a journal before
the call that made it returns, a snapshot is a checkpoint that starts an
empty journal, and opening the folder again replays the journal on top of
the last checkpoint.

    import kel_graph as kg, kel_journal
    kel_journal.open(sync="always")   # in the folder of the snapshot files
    kg.insert_rule("ws-1", "dev-1", "Prefer small pull requests.")  # durable on return
    kg.snapshot_arena()               # a checkpoint
    kel_journal.close()

The functions live in kel_graph's own shared object (its second module), so
that they work on the very arena and text index that kel_graph's functions
use; this package loads them from there.
"""
import atexit as _atexit
import importlib.machinery as _machinery
import importlib.util as _util

import kel_graph as _kel_graph


def _load_native():
    loader = _machinery.ExtensionFileLoader(__name__, _kel_graph.__file__)
    module = _util.module_from_spec(_util.spec_from_file_location(__name__, _kel_graph.__file__, loader=loader))
    loader.exec_module(module)
    return module


_native = _load_native()

open = _native.open
close = _native.close
status = _native.status
JournalError = _native.JournalError
# Folders read from outside, without their lock (the operator commands).
check_folder = _native.check_folder
summarize_folder = _native.summarize_folder
export_folder = _native.export_folder
backup_folder = _native.backup_folder

# A clean exit flushes the journal and cuts the space reserved after its
# last record; nothing is lost without it, only that space kept.
_atexit.register(close)

__all__ = [
    "open",
    "close",
    "status",
    "JournalError",
    "check_folder",
    "summarize_folder",
    "export_folder",
    "backup_folder",
]
