#!/usr/bin/env python3
"""Benchmark and conformance runs of the iSCSI target (not timed tests).

benchmarks/iscsi_bench.py perf BXRISCSI VHDXDEMO [SECONDS [SESSIONS]]
    Builds a 256 MiB volume of random bytes, changes about a tenth of it
    twice (ranges of 4 KiB to 256 KiB at sector offsets), and stores it with
    vhdxdemo as a chain of three images (a full image and two differencing
    images over it) and, for comparison, as one full image of the changed
    volume; both must serve the volume (checked through the target). Serves
    each with BXRISCSI (read-only, -R) on 127.0.0.1 and runs iscsi-perf
    -b 256 -m 8 for SECONDS (20), sequential and random (-r), in one
    session and in SESSIONS (4) sessions at once: one iscsi-perf each, the
    bytes they all read over the wall time until the last ended, so that
    sessions served one after another count as one. When tgtd is installed,
    the raw form of the disk is served by tgtd on another loopback port and
    measured the same way. Prints the MB/s of each row beside tgtd's, with
    the file system of the work folder and the load average before and
    after. A row whose sessions are not all served within
    SESSIONS * SECONDS + 60 s reads "not served".
benchmarks/iscsi_bench.py conformance BXRISCSI VHDXDEMO [SUITE...]
    The suite's conformance test (tests/iscsi/conformance.py) on the suites
    named (default SCSI iSCSI, every suite of iscsi-test-cu --list): the table
    of bxriscsi read-write and read-only beside tgtd in the same modes, and
    each test tgtd passes and bxriscsi fails or hangs on.

tgtd runs in the foreground on a free loopback port with a control port of
its own, so that it meets no other tgtd on the machine, and is stopped at
the end.
"""
import os
import random
import re
import subprocess
import sys
import tempfile
import time

# The target, tgtd and the raw copy of a served disk are the conformance test's.
sys.dont_write_bytecode = True  # no cache left in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "iscsi"))
from conformance import Tgtd, conformance, have_tgtd, missing_tools, raw_copy, start_target, stop  # noqa: E402


