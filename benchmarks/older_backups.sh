#!/usr/bin/env bash
# usage: benchmarks/older_backups.sh [--base REV | --base-build DIR] [--files N] [--keep]
# older_backups.sh: backups an earlier build made still restore with this
# build, and still serve as the parents of this build's incrementals. A
# change of speed that changes what is stored must keep both.
#
# The base revision (default 74feb0b7; an incremental of 5449c1b0 or older in
# which a file's mode alone changed does not restore, since its writer named
# the data-less header as that file's data, mended since) is built
# Release on its own in $KP_SAME_BASE/<revision> (default /tmp/fbbdemo-base;
# shared with same_output.sh; reused when already built), or its programs
# are taken from --base-build DIR. This worktree's Release build is
# $KP_BENCH_BUILD (default build/rel, built when needed).
# One tree: N small files (gen_tree.py, default 500) beside one entry of every
# kind the backup keeps (tests/demo/fbbdemo_lib.sh's fixture: hard links,
# links, a sparse file, special files, ACLs, extended attributes, odd names).
# For each program, on the settings a user gets:
#   kelsave: the base build's full and incremental, then 1 % of the files
#     changed, grown, removed and added, and this build's incremental, which
#     must build on the base's incremental; this build's kelrecover restores
#     all three, each compared with the tree as it was then;
#   fbbdemo: the base build's full, the same changes, this build's
#     incremental; this build's fbbdemo restores the newest and verifies it.
# Each comparison is diff -r, stat (kind, mode, owner, links, size, time,
# blocks of the sparse file), readlink, the hard-link groups, getfacl and
# getfattr. kelsave needs a private /opt and an /etc/hosts naming ::1: the
# script runs itself again in a mount namespace of its own (as root; elsewhere
# kelsave's part is left out, saying so). Exits 1 naming what differs, 2 when
# it cannot run, 0 when every restore is equal.
# KP_BENCH_TMP: where the trees, appliances and restores go (default build/).
set -euo pipefail
usage() { sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; }
case "${1:-}" in -h | --help) usage; exit 0 ;; esac
cd "$(dirname "$0")/.."
args=("$@")
rev=74feb0b7 basebuild="" files=500 keep=0
while [ $# -gt 0 ]; do
    case "$1" in
    --base) rev=$2; shift 2 ;;
    --base-build) basebuild=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) usage >&2; exit 2 ;;
    esac
done
bad() { echo "older_backups: $*" >&2; exit 2; }
source benchmarks/benchcommon.sh
kel=1
private_mounts ${args[@]+"${args[@]}"} || {
    echo "older_backups: no private mount namespace here (needs root): kelsave's part is left out" >&2
    kel=0
}
build=${KP_BENCH_BUILD:-build/rel}
release_build fbbdemo kelsave kelrecover
cur="$(cd "$build" && pwd)/bin"
if [ -n "$basebuild" ]; then
    base=$(progdir "$(cd "$basebuild" && pwd)")
    rev=$basebuild
else
    base_programs "$rev" || bad "no base build"
    base=$base_dir
fi
[ -x "$base/fbbdemo" ] || bad "no fbbdemo in $base"
[ "$kel" = 0 ] || [ -x "$base/kelsave" ] || bad "no kelsave in $base"

tmp=${KP_BENCH_TMP:-$PWD/build}
mkdir -p "$tmp"
work=$(mktemp -d "$tmp/older.XXXXXX")
if [ "$keep" = 1 ]; then
    trap '[ "$kel" = 0 ] || umount -l /opt /etc/hosts 2>/dev/null || true; echo "kept in $work"' EXIT
else
    trap '[ "$kel" = 0 ] || umount -l /opt /etc/hosts 2>/dev/null || true; rm -rf "$work"' EXIT
fi
source tests/demo/fbbdemo_lib.sh
# snapshot NAME: a copy of the tree as it is now (special files too: the
# comparison's diff -r leaves them to stat).
snapshot() { rm -rf "$work/$1"; cp -a "$tree" "$work/$1"; }
tree="$work/tree"
python3 benchmarks/gen_tree.py "$tree" --small "$files" --min-bytes 0 --max-bytes 65536 >/dev/null
make_fixture "$tree/kinds"
# change N: 1 % of the generated files grown, one removed, one added, one
# shrunk, one fixture file's attributes changed; N names the round.
change() {
    find "$tree" -path "$tree/kinds" -prune -o -type f -print | sort | awk 'NR % 100 == 0' |
        while read -r f; do echo "changed $1" >>"$f"; done
    rm -f "$(find "$tree" -path "$tree/kinds" -prune -o -type f -print | sort | sed -n 7p)"
    printf 'new in round %s\n' "$1" >"$tree/added.$1"
    truncate -s 1 "$(find "$tree" -path "$tree/kinds" -prune -o -type f -size +2k -print | sort | sed -n 3p)"
    setfattr -n "user.round$1" -v "$1" "$tree/kinds/regular"
    chmod 0600 "$tree/kinds/xattr"
    sleep 1.1 # the next backup sees these as changed by their times
}
# same WHAT A B: the restore B equals A, or the script fails naming WHAT.
differ=0
same() {
    if ! compare "$2" "$3"; then
        echo "differs: $1" >&2
        differ=1
    fi
}

