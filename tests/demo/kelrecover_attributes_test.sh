#!/usr/bin/env bash
# kelrecover_attributes_test.sh KELSAVE KELRECOVER FBBDEMO: what comes back
# is what was backed up, and what cannot come back is named, entry by entry.
# A file's capabilities, owner, mode, ACL and attributes come back together
# (kelrecover and fbbdemo alike, and fbbdemo verify finds them equal). A
# destination that fills up fails the file that did not fit, named with the
# cause, and every entry after it comes back whole, with its own mode and
# time. An attribute the destination cannot hold names that one entry and
# what failed, and nothing else. -i y over an immutable file names it with
# the cause, replaces the others and counts them, and names nothing else.
#
# Runs itself again in a mount namespace of its own; the destinations are
# small ext4 file systems on loop devices mounted there.
set -euo pipefail
kelsave=$1
kelrecover=$2
demo=$3
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
kelsave_enter 77 "$0" "$@"
needs_tools setcap getcap setfacl getfacl setfattr getfattr chattr lsattr mkfs.ext4
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"
kelsave_workdir kelrecover-attributes
mounts=()
cleanup() {
    local m
    for m in ${mounts[@]+"${mounts[@]}"}; do
        chattr -R -i "$m" 2>/dev/null || true
        umount -l "$m" 2>/dev/null || true
    done
    [ -z "${reach:-}" ] || { chmod -R u+w "$reach" 2>/dev/null; rm -rf "$reach"; }
    kelsave_cleanup
}
trap cleanup EXIT

# ext4 NAME SIZE [MKFS OPTION...]: an empty ext4 of SIZE mounted at $work/NAME.
ext4() {
    local name=$1 size=$2
    shift 2
    truncate -s "$size" "$work/$name.img"
    mkfs.ext4 -q "$@" "$work/$name.img"
    mkdir -p "$work/$name"
    mount -o loop "$work/$name.img" "$work/$name" || return 1
    mounts+=("$work/$name")
}
ext4 probe 4M || { echo "SKIP: no loop mount of an ext4 image here"; exit 77; }

kelsave_install
kelsave_appliance_env

# said NAME TEXT: how many lines of run NAME's output hold TEXT.
said() { grep -cF -- "$2" "$work/$1.out" || true; }
# notrestored NAME: the entries run NAME names as not restored, one a line.
notrestored() { sed -n "s/.*The entry '\(.*\)' of backup '$id' is not restored\.$/\1/p" "$work/$1.out"; }
# caps DIR / allattrs DIR: the capabilities, and every extended attribute, below DIR.
caps() { (cd "$1" && getcap -r . 2>&1 | sort); }
allattrs() { (cd "$1" && find . ! -type l -print0 | sort -z | xargs -0 getfattr -d -m - -h -- 2>&1); }

startcase "capabilities, owner, mode, ACL and attributes come back together"
src="$work/capsrc"
mkdir -p "$src/bin"
printf 'tool\n' >"$src/bin/tool"
printf 'ping\n' >"$src/bin/owned-tool"
printf 'notes\n' >"$src/notes"
chown nobody:nogroup "$src/bin/owned-tool"
chmod 0750 "$src/bin/tool"
chmod 4755 "$src/bin/owned-tool"
setcap cap_net_raw+ep "$src/bin/tool"
setcap 'cap_net_bind_service,cap_net_admin+ep' "$src/bin/owned-tool"
setfacl -m u:nobody:rw,g:nogroup:r "$src/notes"
setfattr -n user.note -v kept "$src/notes"
chmod 0640 "$src/notes"
# A node is never opened to be given its ACL and attributes.
mkfifo "$src/special.fifo"
setfacl -m u:nobody:r "$src/special.fifo"
setfattr -n trusted.note -v node "$src/special.fifo"
touch -d '2011-04-05 06:07:08' "$src/bin/tool" "$src/bin/owned-tool" "$src/notes" "$src/special.fifo" "$src/bin"
[ -n "$(getcap "$src/bin/owned-tool")" ] || fail "setcap gave the fixture no capabilities"
kelsave_backup capbackup "${target[@]}" "$src"
kelrecover_run caprestore "$work" -d "$work/capout"
[ "$status" -eq 0 ] || { tail -n 8 "$work/caprestore.out" >&2; casefail "kelrecover gave exit $status"; }
compare "$src" "$work/capout$src" || casefail "the kelrecover restore differs from the source"
diff <(caps "$src") <(caps "$work/capout$src") >&2 || casefail "kelrecover did not restore the capabilities"
diff <(allattrs "$src") <(allattrs "$work/capout$src") >&2 ||
    casefail "kelrecover did not restore every extended attribute"
