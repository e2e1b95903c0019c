#!/usr/bin/env python3
"""A seeded random tree, random changes to it, and entry-by-entry snapshots.

Usage:
  random_tree.py make SEED ROOT          a new tree below ROOT (which must not exist)
  random_tree.py change SEED STEP ROOT   changes of every kind; one line per change on stdout
  random_tree.py snapshot ROOT OUT       the tree's entries as JSON in OUT
  random_tree.py compare WANT GOT        exit 1, naming each entry that differs, unless equal

The same seed (and step) on the same tree gives the same tree (and changes):
every choice comes from a generator seeded with them and the tree is listed
in name order. The tree holds files (some of equal content), folders, hard
links across folders, symbolic links (relative, absolute, dangling, to
folders), odd names (spaces, a line feed, a tab, UTF-8, leading dashes, a
backslash, quotes), owners root, 1234 and nobody, modes with set-id bits,
user extended attributes and access and default ACLs. Times are set with
touch -d, attributes with setfattr, ACLs with setfacl; a snapshot reads them
back with getfattr and getfacl. It holds no sockets, FIFOs, devices or sparse
files: other tests cover those kinds.
"""
import hashlib
import json
import os
import random
import shutil
import stat
import subprocess
import sys

NAMES = ["plain", "with space", "two  spaces ", " lead space", "line\nfeed", "tab\tname", "-dash", "--double-dash",
         "-", "ünïcödé", "日本語の名前", "emoji \U0001F600", "back\\slash", "quote'\"", "star*?[x]", "arrow -> x",
         ".hidden", "a.b.c.txt", "=equals", "#hash", "percent%d", "x" * 120]
OWNERS = [(0, 0), (1234, 1234), (65534, 65534), (1234, 0), (0, 1234)]
FILE_MODES = [0o644, 0o600, 0o755, 0o400, 0o640, 0o444, 0o4755, 0o2755, 0o000, 0o666, 0o1644]
DIR_MODES = [0o755, 0o700, 0o750, 0o555, 0o1777, 0o2775, 0o711]
ACL_ENTRIES = ["u:1234:rw", "g:1234:r", "u:65534:r", "g:65534:rwx", "u:1234:x"]
DIR_ACL_ENTRIES = ["u:1234:rwx", "g:65534:rx", "u:65534:r"]


def run(*args):
    subprocess.run(list(args), check=True)


