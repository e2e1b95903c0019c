#!/usr/bin/env python3
"""readme_typist.py TYPED OUT TTY: the user at a README step's hidden prompts.

Makes a pseudo-terminal, writes its path into TTY (the step reads that
terminal as its standard input) and, for each "PROMPT<tab>ANSWER" line of
TYPED in turn, waits until the step's output file OUT shows PROMPT after the
prompts answered before and types ANSWER and Enter. What the terminal echoes
is read and dropped. Runs until it is killed.
"""
import os
import select
import sys


def main():
    typed, out, tty = sys.argv[1:4]
    with open(typed, encoding="utf-8") as f:
        pairs = [line.rstrip("\n").split("\t", 1) for line in f if "\t" in line]
    master, slave = os.openpty()
    with open(tty + ".part", "w") as f:
        f.write(os.ttyname(slave) + "\n")
    os.rename(tty + ".part", tty)
    at = 0
    while True:
        ready, _, _ = select.select([master], [], [], 0.02)
        if ready:
            try:
                os.read(master, 4096)
            except OSError:
                pass
        if not pairs:
            continue
        try:
            with open(out, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except FileNotFoundError:
            continue
        found = text.find(pairs[0][0], at)
        if found < 0:
            continue
        at = found + len(pairs[0][0])
        os.write(master, (pairs[0][1] + "\n").encode())
        pairs.pop(0)


if __name__ == "__main__":
    main()
