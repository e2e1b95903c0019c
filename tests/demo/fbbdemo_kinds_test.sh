#!/usr/bin/env bash
# fbbdemo_kinds_test.sh FBBDEMO: a folder with one entry of every kind
# (regular, empty, sparse, hard links, links relative, absolute, dangling and
# to a folder, FIFO, character and block device, socket, ACLs, extended
# attributes, names with a line feed and with the link arrow, an owner other
# than the user) is backed up, listed (link targets shown, odd names quoted,
# the socket skipped with its log line), verified and restored into a fresh
# folder that compares equal with the source; then the same after an
# unchanged incremental, which reads no file again by the engine's own counts.
# The host's catalogue names the full and the incremental with their levels.
#
# fbbdemo_kinds_test.sh FBBDEMO KELSAVE: the same with kelsave making the
# backups (backupprog_lib.sh); it prints no engine counts, so the
# unchanged incremental is held to moving under a tenth of the full's bytes.
set -euo pipefail
demo=$1
kelsave=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=backupprog_lib.sh
source "$here/backupprog_lib.sh"
program_enter "$0" "$@"
work=$(mktemp -d "${TMPDIR:-/tmp}/fbbdemo-kinds.XXXXXX")
trap 'program_cleanup; rm -rf "$work"' EXIT
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"
program_setup

src="$work/src"
make_fixture "$src"
names=$(find "$src" -type f -printf x | wc -c) # one x a name, whatever its bytes

# checklist NAME: what the listing of the newest backup must show.
checklist() {
    local out="$work/$1.out"
    local rows=(
        "l .* link.relative -> regular$"
        "l .* sub/link.up -> \.\./regular$"
        "l .* link.absolute -> /etc/hostname$"
        "l .* link.dangling -> no/such/target$"
        "l .* link.folder -> sub$"
        "p .* special.fifo$"
        "c .* special.chr$"
        "b .* special.blk$"
        "f .* \"line\\\\nfeed\"$"
        "f .* \"arrow -> x\"$"
        "d .* sub/deeper$"
    )
    for r in "${rows[@]}"; do
        grep -qE -- "^$r" "$out" || casefail "the listing lacks a line matching '$r'"
    done
    if grep -q 'special.sock' "$out"; then casefail "the socket is in the backup"; fi
    for f in sparse hard1 hard2 sub/hard3 empty xattr acl sub/blocks; do
        local sum
        sum=$(sha1sum "$src/$f" | cut -d' ' -f1)
        grep -qE -- "^f +$(stat -c %s "$src/$f")  $sum  $f\$" "$out" || casefail "the listing lacks $f with its size and SHA-1"
    done
}

startcase "full backup of every kind"
backup full "$src"
if [ "$status" -ne 0 ]; then
    tails full
    casefail "full backup gave exit $status"
else
    full=$(ssidof full)
    if [ "$program" = fbbdemo ]; then
        parsecounts full
        [ "${files:-0}" -ge "$names" ] && [ "${failed:-1}" -eq 0 ] && [ "${reused:-1}" -eq 0 ] ||
            casefail "the full's counts are not every file read: $(countsof full)"
    fi
    runlog full | grep -q "Skipping socket" || casefail "no \"Skipping socket\" line in the log"
    run list1 list "$app"
    [ "$status" -eq 0 ] || casefail "list gave exit $status"
    checklist list1
    run verify1 verify "$src" "$app"
    [ "$status" -eq 0 ] || { head -n 20 "$work/verify1.out" >&2; casefail "verify gave exit $status"; }
    restore_compare "$app" "$src" restored1 || true
fi

startcase "unchanged incremental of every kind"
backup incr "$src" --incremental
if [ "$status" -ne 0 ]; then
    tails incr
    casefail "incremental gave exit $status"
else
    incr=$(ssidof incr)
    [ "$incr" != "${full:-}" ] || casefail "the incremental has the full's save set id"
    builds_on incr "${full:-none}" || casefail "the incremental does not build on the full"
    if [ "$program" = fbbdemo ]; then
        # The engine's counts: every name of the tree, none read again.
        counts=$(countsof incr)
        parsecounts incr
        [ "${files:-0}" -ge "$names" ] || casefail "the engine counts ${files:-?} files, the tree has $names ($counts)"
        [ "${read:-1}" -eq 0 ] || casefail "the unchanged incremental read files again ($counts)"
        [ "${failed:-1}" -eq 0 ] || casefail "files failed ($counts)"
        [ "$((${reused:-0} + ${linked:-0}))" -eq "${files:-0}" ] || casefail "not every file was reused ($counts)"
    else
        moved=$(transferred incr) fullmoved=$(transferred full)
        [ -n "$moved" ] && [ -n "$fullmoved" ] && [ "$moved" -lt $((fullmoved / 10)) ] ||
            casefail "the unchanged incremental moved ${moved:-?} bytes after a full of ${fullmoved:-?}"
    fi
    mapfile -t rows < <(catalogue_rows)
    [ "${#rows[@]}" -eq 2 ] && [ "${rows[0]}" = "$src|full|${full:-}" ] && [ "${rows[1]}" = "$src|incr|$incr" ] ||
        casefail "the catalogue holds '${rows[*]}', not the full ${full:-} and the incremental $incr of $src"
    run list2 list "$app"
    [ "$status" -eq 0 ] || casefail "list gave exit $status"
    checklist list2
    run verify2 verify "$src" "$app"
    [ "$status" -eq 0 ] || { head -n 20 "$work/verify2.out" >&2; casefail "verify gave exit $status"; }
    restore_compare "$app" "$src" restored2 || true
    restore_compare "$app" "$src" restored3 --backup "${full:-none}" || true
fi

# verify sees a changed link target and a changed kind.
startcase "verify reports a changed link and kind"
ln -sfn elsewhere "$src/link.relative"
rm "$src/special.fifo" && : >"$src/special.fifo"
run verify3 verify "$src" "$app"
[ "$status" -eq 1 ] || casefail "verify gave exit $status for a changed folder"
# The new link has a time of its own too.
grep -q '^differs: link.relative (link target regular in the backup, elsewhere on disk, modification time)$' \
    "$work/verify3.out" ||
    casefail "verify does not report the changed link target"
grep -q '^differs: special.fifo ' "$work/verify3.out" || casefail "verify does not report the FIFO turned file"

finish "$program: every kind of entry backed up, listed, verified and restored equal"
