#!/usr/bin/env bash
# kelsave_kill_sweep_test.sh KELSAVE KELRECOVER KELADMIN [POINTS]: a small
# incremental and a small restore killed (SIGKILL, strace's injection) at
# call after call, on kelsave's defaults.
#
# The tree: files (one of 300 kB, written in many calls), a hard link, a
# symbolic link, a folder, odd names, an owner 1234, an attribute and an ACL.
# Its full is taken; the state of the appliance stand-in and of the install's
# settings (the local catalogue) and tmp folders is kept; the tree changes
# (a rewrite, a new file, a chmod, a rename, a removal).
#
# Swept, in an incremental of the changed tree built on the full, each run
# starting from the kept state: for each call below, the most calls of it one
# thread makes (counted in a traced run first) and POINTS (default 3) counts
# N spread from 1 to that most; the run gets SIGKILL at the Nth call of a
# thread (strace counts each thread's calls):
#   the local catalogue (-P on fwdb.rec and its journal): pwrite64,
#     fdatasync, unlink;
#   the appliance: openat2, mkdirat, renameat, unlinkat (the stand-in makes
#     these calls on its folder; the agent only one renameat and one
#     unlinkat, in its cache);
#   writes, of every file: pwrite64, write, ftruncate, fsync.
# After each kill the next incremental must end 0 counted a success, with no
# wait for a lock and nothing called damaged, and every backup keladmin lists
# restores (kelrecover -S) equal to the tree it was taken of (the full's or
# the changed one): diff -r, stat, readlink, hard links, getfacl, getfattr.
#
# Swept in a restore of that incremental into a fresh folder, the same way:
# write; linkat, renameat2, symlinkat, mkdirat; fchown, fchmod,
# utimensat, fsetxattr, syncfs. After each kill every file that stands under
# a name of the backup holds its whole content, and the next restore into
# the same folder ends 0 and is equal (the tree itself, or the copy of it the
# restore makes beside a folder the killed run left). A restore killed with a
# link in its scratch folder leaves that folder, and the next restore over the
# same folder removes it.
#
# Runs itself again in a mount namespace of its own with a private /opt and
# an /etc/hosts that names ::1, so nothing outside its folder is touched.
set -euo pipefail
kelsave=$1
kelrecover=$2
keladmin=$3
points=${4:-3}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
needs_tools strace python3 setfattr getfattr setfacl getfacl
kelsave_enter 77 "$0" "$@"

kelsave_workdir kelsave-kill-sweep
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"
kelsave_install
kelsave_appliance_env
# LeakSanitizer does not work under ptrace.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0

src="$work/src"
mkdir -p "$src/sub folder"
echo one >"$src/a.txt"
head -c 300000 /dev/urandom >"$src/sub folder/big"
seq 1 3000 >"$src/-list"
printf 'linked\n' >"$src/hard1"
ln "$src/hard1" "$src/sub folder/hard2"
ln -s a.txt "$src/link"
printf 'owned\n' >"$src/ünï owned"
chown 1234:1234 "$src/ünï owned"
setfattr -n user.note -v hello "$src/a.txt"
setfacl -m u:1234:r "$src/-list"
touch -d '2001-02-03 04:05:06' "$src/a.txt"

startcase "the full"
kelsave_backup full "${target[@]}" "$src"
full=$id
cp -a "$src" "$work/tree.full"
state="$work/state"
mkdir "$state"
cp -a "$app" "$install/settings" "$install/tmp" "$state/"
# back_to_full: the appliance, the local catalogue and the cache as the full left them.
back_to_full() {
    rm -rf "$app" "$install/settings" "$install/tmp"
    cp -a "$state/appliance" "$app"
    cp -a "$state/settings" "$state/tmp" "$install/"
}

# The changes every swept incremental takes.
head -c 300000 /dev/urandom >"$src/sub folder/big"
echo new >"$src/sub folder/new"
chmod 0600 "$src/a.txt"
mv "$src/-list" "$src/-list moved"
rm "$src/link"
ln -s "sub folder" "$src/link"
cp -a "$src" "$work/tree.changed"
pass_change_times "$src"

