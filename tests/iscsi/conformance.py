#!/usr/bin/env python3
"""libiscsi's iscsi-test-cu suites against bxriscsi, beside tgtd in the same configuration.

tests/iscsi/conformance.py [--part K/N] BXRISCSI VHDXDEMO [--report] SUITE...
    SUITE is a suite of `iscsi-test-cu --list` (SCSI.Read10) or a family (SCSI, iSCSI) for all
    of its suites; --part K/N takes every N-th of them from the K-th, in the list's order (so
    that the suites run as N tests side by side, and a suite added to the tool lands in one).
    Builds a 64 MiB disk as a VHDX image with VHDXDEMO and runs each suite
    against four targets on 127.0.0.1, side by side:
      bxriscsi read-write (-m 0 -R, with --dataloss) and read-only (-m 1 -R), a new target
      for each suite;
      tgtd serving the raw form of the same disk read-write (with --dataloss) and read-only
      (its LUN with readonly=1), started here on a free loopback port with a control port of
      its own, so that it meets no other tgtd on the machine.
    The multipath suite gets the URL twice (a second session to the same disk); the others
    get it once, as a second URL makes every test log in twice.
    A run that outlives its cut-off (CUTOFF seconds, far beyond what a suite needs) is a hang:
    the test it was in is named as hung and the suite's tests after it run one by one; after
    HANGS hangs, a target's remaining tests are named as not run.
    Prints the table of passed, failed, skipped (the test said so) and hung tests per target
    and mode, then each test that tgtd passes in a mode and bxriscsi fails or hangs in it.
    The image's bytes must be the same after the read-write runs as before.
    Exit status 0 when there is none but those of KNOWN below, 1 when there is, 77 when
    iscsi-test-cu (libiscsi-bin) or tgtd (tgt) is not installed. --report prints the same and
    exits 0 (benchmarks/iscsi_bench.py conformance).
"""
import hashlib
import os
import random
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

CUTOFF = 120
# Hangs after which a target's remaining tests are not run but named (so that the whole run
# stays within its ctest time limit).
HANGS = 3

# Tests that bxriscsi fails in a mode where tgtd passes them, or hangs on, while their fixes
# are under way; each leaves the list once the target passes it. test: (modes, why); a test
# whose reason starts with "hangs" is not run on bxriscsi in those modes (it would cost a
# cut-off each time).
KNOWN = {}


# Started programs end with this one (or with the thread that started them), whatever ends it.
DIE_WITH_US = ["setpriv", "--pdeathsig", "KILL", "--"]


# The targets' install folder (their logs and temporary files): the run's own, never the machine's.
INSTALL = tempfile.TemporaryDirectory(prefix="conformance-install.")
for leaf in ("logs", "tmp"):
    os.makedirs(os.path.join(INSTALL.name, leaf), exist_ok=True)


def start_target(bxriscsi, image_list, mode="1", more=(), stderr=subprocess.DEVNULL):
    """bxriscsi serving image_list on a loopback port it chose; its process and the port."""
    r, w = os.pipe()
    p = subprocess.Popen(DIE_WITH_US + [bxriscsi, "-h", "127.0.0.1", "-u", "None", "-p", "******", "-F", "-t", "1",
                                        "-m", mode, "-P", str(w), "-d", "cifs", "-L", image_list, "-s", "unit",
                                        "-A", "bench", *more],
                         pass_fds=(w,), env={"g_pwdenctd": "unused", "BXR_DIR_PATH": INSTALL.name},
                         stdout=subprocess.DEVNULL,
                         stderr=stderr)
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
        stop(p)
        raise RuntimeError("bxriscsi did not start")
    return p, port


