#!/usr/bin/env python3
"""Benchmark and conformance runs of the iSCSI target (not timed tests).

benchmarks/iscsi_bench.py perf BXRISCSI VHDXDEMO [SECONDS]
    Builds a 256 MiB disk as a VHDX image with vhdxdemo, serves it with
    BXRISCSI on 127.0.0.1 and runs iscsi-perf -b 256 -m 8 for SECONDS (20)
    against it; when tgtd is installed, the raw form of the same disk is
    served by tgtd on another loopback port and measured the same way.
    Prints the MB/s of each.
benchmarks/iscsi_bench.py conformance BXRISCSI VHDXDEMO [FILTER]
    Runs iscsi-test-cu --test=FILTER (default ALL) against one read-write
    target started with -R (it logs in many times) and prints the summary
    and each failed test with its reason.
"""
import os
import re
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
    if p.poll() is None:
        p.terminate()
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


def main():
    if len(sys.argv) < 4 or sys.argv[1] not in ("perf", "conformance"):
        sys.exit(__doc__)
    bxriscsi, vhdxdemo = sys.argv[2], sys.argv[3]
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
            if subprocess.run("command -v tgtd >/dev/null", shell=True).returncode != 0:
                print("tgtd: not installed")
                return
            tport = 3261
            t = subprocess.Popen(["tgtd", "-f", "--iscsi", "portal=127.0.0.1:%d" % tport],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1)
            adm = ["tgtadm", "--lld", "iscsi", "--mode"]
            subprocess.run(adm + ["target", "--op", "new", "--tid", "1", "-T", "iqn.bench:tgt"], check=True)
            subprocess.run(adm + ["logicalunit", "--op", "new", "--tid", "1", "--lun", "1", "-b", raw],
                           check=True)
            subprocess.run(adm + ["target", "--op", "bind", "--tid", "1", "-I", "ALL"], check=True)
            print("tgtd: %s MB/s" % perf("iscsi://127.0.0.1:%d/iqn.bench:tgt/1" % tport, seconds))
            t.terminate()
            t.wait()
            return
        # The test tool logs in many times: -R keeps the target listening after each logout.
        # One target per suite: a test that opens a second connection while its first is
        # still open waits for ever on a target that serves one at a time, and is cut off.
        prefix = sys.argv[4] if len(sys.argv) > 4 else "ALL"
        names = subprocess.run(["iscsi-test-cu", "--list"], capture_output=True, text=True).stdout.split()
        suites = [n for n in names if n.count(".") == 1 and n.startswith(prefix.split(".")[0] + ".")
                  and (n + ".").startswith(prefix + ".") or n == prefix and n.count(".") == 1]
        totals = [0, 0, 0]
        for suite in suites:
            p, port = start_target(bxriscsi, listing, "0", ("-R",))
            try:
                r = subprocess.run(["iscsi-test-cu", "--test=" + suite,
                                    "iscsi://127.0.0.1:%d/iqn.bench:disk/0" % port],
                                   capture_output=True, text=True, timeout=150)
                text = r.stdout + r.stderr
            except subprocess.TimeoutExpired as x:
                text = (x.stdout or b"").decode(errors="replace") if isinstance(x.stdout, bytes) else (x.stdout or "")
                print("%s: cut off after 150 s" % suite)
            stop(p)
            m = re.search(r"tests\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)", text)
            if m:
                totals[0] += int(m.group(2))
                totals[1] += int(m.group(3))
                totals[2] += int(m.group(4))
            last = None
            for l in text.splitlines():
                if l.startswith("Test: "):
                    last = l[6:].strip()
                elif "[FAILED]" in l:
                    print("%s: %s" % (last or suite, l.strip()))
        print("ran %d, passed %d, failed %d" % tuple(totals))


main()
