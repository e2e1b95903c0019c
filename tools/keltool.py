#!/usr/bin/python3
"""keltool: checksums of block-based backups.

With the operation generate it walks a read-only mount of a volume snapshot
and stores a checksum of every folder and regular file in the save set's
checksum database; with validate it mounts the finished backup through
kelrecover and compares the backup's tree with those checksums. The result
is a numbered code (the exit status) with its message on standard error; a
failed validation also leaves a JSON result file.
"""

import argparse
import decimal
import errno
import hashlib
import json
import logging
import os
import pathlib
import re
import shutil
import signal
import sqlite3
import stat
import subprocess
import sys
import time

IS_WINDOWS = os.name == "nt"

RESULTS = {
    0: "The operation was successful",
    101: "Operation validation requires hostname",
    102: "Unable to mount the snapshot",
    103: "Unable to create checksum database",
    104: "Unable to insert into database",
    105: "Unable to commit to the database",
    106: "Unable to mount the backup",
    107: "Unable to query the database",
    108: "Checksum validation was unsuccessful",
    109: "The asset name was invalid",
}

USAGE = """%(prog)s -a options -S ssid -c hostname asset-name
options:
  DFA_SI_ZQ_HOST=appliance host
  DFA_SI_ZQ_USER=appliance user
  DFA_SI_DEVICE_PATH=storage unit
  DFA_SI_TECHNOLOGY=FBB|BBB
  DFA_SI_OPERATION=generate|validate
  DFA_SI_SNAPVOL=Snapshot volume"""

LINUX_BASE = "/opt/quenapps/fileward"
# The tool runs as root, started by kelsave with an environment of one
# entry: the programs it runs are found in fixed system folders only.
SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
PIECE = 262144
SKIPPED_FOLDERS = (b"System Volume Information", b"$Recycle.Bin")
# The text form of a save-set id: a decimal number, or hexadecimal groups
# joined by dashes. It names the database file, so it is never a path.
SSID_FORM = re.compile(r"[0-9A-Fa-f]{1,64}(-[0-9A-Fa-f]{1,64}){0,8}\Z")

log = logging.getLogger("keltool")


class KeltoolError(Exception):
    """An error that ends the tool with exit status 1."""


class RefusedUser(Exception):
    """An ordinary user beside root's folders: one line, exit status 1."""


class Cleanup:
    """Actions registered during the run, carried out at exit, the latest first."""

    def __init__(self):
        self.actions = []

    def register(self, action, *args):
        """Registers action(*args); the answer names it for cancel."""
        self.actions.append((action, args))
        return self.actions[-1]

    def cancel(self, token):
        self.actions.remove(token)

    def run(self):
        while self.actions:
            action, args = self.actions.pop()
            try:
                action(*args)
            except Exception as e:  # one failed clean-up must not skip the others
                print("keltool: clean-up failed: %s" % e, file=sys.stderr)


CLEANUP = Cleanup()


def base_folder():
    if not IS_WINDOWS:
        return LINUX_BASE
    import winreg

    key = winreg.OpenKey(winreg.HKEY_LOCAL_MACHINE, r"SOFTWARE\Ovq\Wexrun", 0,
                         winreg.KEY_READ | winreg.KEY_WOW64_64KEY)
    with key:
        return winreg.QueryValueEx(key, "Path")[0]


def shown(raw):
    """A path of the walk (bytes) as text for messages: bytes that are not UTF-8 as escapes."""
    return raw.decode("utf-8", "backslashreplace")


def generate_sha1(text):
    """SHA-1 of a text's UTF-8 bytes (a walked name that is not UTF-8 hashes as its own bytes)."""
    if isinstance(text, str):
        text = text.encode("utf-8", "surrogateescape")
    return hashlib.sha1(text).hexdigest()


def sha256sum(path):
    """SHA-256 of a regular file's bytes, read unbuffered in 256 KiB pieces.

    The file is opened without following a link and without blocking, and
    refused unless it is a regular file once open, so that an entry swapped
    for a pipe or a device between the listing and the open is never read."""
    if IS_WINDOWS:
        text = os.fsdecode(path)
        if not text.startswith("\\\\?\\"):
            text = "\\\\?\\" + text
        path = text
        flags = os.O_RDONLY | getattr(os, "O_BINARY", 0)
    else:
        flags = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC
    fd = os.open(path, flags)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise KeltoolError("%s is no longer a regular file" % shown(os.fsencode(path)))
        h = hashlib.sha256()
        while True:
            piece = os.read(fd, PIECE)
            if not piece:
                break
            h.update(piece)
        return h.hexdigest()
    finally:
        os.close(fd)