# The same tree through the demo's own backup, restore and verify.
run demobackup backup "$src" "$work/demoapp"
[ "$status" -eq 0 ] || { tails demobackup; casefail "fbbdemo backup gave exit $status"; }
run demorestore restore "$work/demoapp" "$work/demoout"
[ "$status" -eq 0 ] || { tails demorestore; casefail "fbbdemo restore gave exit $status"; }
diff <(caps "$src") <(caps "$work/demoout") >&2 || casefail "fbbdemo restore did not restore the capabilities"
run demoverify verify "$work/demoout" "$work/demoapp"
[ "$status" -eq 0 ] || { tails demoverify; casefail "fbbdemo verify of the restore gave exit $status"; }
setcap -r "$work/demoout/bin/tool" 2>/dev/null || true
run demolost verify "$work/demoout" "$work/demoapp"
if [ "$status" -eq 0 ] || ! grep -qxF 'differs: bin/tool (extended attributes)' "$work/demolost.out"; then
    tails demolost
    casefail "fbbdemo verify does not name a lost capability"
fi

startcase "a full destination names the file that did not fit; the rest come back whole"
src="$work/fullsrc"
mkdir -p "$src"
head -c 10M /dev/urandom >"$src/a.big"
for i in $(seq -w 1 21); do
    printf 'small file %s\n' "$i" >"$src/s$i"
    chmod 0640 "$src/s$i"
done
touch -d '2012-01-02 03:04:05' "$src"/s* "$src"
kelsave_backup fullbackup "${target[@]}" "$src"
ext4 full 4M
dest="$work/full"
kelrecover_run fullrestore "$work" -d "$dest"
[ "$status" -ne 0 ] || casefail "the restore onto a full destination exited 0"
[ "$(grep -F "'$dest$src/a.big'" "$work/fullrestore.out" | grep -cF 'No space left on device')" -ge 1 ] ||
    { tail -n 12 "$work/fullrestore.out" >&2; casefail "the file that did not fit is not named with the cause"; }
[ ! -e "$dest$src/a.big" ] || casefail "a cut a.big stays at its name"
[ "$(said fullrestore 'Unable to parse')" -eq 0 ] || casefail "the entries after the full file were read as damaged"
[ "$(notrestored fullrestore)" = "$src/a.big" ] ||
    { notrestored fullrestore | head -n 5 >&2; casefail "not a.big alone is named as not restored"; }
mkdir "$work/fullcopy" && cp -a "$src"/s* "$work/fullcopy/"
touch -d '2012-01-02 03:04:05' "$work/fullcopy"
compare "$work/fullcopy" "$dest$src" || casefail "the entries after the full file differ from the source"
[ "$(stat -c '%a %Y' "$dest$src")" = "$(stat -c '%a %Y' "$src")" ] ||
    casefail "the folder came back with mode and time $(stat -c '%a %y' "$dest$src")"

startcase "an attribute the destination cannot hold names that entry alone"
src="$work/attrsrc"
mkdir -p "$src/sub"
for i in $(seq -w 1 20); do
    printf 'f%s\n' "$i" >"$src/sub/f$i"
    printf 'g%s\n' "$i" >"$src/g$i"
done
# Larger than a block of the destination: ext4 keeps it nowhere there.
setfattr -n user.big -v "$(head -c 3000 /dev/zero | tr '\0' a)" "$src/sub/f07"
kelsave_backup attrbackup "${target[@]}" "$src"
ext4 smallblocks 8M -b 1024
dest="$work/smallblocks"
kelrecover_run attrrestore "$work" -d "$dest"
[ "$status" -ne 0 ] || casefail "the restore that lost an attribute exited 0"
line="Unable to restore the extended attribute 'user.big' of '$dest$src/sub/f07': No space left on device."
[ "$(said attrrestore "$line")" -eq 1 ] || { tail -n 8 "$work/attrrestore.out" >&2; casefail "not one line '$line'"; }
[ "$(notrestored attrrestore)" = "$src/sub/f07" ] ||
    { notrestored attrrestore | head -n 5 >&2; casefail "not f07 alone is named as not restored"; }
