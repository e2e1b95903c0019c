#!/usr/bin/env python3
"""Benchmark and conformance runs of the iSCSI target (not timed tests).

benchmarks/iscsi_bench.py perf BXRISCSI VHDXDEMO [SECONDS]
    Builds a 256 MiB disk as a VHDX image with vhdxdemo, serves it with
    BXRISCSI on 127.0.0.1 and runs iscsi-perf -b 256 -m 8 for SECONDS (20)
    against it; when tgtd is installed, the raw form of the same disk is
    served by tgtd on another loopback port and measured the same way.
    Prints the MB/s of each.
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
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "iscsi"))
import conformance as iscsi  # noqa: E402


def perf(url, seconds):
    r = subprocess.run(["iscsi-perf", "-b", "256", "-m", "8", "-t", str(seconds), url],
                       capture_output=True, text=True)
    rates = re.findall(r"([0-9.]+) MB/s", r.stdout + r.stderr)
    return rates[-1] if rates else "n/a (" + (r.stdout + r.stderr).strip().splitlines()[-1:][0] + ")"


def main():
    if len(sys.argv) < 4 or sys.argv[1] not in ("perf", "conformance"):
        sys.exit(__doc__)
    bxriscsi, vhdxdemo = sys.argv[2], sys.argv[3]
    if sys.argv[1] == "conformance":
        gone = iscsi.missing_tools()
        if gone:
            sys.exit("not installed: " + " ".join(gone))
        iscsi.conformance(bxriscsi, vhdxdemo, sys.argv[4:] or ["SCSI", "iSCSI"], report=True)
        return
    seconds = int(sys.argv[4]) if len(sys.argv) > 4 else 20
    with tempfile.TemporaryDirectory() as work:
        listing = iscsi.make_disk(work, vhdxdemo, 256)
        p, port = iscsi.start_target(bxriscsi, listing)
        url = "iscsi://127.0.0.1:%d/iqn.bench:disk/0" % port
        print("bxriscsi: %s MB/s" % perf(url, seconds))
        iscsi.stop(p)
        if not iscsi.have_tgtd():
            print("tgtd: not installed")
            return
        # The raw form of the same disk, as the target serves it.
        raw = os.path.join(work, "disk.raw")
        iscsi.raw_copy(bxriscsi, listing, raw)
        t = iscsi.Tgtd([(raw, False)])
        try:
            print("tgtd: %s MB/s" % perf(t.url(1), seconds))
        finally:
            t.stop()


main()
