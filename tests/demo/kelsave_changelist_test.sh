#!/usr/bin/env bash
# kelsave_changelist_test.sh KELSAVE KELRECOVER: a kelsave work order that
# hands crawl databases ("fileListLocationInZQ" and "filePathHash", two
# slices) backs a folder up from them, and an incremental handed change
# lists reads only the entries they name, restored by kelrecover -S:
#   - a full handed crawl databases naming every entry, then an incremental
#     handed change lists of every change (modified, new, deleted, removed
#     and made again), restore equal (diff -r) to the same folder's full and
#     incremental by a walk, and to the folder; the incremental sends as
#     many bytes of file data as the walked one;
#   - a changed file that no change list names keeps its old content in the
#     restore and a new one no list names is absent: the folder was not
#     read for them;
#   - a full whose crawl databases leave a file out holds everything else
#     and not that file.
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

kelsave_workdir kelsave-changelist
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

if [ "$(uname -m)" != x86_64 ]; then
    # The stand-in crawl databases carry x86_64's stat image.
    echo "SKIP: the crawl databases are written with x86_64's stat layout"
    exit 77
fi

kelsave_install
kelsave_appliance_env


# The managing service's crawl of the folder: a crawl database of named
# entries (directory-entry and stat images as readdir64 and lstat give
# them), each NAME or NAME:TYPE (the change type of a change list; N when
# not given). A deleted entry has no stat image to give.
cat >"$work/crawl.py" <<'PY'
import os, sqlite3, struct, sys
root, db = sys.argv[1], sys.argv[2]
con = sqlite3.connect(db)
con.execute("CREATE TABLE crawl_data (idx INTEGER, FileName TEXT, type TEXT, parentpath TEXT, size INTEGER, "
            "dirent_blob BLOB, stat_blob BLOB)")
for i, arg in enumerate(sys.argv[3:], 1):
    name, _, kind = arg.partition(":")
    path = os.path.join(root, name)
    if os.path.lexists(path):
        st = os.lstat(path)
        fields = (st.st_dev, st.st_ino, st.st_nlink, st.st_mode, st.st_uid, st.st_gid, 0, st.st_rdev,
                  st.st_size, st.st_blksize, st.st_blocks, st.st_atime_ns // 10**9, st.st_atime_ns % 10**9,
                  st.st_mtime_ns // 10**9, st.st_mtime_ns % 10**9, st.st_ctime_ns // 10**9,
                  st.st_ctime_ns % 10**9, 0, 0, 0)
        ino, size = st.st_ino, st.st_size
    else:
        fields, ino, size = (0,) * 20, 0, 0
    dirent = struct.pack("<QqHB", ino, 0, 0, 8) + name.encode() + b"\0"
    image = struct.pack("<QQQIIIiQqqqqqqqqqqqq", *fields)
    con.execute("INSERT INTO crawl_data VALUES (?, ?, ?, '', ?, ?, ?)", (i, name, kind or "N", size, dirent, image))
con.commit()
PY
# crawl DB ARG...: writes the crawl database DB below the appliance's crawl folder.
crawl() {
    local db=$1
    shift
    /usr/bin/python3 - "$src" "$crawldir/$db" "$@" <"$work/crawl.py"
}