# counted NAME CALLS [STRACE-OPTION...] -- COMMAND...: COMMAND (run_prog) under
# strace, which must end 0; prints "CALL MOST" for each of CALLS (a list), MOST
# the most calls of it one thread made.
counted() {
    local name=$1 calls=$2 opts=()
    shift 2
    while [ "$1" != -- ]; do
        opts+=("$1")
        shift
    done
    shift
    : >"$work/$name.err"
    run_prog "$name" timeout -k 5 100 strace -o "$work/$name.strace" -f ${opts[@]+"${opts[@]}"} -e trace="$calls" "$@"
    [ "$status" -eq 0 ] || { tail -n 15 "$work/$name.out" >&2; fail "the traced run $name gave exit $status"; }
    awk -v calls="$calls" 'BEGIN { n = split(calls, want, ","); for (i = 1; i <= n; i++) most[want[i]] = 0 }
        { call = $2; sub(/\(.*/, "", call) }
        $2 ~ /^[a-z0-9_]+\(/ && call in most { k[call " " $1]++; if (k[call " " $1] > most[call]) most[call] = k[call " " $1] }
        END { for (w in most) print w, most[w] }' "$work/$name.strace" | sort
}
# spread MOST: POINTS counts from 1 to MOST, evenly spread, each once.
spread() {
    awk -v most="$1" -v p="$points" 'BEGIN { if (most < 1) exit; if (p < 2 || most == 1) { print most; exit }
        for (k = 0; k < p; k++) { n = 1 + int(k * (most - 1) / (p - 1)); if (!(n in seen)) { seen[n] = 1; print n } } }'
}

# restore_listed: every backup keladmin lists restores equal to the tree it was taken of.
restore_listed() {
    local one want ids
    ids=$(listed_backups)
    grep -qx "$full" <<<"$ids" || casefail "the full $full is no longer listed"
    grep -qx "$next" <<<"$ids" || casefail "the next backup $next is not listed"
    for one in $ids; do
        want="$work/tree.changed"
        [ "$one" != "$full" ] || want="$work/tree.full"
        id=$one
        rm -rf "$work/back"
        kelrecover_run "restore.$one" "$work" -d "$work/back"
        [ "$status" -eq 0 ] || { tail -n 15 "$work/restore.$one.out" >&2; casefail "the restore of $one gave exit $status"; continue; }
        compare "$want" "$work/back$src" || casefail "the restore of $one differs from the tree it was taken of"
    done
}

# class | calls | strace options
backup_classes=(
    "the local catalogue|pwrite64,fdatasync,unlink|-P $catalogue -P $catalogue-journal"
    "the appliance|openat2,mkdirat,renameat,unlinkat|"
    "writes|pwrite64,write,ftruncate,fsync|"
)
swept=0
for class in "${backup_classes[@]}"; do
    IFS='|' read -r what calls opts <<<"$class"
    read -r -a opts <<<"$opts"
    back_to_full
    counted "count" "$calls" ${opts[@]+"${opts[@]}"} -- "$kelsave" "${target[@]}" -l incr "$src" >"$work/most"
    note "in an incremental, calls on $what: $(tr '\n' ' ' <"$work/most")"
    while read -r call most; do
        [ "$most" -gt 0 ] || casefail "the incremental made no $call call on $what"
        for n in $(spread "$most"); do
            startcase "SIGKILL at $call $n of $most on $what, in an incremental"
            swept=$((swept + 1))
            back_to_full
            name="killed.$call.$n"
            BXR_MAST=1 kill_at "$name" "$call" "$n" KILL ${opts[@]+"${opts[@]}"} -- "$kelsave" "${target[@]}" -l incr "$src"
            if [ "$hit" -eq 1 ]; then
                grep -q "+++ killed by SIGKILL" "$work/$name.strace" || casefail "the signal was not given at $call $n"
                [ "$status" -ne 0 ] || casefail "the killed run ended 0"
            else
                # Fewer calls this time: the run went to its end.
                [ "$status" -eq 0 ] || casefail "the run, not reaching $call $n, gave exit $status"
            fi
            kelsave_backup "next.$call.$n" "${target[@]}" -l incr "$src"
            next=$id
            ! grep -q "Waiting for the lock file" "$work/next.$call.$n.out" || casefail "the next backup waited for a lock file"
            restore_listed
        done
    done <"$work/most"
done

startcase "the incremental the restores are swept in"
back_to_full
kelsave_backup incr "${target[@]}" -l incr "$src"
# A restore into a fresh folder names files by linkat and links and nodes by
# renameat2; renameat replaces an entry, which such a restore never does.
restore_calls=write,linkat,renameat2,symlinkat,mkdirat,fchown,fchmod,utimensat,fsetxattr,syncfs
rm -rf "$work/rdst"
BXR_MAST=1 counted "count.restore" "$restore_calls" -- setsid -w "$kelrecover" -S "$id" "${recovertarget[@]}" -d "$work/rdst" </dev/null >"$work/most"
note "in a restore: $(tr '\n' ' ' <"$work/most")"
compare "$work/tree.changed" "$work/rdst$src" || casefail "the traced restore differs from the tree"
# whole DIR: every file standing under a name the backup holds holds that file's whole content.
whole() {
    local f rel
    while IFS= read -r -d '' f; do
        rel=${f#"$1"/}
        if [ ! -f "$work/tree.changed/$rel" ] || [ -L "$work/tree.changed/$rel" ]; then continue; fi
        cmp -s "$work/tree.changed/$rel" "$f" ||
            casefail "the killed restore left '$rel' cut or wrong under its name ($(stat -c %s -- "$f") bytes)"
    done < <(find "$1" -type f -print0)
}
while read -r call most; do
    [ "$most" -gt 0 ] || casefail "the restore made no $call call"
    for n in $(spread "$most"); do
        startcase "SIGKILL at $call $n of $most, in a restore"
        swept=$((swept + 1))
        rm -rf "$work/rdst"
        name="rkilled.$call.$n"
        BXR_MAST=1 kill_at "$name" "$call" "$n" KILL -- setsid -w "$kelrecover" -S "$id" "${recovertarget[@]}" -d "$work/rdst" </dev/null
        if [ "$hit" -eq 1 ]; then
            grep -q "+++ killed by SIGKILL" "$work/$name.strace" || casefail "the signal was not given at $call $n"
            [ "$status" -ne 0 ] || casefail "the killed restore ended 0"
        else
            [ "$status" -eq 0 ] || casefail "the restore, not reaching $call $n, gave exit $status"
        fi
        left=0
        [ ! -d "$work/rdst$src" ] || { left=1; whole "$work/rdst$src"; }
        kelrecover_run "rnext.$call.$n" "$work" -d "$work/rdst"
        [ "$status" -eq 0 ] || { tail -n 15 "$work/rnext.$call.$n.out" >&2; casefail "the next restore gave exit $status"; continue; }
        again="$work/rdst$src"
        if [ "$left" -eq 1 ]; then
            again=$(find "$work/rdst$work" -mindepth 1 -maxdepth 1 -name "src-$id-*" | head -n 1)
            # A folder the killed run left whole is taken as it stands.
            [ -n "$again" ] || again="$work/rdst$src"
        fi
        compare "$work/tree.changed" "$again" || casefail "the next restore ($again) differs from the tree"
        [ "$left" -eq 0 ] || whole "$work/rdst$src"
    done
done <"$work/most"

# A restore killed while a link stands in its scratch folder leaves that
# folder; the next restore over the same folder (-i o) removes it.
startcase "a scratch folder a killed restore left is removed by the next restore into its folder"
rm -rf "$work/rdst"
BXR_MAST=1 kill_at rkilled.scratch symlinkat 1 KILL -- setsid -w "$kelrecover" -S "$id" "${recovertarget[@]}" -d "$work/rdst" </dev/null
stale=$(find "$work/rdst" -name '.kelrecover-*' | wc -l)
if [ "$hit" -ne 1 ] || [ "$stale" -eq 0 ]; then
    casefail "the restore killed at its first symlinkat left no scratch folder (killed: $hit)"
else
    kelrecover_run rnext.scratch "$work" -d "$work/rdst" -i o
    [ "$status" -eq 0 ] || { tail -n 15 "$work/rnext.scratch.out" >&2; casefail "the next restore gave exit $status"; }
    left=$(find "$work/rdst" -name '.kelrecover-*')
    [ -z "$left" ] || casefail "the next restore left the scratch folder: $left"
    compare "$work/tree.changed" "$work/rdst$src" || casefail "the next restore differs from the tree"
fi

finish "$swept kill points of a small incremental and a small restore: every next run ends 0 and restores equal"
