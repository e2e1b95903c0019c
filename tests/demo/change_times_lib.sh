# change_times_lib.sh: sourced by the tests that back a folder up and count
# what the next backup reuses.

# Times are recorded to the second, and an entry changed in the second a
# backup began is read again by the next backup, which cannot tell whether
# the change came before or after the entry was read. A test that counts what
# the next backup reuses keeps its changes and its backups in seconds of
# their own: before_backup FOLDER before a backup of FOLDER, after_backup
# after it.

# pass_change_times PATH: waits until the file system's clock has passed the
# change times of PATH and, for a folder, of its entries (read from the file
# system, not from a clock).
pass_change_times() {
    python3 - "$1" <<'PY'
import os, sys, time
top = os.path.abspath(sys.argv[1])
newest = int(os.lstat(top).st_ctime)
for root, dirs, files in os.walk(top):
    for n in [os.path.join(root, d) for d in dirs] + [os.path.join(root, f) for f in files]:
        try:
            newest = max(newest, int(os.lstat(n).st_ctime))
        except OSError:
            pass
probe = os.path.join(os.path.dirname(top), ".clockprobe.%d" % os.getpid())
while True:
    with open(probe, "w") as f:
        f.write("x")
    if int(os.stat(probe).st_ctime) > newest:
        break
    time.sleep(0.05)
os.unlink(probe)
PY
}

# before_backup FOLDER: the clock has passed FOLDER's change times; the
# second the backup starts in is noted (in ${TMPDIR:-/tmp}), by the process
# itself: two backups a test starts together in subshells share $$.
before_backup() {
    pass_change_times "$1"
    clock_mark="${TMPDIR:-/tmp}/.backupstart.$BASHPID"
    : >"$clock_mark"
}
# after_backup: the clock has passed the second the last backup started in.
after_backup() {
    [ -n "${clock_mark:-}" ] && [ -e "$clock_mark" ] || return 0
    pass_change_times "$clock_mark"
    rm -f "$clock_mark"
}
