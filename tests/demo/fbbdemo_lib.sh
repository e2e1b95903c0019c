# fbbdemo_lib.sh: sourced by the round-trip tables of fbbdemo. It makes the
# fixture with one entry of every kind, runs the demo's commands with their
# output kept, and compares a restored folder with its source by diff -r,
# getfacl, getfattr, stat and readlink. A case that fails says why and is
# counted; the table ends with exit 1 when any failed.
# shellcheck source=change_times_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/change_times_lib.sh"

# Set by the caller: demo (the program), work (the test's own folder).
failures=0
casename=""

note() { printf '%s\n' "$*" >&2; }
# Ends the whole script: for a broken setup, not for a case.
fail() {
    note "FAILED: $*"
    exit 1
}
# Fails the current case; the script goes on with the next check.
casefail() {
    note "FAILED [$casename]: $*"
    failures=$((failures + 1))
}
startcase() {
    casename=$1
    note "-- $casename"
}
finish() {
    if [ "$failures" -ne 0 ]; then
        note "$failures check(s) failed"
        exit 1
    fi
    echo "$1"
}

# run NAME ARGS...: runs the demo with its output in $work/NAME.out and its
# errors in $work/NAME.err; the exit status is in $status. A sanitizer's
# report fails the case whatever the status. list, verify and restore get
# the options that say where another program's backups lie (program_where
# of backupprog_lib.sh; none for the demo's own).
run() {
    local name=$1 extra=()
    shift
    case "$1" in
    backup) [ ! -d "${2:-}" ] || before_backup "$2" ;;
    esac
    case "$1" in
    list | verify | restore)
        if declare -F program_where >/dev/null; then
            program_where
            extra=(${where[@]+"${where[@]}"})
        fi
        ;;
    esac
    status=0
    "$demo" "$@" ${extra[@]+"${extra[@]}"} >"$work/$name.out" 2>"$work/$name.err" || status=$?
    [ "$1" != backup ] || after_backup
    sanitizer_check "$name"
}
# sanitizer_check NAME: fails the case when the run NAME's output holds a
# sanitizer's report.
sanitizer_check() {
    # grep reads the files itself: under pipefail a missing .err would make
    # a cat pipeline fail and hide a report in .out.
    if grep -qsE 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$work/$1.out" "$work/$1.err"; then
        grep -hsE -A20 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$work/$1.out" "$work/$1.err" | head -n 30 >&2 || true
        casefail "a sanitizer reported a fault in '$1'"
    fi
}
# The save set id a backup printed: fbbdemo's "backup <id> of ...", or the
# "save set ID: <id>," of kelsave's summary.
ssidof() {
    cat "$work/$1.out" "$work/$1.err" 2>/dev/null |
        sed -n -e 's/^backup \([0-9]*\) of .*/\1/p' -e 's/.*, save set ID: \([0-9]*\), .*/\1/p' | tail -n 1
}
# The engine's counts a backup printed.
countsof() { grep '^files: ' "$work/$1.out" || true; }
# parsecounts NAME: sets files, read, reused, linked and failed from them
# (empty when the line is missing).
parsecounts() {
    files="" read="" reused="" linked="" failed=""
    read -r files read reused linked failed < <(countsof "$1" | sed -E \
        's/^files: ([0-9]+); read ([0-9]+), reused ([0-9]+) .*, ([0-9]+) as hard links, failed ([0-9]+)$/\1 \2 \3 \4 \5/') || true
}
# The last lines of a run's output and errors, for a failure message.
tails() { tail -n 5 "$work/$1.out" "$work/$1.err" >&2 || true; }