def time_text(seconds):
    """The shortest decimal text that reads back to the same float, always with a point."""
    text = repr(float(seconds))
    if "e" in text:
        text = format(decimal.Decimal(text), "f")
    return text if "." in text else text + ".0"


def absolute_form(raw):
    """A path made absolute: doubled and trailing separators and "." dropped, ".." kept."""
    text = os.fsdecode(raw)
    p = pathlib.Path(text)
    if not p.is_absolute():
        p = pathlib.Path(os.getcwd()) / p
    text = str(p)
    if not IS_WINDOWS and text.startswith("//"):
        text = "/" + text.lstrip("/")
    return os.fsencode(text)


def parent_of(raw):
    return absolute_form(os.path.dirname(raw))


def stored_name(raw):
    """The "filename" column: the name as text, single quotation marks removed."""
    return raw.decode("utf-8", "replace").replace("'", "")


def child_environment():
    """The environment of the programs the tool runs: no password, the fixed search path."""
    env = {k: v for k, v in os.environ.items() if "PASSWORD" not in k.upper()}
    env["PATH"] = SYSTEM_PATH
    return env


def system_program(name):
    found = shutil.which(name, path=SYSTEM_PATH)
    if found is None:
        raise KeltoolError("The program %s is not installed" % name)
    return found


def run_program(argv):
    """Runs argv (no shell), stdin from the null device, stdout collected, stderr discarded; its exit status."""
    log.info("Running %s", " ".join(argv))
    try:
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, env=child_environment(), check=False)
    except OSError as e:
        log.error("Unable to run %s: %s", argv[0], e)
        return -1
    return done.returncode


def record_json(record):
    """The options record as one line of JSON; password values never leave the tool."""
    safe = {k: ("******" if "PASSWORD" in k.upper() else v) for k, v in record.items()}
    return json.dumps(safe)


class DBInterface:
    """The checksum database of one save set (an SQLite file, created when missing)."""

    def __init__(self, path):
        self.path = path
        self.connection = None
        try:
            self.connection = sqlite3.connect(path)
        except sqlite3.Error as e:
            # Reported by the first statement, which then fails.
            self.failure = e

    def execute(self, statement, values=()):
        """Runs one statement with its values bound; (success, rows)."""
        try:
            if self.connection is None:
                raise self.failure
            cursor = self.connection.execute(statement, values)
            return True, cursor.fetchall()
        except (sqlite3.Error, ValueError, OverflowError) as e:
            log.error("Exception '%s' occurred while running a statement '%s'", e, statement)
            return False, []

    def commit(self):
        try:
            if self.connection is None:
                raise self.failure
            self.connection.commit()
            return True
        except sqlite3.Error as e:
            log.error("Exception '%s' occurred while while committing", e)
            return False

    def close(self):
        try:
            if self.connection is not None:
                self.connection.close()
        except sqlite3.Error:
            pass


def listing(folder):
    """(sub-folders, regular files) of folder as full paths, in listing order; None when it cannot be listed.

    Entries are told apart by their own type (never a link's target): pipes,
    sockets, devices and links are neither given rows nor opened, in both walks."""
    folders, files = [], []
    try:
        with os.scandir(folder) as it:
            for entry in it:
                try:
                    if entry.is_dir(follow_symlinks=False):
                        folders.append(entry.path)
                    elif entry.is_file(follow_symlinks=False):
                        files.append(entry.path)
                except OSError:
                    continue
    except OSError:
        return None
    return folders, files


def walk(top):
    """Each folder before its sub-folders: (folder, files) pairs; skipped folders are left out."""
    stack = [top]
    while stack:
        folder = stack.pop()
        found = listing(folder)
        if found is None:
            continue
        folders, files = found
        kept = [f for f in folders
                if os.path.basename(f) not in SKIPPED_FOLDERS and not os.path.ismount(f)]
        yield folder, files
        stack.extend(reversed(kept))


class Technology:
    """A backup technology whose backups the tool checks."""

    def generate(self):
        raise NotImplementedError

    def validate(self):
        raise NotImplementedError

    def get_errors(self):
        raise NotImplementedError

    def get_fileList(self):
        raise NotImplementedError