cmp -s "$src/sub/f07" "$dest$src/sub/f07" || casefail "the data of f07 did not come back"
setfattr -x user.big "$src/sub/f07"
compare "$src" "$dest$src" || casefail "the entries differ from the source, the lost attribute aside"

startcase "-i y over an immutable file names it with the cause and counts what was replaced"
src="$work/immsrc"
mkdir -p "$src"
for f in a b c; do printf '%s from the backup\n' "$f" >"$src/$f"; done
touch -d '2013-03-04 05:06:07' "$src"/* "$src"
kelsave_backup immbackup "${target[@]}" "$src"
ext4 imm 8M
dest="$work/imm"
kelrecover_run immfirst "$work" -d "$dest"
[ "$status" -eq 0 ] || { tail -n 8 "$work/immfirst.out" >&2; casefail "the first restore gave exit $status"; }
for f in a b c; do printf '%s changed\n' "$f" >"$dest$src/$f"; done
chattr +i "$dest$src/b"
kelrecover_run immagain "$work" -i y -d "$dest"
[ "$status" -ne 0 ] || casefail "the restore over an immutable file exited 0"
[ "$(grep -F "'$dest$src/b'" "$work/immagain.out" | grep -cF 'Operation not permitted')" -eq 1 ] ||
    { tail -n 12 "$work/immagain.out" >&2; casefail "the immutable file is not named once with the cause"; }
[ "$(said immagain 'Entries already at the destination under -i y: 0 kept, 2 replaced, 0 recovered under a new name.')" -eq 1 ] ||
    { grep -F 'Entries already' "$work/immagain.out" >&2; casefail "the replaced entries are not counted 2"; }
[ "$(notrestored immagain)" = "$src/b" ] ||
    { notrestored immagain | head -n 5 >&2; casefail "not b alone is named as not restored"; }
[ "$(cat "$dest$src/b")" = "b changed" ] || casefail "the immutable file changed"
for f in a c; do cmp -s "$src/$f" "$dest$src/$f" || casefail "$f was not replaced"; done
chattr -i "$dest$src/b"
printf 'b from the backup\n' >"$dest$src/b"
touch -d '2013-03-04 05:06:07' "$dest$src/b"
compare "$src" "$dest$src" || casefail "the replaced entries differ from the source"

startcase "a user's restore gives its read-only file its attributes and mode"
# The user's own entries: the attributes go on before the mode takes the
# user's write permission away.
# shellcheck source=reachable_lib.sh
source "$here/reachable_lib.sh"
reachable_copy
user=(setpriv --reuid=1234 --regid=1234 --clear-groups)
src="$reach/usersrc"
mkdir -p "$src/sub"
printf 'read only\n' >"$src/sub/readonly"
setfattr -n user.note -v kept "$src/sub/readonly"
printf 'shared\n' >"$src/shared"
setfacl -m u:nobody:r "$src/shared"
setfattr -n user.note -v also "$src/shared"
chmod 0444 "$src/sub/readonly"
chmod 0640 "$src/shared"
chmod 0555 "$src/sub"
chown -R 1234:1234 "$src"
touch -d '2014-05-06 07:08:09' "$src/sub/readonly" "$src/shared" "$src/sub"
demo=$rdemo
run userbackup backup "$src" "$reach/userapp"
[ "$status" -eq 0 ] || { tails userbackup; casefail "the backup gave exit $status"; }
chown -R 1234:1234 "$reach/userapp"
mkdir "$reach/userout" && chown 1234:1234 "$reach/userout"
status=0
"${user[@]}" "$rdemo" restore "$reach/userapp" "$reach/userout/r" >"$work/userrestore.out" 2>"$work/userrestore.err" ||
    status=$?
[ "$status" -eq 0 ] || { tails userrestore; casefail "the user's restore gave exit $status"; }
compare "$src" "$reach/userout/r" || casefail "the user's restore differs from the source"

finish "capabilities come back, and a full disk, a refused attribute and an immutable file are named entry by entry"