if [ "$kel" = 1 ]; then
    kelsave=$cur/kelsave
    kel_install "$work"
    export ZQPSTUB_AUTOCREATE=0 BXR_DIR_PATH="$install" DFA_SI_ZQ_PASSWORD=right
    kel_appliance "$work/kapp"
    export ZQPSTUB_ROOT="$work/kapp"
    target=(-a DFA_SI_ZQ_HOST=zq1 -a DFA_SI_ZQ_USER=backup -a DFA_SI_DEVICE_PATH=su1 -a DFA_SI_TECHNOLOGY=fbb)
    # ksave WHICH NAME [incr]: one kelsave backup of the tree by the base or
    # this build, with its own build's stand-in library; its id in $id.
    ksave() {
        local dir=$cur pre=() level=()
        [ "$1" = cur ] || dir=$base
        [ "${3:-}" != incr ] || pre=(env BXR_MAST=1) level=(-l incr)
        ln -sfn "$dir/../platform/lib/libQuoralink.so" "$install/lib/libQuoralink.so"
        (cd "$work" && ${pre[@]+"${pre[@]}"} "$dir/kelsave" "${target[@]}" ${level[@]+"${level[@]}"} "$tree") \
            >"$work/$2.out" 2>&1 || { tail -n 20 "$work/$2.out" >&2; bad "the $1 build's kelsave failed ($2)"; }
        id=$(sed -n 's/.*save set ID: \([0-9]*\),.*/\1/p' "$work/$2.out" | tail -n 1)
        [ -n "$id" ] || { tail -n 20 "$work/$2.out" >&2; bad "$2 named no backup"; }
    }
    ksave base kfull
    kfull=$id
    snapshot kfull.tree
    change 1
    ksave base kincr incr
    kincr=$id
    snapshot kincr.tree
    change 2
    ksave cur knew incr
    knew=$id
    snapshot knew.tree
    grep -q "level: incr" "$work/knew.out" || { tail -n 20 "$work/knew.out" >&2; bad "this build made no incremental"; }
    grep -q "Last successful backup for the asset .* : '$kincr'" "$work/knew.out" ||
        { echo "differs: this build's incremental did not build on the base's incremental $kincr" >&2; differ=1; }
    ln -sfn "$cur/../platform/lib/libQuoralink.so" "$install/lib/libQuoralink.so"
    kpassword=$(printf right | base64)
    for b in kfull kincr knew; do
        rm -rf "$work/$b.rest"
        (cd "$work" && env BXR_MAST=1 "$cur/kelrecover" -S "${!b}" -d "$work/$b.rest" -h DFA_SI_ZQ_HOST=zq1 \
            -h DFA_SI_DEVICE_PATH=su1 -h DFA_SI_ZQ_USER=backup -h "DFA_SI_ZQ_PASSWORD=$kpassword") \
            >"$work/$b.rest.out" 2>&1 || { tail -n 10 "$work/$b.rest.out" >&2; bad "kelrecover failed on $b"; }
        same "kelsave $b (${!b}) restored by this build" "$work/$b.tree" "$work/$b.rest$tree"
    done
    umount -l /opt /etc/hosts 2>/dev/null || :
    kel=0
    rm -rf "$work/kapp" "$work"/k*.rest "$work"/k*.tree
    # The tree goes back to a fresh start for fbbdemo's part.
fi

demo=$base/fbbdemo
rm -rf "$work/app" "$work/agent"
run ffull backup "$tree" "$work/app" --temp "$work/agent"
[ "$status" = 0 ] || { tails ffull; bad "the base build's fbbdemo failed"; }
change 3
demo=$cur/fbbdemo
run fnew backup "$tree" "$work/app" --incremental --temp "$work/agent"
[ "$status" = 0 ] || { tails fnew; bad "this build's fbbdemo incremental failed"; }
parsecounts fnew
[ "${reused:-0}" -gt 0 ] || { countsof fnew >&2; echo "differs: this build's incremental reused nothing of the base's full" >&2; differ=1; }
snapshot fnew.tree
run fverify verify "$tree" "$work/app"
[ "$status" = 0 ] || { tails fverify; echo "differs: fbbdemo verify of the newest backup" >&2; differ=1; }
run frest restore "$work/app" "$work/frest"
[ "$status" = 0 ] || { tails frest; bad "this build's fbbdemo restore failed"; }
same "fbbdemo's incremental on the base's full, restored by this build" "$work/fnew.tree" "$work/frest"
if [ "$differ" != 0 ]; then
    echo "older_backups: backups of $rev do not all restore or serve as parents with this build (above)" >&2
    exit 1
fi
echo "older backups: the backups of $rev restore with this build and serve as parents of its incrementals"