class Tree:
    def __init__(self, root, rng):
        self.root = root
        self.rng = rng
        self.serial = 0
        self.log = []

    def path(self, rel):
        return os.path.join(self.root, rel)

    def note(self, what, rel, extra=""):
        self.log.append("%s %r%s" % (what, rel, (" " + extra) if extra else ""))

    # The tree as it stands, in name order.
    def entries(self):
        out = []
        for top, dirs, files in os.walk(self.root):
            dirs.sort()
            for n in sorted(dirs + files):
                rel = os.path.relpath(os.path.join(top, n), self.root)
                out.append(rel)
        return sorted(out)

    def kind(self, rel):
        st = os.lstat(self.path(rel))
        if stat.S_ISLNK(st.st_mode):
            return "link"
        if stat.S_ISDIR(st.st_mode):
            return "dir"
        return "file"

    def of(self, kind):
        return [e for e in self.entries() if self.kind(e) == kind]

    def folders(self):
        return [""] + self.of("dir")

    def new_name(self, folder):
        while True:
            self.serial += 1
            name = "%s.%d" % (self.rng.choice(NAMES), self.serial)
            if self.rng.random() < 0.3:
                name = self.rng.choice(NAMES)
            rel = os.path.join(folder, name) if folder else name
            if not os.path.lexists(self.path(rel)):
                return rel

    def data(self, size=None):
        if size is None:
            r = self.rng.random()
            size = (0 if r < 0.08 else self.rng.randint(1, 4096) if r < 0.6 else
                    self.rng.randint(4097, 70000) if r < 0.95 else self.rng.randint(300000, 1200000))
        return self.rng.randbytes(size)

    def when(self):
        # A time in the past with its nanoseconds, as touch -d takes it.
        return "@%d.%09d" % (self.rng.randint(946684800, 1704067200), self.rng.randint(0, 999999999))

    def touch(self, rel):
        run("touch", "-h", "-d", self.when(), "--", self.path(rel))

    def put_back(self, rel, st):
        run("touch", "-h", "-d", "@%d.%09d" % (st.st_mtime_ns // 10**9, st.st_mtime_ns % 10**9), "--", self.path(rel))

    def own(self, rel):
        uid, gid = self.rng.choice(OWNERS)
        os.lchown(self.path(rel), uid, gid)

    def mode(self, rel):
        kind = self.kind(rel)
        if kind != "link":
            os.chmod(self.path(rel), self.rng.choice(DIR_MODES if kind == "dir" else FILE_MODES))

    def attr(self, rel):
        r = self.rng.random()
        name = "user.k%d" % self.rng.randint(0, 3)
        if r < 0.15:
            value = ""
        elif r < 0.3:
            value = "0x" + self.rng.randbytes(self.rng.randint(1, 1200)).hex()
        else:
            value = "v%d %s" % (self.rng.randint(0, 10**6), self.rng.choice(NAMES).replace("\n", " "))
        run("setfattr", "-h", "-n", name, "-v", value, "--", self.path(rel))

    def acl(self, rel):
        entries = ",".join(self.rng.sample(ACL_ENTRIES, self.rng.randint(1, 3)))
        run("setfacl", "-m", entries, "--", self.path(rel))
        if self.kind(rel) == "dir" and self.rng.random() < 0.5:
            run("setfacl", "-d", "-m", self.rng.choice(DIR_ACL_ENTRIES), "--", self.path(rel))

    def decorate(self, rel):
        """Random owner, mode, attributes and ACL of a new entry (a link: its owner)."""
        self.own(rel)
        if self.kind(rel) == "link":
            return
        self.mode(rel)
        if self.rng.random() < 0.3:
            self.attr(rel)
        if self.rng.random() < 0.25:
            self.acl(rel)

    def add_file(self, folder, content=None):
        rel = self.new_name(folder)
        with open(self.path(rel), "wb") as f:
            f.write(self.data() if content is None else content)
        self.decorate(rel)
        self.touch(rel)
        return rel

    def add_dir(self, folder, depth):
        rel = self.new_name(folder)
        os.mkdir(self.path(rel))
        for _ in range(self.rng.randint(0, 4)):
            self.add_file(rel)
        if depth > 0 and self.rng.random() < 0.5:
            self.add_dir(rel, depth - 1)
        self.decorate(rel)
        return rel

    def add_link(self, folder):
        rel = self.new_name(folder)
        r = self.rng.random()
        others = self.entries()
        if r < 0.15 or not others:
            target = "/etc/hostname"
        elif r < 0.3:
            target = "no/such/" + self.rng.choice(NAMES)
        else:
            other = self.rng.choice(others)
            target = os.path.relpath(other, folder or ".")
        os.symlink(target, self.path(rel))
        self.own(rel)
        self.touch(rel)
        return rel

    def add_hardlink(self, folder):
        files = self.of("file")
        if not files:
            return None
        rel = self.new_name(folder)
        os.link(self.path(self.rng.choice(files)), self.path(rel))
        return rel

    def remove(self, rel):
        if self.kind(rel) == "dir":
            shutil.rmtree(self.path(rel))
        else:
            os.unlink(self.path(rel))

    def make(self):
        os.mkdir(self.root)
        for _ in range(self.rng.randint(4, 6)):
            self.add_dir("", 2)
        for _ in range(self.rng.randint(10, 16)):
            self.add_file(self.rng.choice(self.folders()))
        # Files of equal content in other folders.
        for _ in range(3):
            files = [f for f in self.of("file") if os.path.getsize(self.path(f)) > 0]
            if files:
                with open(self.path(self.rng.choice(files)), "rb") as f:
                    self.add_file(self.rng.choice(self.folders()), f.read())
        for _ in range(self.rng.randint(3, 6)):
            self.add_hardlink(self.rng.choice(self.folders()))
        for _ in range(self.rng.randint(6, 10)):
            self.add_link(self.rng.choice(self.folders()))
        self.folder_times()

    def folder_times(self):
        # Last: every change in a folder moves its time.
        for rel in self.of("dir"):
            if self.rng.random() < 0.7:
                self.touch(rel)

    # The changes of one step: every kind, each on a few entries.
    def change(self):
        rng = self.rng
        kinds = [self.rewrite_put_back, self.rewrite_put_back_and_mode, self.rewrite_put_back_and_owner,
                 self.rewrite_put_back_and_attr, self.rewrite_linked, self.resize, self.mode_only, self.owner_only,
                 self.attr_change, self.acl_change, self.time_only, self.rename, self.move_folder,
                 self.file_to_folder, self.folder_to_file, self.file_to_link, self.link_retarget, self.remove_one,
                 self.new_entries, self.new_hardlink, self.unlink_one_name]
        for k in kinds:
            for _ in range(rng.randint(1, 2)):
                k()
        self.folder_times()

    def pick(self, kind, cond=None):
        c = [e for e in self.of(kind) if cond is None or cond(e)]
        return self.rng.choice(c) if c else None

    def nonempty(self, rel):
        return os.path.getsize(self.path(rel)) > 0

    def rewrite(self, rel):
        p = self.path(rel)
        st = os.lstat(p)
        with open(p, "r+b") as f:
            data = bytearray(f.read())
            # Other bytes at a few places, the size kept.
            for _ in range(self.rng.randint(1, 4)):
                i = self.rng.randrange(len(data))
                data[i] ^= self.rng.randint(1, 255)
            f.seek(0)
            f.write(data)
        self.put_back(rel, st)

    def rewrite_put_back(self):
        rel = self.pick("file", self.nonempty)
        if rel:
            self.rewrite(rel)
            self.note("same-size rewrite, time put back:", rel)

    def rewrite_put_back_and_mode(self):
        rel = self.pick("file", self.nonempty)
        if rel:
            self.rewrite(rel)
            old = stat.S_IMODE(os.lstat(self.path(rel)).st_mode)
            new = self.rng.choice([m for m in FILE_MODES if m != old])
            os.chmod(self.path(rel), new)
            self.note("same-size rewrite, time put back, then chmod %o:" % new, rel)

    def rewrite_put_back_and_owner(self):
        rel = self.pick("file", self.nonempty)
        if rel:
            self.rewrite(rel)
            st = os.lstat(self.path(rel))
            uid, gid = self.rng.choice([o for o in OWNERS if o != (st.st_uid, st.st_gid)])
            os.lchown(self.path(rel), uid, gid)
            self.note("same-size rewrite, time put back, then chown %d:%d:" % (uid, gid), rel)

    def rewrite_put_back_and_attr(self):
        rel = self.pick("file", self.nonempty)
        if rel:
            self.rewrite(rel)
            if self.rng.random() < 0.5:
                self.attr(rel)
                self.note("same-size rewrite, time put back, then an attribute:", rel)
            else:
                self.acl(rel)
                self.note("same-size rewrite, time put back, then an ACL:", rel)

    def rewrite_linked(self):
        rel = self.pick("file", lambda e: self.nonempty(e) and os.lstat(self.path(e)).st_nlink > 1)
        if rel:
            self.rewrite(rel)
            self.note("same-size rewrite of a hard-linked file, time put back:", rel)

    def resize(self):
        rel = self.pick("file")
        if rel:
            with open(self.path(rel), "ab" if self.rng.random() < 0.5 else "wb") as f:
                f.write(self.data())
            self.note("written anew or appended to:", rel)

    def mode_only(self):
        rel = self.pick(self.rng.choice(["file", "dir"]))
        if rel:
            self.mode(rel)
            self.note("chmod:", rel)

    def owner_only(self):
        rel = self.pick(self.rng.choice(["file", "dir", "link"]))
        if rel:
            self.own(rel)
            self.note("chown:", rel)

    def attr_change(self):
        rel = self.pick(self.rng.choice(["file", "dir"]))
        if not rel:
            return
        have = subprocess.run(["getfattr", "-h", "--absolute-names", "-m", "^user\\.", "--", self.path(rel)],
                              capture_output=True, text=True, errors="surrogateescape").stdout.split("\n")[1:]
        have = [h for h in have if h]
        if have and self.rng.random() < 0.4:
            run("setfattr", "-h", "-x", self.rng.choice(have), "--", self.path(rel))
            self.note("attribute removed:", rel)
        else:
            self.attr(rel)
            self.note("attribute set:", rel)

    def acl_change(self):
        rel = self.pick(self.rng.choice(["file", "dir"]))
        if not rel:
            return
        r = self.rng.random()
        if r < 0.25:
            run("setfacl", "-b", "--", self.path(rel))
            self.note("ACL removed:", rel)
        elif r < 0.4 and self.kind(rel) == "dir":
            run("setfacl", "-k", "--", self.path(rel))
            self.note("default ACL removed:", rel)
        else:
            self.acl(rel)
            self.note("ACL entries set:", rel)

    def time_only(self):
        rel = self.pick(self.rng.choice(["file", "link"]))
        if rel:
            self.touch(rel)
            self.note("time set:", rel)

    def rename(self):
        rel = self.pick(self.rng.choice(["file", "file", "link", "dir"]))
        if not rel:
            return
        folder = os.path.dirname(rel) if self.rng.random() < 0.5 else self.rng.choice(
            [f for f in self.folders() if f != rel and not f.startswith(rel + "/")])
        new = self.new_name(folder)
        os.rename(self.path(rel), self.path(new))
        self.note("renamed to %r:" % new, rel)

    def move_folder(self):
        rel = self.pick("dir")
        if not rel:
            return
        folders = [f for f in self.folders() if f != rel and not f.startswith(rel + "/")]
        new = self.new_name(self.rng.choice(folders))
        os.rename(self.path(rel), self.path(new))
        self.note("folder moved to %r:" % new, rel)

    def file_to_folder(self):
        rel = self.pick("file")
        if not rel:
            return
        st = os.lstat(self.path(rel))
        os.unlink(self.path(rel))
        os.mkdir(self.path(rel))
        for _ in range(self.rng.randint(0, 3)):
            self.add_file(rel)
        self.decorate(rel)
        # Often with the time the file had, as a swap may well keep it.
        if self.rng.random() < 0.5:
            self.put_back(rel, st)
        self.note("file replaced by a folder:", rel)

    def folder_to_file(self):
        rel = self.pick("dir")
        if not rel:
            return
        st = os.lstat(self.path(rel))
        shutil.rmtree(self.path(rel))
        with open(self.path(rel), "wb") as f:
            f.write(self.data())
        self.decorate(rel)
        if self.rng.random() < 0.5:
            self.put_back(rel, st)
        else:
            self.touch(rel)
        self.note("folder replaced by a file:", rel)

    def file_to_link(self):
        rel = self.pick(self.rng.choice(["file", "link"]))
        if not rel:
            return
        was = self.kind(rel)
        os.unlink(self.path(rel))
        if was == "file":
            others = self.entries()
            os.symlink(os.path.relpath(self.rng.choice(others), os.path.dirname(rel) or ".") if others else "x",
                       self.path(rel))
            self.own(rel)
            self.note("file replaced by a link:", rel)
        else:
            with open(self.path(rel), "wb") as f:
                f.write(self.data())
            self.decorate(rel)
            self.note("link replaced by a file:", rel)
        self.touch(rel)

    def link_retarget(self):
        rel = self.pick("link")
        if not rel:
            return
        st = os.lstat(self.path(rel))
        old = os.readlink(self.path(rel))
        os.unlink(self.path(rel))
        others = self.entries()
        target = os.path.relpath(self.rng.choice(others), os.path.dirname(rel) or ".") if others else "gone"
        if target == old:
            target = old + ".other"
        os.symlink(target, self.path(rel))
        os.lchown(self.path(rel), st.st_uid, st.st_gid)
        # Sometimes with its old time, so only the target tells the change.
        if self.rng.random() < 0.5:
            self.put_back(rel, st)
        self.note("link retargeted to %r:" % target, rel)

    def remove_one(self):
        rel = self.pick(self.rng.choice(["file", "file", "link", "dir"]))
        if rel:
            self.remove(rel)
            self.note("removed:", rel)

    def new_entries(self):
        r = self.rng.random()
        folder = self.rng.choice(self.folders())
        if r < 0.5:
            rel = self.add_file(folder)
        elif r < 0.75:
            rel = self.add_dir(folder, 1)
        else:
            rel = self.add_link(folder)
        self.note("new:", rel)

    def new_hardlink(self):
        rel = self.add_hardlink(self.rng.choice(self.folders()))
        if rel:
            self.note("new hard link:", rel)

    def unlink_one_name(self):
        rel = self.pick("file", lambda e: os.lstat(self.path(e)).st_nlink > 1)
        if rel:
            os.unlink(self.path(rel))
            self.note("one name of a hard-link group removed:", rel)


def unescape(text):
    """A name as getfattr and getfacl print it: a backslash and three octal digits for a byte."""
    out, i, raw = bytearray(), 0, text.encode("utf-8", "surrogateescape")
    while i < len(raw):
        if raw[i:i + 1] == b"\\" and raw[i + 1:i + 2] == b"\\":
            out += b"\\"
            i += 2
        elif raw[i:i + 1] == b"\\" and len(raw) >= i + 4 and all(48 <= c <= 55 for c in raw[i + 1:i + 4]):
            out.append(int(raw[i + 1:i + 4], 8))
            i += 4
        else:
            out.append(raw[i])
            i += 1
    return out.decode("utf-8", "surrogateescape")


def blocks(tool, root, rels):
    """The output of tool (getfattr or getfacl) on rels, by entry."""
    out = {}
    if not rels:
        return out
    args = ["getfattr", "-h", "-d", "-e", "hex", "-m", "^user\\."] if tool == "getfattr" else ["getfacl", "-P"]
    # ./ in front keeps a leading dash from reading as an option and a leading space in the name.
    text = subprocess.run(args + ["--"] + ["./" + r for r in rels], cwd=root, check=True, capture_output=True,
                          text=True, errors="surrogateescape").stdout
    for block in text.split("\n\n"):
        lines = [ln for ln in block.split("\n") if ln]
        if not lines:
            continue
        if not lines[0].startswith("# file: "):
            raise SystemExit("%s printed a block that names no file: %r" % (tool, lines[0]))
        name = unescape(lines[0][len("# file: "):])
        name = name[2:] if name.startswith("./") else name
        if name not in rels:
            raise SystemExit("%s named %r, which it was not asked for" % (tool, name))
        body = [ln for ln in lines[1:] if not ln.startswith("# owner: ") and not ln.startswith("# group: ")]
        out[name] = "\n".join(body)
    return out


def snapshot(root):
    # os.walk with no top folder's name: entries relative to root, root itself left out.
    rels = []
    for top, dirs, files in os.walk(root):
        for n in dirs + files:
            rels.append(os.path.relpath(os.path.join(top, n), root))
    rels.sort()
    inodes = {}
    entries = {}
    for rel in rels:
        st = os.lstat(os.path.join(root, rel))
        e = {"mode": "%06o" % st.st_mode, "owner": "%d:%d" % (st.st_uid, st.st_gid), "mtime": st.st_mtime_ns // 10**9}
        if stat.S_ISREG(st.st_mode):
            with open(os.path.join(root, rel), "rb") as f:
                e["sha256"] = hashlib.sha256(f.read()).hexdigest()
            e["size"] = st.st_size
            e["links"] = st.st_nlink
            inodes.setdefault(st.st_ino, []).append(rel)
        elif stat.S_ISLNK(st.st_mode):
            e["target"] = os.readlink(os.path.join(root, rel))
        elif not stat.S_ISDIR(st.st_mode):
            e["kind"] = "other"
        entries[rel] = e
    for names in inodes.values():
        if len(names) > 1:
            for n in names:
                entries[n]["hardlinks"] = sorted(names)
    plain = [r for r in rels if "target" not in entries[r]]
    for r, b in blocks("getfattr", root, plain).items():
        entries[r]["xattrs"] = b
    for r, b in blocks("getfacl", root, plain).items():
        entries[r]["acl"] = b
    return entries


def compare(want, got):
    bad = 0
    for rel in sorted(set(want) | set(got)):
        if rel not in got:
            print("missing: %r (%s)" % (rel, json.dumps(want[rel], ensure_ascii=False)))
            bad += 1
        elif rel not in want:
            print("extra: %r (%s)" % (rel, json.dumps(got[rel], ensure_ascii=False)))
            bad += 1
        else:
            for k in sorted(set(want[rel]) | set(got[rel])):
                if want[rel].get(k) != got[rel].get(k):
                    print("differs: %r %s: want %r, got %r" % (rel, k, want[rel].get(k), got[rel].get(k)))
                    bad += 1
    return bad


def main(argv):
    if len(argv) < 2:
        raise SystemExit(__doc__)
    cmd = argv[1]
    if cmd == "make" and len(argv) == 4:
        Tree(argv[3], random.Random("tree:%s" % argv[2])).make()
    elif cmd == "change" and len(argv) == 5:
        t = Tree(argv[4], random.Random("change:%s:%s" % (argv[2], argv[3])))
        # New names of a step never meet an earlier step's.
        t.serial = 1000 * int(argv[3])
        t.change()
        for line in t.log:
            print(line)
    elif cmd == "snapshot" and len(argv) == 4:
        with open(argv[3], "w") as f:
            json.dump(snapshot(argv[2]), f, indent=0, sort_keys=True)
    elif cmd == "compare" and len(argv) == 4:
        with open(argv[2]) as f:
            want = json.load(f)
        with open(argv[3]) as f:
            got = json.load(f)
        if compare(want, got):
            return 1
    else:
        raise SystemExit(__doc__)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
