"""Operator commands on a memory folder: `kel status`, `check`, `export`,
`backup` and `compact`. They read a folder from outside, without its lock and
without changing a byte (kel_journal's folder functions), reach a served
folder through its server's local channel, and open a folder themselves only
when no process holds it.

Exit statuses: 0 done (for check: the folder is whole), 1 check found
faults, 2 the command could not do its work (the message says why)."""

EXIT_OK = 0
EXIT_FAULTS = 1
EXIT_FAILED = 2
