#!/usr/bin/python3
"""keltool against ext4 images on loop devices (as root, in a mount namespace).

Generate walks a read-only mount of a snapshot image and its rows are checked
against digests made here with sha1sum and sha256sum; validate compares a
"backup" image, mounted by a stand-in kelrecover at the install path, with
them: changed, lost and extra files, folder times, skipped entries, odd names
and damaged databases, each case's code, exit status and result file (jq).

usage: keltool_test.py KELTOOL [unittest arguments]
"""

import json
import os
import random
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import unittest

KELTOOL = None
BASE = "/opt/quenapps/fileward"
VALIDATION = BASE + "/validation"
FAKE = BASE + "/fake"
SSID = "1798781000"
HOST = "client-a"

# A kelrecover that records its arguments and environment and mounts the
# image named in fake/backup where the real one mounts a backup.
KELRECOVER = r"""#!/bin/sh
fake=/opt/quenapps/fileward/fake
{ printf '%s\n' "$@"; echo ==; env; echo ==; } >> $fake/calls
mode= ssid=
while [ $# -gt 0 ]; do
  case $1 in -k) mode=$2; shift;; -S) ssid=$2; shift;; esac
  shift
done
[ -e $fake/fail ] && exit 3
dir=/opt/quenapps/fileward/tmp/BBB/$(cat $fake/host)/$ssid
case $mode in
  mount) mkdir -p "$dir" && mount -o ro,loop "$(cat $fake/backup)" "$dir" || exit
         # The tool stopped while kelrecover mounts.
         if [ -e $fake/signal ]; then kill -TERM $PPID; fi ;;
  unmount) umount "$dir" && rmdir "$dir" ;;
esac
"""


def sh(command, **kw):
    return subprocess.run(command, shell=True, check=True, stdout=subprocess.PIPE, **kw).stdout


def sha1(data):
    if isinstance(data, str):
        data = data.encode()
    return subprocess.run(["sha1sum"], input=data, stdout=subprocess.PIPE, check=True).stdout.split()[0].decode()


def sha256_of(path):
    return subprocess.run(["sha256sum", path], stdout=subprocess.PIPE, check=True).stdout.split()[0].decode()


def jq(filter_, path):
    return subprocess.run(["jq", "-c", filter_, path], stdout=subprocess.PIPE, check=True).stdout.decode().strip()


def mounted(path):
    with open("/proc/self/mounts") as f:
        return any(line.split()[1] == path for line in f)