# backup NAME LEVEL PREVIOUS FILEPATHHASH: a work order of $src (an
# incremental on PREVIOUS when LEVEL is incr), handed the crawl databases
# FILEPATHHASH names (none when empty); its output in NAME.out; sets id.
backup() {
    local name=$1 level=$2 previous=$3 hashes=$4 create=true args=()
    id=""
    [ "$level" = full ] || { create=false; args=(-l incr); }
    {
        printf '{"version": "1.0", "container": [{"containerName": "c1", "assetName": "%s", ' "$src"
        printf '"naturalId": "n1", "ssid": "%s", "taskId": "t1", "sizeInBytes": "100", ' "$previous"
        printf '"mountedOnPath": "/", "mountType": "ext4", "mountVersion": "1", "createContainer": "%s"' "$create"
        [ -z "$hashes" ] || printf ', "fileListLocationInZQ": "crawl", "filePathHash": %s' "$hashes"
        printf '}]}'
    } >"$work/$name.json"
    jq -e . "$work/$name.json" >/dev/null || fail "the test's work order is not JSON: $(cat "$work/$name.json")"
    BXR_MAST=1 run_prog "$name" "$kelsave" -I "$work/$name.json" "${target[@]}" "${args[@]}" "$src"
    [ "$status" -eq 0 ] || { tail -n 15 "$work/$name.out" >&2; casefail "backup $name gave exit $status"; return; }
    grep -q "Summary: Total assets: 1, successful: 1," "$work/$name.out" ||
        casefail "backup $name is not counted a success"
    local response="$work/${name}_response.json"
    id=$(jq -r --arg p "$src" '[.. | objects | select(.name? == $p) | .transactionId] | first // empty' "$response")
    [ -n "$id" ] || casefail "the response of $name names no save set"
    [ "$(jq -r --arg p "$src" '[.. | objects | select(.name? == $p) | .status] | first // empty' "$response")" = SUCCESS ] ||
        casefail "the response does not give backup $name SUCCESS"
    if [ -n "$hashes" ] && [ "$level" = full ]; then
        grep -q "Processing sub-assets of the target '$src'" "$work/$name.out" ||
            casefail "backup $name did not take its slices as sub-assets"
    elif [ -n "$hashes" ]; then
        grep -q "Successfully initialized the change list object." "$work/$name.out" ||
            casefail "backup $name did not take its change lists"
    fi
    if [ -n "$hashes" ]; then
        ! grep -q "from dovrel failed" "$work/$name.out" || casefail "backup $name fetched no crawl database"
    fi
}
# sent NAME: the bytes of file data backup NAME sent, as its summary says.
sent() { sed -n 's/.*<1> Name: .*, file data transferred: \([0-9]*\) bytes.*/\1/p' "$work/$1.out" | head -n 1; }
# recover NAME ID: kelrecover -S ID into $work/NAME (the folder below it is $work/NAME$src).
recover() {
    BXR_MAST=1 run_prog "rec-$1" "$kelrecover" -S "$2" -d "$work/$1" "${recovertarget[@]}"
    [ "$status" -eq 0 ] || { tail -n 15 "$work/rec-$1.out" >&2; casefail "the restore of $2 gave exit $status"; }
}

