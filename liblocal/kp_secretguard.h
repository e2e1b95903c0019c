/*
** What a program that holds a secret does first in main: it leaves no core
** dump and lets no other process of its user attach to it, and its argument
** list, as the process list shows it, holds no secret.
*/
#pragma once

/*
** Makes the process non-dumpable (no core file; its /proc/<pid> files owned
** by root; no ptrace by its own user), copies argv, then overwrites with '*'
** in argv itself the part of each argument kp_masked_from hides, so that
** /proc/<pid>/cmdline shows stars where a secret stood. Returns the copy
** (argc + 1 slots, null-ended, every argument as given), which the program
** uses from then on; its hidden parts are overwritten at exit. To be called
** first in main, before any thread starts; a second call returns the copy of
** the first.
*/
char **kp_guard_secrets(int argc, char **argv);