class Case(unittest.TestCase):
    """An install folder laid over /opt, a fixture tree and its snapshot image."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="keltool")
        self.addCleanup(shutil.rmtree, self.dir, True)
        opt = os.path.join(self.dir, "opt")
        os.makedirs(opt + "/quenapps/fileward/validation")
        os.makedirs(opt + "/quenapps/fileward/bin")
        os.makedirs(opt + "/quenapps/fileward/fake")
        subprocess.run(["mount", "--bind", opt, "/opt"], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", "/opt"])
        with open(BASE + "/bin/kelrecover", "w") as f:
            f.write(KELRECOVER)
        os.chmod(BASE + "/bin/kelrecover", 0o755)
        with open(FAKE + "/host", "w") as f:
            f.write(HOST)
        # The protected file system as the backup names it.
        self.asset = os.path.join(self.dir, "asset")
        os.mkdir(self.asset)
        self.tree = self.fixture(os.path.join(self.dir, "tree"))

    def fixture(self, top):
        os.makedirs(top + "/sub/deep")
        os.makedirs(top + "/$Recycle.Bin/kept-out")
        os.makedirs(top + "/System Volume Information")
        files = {"a.txt": b"alpha\n", "sub/b.txt": b"beta\n", "sub/deep/c.txt": b"gamma\n",
                 "O'x": b"quoted\n", "sub/empty": b"", "$Recycle.Bin/kept-out/r": b"r\n"}
        for name, data in files.items():
            with open(os.path.join(top, name), "wb") as f:
                f.write(data)
        # More than one 256 KiB piece.
        with open(top + "/sub/big", "wb") as f:
            f.write(os.urandom(700000))
        with open(os.path.join(os.fsencode(top), b"bad\xffname"), "wb") as f:
            f.write(b"not utf-8\n")
        os.mkfifo(top + "/fifo")
        s = socket.socket(socket.AF_UNIX)
        s.bind(top + "/sock")
        s.close()
        os.symlink("/etc/shadow", top + "/link")
        os.symlink("nowhere", top + "/dangling")
        return top

    def image(self, tree, name):
        path = os.path.join(self.dir, name)
        # A fixed clock for the folders mkfs makes itself (lost+found), as two
        # images of one file system would have them.
        sh("E2FSPROGS_FAKE_TIME=1700000000 mkfs.ext4 -q -d '%s' '%s' 16M" % (tree, path),
           stderr=subprocess.DEVNULL)
        return path

    def loop(self, image):
        dev = sh("losetup -f --show -r '%s'" % image).decode().strip()
        self.addCleanup(subprocess.run, ["losetup", "-d", dev])
        return dev

    def keltool(self, *args, env=None, cwd=None):
        # kelsave starts the tool with an environment of the password alone.
        e = {}
        if env:
            e.update(env)
        # The tool's own deadline: a walk that blocked on a pipe would show here.
        done = subprocess.run([KELTOOL, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=e,
                              cwd=cwd, timeout=120)
        return done.returncode, done.stderr.decode("utf-8", "replace")

    def generate(self, dev, ssid=SSID, asset=None, extra=()):
        return self.keltool("-a", "DFA_SI_OPERATION=generate", "-a", "DFA_SI_SNAPVOL=" + dev, *extra,
                            "-S", ssid, "-c", HOST, asset or self.asset)

    def validate(self, backup, ssid=SSID, asset=None, extra=(), env=None, cwd=None):
        with open(FAKE + "/backup", "w") as f:
            f.write(backup)
        return self.keltool("-a", "DFA_SI_OPERATION=validate", "-a", "DFA_SI_ZQ_HOST=zq1", "-a",
                            "DFA_SI_ZQ_USER=bkp", "-a", "DFA_SI_DEVICE_PATH=su1", *extra, "-S", ssid, "-c",
                            HOST, asset or self.asset, env=env, cwd=cwd)

    def rows(self, ssid=SSID):
        out = subprocess.run(["sqlite3", "-separator", "|", VALIDATION + "/metadata/" + ssid,
                              "select id, parentid, checksum, filename from filesystem"],
                             stdout=subprocess.PIPE, check=True).stdout
        return sorted(tuple(line.split(b"|")) for line in out.splitlines())

    def calls(self):
        try:
            with open(FAKE + "/calls") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def result_file(self, ssid=SSID):
        return VALIDATION + "/tmp/validate_" + ssid


class CommandLine(Case):
    def test_refused_command_lines_end_before_any_work(self):
        a = self.asset
        cases = [
            ("no -a at all", ["-S", SSID, "-c", HOST, a], 1, "No options"),
            ("a word without an equals sign", ["-a", "DFA_SI_OPERATION", "-S", SSID, a], 1, "key=value"),
            ("a word with two", ["-a", "DFA_SI_OPERATION=validate=x", "-S", SSID, a], 1, "key=value"),
            ("no operation", ["-a", "DFA_SI_ZQ_HOST=h", "-S", SSID, a], 1, "DFA_SI_OPERATION"),
            ("no save-set id", ["-a", "DFA_SI_OPERATION=validate", "-c", HOST, a], 1, "-S"),
            ("an id that is a path", ["-a", "DFA_SI_OPERATION=generate", "-S", "../../../tmp/x", a], 1,
             "not a save-set id"),
            ("an id with a separator", ["-a", "DFA_SI_OPERATION=generate", "-S", "12/34", a], 1,
             "not a save-set id"),
            ("an empty id", ["-a", "DFA_SI_OPERATION=generate", "-S", "", a], 1, "not a save-set id"),
            ("a host that is a path", ["-a", "DFA_SI_OPERATION=validate", "-S", SSID, "-c", "../..", a], 1,
             "not a host name"),
            ("an unknown operation", ["-a", "DFA_SI_OPERATION=check", "-S", SSID, a], 1, "neither"),
            ("the asset taken into an -a list", ["-S", SSID, "-a", "DFA_SI_OPERATION=validate", a], 2,
             "the following arguments are required: asset"),
            ("an unknown option", ["-x", "-a", "DFA_SI_OPERATION=validate", "-S", SSID, a], 2,
             "unrecognized arguments"),
            ("no asset", ["-a", "DFA_SI_OPERATION=validate", "-S", SSID], 2, "usage:"),
            ("validate without -c", ["-a", "DFA_SI_OPERATION=validate", "-S", SSID, a], 101,
             "Operation validation requires hostname"),
            ("validate of an asset that does not exist",
             ["-a", "DFA_SI_OPERATION=validate", "-S", SSID, "-c", HOST, a + "/none"], 109,
             "The asset %s/none does not exist here: no such file or folder" % a),
            ("generate of an asset that does not exist",
             ["-a", "DFA_SI_OPERATION=generate", "-a", "DFA_SI_SNAPVOL=/dev/null", "-S", SSID, a + "/none"],
             109, "The asset %s/none does not exist here: no such file or folder" % a),
        ]
        for name, args, code, text in cases:
            with self.subTest(name):
                rc, err = self.keltool(*args)
                self.assertEqual(rc, code, err)
                self.assertIn(text, err)
                if code == 109:
                    self.assertTrue(err.endswith("The asset name was invalid\n"), err)
                self.assertEqual(self.calls(), "", "kelrecover was run")
                self.assertEqual(os.listdir(VALIDATION + "/tmp"), [], "a result file was written")
                self.assertFalse(os.path.exists(VALIDATION + "/valmount/" + SSID))
                self.assertFalse(os.path.exists(BASE + "/../tmp/x"))
        self.assertEqual(os.listdir(VALIDATION + "/metadata"), [], "no database for a refused run")

    def test_command_lines_made_of_odd_words_end_in_a_code_never_a_traceback(self):
        # The fallback of a fuzz target for the tool's reader of its command
        # line: words drawn with a fixed seed, each run ending in a known outcome.
        open(FAKE + "/fail", "w").close()
        words = ["-a", "-S", "-c", "-h", "--", "-", "=", "==", "DFA_SI_OPERATION=validate",
                 "DFA_SI_OPERATION=generate", "DFA_SI_OPERATION=", "DFA_SI_SNAPVOL=/dev/none", "DFA_SI_ZQ_HOST=h=h",
                 SSID, "../" + SSID, "12-ab", "-5", HOST, "..", "\u00e9t\u00e9", "a\nb", "'", self.asset,
                 self.asset + "/none", "/", "x" * 300]
        r = random.Random(19)
        for _ in range(60):
            argv = [r.choice(words) for _ in range(r.randint(0, 9))]
            with self.subTest(argv=argv):
                rc, err = self.keltool(*argv)
                self.assertIn(rc, (0, 1, 2, 101, 102, 106, 107, 108, 109), err)
                self.assertNotIn("Traceback", err)
                self.assertEqual(os.listdir(BASE + "/.."), ["fileward"], "nothing outside the install folder")

    def test_help_prints_the_usage_and_the_options(self):
        rc, _ = self.keltool("-h")
        out = subprocess.run([KELTOOL, "-h"], stdout=subprocess.PIPE, env={"PATH": "/usr/bin:/bin"}).stdout.decode()
        self.assertEqual(rc, 0)
        self.assertIn("usage: keltool -a options -S ssid -c hostname asset-name\noptions:\n", out)
        self.assertNotIn("Dovrel", out)
        for line in ("DFA_SI_ZQ_HOST=appliance host", "DFA_SI_ZQ_USER=appliance user",
                     "DFA_SI_DEVICE_PATH=storage unit", "DFA_SI_OPERATION=generate|validate",
                     "DFA_SI_SNAPVOL=Snapshot volume", "Saveset ID", "Client hostname", "Asset name"):
            self.assertIn(line, out)

    def test_a_missing_validation_folder_ends_the_tool(self):
        os.rmdir(VALIDATION)
        rc, err = self.keltool("-a", "DFA_SI_OPERATION=generate", "-S", SSID, self.asset)
        self.assertEqual(rc, 1)
        self.assertIn("validation does not exist", err)

    def test_only_the_first_word_of_an_a_list_counts_and_a_failed_mount_leaves_its_result(self):
        open(FAKE + "/fail", "w").close()
        rc, err = self.keltool("-a", "DFA_SI_OPERATION=validate", "-a", "DFA_SI_ZQ_HOST=h", "DFA_SI_ZQ_USER=u",
                               "-S", SSID, "-c", HOST, self.asset)
        self.assertEqual(rc, 106, err)
        self.assertIn("Unable to mount the backup based on Saveset ID " + SSID, err)
        self.assertTrue(err.endswith("Unable to mount the backup\n"), err)
        args = self.calls().split("==\n")[0].splitlines()
        self.assertEqual(args, ["-h", "DFA_SI_ZQ_HOST=h", "-h", "DFA_SI_ZQ_USER=", "-h", "DFA_SI_DEVICE_PATH=",
                                "-k", "mount", "-S", SSID])
        self.assertNotIn("unmount", self.calls(), "a failed mount is not undone")
        out = self.result_file()
        self.assertEqual(jq("[.status, .errors, .fileList, .SSID, .hostname, .DFA_SI_ZQ_HOST]", out),
                         '["unsuccessful",["Unable to mount the backup based on Saveset ID %s"],[],"%s","%s","h"]'
                         % (SSID, SSID, HOST))
        self.assertEqual(jq("keys_unsorted", out),
                         '["DFA_SI_OPERATION","DFA_SI_ZQ_HOST","SSID","hostname","outfile","asset",'
                         '"status","errors","fileList"]')
        self.assertEqual(os.stat(out).st_mode & 0o777, 0o600)


class Generate(Case):
    def expected_rows(self, top, asset):
        """The rows of top as the checksum database holds them, made with sha1sum and sha256sum."""
        asset = os.fsencode(asset)
        top = os.fsencode(top)
        rows = []
        for folder, dirs, files in os.walk(top):
            dirs[:] = [d for d in dirs if d not in (b"$Recycle.Bin", b"System Volume Information")
                       and not os.path.islink(os.path.join(folder, d))]
            rel = os.path.relpath(folder, top)
            path = asset if rel == b"." else asset + b"/" + rel
            if folder == top:
                row = (sha1(path), sha1("root"), sha1(b"root1" + path), asset)
            else:
                t = repr(os.stat(folder).st_mtime).encode()
                row = (sha1(path), sha1(os.path.dirname(path)), sha1(t + b"1" + path), os.path.basename(path))
            rows.append(row)
            for name in files:
                full = os.path.join(folder, name)
                if os.path.islink(full) or not os.path.isfile(full):
                    continue
                rows.append((sha1(path + b"/" + name), row[0], sha1(sha256_of(full)), name))
        out = []
        for r in rows:
            name = r[3].decode("utf-8", "replace").replace("'", "").encode()
            out.append((r[0].encode(), r[1].encode(), r[2].encode(), name))
        return sorted(out)

    def test_generate_stores_a_row_per_folder_and_regular_file(self):
        img = self.image(self.tree, "snap.img")
        dev = self.loop(img)
        rc, err = self.generate(dev)
        self.assertEqual(rc, 0, err)
        self.assertTrue(err.endswith("The operation was successful\n"), err)
        # The snapshot is unmounted and its mount folder gone.
        self.assertFalse(mounted(VALIDATION + "/valmount/" + SSID))
        self.assertEqual(os.listdir(VALIDATION + "/valmount"), [])
        view = os.path.join(self.dir, "view")
        os.mkdir(view)
        subprocess.run(["mount", "-o", "ro", dev, view], check=True)
        self.addCleanup(subprocess.run, ["umount", view])
        rows = self.rows()
        self.assertEqual(rows, self.expected_rows(view, self.asset))
        names = sorted(r[3] for r in rows)
        # Folders: top, sub, deep, lost+found; regular files: six, the quoted one without its quote.
        self.assertEqual(names, sorted([self.asset.encode(), b"sub", b"deep", b"lost+found", b"a.txt",
                                        b"b.txt", b"c.txt", b"Ox", b"empty", b"big",
                                        "bad\ufffdname".encode()]))
        # No result file for generate; the run's record is in its log.
        self.assertEqual(os.listdir(VALIDATION + "/tmp"), [])
        logs = os.listdir(VALIDATION + "/logs")
        self.assertEqual(len(logs), 1)
        self.assertRegex(logs[0], r"^keltool\d+\.log$")
        with open(VALIDATION + "/logs/" + logs[0]) as f:
            text = f.read()
        self.assertRegex(text, r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[keltool\] \[INFO\] \{\"DFA_SI_OPERATION\": "
                               r"\"generate\", \"DFA_SI_SNAPVOL\": \"%s\", \"SSID\": \"%s\"" % (dev, SSID))

        # A second run appends a second set of rows.
        rc, err = self.generate(dev)
        self.assertEqual(rc, 0, err)
        self.assertEqual(len(self.rows()), 2 * len(rows))

    def test_a_snapshot_that_mounts_only_with_nouuid(self):
        if shutil.which("mkfs.xfs") is None:
            self.skipTest("no mkfs.xfs")
        first = os.path.join(self.dir, "first.xfs")
        sh("truncate -s 320M '%s' && mkfs.xfs -q '%s'" % (first, first))
        view = os.path.join(self.dir, "first")
        os.mkdir(view)
        subprocess.run(["mount", first, view], check=True)
        with open(view + "/in-xfs", "w") as f:
            f.write("x")
        subprocess.run(["umount", view], check=True)
        second = os.path.join(self.dir, "second.xfs")
        sh("cp --sparse=always '%s' '%s'" % (first, second))
        subprocess.run(["mount", "-o", "ro", first, view], check=True)
        self.addCleanup(subprocess.run, ["umount", view])
        # The copy has the UUID of a mounted file system: XFS refuses it without nouuid.
        rc, err = self.generate(self.loop(second))
        self.assertEqual(rc, 0, err)
        self.assertIn(b"in-xfs", [r[3] for r in self.rows()])

    def test_failures_of_generate(self):
        img = self.image(self.tree, "snap.img")
        dev = self.loop(img)
        db = VALIDATION + "/metadata/" + SSID
        locked = {}

        def garbage():
            with open(db, "wb") as f:
                f.write(b"this is not a database" * 100)

        def other_table():
            c = sqlite3.connect(db)
            c.execute("create table filesystem (a text)")
            c.close()

        def held():
            c = sqlite3.connect(db)
            c.execute("create table filesystem (id text, parentid text, checksum text, filename text)")
            c.commit()
            # A reader's open transaction keeps every commit out.
            p = subprocess.Popen([sys.executable, "-c", "import sqlite3,sys\nc=sqlite3.connect(sys.argv[1])\n"
                                  "c.execute('begin'); c.execute('select * from filesystem').fetchall()\n"
                                  "print('ready', flush=True); sys.stdin.read()", db],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            self.assertEqual(p.stdout.readline(), b"ready\n")
            locked["p"] = p

        cases = [
            ("a snapshot that does not exist", None, "DFA_SI_SNAPVOL=/dev/none", 102,
             "[ERROR] Unable to mount the snapshot"),
            ("a snapshot that is no path", None, "DFA_SI_SNAPVOL=-oremount", 102, "not an absolute path"),
            ("no snapshot", None, "DFA_SI_TECHNOLOGY=BBB", 102, "No snapshot volume"),
            ("a database that is not one", garbage, "DFA_SI_SNAPVOL=" + dev, 103,
             "[ERROR] Unable to create the checksum database"),
            ("a table of other columns", other_table, "DFA_SI_SNAPVOL=" + dev, 104,
             "occurred while running a statement 'INSERT INTO filesystem"),
            ("a database another reader holds", held, "DFA_SI_SNAPVOL=" + dev, 105,
             "occurred while while committing"),
        ]
        messages = {102: "Unable to mount the snapshot", 103: "Unable to create checksum database",
                    104: "Unable to insert into database", 105: "Unable to commit to the database"}
        for name, prepare, pair, code, text in cases:
            with self.subTest(name):
                if os.path.exists(db):
                    os.unlink(db)
                if prepare:
                    prepare()
                rc, err = self.keltool("-a", "DFA_SI_OPERATION=generate", "-a", pair, "-S", SSID, self.asset)
                if "p" in locked:
                    locked.pop("p").communicate(b"")
                self.assertEqual(rc, code, err)
                self.assertTrue(err.endswith(messages[code] + "\n"), err)
                self.assertIn(text, err)
                self.assertFalse(mounted(VALIDATION + "/valmount/" + SSID))
                self.assertFalse(os.path.exists(VALIDATION + "/valmount/" + SSID))
                self.assertTrue(os.path.exists(db), "the database is made before the mount")


class GeneratedTree(Case):
    def test_a_generated_tree_round_trips_and_three_changes_are_named(self):
        gen = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "benchmarks", "gen_tree.py")
        tree = os.path.join(self.dir, "generated")
        sh("python3 '%s' '%s' --small 300 --per-dir 40 --large 1 --large-bytes 600000" % (gen, tree))
        # A row per folder and regular file of the image (its lost+found among them).
        entries = int(sh("find '%s' -type d -o -type f | wc -l" % tree)) + 1
        snapshot = self.image(tree, "generated.img")
        rc, err = self.generate(self.loop(snapshot))
        self.assertEqual(rc, 0, err)
        self.assertEqual(len(self.rows()), entries)
        with open(FAKE + "/backup", "w") as f:
            f.write(snapshot)
        rc, err = self.validate(snapshot)
        self.assertEqual(rc, 0, err)
        self.assertFalse(os.path.exists(self.result_file()))

        files = sorted(sh("cd '%s' && find . -type f -name '*.bin' | sort" % tree).decode().split())
        changed, lost = files[3][2:], files[200][2:]
        extra = os.path.dirname(files[100][2:]) + "/extra.bin"
        keep = {d: os.stat(os.path.join(tree, d)).st_mtime_ns for d in (os.path.dirname(lost), os.path.dirname(extra))}
        with open(os.path.join(tree, changed), "r+b") as f:
            f.write(b"changed")
        os.unlink(os.path.join(tree, lost))
        with open(os.path.join(tree, extra), "wb") as f:
            f.write(b"extra")
        for d, ns in keep.items():
            os.utime(os.path.join(tree, d), ns=(ns, ns))
        rc, err = self.validate(self.image(tree, "changed.img"))
        self.assertEqual(rc, 108, err)
        self.assertEqual(jq(".fileList | sort", self.result_file()),
                         json.dumps(sorted(self.asset + "/" + p for p in (changed, lost, extra)),
                                    separators=(",", ":")))
        self.assertEqual(jq(".status", self.result_file()), '"unsuccessful"')


class Validate(Case):
    def setUp(self):
        super().setUp()
        self.snapshot = self.image(self.tree, "snap.img")
        rc, err = self.generate(self.loop(self.snapshot))
        self.assertEqual(rc, 0, err)

    def variant(self, name, change):
        """A backup image of the fixture tree after change(tree); folder times kept unless change sets them."""
        tree = os.path.join(self.dir, name)
        sh("cp -a '%s' '%s'" % (self.tree, tree))
        times = {}
        for folder, _, _ in os.walk(tree):
            times[folder] = os.stat(folder).st_mtime_ns
        change(tree)
        for folder, ns in times.items():
            if os.path.isdir(folder) and os.stat(folder).st_mtime_ns != ns and not getattr(change, "touches", 0):
                os.utime(folder, ns=(ns, ns))
        return self.image(tree, name + ".img")

    def check(self, backup, code, findings, errors=(), **kw):
        rc, err = self.validate(backup, **kw)
        self.assertEqual(rc, code, err)
        self.assertTrue(err.endswith(("The operation was successful\n" if code == 0 else
                                      "Checksum validation was unsuccessful\n" if code == 108 else "")), err)
        # The backup was mounted and unmounted by kelrecover.
        modes = [c.split("\n-k\n")[1].split("\n")[0] for c in self.calls().split("==\n") if "\n-k\n" in c]
        self.assertEqual(modes[-2:], ["mount", "unmount"])
        self.assertFalse(os.path.exists(BASE + "/tmp/BBB/%s/%s" % (HOST, kw.get("ssid", SSID))))
        out = self.result_file(kw.get("ssid", SSID))
        if code == 0:
            self.assertFalse(os.path.exists(out))
            return None
        self.assertEqual(jq(".status", out), '"unsuccessful"')
        if findings is not None:
            self.assertEqual(sorted(json.loads(jq(".fileList", out))), sorted(findings))
        got = json.loads(jq(".errors", out))
        for e in errors:
            self.assertIn(e, got)
        os.unlink(out)
        return got

    def test_validate_finds_what_changed_between_the_snapshot_and_the_backup(self):
        a = self.asset

        def write(path, data):
            with open(path, "wb") as f:
                f.write(data)

        def changed_lost_extra(t):
            write(t + "/sub/b.txt", b"BETA\n")
            os.unlink(t + "/sub/deep/c.txt")
            write(t + "/extra", b"new\n")

        def folder_time(t):
            os.utime(t + "/sub", (1000000000, 1000000000))
        folder_time.touches = 1

        def top_time(t):
            os.utime(t, (1000000000, 1000000000))
        top_time.touches = 1

        def lost_folder(t):
            shutil.rmtree(t + "/sub/deep")

        def empty(t):
            for n in os.listdir(t):
                p = os.path.join(t, n)
                shutil.rmtree(p) if os.path.isdir(p) and not os.path.islink(p) else os.unlink(p)

        def quoted(t):
            write(t + "/O'x", b"other\n")

        def odd_name(t):
            write(os.path.join(os.fsencode(t), b"bad\xffname"), b"changed\n")

        def special_entries(t):
            # Pipes, sockets and links are skipped by both walks: other ones change nothing.
            os.unlink(t + "/fifo")
            os.unlink(t + "/link")
            os.mkfifo(t + "/other-fifo")
            os.symlink("/etc/passwd", t + "/link")

        def big_tail(t):
            with open(t + "/sub/big", "r+b") as f:
                f.seek(699999)
                f.write(b"!")

        cases = [
            ("an identical backup", lambda t: None, 0, [], []),
            ("one changed, one lost and one extra file", changed_lost_extra, 108,
             [a + "/sub/b.txt", a + "/sub/deep/c.txt", a + "/extra"],
             ["Checksum validation failed for the file %s/sub/b.txt" % a]),
            ("a folder whose time changed", folder_time, 108, [a + "/sub"],
             ["Checksum validation failed for the directory %s/sub" % a]),
            ("the top folder's time changed", top_time, 0, [], []),
            ("a lost folder", lost_folder, 108, [a + "/sub/deep", a + "/sub/deep/c.txt"], []),
            ("a backup that holds nothing of the snapshot", empty, 108,
             [a + p for p in ("/a.txt", "/Ox", "/sub", "/sub/b.txt", "/sub/empty", "/sub/big",
                                                   "/sub/deep", "/sub/deep/c.txt", "/bad\ufffdname")],
             []),
            ("a file named with a quote", quoted, 108, [a + "/O'x"],
             ["Checksum validation failed for the file %s/O'x" % a]),
            ("a name that is not UTF-8", odd_name, 108, [a + "/bad\\xffname"], []),
            ("pipes, sockets and links", special_entries, 0, [], []),
            ("the last byte of a file of several pieces", big_tail, 108, [a + "/sub/big"], []),
        ]
        for name, change, code, findings, errors in cases:
            with self.subTest(name):
                self.check(self.variant(name.replace(" ", "_").replace("'", ""), change), code, findings, errors)

    def test_the_asset_name_is_normalised_in_both_walks(self):
        def change(t):
            with open(t + "/sub/b.txt", "wb") as f:
                f.write(b"BETA\n")
        backup = self.variant("changed", change)
        parent, leaf = os.path.split(self.asset)
        for name, asset, cwd in [("a trailing separator", self.asset + "/", None),
                                 ("a doubled separator", parent + "//" + leaf, None),
                                 ("a relative name", leaf, parent)]:
            with self.subTest(name):
                self.check(backup, 108, [self.asset + "/sub/b.txt"], asset=asset, cwd=cwd)
                self.check(self.snapshot, 0, [], asset=asset, cwd=cwd)

    def test_a_validate_that_matches_nothing_fails(self):
        other = os.path.join(self.dir, "other")
        os.mkdir(other)
        rows = len(self.rows())
        got = self.check(self.snapshot, 108, None, ["No entry of the backup matched the checksum database"],
                         asset=other)
        self.assertEqual(len([e for e in got if e.endswith("is missing from the backup")]), rows)

    def test_rows_of_an_earlier_generate_that_no_longer_match_are_findings(self):
        def change(t):
            with open(t + "/a.txt", "wb") as f:
                f.write(b"second\n")
        second = self.variant("second", change)
        rc, err = self.generate(self.loop(second))
        self.assertEqual(rc, 0, err)
        self.check(second, 108, [self.asset + "/a.txt"])

    def test_a_tool_stopped_while_the_backup_mounts_unmounts_it(self):
        open(FAKE + "/signal", "w").close()
        rc, err = self.validate(self.snapshot)
        self.assertEqual(rc, 1, err)
        self.assertIn("Stopped by signal 15", err)
        self.assertIn("-k\nunmount\n", self.calls())
        self.assertFalse(os.path.exists(BASE + "/tmp/BBB/%s/%s" % (HOST, SSID)))

    def test_the_technology_pair_changes_nothing(self):
        self.check(self.snapshot, 0, [], extra=("-a", "DFA_SI_TECHNOLOGY=FBB"))

    def test_damaged_or_missing_databases(self):
        db = VALIDATION + "/metadata/" + SSID
        cases = [
            ("no database", lambda: os.unlink(db), 107, ["Checksum query failed"]),
            ("not a database", lambda: sh("printf 'SQLite format 3\\000' > '%s'; head -c 4000 /dev/zero | "
                                          "tr '\\000' '\\377' >> '%s'" % (db, db)), 107, ["Checksum query failed"]),
            ("an empty file", lambda: None, 107, ["Checksum query failed"]),
            ("a table without the checksum column", lambda: sh("sqlite3 '%s' 'create table filesystem "
                                                               "(id text, parentid text, filename text)'" % db),
             107, ["Checksum query failed"]),
        ]
        for name, damage, code, errors in cases:
            with self.subTest(name):
                if os.path.exists(db):
                    os.unlink(db)
                open(db, "w").close()
                damage()
                got = self.check(self.snapshot, code, [], errors)
                self.assertEqual(got, errors)
        self.assertTrue(os.path.exists(db))
        # A save set without a database is left an empty one.
        os.unlink(db)
        self.check(self.snapshot, 107, [], ["Checksum query failed"])
        self.assertEqual(os.path.getsize(db), 0)

    def test_damaged_database_bytes_end_in_a_code_never_a_traceback(self):
        # The fallback of a fuzz target for the reader of the database file:
        # the generated database with bytes changed at places drawn with a fixed seed.
        db = VALIDATION + "/metadata/" + SSID
        with open(db, "rb") as f:
            good = f.read()
        r = random.Random(7)
        for round_ in range(30):
            data = bytearray(good)
            for _ in range(r.randint(1, 16)):
                data[r.randrange(len(data))] = r.randrange(256)
            if round_ % 5 == 4:
                data = data[:r.randrange(len(data))]
            with open(db, "wb") as f:
                f.write(data)
            with self.subTest(round=round_):
                rc, err = self.validate(self.snapshot)
                self.assertIn(rc, (0, 107, 108), err)
                self.assertNotIn("Traceback", err)
                self.assertFalse(os.path.exists(BASE + "/tmp/BBB/%s/%s" % (HOST, SSID)))

    def test_rows_of_other_types_are_findings_not_failures(self):
        db = VALIDATION + "/metadata/" + SSID
        c = sqlite3.connect(db)
        c.execute("insert into filesystem values (NULL, NULL, NULL, NULL)")
        c.execute("insert into filesystem values (x'00ff', 7, 1.5, x'ff')")
        c.execute("insert into filesystem values ('a', 'a', 'a', 'loop')")
        c.commit()
        c.close()
        rc, err = self.validate(self.snapshot)
        self.assertEqual(rc, 108, err)
        self.assertEqual(len(json.loads(jq(".fileList", self.result_file()))), 3)

    def test_the_password_reaches_no_argument_log_or_result(self):
        secret = "s3cret-Pa55"

        def change(t):
            os.unlink(t + "/a.txt")
        backup = self.variant("lost", change)
        self.check(backup, 108, [self.asset + "/a.txt"], extra=("-a", "DFA_SI_ZQ_PASSWORD=" + secret + "2"),
                   env={"DFA_SI_ZQ_PASSWORD": secret})
        self.assertIn("DFA_SI_ZQ_USER=bkp", self.calls())
        self.assertNotIn(secret, self.calls())
        self.assertNotIn("PASSWORD", self.calls())
        rc, err = self.validate(backup, extra=("-a", "DFA_SI_ZQ_PASSWORD=" + secret + "2"),
                                env={"DFA_SI_ZQ_PASSWORD": secret})
        self.assertNotIn(secret, err)
        with open(self.result_file()) as f:
            text = f.read()
        self.assertNotIn(secret, text)
        self.assertIn('"DFA_SI_ZQ_PASSWORD": "******"', text)
        for name in os.listdir(VALIDATION + "/logs"):
            with open(VALIDATION + "/logs/" + name) as f:
                self.assertNotIn(secret, f.read())


def main():
    global KELTOOL
    KELTOOL = sys.argv.pop(1)
    if os.geteuid() != 0:
        print("keltool's tests mount images: root only")
        sys.exit(77)
    if os.environ.get("KELTOOL_TEST_NS") != "1":
        # A mount namespace of our own, so that /opt and the mounts stay inside it.
        check = subprocess.run([os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support",
                                             "private-ns-check")], stdout=subprocess.PIPE, text=True)
        if check.returncode != 0:
            print("SKIP: no private mount namespace here: " + check.stdout.strip())
            sys.exit(77)
        os.environ["KELTOOL_TEST_NS"] = "1"
        os.execvp("unshare", ["unshare", "-m", "--propagation", "private", sys.executable, __file__, KELTOOL,
                              *sys.argv[1:]])
    if subprocess.run(["losetup", "-f"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
        print("no loop device here")
        sys.exit(77)
    unittest.main()


if __name__ == "__main__":
    main()
