#!/usr/bin/env bash
# kelsave_deep_test.sh KELSAVE KELRECOVER FBBDEMO: a folder whose entries lie
# deeper than a path can name (PATH_MAX, 4,096 bytes: 25 folders of 200-byte
# names) is backed up whole, the walk opening each folder inside its parent,
# and restored whole by kelrecover and by fbbdemo: every entry's kind, size,
# mode, time and bytes come back (compared by a walk that opens by
# descriptors, as diff -r cannot), and the summary agrees with the exit code.
# A tree of 300 levels, more than the restore keeps open at once, comes back
# whole, and one file at its bottom in place.
#
# Runs itself again in a mount namespace of its own with a private /opt and
# an /etc/hosts that names ::1, so nothing outside its folder is touched.
set -euo pipefail
kelsave=$1
kelrecover=$2
fbbdemo=$3
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
kelsave_enter 77 "$0" "$@"

kelsave_workdir kelsave-deep
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

kelsave_install
kelsave_appliance_env

# The tree, made folder by folder inside its parent; a file on every tenth level and at the bottom.
src="$work/src"
mkdir -p "$src"
python3 - "$src" <<'PY'
import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
name = "d" * 200
for level in range(25):
    if level % 10 == 0:
        f = os.open("at%d.txt" % level, os.O_WRONLY | os.O_CREAT, 0o640, dir_fd=fd)
        os.write(f, ("level %d\n" % level).encode() * (level + 1))
        os.close(f)
    os.mkdir(name, 0o750, dir_fd=fd)
    nfd = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
    os.close(fd)
    fd = nfd
f = os.open("leaf.txt", os.O_WRONLY | os.O_CREAT, 0o600, dir_fd=fd)
os.write(f, b"the deepest file\n")
os.close(f)
PY

# tree DIR: every entry below DIR, by a walk of descriptors: path, kind, size, mode, time, SHA-1.
tree() {
    python3 - "$1" <<'PY'
import hashlib, os, stat, sys
for top, dirs, files, fd in os.fwalk(sys.argv[1]):
    rel = os.path.relpath(top, sys.argv[1])
    for n in sorted(dirs + files):
        st = os.stat(n, dir_fd=fd, follow_symlinks=False)
        digest = "-"
        if stat.S_ISREG(st.st_mode):
            f = os.open(n, os.O_RDONLY, dir_fd=fd)
            digest = hashlib.sha1(os.read(f, 1 << 20)).hexdigest()
            os.close(f)
        print(len(rel) + len(n) + 1, oct(st.st_mode), st.st_size if stat.S_ISREG(st.st_mode) else 0,
              int(st.st_mtime), digest, os.path.join(rel, n)[-60:])
PY
}
tree "$src" >"$work/want"
deepest=$(sort -n "$work/want" | tail -n 1 | cut -d' ' -f1)
[ "$deepest" -gt 4096 ] || fail "the fixture's deepest path has only $deepest bytes"

# same NAME DIR: the restored tree DIR holds every entry of the source as it was.
same() {
    tree "$2" >"$work/$1.got" || casefail "the restored tree of $1 cannot be walked"
    diff "$work/want" "$work/$1.got" >&2 || casefail "the restore of $1 differs from the source"
    [ "$(wc -l <"$work/$1.got")" -eq 29 ] || casefail "the restore of $1 holds $(wc -l <"$work/$1.got") entries, not 29"
}

startcase "kelsave and kelrecover"
kelsave_backup full "${target[@]}" "$src"
grep -q "Command completed (exit code 0: success)" "$work/full.out" ||
    casefail "the backup does not end as a success: $(grep 'Command completed' "$work/full.out")"
grep -qE "DataSkipFilesCount: 0 \| DataSkipFolderCount: 0" "$work/full.out" || casefail "the backup skipped entries"
kelrecover_run whole "$work" -d "$work/whole"
[ "$status" -eq 0 ] || { tail -n 8 "$work/whole.out" >&2; casefail "the restore ended $status"; }
same kelrecover "$work/whole$src"

startcase "fbbdemo"
demo=$fbbdemo
run demo-full backup "$src" "$work/demo-app"
[ "$status" -eq 0 ] || { tails demo-full; casefail "fbbdemo backup ended $status"; }
run demo-restore restore "$work/demo-app" "$work/demo-restored"
[ "$status" -eq 0 ] || { tails demo-restore; casefail "fbbdemo restore ended $status"; }
same fbbdemo "$work/demo-restored"

# More levels than the restore keeps folders open at once: the folders between are let go and
# opened again by descriptors when the walk comes back up to them.
startcase "kelrecover of 300 levels, whole and one file in place"
many="$work/many"
python3 - "$many" <<'PY'
import os, sys
os.mkdir(sys.argv[1])
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
for level in range(300):
    f = os.open("f", os.O_WRONLY | os.O_CREAT, 0o640, dir_fd=fd)
    os.write(f, ("level %d\n" % level).encode())
    os.close(f)
    os.mkdir("n", 0o750, dir_fd=fd)
    nfd = os.open("n", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
    os.close(fd)
    fd = nfd
os.close(fd)
PY
tree "$many" >"$work/many.want"
kelsave_backup many "${target[@]}" "$many"
kelrecover_run many-whole "$work" -d "$work/many-out"
[ "$status" -eq 0 ] || { tail -n 8 "$work/many-whole.out" >&2; casefail "the restore of 300 levels ended $status"; }
tree "$work/many-out$many" >"$work/many.got" || casefail "the restored 300 levels cannot be walked"
diff "$work/many.want" "$work/many.got" >&2 || casefail "the restore of 300 levels differs from the source"
deep="$many$(printf '/n%.0s' {1..299})/f"
printf 'changed\n' >"$deep"
printf '%s\n' "$deep" >"$work/many.list"
kelrecover_run many-inplace "$work" -I "$work/many.list" -i o
[ "$status" -eq 0 ] || { tail -n 8 "$work/many-inplace.out" >&2; casefail "the in-place restore at level 300 ended $status"; }
[ "$(cat "$deep")" = "level 299" ] || casefail "the file at level 300 was not restored in place"

finish "a tree deeper than a path can name is backed up and restored whole"
