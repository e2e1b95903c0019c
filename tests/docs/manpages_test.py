#!/usr/bin/env python3
"""manpages_test.py MANDIR BINDIR: each program's manual page renders without a
warning from man and groff, has the sections a reader looks for, and names
every option the program's --help lists, so that the page and the program
cannot drift apart."""
import os
import re
import subprocess
import sys

SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT", "FILES",
            "EXIT STATUS", "EXAMPLES", "SEE ALSO"]
# Programs with sub-commands name them in a section of their own.
SUBCOMMANDS = {"keladmin": ["backup query -local", "backup query -remote", "keycoffer -set",
                            "keycoffer -remove", "keycoffer -query", "sync", "clean -metarec"]}
PROGRAMS = ["kelsave", "kelrecover", "kelcon", "keladmin", "bxriscsi", "bxrsave", "keltool"]


def help_text(bindir, name):
    argv = [os.path.join(bindir, name), "--help"]
    if name == "keladmin":
        # Its usage lists the sub-commands; each one's own options come from its -help.
        texts = []
        for sub in ["backup", "keycoffer", "sync", "clean"]:
            r = subprocess.run([argv[0], sub, "-help"], capture_output=True, text=True)
            texts.append(r.stdout + r.stderr)
        return "\n".join(texts)
    r = subprocess.run(argv, capture_output=True, text=True, env=dict(os.environ, LANG="C"))
    return r.stdout + r.stderr


def help_options(name, text):
    """The option words the usage text names: -x at a line's start or after a space or bracket,
    -x= forms of keladmin, and clusters such as [-BEiv]."""
    found = set()
    for cluster in re.findall(r"\[-([A-Za-z]{2,})\]", text):
        found.update("-" + c for c in cluster)
    for opt in re.findall(r"(?:^|[\s\[(|])(-{1,2}[A-Za-z][A-Za-z-]*)(?=[\s=<\]|,/(]|$)", text, re.M):
        if opt.startswith("--") and opt != "--help":
            continue
        if len(opt) > 3 and not opt.startswith("--") and name != "keladmin":
            continue  # a word such as -help, not an option letter
        found.add(opt)
    return found


def rendered(path):
    env = dict(os.environ, LANG="C", MANWIDTH="100", MAN_KEEP_FORMATTING="")
    r = subprocess.run(["man", "--warnings", "-l", path], capture_output=True, text=True, env=env)
    return r.returncode, r.stdout, r.stderr


def main():
    mandir, bindir = sys.argv[1], sys.argv[2]
    failures = []
    for name in PROGRAMS:
        page = os.path.join(mandir, name + ".8")
        rc, out, err = rendered(page)
        if rc != 0 or err.strip():
            failures.append(f"{name}.8: man --warnings says: {err.strip()[:400]} (exit {rc})")
        plain = re.sub(r".\x08", "", out)
        heads = re.findall(r"^([A-Z][A-Z -]+)$", plain, re.M)
        for want in SECTIONS + (["SUB-COMMANDS"] if name in SUBCOMMANDS else []):
            if want not in heads:
                failures.append(f"{name}.8 has no section {want} (it has {heads})")
        for sub in SUBCOMMANDS.get(name, []):
            if sub not in plain:
                failures.append(f"{name}.8 does not name the sub-command '{sub}'")
        for opt in sorted(help_options(name, help_text(bindir, name))):
            if not re.search(r"(?<![\w-])" + re.escape(opt) + r"(?![A-Za-z])", plain):
                failures.append(f"{name}.8 does not name the option {opt} that '{name} --help' lists")
    for f in failures:
        print("FAILED: " + f)
    if failures:
        return 1
    print(f"{len(PROGRAMS)} manual pages render without a warning, with every section and option")
    return 0


if __name__ == "__main__":
    sys.exit(main())
