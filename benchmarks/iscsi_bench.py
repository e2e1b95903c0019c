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
import random
import re
import socket
import subprocess
import sys
import tempfile
import time


def start_target(bxriscsi, image_list, mode="1", more=()):
    r, w = os.pipe()
    p = subprocess.Popen([bxriscsi, "-h", "127.0.0.1", "-u", "None", "-p", "******", "-F", "-t", "1", "-m", mode,
                          "-P", str(w), "-d", "cifs", "-L", image_list, "-s", "unit", "-A", "bench", *more],
                         pass_fds=(w,), env={"g_pwdenctd": "unused"}, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    os.close(w)
    data = b""
    while len(data) < 4:
        chunk = os.read(r, 4 - len(data))
        if not chunk:
            break
        data += chunk
    os.close(r)
    port = int.from_bytes(data, "big", signed=True) if len(data) == 4 else -1
    if port <= 0:
        p.kill()
        sys.exit("the target did not start")
    return p, port


def stop(p):
    # tgtd in the foreground does not end on SIGTERM.
    if p.poll() is None:
        p.terminate()
    try:
        p.wait(timeout=10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def make_disk(work, vhdxdemo):
    volume = os.path.join(work, "volume")
    with open(volume, "wb") as f:
        f.write(os.urandom(256 * 1024 * 1024))
    image = os.path.join(work, "unit", "bbb", "set1", "disk.vhdx")
    os.makedirs(os.path.dirname(image))
    subprocess.run([vhdxdemo, "full", volume, image], check=True, stdout=subprocess.DEVNULL)
    listing = os.path.join(work, "images.lst")
    with open(listing, "w") as f:
        f.write(image + "\n")
    return listing


def perf(url, seconds):
    r = subprocess.run(["iscsi-perf", "-b", "256", "-m", "8", "-t", str(seconds), url],
                       capture_output=True, text=True)
    rates = re.findall(r"([0-9.]+) MB/s", r.stdout + r.stderr)
    return rates[-1] if rates else "n/a (" + (r.stdout + r.stderr).strip().splitlines()[-1:][0] + ")"


def have_tgtd():
    return subprocess.run("command -v tgtd >/dev/null && command -v tgtadm >/dev/null", shell=True).returncode == 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_tgtd(raw):
    """tgtd serving raw as LUN 1 on a free loopback port; its process and the LUN's URL."""
    port = free_port()
    # tgtadm takes control ports up to 32767; one whose socket no other tgtd has.
    control = next(str(n) for n in random.sample(range(1000, 32768), 200)
                   if not os.path.exists("/var/run/tgtd/socket.%d" % n))
    t = subprocess.Popen(["tgtd", "-f", "-C", control, "--iscsi", "portal=127.0.0.1:%d" % port],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    adm = ["tgtadm", "-C", control, "--lld", "iscsi", "--mode"]
    try:
        for _ in range(100):
            if subprocess.run(adm + ["target", "--op", "show"], capture_output=True).returncode == 0:
                break
            time.sleep(0.1)
        subprocess.run(adm + ["target", "--op", "new", "--tid", "1", "-T", "iqn.bench:tgt"], check=True)
        subprocess.run(adm + ["logicalunit", "--op", "new", "--tid", "1", "--lun", "1", "-b", raw], check=True)
        subprocess.run(adm + ["target", "--op", "bind", "--tid", "1", "-I", "ALL"], check=True)
    except BaseException:
        stop(t)
        raise
    return t, "iscsi://127.0.0.1:%d/iqn.bench:tgt/1" % port


def main():
    if len(sys.argv) < 4 or sys.argv[1] not in ("perf", "conformance"):
        sys.exit(__doc__)
    bxriscsi, vhdxdemo = sys.argv[2], sys.argv[3]
    if sys.argv[1] == "conformance":
        sys.dont_write_bytecode = True  # no cache left in the source tree
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "iscsi"))
        import conformance
        gone = conformance.missing_tools()
        if gone:
            sys.exit("not installed: " + " ".join(gone))
        conformance.conformance(bxriscsi, vhdxdemo, sys.argv[4:] or ["SCSI", "iSCSI"], report=True)
        return
    with tempfile.TemporaryDirectory() as work:
        listing = make_disk(work, vhdxdemo)
        if sys.argv[1] == "perf":
            seconds = int(sys.argv[4]) if len(sys.argv) > 4 else 20
            p, port = start_target(bxriscsi, listing)
            url = "iscsi://127.0.0.1:%d/iqn.bench:disk/0" % port
            print("bxriscsi: %s MB/s" % perf(url, seconds))
            stop(p)
            # The raw form of the same disk, as the target serves it.
            p, port = start_target(bxriscsi, listing)
            raw = os.path.join(work, "disk.raw")
            subprocess.run(["qemu-img", "convert", "-O", "raw", "iscsi://127.0.0.1:%d/iqn.bench:disk/0" % port, raw],
                           check=True)
            stop(p)
            if not have_tgtd():
                print("tgtd: not installed")
                return
            t, turl = start_tgtd(raw)
            try:
                print("tgtd: %s MB/s" % perf(turl, seconds))
            finally:
                stop(t)
            return


main()