src="$work/src"
mkdir -p "$src"
for f in a b c d e; do head -c 20000 /dev/urandom >"$src/$f"; done
printf 'small\n' >"$src/s"
setfacl -m u:nobody:r "$src/a"
touch -d '2019-05-06 07:08:09' "$src"/*
# The walked chain backs up a twin of the folder (a name as long, so that
# the two store alike): an incremental builds on its asset's newest backup,
# which must be the one its chain names.
twin="$work/two"
cp -a "$src" "$twin"

startcase "a full and an incremental handed crawl databases and change lists restore as walked ones do"
# The walked full first: it makes the client's folder, below which the crawl databases lie.
src=$twin backup walked-full full "" ""
walkedfull=$id
client=$(find "$app/zq1/su1" -mindepth 3 -maxdepth 3 -type d -path '*/1/2.0' | head -n 1)
[ -n "$client" ] || fail "no client folder on the appliance"
client=${client#"$app/zq1/su1/"}
crawldir="$app/zq1/su1/${client%%/*}/crawl"
mkdir -p "$crawldir"
crawl full0.db a b c e
crawl full1.db d s
backup crawled-full full "" '[{"recFileName": "full0.db", "sizeInBytes": 60000}, {"recFileName": "full1.db", "sizeInBytes": 40006}]'
crawledfull=$id
cp -a "$src" "$work/atfull"

for dir in "$src" "$twin"; do
    printf 'changed in the first slice\n' >"$dir/b"
    head -c 3000 /dev/zero >>"$dir/d"
    rm "$dir/c" "$dir/s"
    printf 'new\n' >"$dir/f"
    printf 'made again\n' >"$dir/s"
    touch -d '2020-02-03 04:05:06' "$dir/b" "$dir/d" "$dir/f" "$dir/s" "$dir"
done
src=$twin backup walked-incr incr "$walkedfull" ""
walkedincr=$id
crawl changes0.db b:M c:D
# s was removed and made again: new, and in the previous backup too.
crawl changes1.db d:M f:N s:N
backup crawled-incr incr "$crawledfull" '[{"recFileName": "changes0.db", "sizeInBytes": 27}, {"recFileName": "changes1.db", "sizeInBytes": 3004}]'
crawledincr=$id
grep -q "Changelist entry for file=b : M" "$work/crawled-incr.out" || casefail "the change list of b was not read"
! grep -q "the incremental builds on" "$work/crawled-incr.out" || casefail "the incremental built on another backup"
# What the walk read (b, d, f and s), each once, and nothing more.
[ -n "$(sent walked-incr)" ] && [ "$(sent crawled-incr)" = "$(sent walked-incr)" ] ||
    casefail "the incremental handed change lists sent $(sent crawled-incr) bytes of file data, the walked one $(sent walked-incr)"
recover walked "$walkedincr"
recover crawled "$crawledincr"
recover crawled-full "$crawledfull"
diff -r --no-dereference "$work/walked$twin" "$work/crawled$src" >&2 ||
    casefail "the incremental handed change lists restores other than the walked one"
diff -r --no-dereference "$src" "$work/crawled$src" >&2 || casefail "the incremental handed change lists is not the folder"
diff -r --no-dereference "$work/atfull" "$work/crawled-full$src" >&2 ||
    casefail "the full handed crawl databases is not the folder as it was"
[ "$(getfacl -cp "$work/crawled$src/a")" = "$(getfacl -cp "$src/a")" ] || casefail "a lost its ACL"
for f in a b d e f s; do
    [ "$(stat -c '%s %a %Y' "$work/crawled$src/$f")" = "$(stat -c '%s %a %Y' "$src/$f")" ] ||
        casefail "$f restores with other size, mode or modification time"
done

startcase "an incremental reads only what its change lists name"
# a changes without a change list saying so, and g comes: neither is named.
printf 'changed, named by no change list\n' >"$src/a"
printf 'new, named by no change list\n' >"$src/g"
printf 'named\n' >"$src/s"
crawl quiet0.db
crawl quiet1.db s:M
backup quiet incr "$crawledincr" '[{"recFileName": "quiet0.db", "sizeInBytes": 0}, {"recFileName": "quiet1.db", "sizeInBytes": 6}]'
recover quiet "$id"
cmp -s "$work/quiet$src/a" "$work/atfull/a" || casefail "a was read although no change list names it"
[ ! -e "$work/quiet$src/g" ] || casefail "g was read although no change list names it"
cmp -s "$work/quiet$src/s" "$src/s" || casefail "s, named as modified, does not restore as it is now"
for f in b d e f; do
    cmp -s "$work/quiet$src/$f" "$src/$f" || casefail "$f, unchanged since the last incremental, changed"
done
[ ! -e "$work/quiet$src/c" ] || casefail "the deleted c came back"

startcase "a full reads only what its crawl databases name"
rm "$src/g"
crawl part0.db a b
crawl part1.db d e f
backup part full "" '[{"recFileName": "part0.db", "sizeInBytes": 60000}, {"recFileName": "part1.db", "sizeInBytes": 40006}]'
recover part "$id"
[ ! -e "$work/part$src/s" ] || casefail "s was backed up although no crawl database names it"
for f in a b d e f; do
    cmp -s "$work/part$src/$f" "$src/$f" || casefail "$f does not restore as it is"
done

finish "kelsave's crawl databases and change lists round trips passed"