class BBB(Technology):
    """The checksum work on block-based backups."""

    ROOT_PARENT = generate_sha1("root")

    def __init__(self, metadata, options, base):
        self.metadata = metadata
        self.options = options
        self.base = base
        self.errors = []
        self.fileList = []
        # Absolute and without a trailing separator, so that the file rows'
        # parent ids of both walks are made from the same text.
        self.asset = absolute_form(os.fsencode(options["asset"]))

    def get_errors(self):
        return list(self.errors)

    def get_fileList(self):
        return list(self.fileList)

    def database(self):
        return DBInterface(os.path.join(self.metadata, self.options["SSID"]))

    def in_asset_terms(self, folder, mount):
        rel = os.path.relpath(folder, mount)
        return self.asset if rel == b"." else os.path.join(self.asset, rel)

    def folder_row(self, folder, mount):
        """(id, parentid, checksum, filename, path in asset terms) of a walked folder."""
        path = self.in_asset_terms(folder, mount)
        if folder == mount:
            return (generate_sha1(path), self.ROOT_PARENT, generate_sha1(b"root1" + path),
                    stored_name(self.asset), path)
        mtime = os.lstat(folder).st_mtime
        return (generate_sha1(path), generate_sha1(parent_of(path)),
                generate_sha1(time_text(mtime).encode() + b"1" + path),
                stored_name(os.path.basename(path)), path)

    def file_path(self, folder_path, file):
        return os.path.join(folder_path, os.path.basename(file))

    # generate

    def generate(self):
        db = self.database()
        try:
            return self._generate(db)
        finally:
            db.close()

    def _generate(self, db):
        ok, mount = self.mount_snapshot(self.options.get("DFA_SI_SNAPVOL"), self.options["SSID"])
        if not ok:
            log.error("Unable to mount the snapshot")
            return 102
        ok, _ = db.execute("CREATE TABLE IF NOT EXISTS filesystem "
                           "(id text, parentid text, checksum text, filename text)")
        if not ok or not db.commit():
            log.error("Unable to create the checksum database")
            return 103
        top = os.fsencode(mount)
        for folder, files in walk(top):
            fid, pid, checksum, name, path = self.folder_row(folder, top)
            code = self.store(db, (fid, pid, checksum, name))
            if code:
                return code
            for file in files:
                fpath = self.file_path(path, file)
                row = (generate_sha1(fpath), fid, generate_sha1(sha256sum(file)),
                       stored_name(os.path.basename(file)))
                code = self.store(db, row)
                if code:
                    return code
        return 0

    @staticmethod
    def store(db, row):
        ok, _ = db.execute("INSERT INTO filesystem (id, parentid, checksum, filename) VALUES (?, ?, ?, ?)",
                           row)
        if not ok:
            return 104
        if not db.commit():
            return 105
        return 0

    def mount_snapshot(self, snapshot, ssid):
        """Mounts the snapshot read-only below "valmount"; (success, mount path)."""
        valmount = os.path.join(os.path.dirname(self.metadata), "valmount")
        if not os.path.isdir(valmount):
            os.mkdir(valmount, 0o700)
        path = os.path.join(valmount, ssid)
        if not snapshot:
            log.error("No snapshot volume was given (DFA_SI_SNAPVOL)")
            return False, path
        if IS_WINDOWS:
            try:
                os.symlink(snapshot, path, target_is_directory=True)
            except OSError as e:
                log.error("Unable to link %s to %s: %s", path, snapshot, e)
                return False, path
            return True, path
        # A volume is named by its absolute path; any other word could be
        # taken by mount as an option.
        if not snapshot.startswith("/"):
            log.error("The snapshot volume %s is not an absolute path", snapshot)
            return False, path
        if not os.path.isdir(path):
            os.mkdir(path, 0o700)
        mount = system_program("mount")
        # Registered before the mount, so that a signal while mount runs
        # still leaves no snapshot mounted.
        token = CLEANUP.register(self.unlink_mount, path)
        status = run_program([mount, "-o", "ro", snapshot, path])
        if status != 0:
            status = run_program([mount, "-o", "nouuid,ro", snapshot, path])
        if status != 0:
            CLEANUP.cancel(token)
            self.remove_mount_path(path)
            return False, path
        return True, path

    def unlink_mount(self, path):
        if not IS_WINDOWS:
            run_program([system_program("umount"), path])
        self.remove_mount_path(path)

    @staticmethod
    def remove_mount_path(path):
        # rmdir alone: a mount that did not go away keeps its folder, and
        # nothing below it is ever removed.
        try:
            os.rmdir(path)  # on Windows the directory link alone
        except OSError as e:
            print("keltool: unable to remove %s: %s" % (path, e), file=sys.stderr)

    # validate

    def kelrecover(self, mode):
        program = os.path.join(self.base, "bin", "kelrecover.exe" if IS_WINDOWS else "kelrecover")
        o = self.options
        return [program, "-h", "DFA_SI_ZQ_HOST=" + o.get("DFA_SI_ZQ_HOST", ""),
                "-h", "DFA_SI_ZQ_USER=" + o.get("DFA_SI_ZQ_USER", ""),
                "-h", "DFA_SI_DEVICE_PATH=" + o.get("DFA_SI_DEVICE_PATH", ""),
                "-k", mode, "-S", o["SSID"]]

    def mount_backup(self):
        # Registered before the mount, so that a signal while kelrecover
        # mounts still has the backup unmounted.
        token = CLEANUP.register(run_program, self.kelrecover("unmount"))
        if run_program(self.kelrecover("mount")) != 0:
            CLEANUP.cancel(token)
            self.failure("Unable to mount the backup based on Saveset ID %s" % self.options["SSID"])
            return False
        return True

    def validate(self):
        if not self.mount_backup():
            return 106
        root = os.path.join(self.base, "tmp", "BBB", self.options["hostname"], self.options["SSID"])
        self.options["DFA_SI_SNAPVOL"] = root
        if not os.path.isdir(root):
            self.failure("Unable to mount the backup based on Saveset ID %s: %s is no folder"
                         % (self.options["SSID"], root))
            return 106
        db = self.database()
        try:
            return self._validate(db, os.fsencode(root))
        finally:
            db.close()

    def failure(self, text):
        """A failure that ends the operation: logged, and kept in the record's errors."""
        log.error("%s", text)
        self.errors.append(text)

    def finding(self, text, path):
        self.errors.append(text % shown(path))
        self.fileList.append(shown(path))

    def _validate(self, db, top):
        ok, rows = db.execute("SELECT id, parentid, checksum, filename FROM filesystem")
        if not ok:
            self.errors.append("Checksum query failed")
            return 107
        stored = {}
        for row in rows:
            stored.setdefault((row[0], row[1]), []).append(row)
        matched = set()
        result = 0

        def compare(key, expected, path, what):
            nonlocal result
            found = stored.get(key)
            if not found:
                self.finding("The " + what + " %s is not in the checksum database", path)
                result = 108
                return
            matched.add(key)
            for row in found:
                if row[2] != expected:
                    self.finding("Checksum validation failed for the " + what + " %s", path)
                    result = 108

        for folder, files in walk(top):
            fid, pid, checksum, _, path = self.folder_row(folder, top)
            compare((fid, pid), checksum, path, "directory")
            for file in files:
                fpath = self.file_path(path, file)
                compare((generate_sha1(fpath), generate_sha1(parent_of(fpath))),
                        generate_sha1(sha256sum(file)), fpath, "file")
        # What the snapshot held and the backup lost.
        names = {row[0]: row for row in rows}
        for key, found in stored.items():
            if key not in matched:
                self.finding("The entry %s of the checksum database is missing from the backup",
                             self.stored_path(found[0], names))
                result = 108
        if rows and not matched:
            self.errors.append("No entry of the backup matched the checksum database")
            result = 108
        return result

    def stored_path(self, row, names):
        """The path of a database row rebuilt from its parents' names (bytes)."""
        parts = []
        seen = set()
        while row is not None and row[0] not in seen:
            seen.add(row[0])
            parts.append(str(row[3]))
            if row[1] == self.ROOT_PARENT:
                return os.fsencode(os.path.join(*reversed(parts)))
            row = names.get(row[1])
        parts.append("?")
        return os.fsencode(os.path.join(*reversed(parts)))