def stop(p):
    if p.poll() is None:
        p.terminate()
    try:
        p.wait(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def make_disk(work, vhdxdemo, mib=64):
    """A VHDX image of a disk of pseudo-random bytes under work, and the image list naming it."""
    volume = os.path.join(work, "volume")
    rng = random.Random(94)
    with open(volume, "wb") as f:
        for _ in range(mib):
            f.write(rng.randbytes(1024 * 1024))
    image = os.path.join(work, "unit", "bbb", "set1", "disk.vhdx")
    os.makedirs(os.path.dirname(image))
    subprocess.run([vhdxdemo, "full", volume, image], check=True, stdout=subprocess.DEVNULL)
    os.unlink(volume)
    listing = os.path.join(work, "images.lst")
    with open(listing, "w") as f:
        f.write(image + "\n")
    return listing


def raw_copy(bxriscsi, listing, raw):
    """The disk bxriscsi serves from listing, as a raw file."""
    p, port = start_target(bxriscsi, listing)
    try:
        subprocess.run(["qemu-img", "convert", "-O", "raw", "iscsi://127.0.0.1:%d/iqn.bench:disk/0" % port, raw],
                       check=True)
    finally:
        stop(p)


def missing_tools():
    return [t for t in ("iscsi-test-cu", "tgtd", "tgtadm")
            if subprocess.run(["sh", "-c", "command -v " + t], stdout=subprocess.DEVNULL).returncode != 0]


def have_tgtd():
    return not [t for t in missing_tools() if t in ("tgtd", "tgtadm")]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Tgtd:
    """tgtd in the foreground serving each (raw file, read-only) of luns as LUN 1 of a target of
    its own (tid 1, 2, ...). Ends with SIGKILL (it ignores SIGTERM in the foreground), then
    its control socket files are removed."""

    def __init__(self, luns):
        for attempt in range(5):
            self.port = free_port()
            # tgtadm takes control ports up to 32767; one whose socket no other tgtd has.
            self.control = next(n for n in random.sample(range(1000, 32768), 200)
                                if not os.path.exists("/var/run/tgtd/socket.%d" % n))
            self.process = subprocess.Popen(DIE_WITH_US + ["tgtd", "-f", "-C", str(self.control),
                                             "--iscsi", "portal=127.0.0.1:%d" % self.port],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                if self._configure(luns):
                    return
            except BaseException:
                self.stop()
                raise
            # Its port or control port was taken in the meantime: another try.
            self.stop()
        raise RuntimeError("tgtd did not start")

    def _adm(self, *args):
        return subprocess.run(["tgtadm", "-C", str(self.control), "--lld", "iscsi", "--mode", *args],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0

    def _configure(self, luns):
        while not self._adm("target", "--op", "show"):
            if self.process.poll() is not None:
                return False
            time.sleep(0.1)
        for tid, (raw, readonly) in enumerate(luns, 1):
            if not (self._adm("target", "--op", "new", "--tid", str(tid), "-T", self.iqn(tid)) and
                    self._adm("logicalunit", "--op", "new", "--tid", str(tid), "--lun", "1", "-b", raw) and
                    (not readonly or self._adm("logicalunit", "--op", "update", "--tid", str(tid), "--lun", "1",
                                               "--params", "readonly=1")) and
                    self._adm("target", "--op", "bind", "--tid", str(tid), "-I", "ALL")):
                return False
        with socket.socket() as s:
            try:
                s.connect(("127.0.0.1", self.port))
            except OSError:
                return False
        return self.process.poll() is None

    @staticmethod
    def iqn(tid):
        return "iqn.bench:tgt%d" % tid

    def url(self, tid):
        return "iscsi://127.0.0.1:%d/%s/1" % (self.port, self.iqn(tid))

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        for f in ("socket.%d" % self.control, "socket.%d.lock" % self.control):
            try:
                os.unlink(os.path.join("/var/run/tgtd", f))
            except FileNotFoundError:
                pass


def listed():
    """iscsi-test-cu's suites, each with its tests in their order: {"SCSI.Read10": ["Simple", ...]}."""
    names = subprocess.run(["iscsi-test-cu", "--list"], capture_output=True, text=True, check=True).stdout.split()
    suites = {}
    for n in names:
        parts = n.split(".")
        if parts[0] in ("SCSI", "iSCSI") and len(parts) == 3:
            suites.setdefault(parts[0] + "." + parts[1], []).append(parts[2])
    return suites


TEST = re.compile(r"^  Test: (\S+) \.\.\.(.*)$")
# CUnit's verdict; libiscsi's own messages say [FAILED] and [SKIPPED] in brackets.
VERDICT = re.compile(r"(?<!\[)\b(passed|FAILED)\b(?!\])")


def outcomes(text):
    """{test: "passed" | "failed" | "skipped" | None} of one run's output: None for a test that
    began and never ended. "skipped" is a pass that said [SKIPPED] before its verdict."""
    found, test, said = {}, None, ""
    for line in text.splitlines() + ["Suite: (end)"]:
        m = TEST.match(line)
        if test is not None and (m or line.startswith("Suite: ") or line.startswith("Run Summary:")):
            found[test] = None
            test = None
        if m:
            test, said, line = m.group(1), "", m.group(2)
        if test is None:
            continue
        v = VERDICT.search(line)
        if v is None:
            said += line + "\n"
            continue
        said += line[:v.start()]
        if v.group(1) == "FAILED":
            found[test] = "failed"
        else:
            found[test] = "skipped" if "[SKIPPED]" in said else "passed"
        test = None
    return found


ASSERTION = re.compile(r"^\s+1\. (\S+:\d+\s+- .*)$")


def first_failure(text, test):
    """The first [FAILED] message of test in a run's output, else its first failed assertion."""
    inside, assertion = False, ""
    for line in text.splitlines():
        m = TEST.match(line)
        if m:
            inside = m.group(1) == test
        if inside and "[FAILED]" in line:
            return line.split("[FAILED]", 1)[1].strip()
        a = ASSERTION.match(line)
        if inside and a and not assertion:
            assertion = a.group(1)
    return assertion


def run_tool(what, url, dataloss):
    """iscsi-test-cu's output for what against url, and whether it was cut off."""
    cmd = ["iscsi-test-cu", "--test=" + what, url]
    if what.split(".")[1] == "MultipathIO":
        cmd.append(url)
    if dataloss:
        cmd.insert(1, "--dataloss")
    try:
        r = subprocess.run(DIE_WITH_US + cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                           timeout=CUTOFF)
        return r.stdout.decode(errors="replace"), False
    except subprocess.TimeoutExpired as x:
        return (x.stdout or b"").decode(errors="replace"), True


class Configuration:
    """One target in one mode and what each test of the suites did on it."""

    def __init__(self, name, mode, dataloss, serve):
        self.name, self.mode, self.dataloss, self.serve = name, mode, dataloss, serve
        self.result = {}  # "SCSI.Read10.Simple": "passed" | "failed" | "skipped" | "hung" | "not run"
        self.why = {}     # test: its first failure message
        self.error = None
        self.faults = []  # the target's own faults, by run

    def run(self, suites, tests):
        try:
            for suite in suites:
                self.run_suite(suite, tests[suite])
        except Exception as e:  # a target that does not start: its tests stay unrun
            self.error = "%s: %s" % (type(e).__name__, e)

    def once(self, what):
        served = self.serve()
        earlier = len(served.faults)
        with served as url:
            text, cut = run_tool(what, url, self.dataloss)
        self.faults += ["%s: %s" % (what, f) for f in served.faults[earlier:]]
        found = outcomes(text)
        single = what.count(".") == 2
        if single and what.split(".")[2] not in found:
            # Ended or cut off before the test began (a login that is never answered).
            found[what.split(".")[2]] = None
        for test, outcome in found.items():
            name = what if single else what + "." + test
            if outcome is None:
                outcome = "hung" if cut else "failed"
                self.why[name] = ("cut off after %d s" % CUTOFF if cut else
                                  "the tool ended within the test: " + " / ".join(text.strip().splitlines()[-2:]))
            elif outcome == "failed":
                self.why[name] = first_failure(text, test)
            self.result[name] = outcome
        return found

    def hangs(self):
        return sum(1 for v in self.result.values() if v == "hung")

    def run_suite(self, suite, tests):
        skip = {t for t in tests if known_hang(self, suite + "." + t)}
        rest = list(tests)
        if not skip and self.hangs() < HANGS:
            found = self.once(suite)
            rest = [t for t in tests if t not in found]
        for t in rest:
            name = suite + "." + t
            if t in skip:
                self.result[name] = "not run"
                self.why[name] = KNOWN[name][1]
            elif self.hangs() >= HANGS:
                # Named within the test's time limit, not lost with it.
                self.result[name] = "not run"
                self.why[name] = "not run after %d hangs" % HANGS
            else:
                self.once(name)


def known_hang(config, name):
    k = KNOWN.get(name)
    return config.name == "bxriscsi" and k is not None and config.mode in k[0].split() and k[1].startswith("hangs")


class bxriscsi_served:
    """A new bxriscsi for each run; one that does not end with status 0 on SIGTERM (a fault, a
    sanitizer's report) is told in faults, with the run and the end of what it wrote."""

    def __init__(self, program, listing, mode):
        self.program, self.listing, self.mode = program, listing, mode
        self.faults = []

    def __call__(self):
        return self

    def __enter__(self):
        self.log = tempfile.TemporaryFile()
        self.p, port = start_target(self.program, self.listing, self.mode, ("-R",), self.log)
        return "iscsi://127.0.0.1:%d/iqn.bench:disk/0" % port

    def __exit__(self, *_):
        stop(self.p)
        if self.p.returncode != 0:
            self.log.seek(0)
            said = self.log.read().decode(errors="replace").strip().splitlines()
            self.faults.append("exit status %d: %s" % (self.p.returncode, " / ".join(said[-5:])))
        self.log.close()


class tgtd_served:
    def __init__(self, url):
        self.u = url
        self.faults = []

    def __call__(self):
        return self

    def __enter__(self):
        return self.u

    def __exit__(self, *_):
        pass


COUNTED = ("passed", "failed", "skipped", "hung", "not run")


def table(configs):
    lines = ["| target | mode | passed | failed | skipped | hung | not run |",
             "|---|---|---:|---:|---:|---:|---:|"]
    for c in configs:
        counts = [sum(1 for v in c.result.values() if v == k) for k in COUNTED]
        lines.append("| %s | %s | %s |" % (c.name, "read-write" if c.mode == "rw" else "read-only",
                                          " | ".join(str(n) for n in counts)))
    return "\n".join(lines)


def offences(bx, tgt):
    """(test, what bxriscsi did, why) for each test tgtd passes and bxriscsi fails, and each
    that hangs on bxriscsi (or is not run as a known hang) whatever tgtd does."""
    found = []
    for test in sorted(set(tgt.result) | set(bx.result)):
        mine = bx.result.get(test, "not run")
        if mine in ("hung", "not run") or (mine == "failed" and tgt.result.get(test) == "passed"):
            found.append((test, mine, bx.why.get(test, "")))
    return found


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def chosen(tests, wanted, part):
    """The suites wanted names, in --list's order; with part (k, n), every n-th from the k-th."""
    suites = [s for s in tests if any(s == w or s.startswith(w + ".") for w in wanted)]
    if part:
        suites = suites[part[0] - 1::part[1]]
    return suites


def conformance(bxriscsi, vhdxdemo, wanted, part=None, report=False):
    tests = listed()
    suites = chosen(tests, wanted, part)
    if not suites:
        sys.exit("no suite of iscsi-test-cu --list is named " + " ".join(wanted))
    bad = []
    with tempfile.TemporaryDirectory(prefix="conformance.") as work:
        listing = make_disk(work, vhdxdemo)
        image = open(listing).read().strip()
        before = digest(image)
        raw = os.path.join(work, "disk.raw")
        raw_copy(bxriscsi, listing, raw)
        written = os.path.join(work, "written.raw")
        subprocess.run(["cp", "--sparse=always", raw, written], check=True)
        tgtd = Tgtd([(written, False), (raw, True)])
        try:
            configs = [Configuration("bxriscsi", "rw", True, bxriscsi_served(bxriscsi, listing, "0")),
                       Configuration("bxriscsi", "ro", False, bxriscsi_served(bxriscsi, listing, "1")),
                       Configuration("tgtd", "rw", True, tgtd_served(tgtd.url(1))),
                       Configuration("tgtd", "ro", False, tgtd_served(tgtd.url(2)))]
            runs = [threading.Thread(target=c.run, args=(suites, tests)) for c in configs]
            for r in runs:
                r.start()
            for r in runs:
                r.join()
        finally:
            tgtd.stop()
        # What an initiator wrote went to the target's overlay, never to the backup's image.
        if digest(image) != before:
            bad.append("image")
            print("FAULT: the served image changed")
    print("suites: " + " ".join(suites))
    print(table(configs))
    for bx, tgt in ((configs[0], configs[2]), (configs[1], configs[3])):
        for c in (bx, tgt):
            if c.error:
                print("FAULT %s %s: %s" % (c.name, c.mode, c.error))
                bad.append(c.error)
            for fault in c.faults:
                print("FAULT %s %s: %s" % (c.name, c.mode, fault))
                bad.append(fault)
        for test, mine, why in offences(bx, tgt):
            k = KNOWN.get(test)
            known = k is not None and bx.mode in k[0].split()
            print("%s %s: %s: tgtd %s, bxriscsi %s%s" % (
                "known" if known else "FAULT", bx.mode, test, tgt.result.get(test, "not run"), mine,
                (": " + why) if why else ""))
            if not known:
                bad.append(test)
        for test, (modes, why) in sorted(KNOWN.items()):
            if bx.mode in modes.split() and bx.result.get(test) in ("passed", "skipped"):
                print("note %s: %s is on the list of known failures and passes now: take it off" % (bx.mode, test))
    if report:
        return 0
    return 1 if bad else 0


def main():
    args = sys.argv[1:]
    report = "--report" in args
    args = [a for a in args if a != "--report"]
    part = None
    if args and args[0] == "--part":
        m = re.fullmatch(r"(\d+)/(\d+)", args[1] if len(args) > 1 else "")
        if not m or not 1 <= int(m.group(1)) <= int(m.group(2)):
            sys.exit(__doc__)
        part = (int(m.group(1)), int(m.group(2)))
        args = args[2:]
    if len(args) < 3:
        sys.exit(__doc__)
    gone = missing_tools()
    if gone:
        print("skipped: not installed: " + " ".join(gone))
        return 77
    return conformance(args[0], args[1], args[2:], part, report)


if __name__ == "__main__":
    sys.exit(main())
