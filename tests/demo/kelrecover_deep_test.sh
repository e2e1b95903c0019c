#!/usr/bin/env bash
# kelrecover_deep_test.sh KELSAVE KELRECOVER: a backup of a tree deeper than
# the host's path limit restores whole into a destination that makes each
# path longer still: the restore reaches every folder one name at a time,
# with no limit on the path. A failure's line still names the entry's last
# names and the cause, however long the path before them.
#
# Runs itself again in a mount namespace of its own with a private /opt and
# an /etc/hosts that names ::1.
set -euo pipefail
kelsave=$1
kelrecover=$2
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
kelsave_enter 77 "$0" "$@"
needs_tools python3 sqlite3
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

kelsave_workdir kelrecover-deep
kelsave_install
kelsave_appliance_env

# 50 levels of 200-byte names below the asset (some 10,000 bytes), a file at
# the bottom and one halfway; the destination adds 15 more such levels, so
# the deepest restored path is longer than any one path the kernel takes.
name=$(printf 'd%.0s' $(seq 1 200))
python3 - "$work/src" "$name" <<'EOF'
import os, sys
top, name = sys.argv[1], sys.argv[2]
os.makedirs(top)
fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
for level in range(50):
    os.mkdir(name, dir_fd=fd)
    nxt = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
    os.close(fd)
    fd = nxt
    if level in (24, 49):
        f = os.open("f%d" % level, os.O_WRONLY | os.O_CREAT, 0o640, dir_fd=fd)
        os.write(f, b"level %d\n" % level)
        os.close(f)
os.close(fd)
EOF
dest=$work/out
for _ in $(seq 1 15); do dest=$dest/$name; done
mkdir -p "$dest"

# The tree under top, read by descriptors: path below top, kind, mode, size, bytes.
tree() {
    python3 - "$1" <<'EOF'
import os, stat, sys, hashlib
def walk(fd, at):
    for n in sorted(os.listdir(fd)):
        st = os.stat(n, dir_fd=fd, follow_symlinks=False)
        line = "%s %o %d" % (at + "/" + n[:8], st.st_mode, st.st_size if not stat.S_ISDIR(st.st_mode) else 0)
        if stat.S_ISREG(st.st_mode):
            f = os.open(n, os.O_RDONLY, dir_fd=fd)
            line += " " + hashlib.sha256(os.read(f, 1 << 20)).hexdigest()
            os.close(f)
        print(line)
        if stat.S_ISDIR(st.st_mode):
            sub = os.open(n, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            walk(sub, at + "/" + n[:8])
            os.close(sub)
top = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
walk(top, "")
EOF
}

startcase "a tree deeper than the path limit, restored below a deep destination"
kelsave_backup full "${target[@]}" "$work/src"
kelrecover_run deep "$work" -d "$dest"
[ "$status" -eq 0 ] || { tail -n 8 "$work/deep.out" | cut -c1-300 >&2; casefail "the restore ended $status"; }
restored=$dest$work/src
[ "$(tree "$work/src")" = "$(tree "$restored" 2>/dev/null)" ] ||
    { diff <(tree "$work/src") <(tree "$restored" 2>&1) | head -n 5 >&2; casefail "the restored tree differs from the source"; }
[ "$(tree "$work/src" | grep -c ' [0-9a-f]\{64\}$')" -eq 2 ] || casefail "the fixture holds no two files"

startcase "a failure below it is named by its last names and its cause"
# The deepest file's name taken by a folder that holds something: it cannot be replaced.
python3 - "$restored" "$name" <<'EOF'
import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
for _ in range(50):
    nxt = os.open(sys.argv[2], os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
    os.close(fd)
    fd = nxt
os.unlink("f49", dir_fd=fd)
os.mkdir("f49", dir_fd=fd)
os.mkdir("f49/kept", dir_fd=fd)
EOF
kelrecover_run failing "$work" -d "$dest" -i o
[ "$status" -ne 0 ] || casefail "the restore over a full folder ended 0"
grep -E "Unable to recover the element '.*/$name/f49': .+" "$work/failing.out" >/dev/null ||
    { grep -o "Unable to recover the element.\{0,60\}" "$work/failing.out" | head -n 3 >&2;
      grep "Unable to recover the element" "$work/failing.out" | head -n 1 | rev | cut -c1-200 | rev >&2;
      casefail "no line names the entry's last name and the cause"; }

finish "kelrecover: a tree deeper than the path limit comes back whole"