class Keltool:
    """The tool's run: the options record, the operation and its results."""

    def __init__(self, folders, base):
        self.folders = folders
        self.base = base
        self.options = {}
        self.technology = None

    @staticmethod
    def parser():
        p = argparse.ArgumentParser(prog=os.path.basename(sys.argv[0]) or "keltool", usage=USAGE)
        p.add_argument("-a", action="append", nargs="+", dest="options", metavar="key=value",
                       help="an option of the list above")
        p.add_argument("-S", dest="ssid", help="Saveset ID")
        p.add_argument("-c", dest="hostname", help="Client hostname")
        p.add_argument("asset", help="Asset name")
        return p

    def parse_args(self, argv):
        """Fills the options record from argv; (code, message)."""
        args = self.parser().parse_args(argv)
        if not args.options:
            raise KeltoolError("No options were given (-a key=value)")
        for words in args.options:
            pair = words[0]
            if pair.count("=") != 1:
                raise KeltoolError("The option %s is not one key=value pair" % pair)
            key, value = pair.split("=")
            self.options[key] = value
        if "DFA_SI_OPERATION" not in self.options:
            raise KeltoolError("No operation was given (DFA_SI_OPERATION)")
        if args.ssid is None:
            raise KeltoolError("No save-set id was given (-S)")
        if not SSID_FORM.match(args.ssid):
            raise KeltoolError("The save-set id %s is not a save-set id" % args.ssid)
        host = args.hostname
        if host is not None and (host in (".", "..") or "/" in host or "\\" in host or "\0" in host):
            raise KeltoolError("The client host name %s is not a host name" % host)
        self.options["SSID"] = args.ssid
        self.options["hostname"] = host
        self.options["outfile"] = os.path.join(self.folders["tmp"],
                                               self.options["DFA_SI_OPERATION"] + "_" + args.ssid)
        self.options["asset"] = args.asset
        return 0, RESULTS[0]

    def execute(self):
        """Runs the operation; (code, message)."""
        code = self._execute()
        return code, RESULTS[code]

    def _execute(self):
        self.technology = BBB(self.folders["metadata"], self.options, self.base)
        if not os.path.exists(self.options["asset"]):
            log.error("The asset name was not valid")
            # The line above names neither: which asset, and why.
            log.error("The asset %s does not exist here: no such file or folder", self.options["asset"])
            return 109
        operation = self.options["DFA_SI_OPERATION"]
        if operation == "generate":
            code = self.technology.generate()
        elif operation == "validate":
            if not self.options["hostname"]:
                return 101
            code = self.technology.validate()
        else:
            raise KeltoolError("The operation %s is neither generate nor validate" % operation)
        self.options["status"] = "successful" if code == 0 else "unsuccessful"
        self.options["errors"] = self.technology.get_errors()
        log.info(record_json(self.options))
        if operation == "validate" and code != 0:
            self.options["fileList"] = self.technology.get_fileList()
            self.write_result()
        return code

    def write_result(self):
        # Written beside and renamed over, so a reader never sees half a file.
        path = self.options["outfile"]
        part = path + ".part"
        fd = os.open(part, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600)
        with os.fdopen(fd, "w", encoding="ascii") as f:
            f.write(record_json(self.options))
        os.replace(part, path)