# make_fixture DIR: one entry of every kind the backup keeps, and a socket,
# which it skips. The names of entries diff cannot compare (FIFO, devices,
# socket) begin with "special.".
make_fixture() {
    local d=$1
    mkdir -p "$d/sub/deeper"
    printf 'regular file\n' >"$d/regular"
    : >"$d/empty"
    head -c 200000 /dev/urandom >"$d/sub/blocks"
    printf 'nested\n' >"$d/sub/deeper/leaf"
    # Sparse: three small writes into 64 MiB of holes.
    truncate -s 64M "$d/sparse"
    printf 'start' | dd of="$d/sparse" conv=notrunc status=none
    printf 'middle' | dd of="$d/sparse" bs=1M seek=32 conv=notrunc status=none
    printf 'end' | dd of="$d/sparse" bs=4096 seek=$(((64 << 8) - 1)) conv=notrunc status=none
    # Hard links: three names of one file, one in another folder.
    printf 'linked content\n' >"$d/hard1"
    ln "$d/hard1" "$d/hard2"
    ln "$d/hard1" "$d/sub/hard3"
    ln -s regular "$d/link.relative"
    ln -s ../regular "$d/sub/link.up"
    ln -s /etc/hostname "$d/link.absolute"
    ln -s no/such/target "$d/link.dangling"
    ln -s sub "$d/link.folder"
    mkfifo "$d/special.fifo"
    mknod "$d/special.chr" c 1 3
    mknod "$d/special.blk" b 7 200
    python3 -c 'import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$d/special.sock"
    printf 'with acl\n' >"$d/acl"
    setfacl -m u:nobody:r,g:nogroup:rw "$d/acl"
    setfacl -m u:nobody:rx "$d/sub"
    setfacl -d -m u:nobody:rwx "$d/sub/deeper"
    printf 'with attributes\n' >"$d/xattr"
    setfattr -n user.note -v hello "$d/xattr"
    setfattr -n user.binary -v 0x00ff10 "$d/xattr"
    setfattr -n user.folder -v yes "$d/sub"
    printf 'line feed\n' >"$d/line"$'\n'"feed"
    printf 'arrow\n' >"$d/arrow -> x"
    printf 'owned\n' >"$d/owned"
    chown nobody:nogroup "$d/owned"
    chmod 0640 "$d/regular"
    chmod 4755 "$d/sub/deeper/leaf"
    touch -h -d '2001-02-03 04:05:06.789' "$d/link.relative"
    touch -d '1999-12-31 23:59:59.5' "$d/regular"
    # Folder times last: adding entries moves them.
    touch -d '2010-01-01 00:00:00' "$d/sub/deeper" "$d/sub"
}

# describe DIR: one line per entry below DIR (sockets left out: the backup
# skips them) with its kind, mode, owner, link count, size of non-folders,
# device number, modification time (to the second, as the backup keeps it; a link's own too), allocated blocks of sparse files and link
# target; then the groups of names that share an inode. Entries are in name
# order, so two trees compare line by line.
describe() {
    (
        cd "$1"
        find . -mindepth 1 ! -type s -print0 | sort -z | while IFS= read -r -d '' p; do
            local size="-" blocks="-" target="-"
            [ -d "$p" ] && [ ! -L "$p" ] || size=$(stat -c %s -- "$p")
            [ "${p##*/}" = sparse ] && blocks=$(stat -c %b -- "$p")
            [ -L "$p" ] && target=$(readlink -- "$p")
            local mtime
            mtime=$(stat -c %Y -- "$p")
            printf '%q %s mtime=%s size=%s blocks=%s target=%q\n' "$p" \
                "$(stat -c 'kind=%F mode=%a owner=%u:%g links=%h dev=%t:%T' -- "$p")" \
                "$mtime" "$size" "$blocks" "$target"
        done
        echo "== inode groups"
        find . -mindepth 1 ! -type d ! -type s -links +1 -printf '%i %P\0' | sort -z |
            awk 'BEGIN { RS = "\0" } { i = $1; sub(/^[0-9]+ /, ""); g[i] = g[i] "|" $0 } END { for (i in g) print g[i] }' |
            sort
    )
}
# acls DIR / attrs DIR: the ACLs and extended attributes below DIR, entries
# in name order (links are not followed and have none of their own).
acls() {
    (cd "$1" && find . ! -type l ! -type s -print0 | sort -z | xargs -0 getfacl -P -- 2>&1)
}
attrs() {
    (cd "$1" && find . ! -type s -print0 | sort -z | xargs -0 getfattr -d -h -- 2>&1)
}

# compare SRC DST: true when DST holds what SRC holds; each difference is
# printed.
compare() {
    local src=$1 dst=$2 ok=0
    diff -r --no-dereference -x 'special.*' "$src" "$dst" >"$work/diff.out" 2>&1 || {
        note "diff -r --no-dereference:"
        head -n 20 "$work/diff.out" >&2
        ok=1
    }
    describe "$src" >"$work/src.stat"
    describe "$dst" >"$work/dst.stat" 2>/dev/null || true
    diff "$work/src.stat" "$work/dst.stat" >"$work/stat.diff" || {
        note "stat / readlink / hard links:"
        head -n 30 "$work/stat.diff" >&2
        ok=1
    }
    diff <(acls "$src") <(acls "$dst") >"$work/acl.diff" || {
        note "getfacl:"
        head -n 20 "$work/acl.diff" >&2
        ok=1
    }
    diff <(attrs "$src") <(attrs "$dst") >"$work/attr.diff" || {
        note "getfattr:"
        head -n 20 "$work/attr.diff" >&2
        ok=1
    }
    return $ok
}

# restore_compare APPLIANCE SRC NAME [restore options]: restores into a fresh
# folder $work/NAME and compares it with SRC.
restore_compare() {
    local appliance=$1 src=$2 name=$3
    shift 3
    rm -rf "${work:?}/$name"
    run "$name" restore "$appliance" "$work/$name" "$@"
    if [ "$status" -ne 0 ]; then
        tails "$name"
        casefail "restore into a fresh folder gave exit $status"
        return 1
    fi
    compare "$src" "$work/$name" || {
        casefail "the restored folder differs from the source"
        return 1
    }
}
