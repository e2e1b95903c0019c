#!/usr/bin/env bash
# The capture, list and verify path of qmsfdemo on a small real folder: a
# faithful stream verifies, a changed file and a cut-off stream are reported.
set -euo pipefail
qmsfdemo=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sample="$work/sample"
mkdir -p "$sample/a/b"
printf 'hello\n' >"$sample/f1"
: >"$sample/empty"
head -c 1048579 /dev/urandom >"$sample/a/big"
printf 'x' >"$sample/a/b/name with space"
ln -s f1 "$sample/link"
# Enough objects and data that list hands them to its hashing thread in
# several batches and has to wait for it.
mkdir -p "$sample/many"
for i in $(seq 1 600); do printf '%s' "$i" >"$sample/many/n$i"; done
head -c 20971523 /dev/urandom >"$sample/many/large"

# Files with extended attributes: capture's trace lines stay off, so nothing goes to standard error.
setfattr -n user.note -v kept "$sample/f1"
setfattr -n user.note -v kept "$sample/a"
"$qmsfdemo" capture --sha1 "$sample" "$work/s.qmsf" >"$work/capture.out" 2>"$work/capture.err"
[ ! -s "$work/capture.err" ] || { echo "capture wrote to standard error:"; cat "$work/capture.err"; exit 1; }
"$qmsfdemo" list --sha1 "$work/s.qmsf" >"$work/sha1.out"
# list --sha1 shows the SHA-1 of each file's data as read back from the stream.
for f in f1 a/big "a/b/name with space" empty; do
    sum=$(sha1sum "$sample/$f" | cut -d' ' -f1)
    grep -F -- "$sum" "$work/sha1.out" | grep -qF -- "$(basename "$f")" || {
        echo "list --sha1 lacks $f ($sum)"; cat "$work/sha1.out"; exit 1; }
done
# list --sha1 shows every object in stream order with the line capture printed for it.
diff <(grep -v '^captured ' "$work/capture.out") <(grep -v '^listed ' "$work/sha1.out") || {
    echo "list --sha1 and capture disagree"; exit 1; }
# Without --sha1, capture and list (which passes over the data) show the
# same lines without the SHA-1 column, and the same totals. (The two streams
# may differ in the files' access times, which the first capture moved.)
"$qmsfdemo" capture "$sample" "$work/plain.qmsf" >"$work/plaincapture.out"
"$qmsfdemo" list "$work/s.qmsf" >"$work/list.out"
diff <(grep -v '^listed ' "$work/list.out") <("$qmsfdemo" list "$work/plain.qmsf" | grep -v '^listed ') || {
    echo "capture --sha1 and capture store different objects"; exit 1; }
diff <(grep -v '^captured ' "$work/capture.out" | cut -c1-19,62-) <(grep -v '^listed ' "$work/list.out") || {
    echo "list and capture disagree"; exit 1; }
diff <(grep -v '^captured ' "$work/plaincapture.out") <(grep -v '^listed ' "$work/list.out") || {
    echo "list and capture without --sha1 disagree"; exit 1; }
[ "$(tail -n 1 "$work/list.out")" = "$(tail -n 1 "$work/sha1.out")" ] || {
    echo "list and list --sha1 totals differ"; exit 1; }
rm "$work/plain.qmsf"
"$qmsfdemo" verify "$sample" "$work/s.qmsf"

# A changed file: exit 1.
printf 'more' >>"$sample/a/b/name with space"
status=0; "$qmsfdemo" verify "$sample" "$work/s.qmsf" >/dev/null 2>&1 || status=$?
[ "$status" -eq 1 ] || { echo "changed file: exit $status, want 1"; exit 1; }

# A cut-off stream, at its end or inside the large file's data: refused as
# damaged (exit 2) by both listings, never verified.
size=$(stat -c %s "$work/s.qmsf")
for cut in $((size - 100)) $((size / 2)); do
    head -c "$cut" "$work/s.qmsf" >"$work/cut.qmsf"
    for opt in "" --sha1; do
        status=0; "$qmsfdemo" list $opt "$work/cut.qmsf" >/dev/null 2>"$work/err" || status=$?
        [ "$status" -eq 2 ] && grep -q damaged "$work/err" || {
            echo "stream cut at $cut: list $opt exit $status, want 2"; cat "$work/err"; exit 1; }
    done
done

# No temporary file is left beside the stream.
[ "$(ls "$work" | grep -c qmsf)" -eq 2 ] || { ls -la "$work"; exit 1; }
echo ok