def set_up(base):
    """The tool's folders below base + "validation" (which must exist) and its log."""
    validation = os.path.join(base, "validation")
    if not os.path.isdir(validation):
        raise KeltoolError("The folder %s does not exist" % validation)
    # Root's folders (0700): an ordinary user would only meet a permission
    # error on the first file below them.
    if os.geteuid() != 0 and not os.access(validation, os.R_OK | os.W_OK | os.X_OK):
        raise RefusedUser("keltool must run as root: the folder '%s' cannot be used by this user: %s."
                          % (validation, os.strerror(errno.EACCES)))
    folders = {}
    for name in ("metadata", "logs", "tmp"):
        folders[name] = os.path.join(validation, name)
        if not os.path.isdir(folders[name]):
            os.mkdir(folders[name], 0o700)
    log.setLevel(logging.DEBUG)
    form = logging.Formatter("%(asctime)s [%(name)s] [%(levelname)s] %(message)s")
    for handler in (logging.FileHandler(os.path.join(folders["logs"], "keltool%d.log" % int(time.time())),
                                        encoding="utf-8", errors="backslashreplace"),
                    logging.StreamHandler(sys.stderr)):
        handler.setLevel(logging.DEBUG)
        handler.setFormatter(form)
        log.addHandler(handler)
    return folders


def on_signal(number, _frame):
    raise KeltoolError("Stopped by signal %d" % number)


def main(argv):
    # Databases, logs and result files name the protected files: root's alone.
    os.umask(0o077)
    for number in (signal.SIGTERM, signal.SIGINT):
        signal.signal(number, on_signal)
    # Help needs no installation: the usage alone, before any folder is looked for.
    if any(word in ("-h", "--help") for word in argv):
        Keltool.parser().print_help()
        return 0
    try:
        try:
            base = base_folder()
            tool = Keltool(set_up(base), base)
            code, message = tool.parse_args(argv)
            if code == 0:
                code, message = tool.execute()
        finally:
            CLEANUP.run()
    except RefusedUser as e:
        print(e, file=sys.stderr)
        return 1
    except KeltoolError as e:
        print("keltool: error: %s" % e, file=sys.stderr)
        return 1
    except (OSError, sqlite3.Error) as e:
        print("keltool: error: %s" % e, file=sys.stderr)
        return 1
    print(message, file=sys.stderr)
    return code


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
