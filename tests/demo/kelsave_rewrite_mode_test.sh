#!/usr/bin/env bash
# kelsave_rewrite_mode_test.sh KELSAVE KELRECOVER: a file rewritten with the
# same size and its modification time put back is read again by the next
# incremental also when its mode, owner or an attribute changed with it: a
# chmod, chown or attribute change moves the change time just as the write
# does, so the moved change time cannot tell "only the mode" from "the mode
# and the data".
#
# The table, one file per case in one folder: the change (chmod, chown, an
# extended attribute, an ACL entry, a second hard link), with and without
# the same-size rewrite before it.
# The folder gets a full, the changes, and an incremental, on the defaults
# and again with detect-acl-changes set in the settings file (which turns an
# attribute change into the metadata-only answer as well). Each backup is
# restored (kelrecover -S) and compared with what the folder held when it was
# taken (cmp of every file, stat, getfattr, getfacl).
#
# Runs itself again in a mount namespace of its own with a private /opt and
# an /etc/hosts that names ::1, so nothing outside its folder is touched.
set -euo pipefail
kelsave=$1
kelrecover=$2
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
kelsave_enter 77 "$0" "$@"
needs_tools sqlite3 setfattr getfattr setfacl getfacl python3

kelsave_workdir kelsave-rewrite-mode
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

kelsave_install
kelsave_appliance_env

changes=(chmod chown attr acl link)
newest() { sqlite3 "$catalogue" "select transactionID from tbl_backups where SavesetName = '$1' order by transactionID desc limit 1"; }

# backup NAME SRC [incr]: a full, or an incremental, of SRC that must succeed.
backup() {
    local name=$1 from=$2 level=${3:-}
    if [ "$level" = incr ]; then
        BXR_MAST=1 run_prog "$name" "$kelsave" "${target[@]}" -l incr "$from"
    else
        BXR_MAST=1 run_prog "$name" "$kelsave" "${target[@]}" "$from"
    fi
    [ "$status" -eq 0 ] || {
        grep -E 'Error|Warning' "$work/$name.out" | tail -n 8 >&2
        casefail "backup $name gave exit $status"
        return 1
    }
    [ "$level" != incr ] || grep -q "level: incr, tech: FBB" "$work/$name.out" || {
        casefail "backup $name is no incremental"
        return 1
    }
}

# rewrite FILE: other bytes of the same size, the times put back to the nanosecond.
rewrite() {
    python3 - "$1" <<'EOF'
import os, sys
p = sys.argv[1]
st = os.stat(p)
data = bytearray(open(p, "rb").read())
for i in range(0, len(data), 4096):
    data[i] ^= 0xA5
with open(p, "r+b") as f:
    f.write(data)
os.utime(p, ns=(st.st_atime_ns, st.st_mtime_ns))
EOF
}

# change KIND FILE: the metadata change of the case.
change() {
    case $1 in
    chmod) chmod 0600 "$2" ;;
    chown) chown 1234:1234 "$2" ;;
    attr) setfattr -n user.case -v changed "$2" ;;
    acl) setfacl -m u:1234:r "$2" ;;
    link) ln "$2" "$2.link" ;;
    esac
}

# restored NAME ID WANT SRC: backup ID restored into a fresh folder equals
# WANT (the folder SRC as the backup took it).
restored() {
    local name=$1 id=$2 want=$3 src=$4 f
    rm -rf "${work:?}/$name"
    BXR_MAST=1 run_prog "$name" "$kelrecover" -S "$id" -d "$work/$name" "${recovertarget[@]}"
    [ "$status" -eq 0 ] || {
        tail -n 8 "$work/$name.out" >&2
        casefail "the restore of $id ($name) gave exit $status"
        return 1
    }
    for f in "$want"/*; do
        cmp -s "$f" "$work/$name$src/${f##*/}" || casefail "$name: ${f##*/} does not hold the bytes it held"
    done
    compare "$want" "$work/$name$src" || casefail "$name differs from the folder it was taken of"
}

n=0
for setting in defaults detect-acl-changes; do
    startcase "$setting: a same-size rewrite with its time put back beside a chmod, chown or attribute change"
    n=$((n + 1))
    if [ "$setting" = defaults ]; then
        rm -f "$install/settings/.kelsave.filewardconfig"
    else
        echo "--detect-acl-changes" >"$install/settings/.kelsave.filewardconfig"
    fi
    src="$work/src$n"
    mkdir -p "$src"
    for c in "${changes[@]}"; do
        for w in same rewritten; do
            head -c 300000 /dev/urandom >"$src/$c-$w"
            setfattr -n user.case -v first "$src/$c-$w"
        done
    done
    head -c 300000 /dev/urandom >"$src/steady"
    backup "$setting-full" "$src" || continue
    full=$(newest "$src")
    rm -rf "$work/atfull$n"
    cp -a "$src" "$work/atfull$n"
    for c in "${changes[@]}"; do rewrite "$src/$c-rewritten"; done
    pass_change_times "$src"
    for c in "${changes[@]}"; do
        for w in same rewritten; do change "$c" "$src/$c-$w"; done
    done
    backup "$setting-incr" "$src" incr || continue
    incr=$(newest "$src")
    [ "$incr" != "$full" ] || {
        casefail "the incremental made no catalogue row"
        continue
    }
    restored "$setting-full-restored" "$full" "$work/atfull$n" "$src"
    restored "$setting-incr-restored" "$incr" "$src" "$src"
done

finish "kelsave same-size rewrites beside a metadata change: ok"