def write_changes(volume, seed, list_path):
    """Overwrites about a tenth of volume with random bytes in ranges of 4 KiB to 256 KiB at
    sector offsets (seeded); the ranges go to list_path as vhdxdemo's changed-extent list."""
    rng = random.Random(seed)
    size = os.path.getsize(volume)
    with open(volume, "r+b") as f, open(list_path, "w") as out:
        changed = 0
        while changed < size // 10:
            length = rng.choice((4096, 8192, 65536, 131072, 262144, 4096 * rng.randint(1, 64)))
            offset = rng.randrange(0, (size - length) // 512) * 512
            f.seek(offset)
            f.write(os.urandom(length))
            out.write("%d %d\n" % (offset, length))
            changed += length


def make_disks(work, vhdxdemo):
    """The listings of the full image and of the chain's leaf, both holding the same disk.

    The images lie in a storage-unit tree, unit/bbb/setN/disk.vhdx; a differencing image's
    parent locator reads as the target expects, "..\\..\\bbb\\setN\\disk.vhdx" from
    the unit, so vhdxdemo is given the parent under that name (a link in the work folder)."""
    volume = os.path.join(work, "volume")
    with open(volume, "wb") as f:
        for _ in range(256):
            f.write(os.urandom(1024 * 1024))
    unit = os.path.join(work, "unit")

    def image(name):
        path = os.path.join(unit, "bbb", name, "disk.vhdx")
        os.makedirs(os.path.dirname(path))
        return path

    base = image("set1")
    subprocess.run([vhdxdemo, "full", volume, base], check=True, stdout=subprocess.DEVNULL)
    parent = base
    for n in (2, 3):
        changes = os.path.join(work, "changes%d.lst" % n)
        write_changes(volume, n, changes)
        locator = "..\\..\\bbb\\set%d\\disk.vhdx" % (n - 1)
        link = os.path.join(work, locator)
        os.symlink(parent, link)
        leaf = image("set%d" % n)
        subprocess.run([vhdxdemo, "incr", volume, changes, locator, leaf], check=True, cwd=work,
                       stdout=subprocess.DEVNULL)
        os.unlink(link)
        parent = leaf
    full = image("full")
    made = subprocess.run([vhdxdemo, "full", volume, full], check=True, capture_output=True, text=True).stdout
    start = int(re.search(r"BBB_START_VOLUME_OFFSET=(\d+)", made).group(1))
    listings = {}
    for name, path in (("full", full), ("chain", parent)):
        listings[name] = os.path.join(work, name + ".lst")
        with open(listings[name], "w") as f:
            f.write(path + "\n")
    return listings, volume, start


def perf(urls, seconds, rand):
    """The MB/s of iscsi-perf runs against urls started at once: the bytes they read (each
    reads for seconds once logged in) over the wall time until the last ended, so that
    sessions served one after another count as one. A text when one failed."""
    runs = []
    began = time.time()
    for n, url in enumerate(urls):
        argv = ["iscsi-perf", "-i", "iqn.bench:initiator%d" % n, "-b", "256", "-m", "8", "-t", str(seconds)]
        runs.append(subprocess.Popen(argv + (["-r"] if rand else []) + [url], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True))
    total, problem = 0.0, None
    deadline = began + seconds * len(urls) + 60
    for r in runs:
        try:
            out = r.communicate(timeout=max(1, deadline - time.time()))[0]
        except subprocess.TimeoutExpired:
            r.kill()
            r.communicate()
            problem = problem or "not served"
            continue
        rates = re.findall(r"iops average \d+ \(([0-9.]+) MB/s\)", out)
        if r.returncode != 0 or not rates:
            problem = problem or "n/a (" + (out.strip().splitlines() or ["no output"])[-1] + ")"
        else:
            total += float(rates[-1]) * seconds
    wall = time.time() - began
    return problem if problem else "%.0f" % (total / max(wall, seconds))


def machine(work):
    df = subprocess.run(["df", "-T", work], capture_output=True, text=True).stdout.strip().splitlines()
    with open("/proc/loadavg") as f:
        load = f.read().strip()
    return (df[-1] if df else "?"), load


def perf_rows(bxriscsi, vhdxdemo, work, seconds, sessions):
    listings, volume, start = make_disks(work, vhdxdemo)
    fs, load = machine(work)
    print("work folder: %s" % fs)
    print("load average before: %s (%d CPUs)" % (load, os.cpu_count() or 0))
    raws = {}
    for name in listings:
        raws[name] = os.path.join(work, name + ".raw")
        raw_copy(bxriscsi, listings[name], raws[name])
    size = os.path.getsize(volume)
    for name in listings:
        same = subprocess.run(["cmp", "-s", "-i", "%d:0" % start, "-n", str(size), raws[name], volume]).returncode
        print("the %s image serves the volume: %s" % (name, "yes" if same == 0 else "NO"))
    os.unlink(raws["chain"])
    os.unlink(volume)
    print("iscsi-perf -b 256 -m 8, %d s a row; MB/s (several sessions: their bytes over the wall time)"
          % seconds)
    print("%-10s %-6s %8s %14s %14s" % ("mode", "images", "sessions", "bxriscsi", "tgtd (raw)"))
    tgtd = {}
    if have_tgtd():
        t = Tgtd([(raws["full"], False)])
        try:
            for rand in (False, True):
                for n in (1, sessions):
                    tgtd[rand, n] = perf([t.url(1)] * n, seconds, rand)
        finally:
            t.stop()
    for rand in (False, True):
        for name in ("full", "chain"):
            for n in (1, sessions):
                # -R: the target serves on after each session's logout.
                p, port = start_target(bxriscsi, listings[name], "1", ("-R",))
                try:
                    rate = perf(["iscsi://127.0.0.1:%d/iqn.bench:disk/0" % port] * n, seconds, rand)
                finally:
                    stop(p)
                print("%-10s %-6s %8d %14s %14s" % ("random" if rand else "sequential", name, n, rate,
                                                    tgtd.get((rand, n), "not installed")))
    print("load average after: %s" % machine(work)[1])


def main():
    if len(sys.argv) < 4 or sys.argv[1] not in ("perf", "conformance"):
        sys.exit(__doc__)
    bxriscsi, vhdxdemo = os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    if sys.argv[1] == "conformance":
        gone = missing_tools()
        if gone:
            sys.exit("not installed: " + " ".join(gone))
        conformance(bxriscsi, vhdxdemo, sys.argv[4:] or ["SCSI", "iSCSI"], report=True)
        return
    with tempfile.TemporaryDirectory() as work:
        if sys.argv[1] == "perf":
            seconds = int(sys.argv[4]) if len(sys.argv) > 4 else 20
            sessions = int(sys.argv[5]) if len(sys.argv) > 5 else 4
            perf_rows(bxriscsi, vhdxdemo, work, seconds, sessions)
            return


main()
