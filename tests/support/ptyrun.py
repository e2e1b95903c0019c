#!/usr/bin/env python3
"""ptyrun.py OUT PROGRAM [ARG...]: PROGRAM with its output and errors on a
pseudo-terminal, as a person at a terminal runs it; the bytes it wrote go to
OUT, and its exit code is this script's."""
import os
import pty
import sys

pid, fd = pty.fork()
if pid == 0:
    os.execvp(sys.argv[2], sys.argv[2:])
data = b''
while True:
    try:
        b = os.read(fd, 65536)
    except OSError:
        break
    if not b:
        break
    data += b
_, st = os.waitpid(pid, 0)
with open(sys.argv[1], 'wb') as f:
    f.write(data)
sys.exit(os.waitstatus_to_exitcode(st))
