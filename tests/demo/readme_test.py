#!/usr/bin/env python3
"""readme_test.py README BUILD: runs the README's quick start as it stands.

Every ```sh block of the "Quick start" section runs, in order, in one shell,
from a folder laid out as the top of a checkout whose build/run is BUILD. A
comment line "#    text" after a command is output the command must print
(in that order; digit runs of six or more and /tmp/tmp.x paths stand for
any, "…" for any text), and "#    (exit code N)" after it the exit code it must end with,
0 otherwise. So the README cannot drift from the programs.

kelsave keeps its catalogue in /opt/quenapps/fileward and needs /etc/hosts to
name ::1: the test runs itself again in a mount namespace of its own with a
private /opt and an /etc/hosts that names ::1, so nothing outside its folder
is touched. Where no such namespace can be had, the blocks that run kelsave
are left out, with a note.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile


def quickstart(readme):
    text = open(readme, encoding="utf-8").read()
    m = re.search(r"^## Quick start\n(.*?)(?=^## )", text, re.S | re.M)
    if not m:
        sys.exit("FAILED: the README has no Quick start section")
    blocks = re.findall(r"^```sh\n(.*?)^```", m.group(1), re.S | re.M)
    if not blocks:
        sys.exit("FAILED: the Quick start has no sh blocks")
    return blocks


def steps(blocks):
    """(command, expected exit code, expected output lines) in README order."""
    out = []
    for block in blocks:
        lines = block.split("\n")
        i = 0
        while i < len(lines):
            line = lines[i]
            i += 1
            if line.startswith("#    ") and out:
                m = re.fullmatch(r"\(exit code (\d+)\)", line[5:].strip())
                if m:
                    out[-1][1] = int(m.group(1))
                else:
                    out[-1][2].append(line[5:].rstrip())
                continue
            if line.startswith("#") or not line.strip():
                continue
            while line.endswith("\\") and i < len(lines):
                line += "\n" + lines[i]
                i += 1
            out.append([line, 0, []])
    return out


def private_namespace():
    """True inside a mount namespace whose /opt and /etc/hosts are this run's own."""
    if os.environ.get("README_TEST_INSIDE") == "1":
        return True
    if subprocess.run(["unshare", "-m", "--propagation", "private", "true"],
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
        return False
    env = dict(os.environ, README_TEST_INSIDE="1")
    sys.stdout.flush()
    os.execvpe("unshare", ["unshare", "-m", "--propagation", "private", sys.executable] + sys.argv, env)


def private_folders(work):
    """Binds a fresh /opt and an /etc/hosts naming ::1 over the namespace's own."""
    opt = os.path.join(work, "opt")
    os.makedirs(opt)
    hosts = os.path.join(work, "hosts")
    with open("/etc/hosts", encoding="utf-8", errors="replace") as f:
        text = f.read()
    with open(hosts, "w", encoding="utf-8") as f:
        f.write(text + ("" if text.endswith("\n") or not text else "\n") + "::1 localhost ip6-localhost\n")
    for src, dst in ((opt, "/opt"), (hosts, "/etc/hosts")):
        subprocess.run(["mount", "--bind", src, dst], check=True)


def pattern(expected):
    p = re.escape(expected)
    p = re.sub(r"/tmp/tmp\\\.x", r"/\\S+", p)
    p = re.sub(r"\d{6,}", r"\\d+", p)
    p = p.replace("…", ".*")
    return re.compile(p)


def main():
    readme, build = sys.argv[1], os.path.abspath(sys.argv[2])
    inside = private_namespace()
    work = tempfile.mkdtemp(prefix="readme.")
    try:
        os.makedirs(os.path.join(work, "top", "build"))
        os.symlink(build, os.path.join(work, "top", "build", "run"))
        os.makedirs(os.path.join(work, "tmp"))
        blocks = quickstart(readme)
        if inside:
            private_folders(work)
        else:
            left = [b for b in blocks if "kelsave" not in b]
            print("note: no private mount namespace here; %d block(s) running kelsave left out" % (len(blocks) - len(left)))
            blocks = left
        todo = steps(blocks)
        script = ["set -o pipefail"]
        for n, (cmd, _, _) in enumerate(todo):
            script.append("{\n%s\n} >'%s/%d.out' 2>&1; echo $? >'%s/%d.rc'" % (cmd, work, n, work, n))
        env = dict(os.environ, TMPDIR=os.path.join(work, "tmp"))
        subprocess.run(["bash", "-c", "\n".join(script)], cwd=os.path.join(work, "top"), env=env, check=False)
        failures = 0
        for n, (cmd, want, expected) in enumerate(todo):
            try:
                rc = int(open("%s/%d.rc" % (work, n)).read())
                got = open("%s/%d.out" % (work, n), errors="replace").read().split("\n")
            except (OSError, ValueError):
                print("FAILED: %s did not run" % cmd)
                failures += 1
                continue
            if rc != want:
                print("FAILED: %s: exit code %d, the README says %d" % (cmd, rc, want))
                failures += 1
            at = 0
            for e in expected:
                p = pattern(e)
                while at < len(got) and not p.fullmatch(got[at].rstrip()):
                    at += 1
                if at == len(got):
                    print("FAILED: %s: the README shows '%s'; it printed:\n%s" % (cmd, e, "\n".join(got[-15:])))
                    failures += 1
                    break
                at += 1
        if failures:
            sys.exit(1)
        print("the README's quick start ran as it stands: %d commands" % len(todo))
    finally:
        shutil.rmtree(work, ignore_errors=True)


main()
