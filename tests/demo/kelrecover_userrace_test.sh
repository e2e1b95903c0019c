#!/usr/bin/env bash
# kelrecover_userrace_test.sh KELSAVE KELRECOVER GATE: root's restore acts only
# on the entry it made, beside an ordinary user (uid 1234) who owns the folder
# restored and acts on it before and during the restore.
# - A link root made in the user's folder, which the user moved where a folder
#   was, is refused and named like a user's: the user could have put it there.
# - The restore is held by the gate GATE (tests/support/restore_gate.c, preloaded)
#   right after it made an entry; the user then renames the fresh entry away, or
#   swaps it with a root-only file lying in the folder, or writes to it, or reads
#   through a fresh folder. No root-owned link stays under the user's folders, the
#   root-only file keeps owner and mode, no set-group-ID bit or capability lies on
#   the user's bytes, and no one reads a root-only folder while it is restored.
#   Each such case counts that the user's step was met while the gate held.
# - A default restore of the asset's root beside it keeps its links; a FIFO
#   replaces a file under -i o and -i y; a restore by an ordinary user says at
#   the start that it cannot give entries their owners and counts them at the end.
#
# Runs itself again in a mount namespace of its own with a private /opt and an
# /etc/hosts that names ::1; the user's folders lie in a folder of its own below
# /tmp, which the user can reach wherever the clone is.
set -euo pipefail
kelsave=$1
kelrecover=$2
gatelib=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
kelsave_enter 77 "$0" "$@"
needs_tools setpriv sqlite3 python3
[ -f "$gatelib" ] || { echo "FAILED: no gate library '$gatelib' (the restore_gate target)" >&2; exit 1; }
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

kelsave_workdir kelrecover-userrace
base=$(mktemp -d /tmp/kelrecover-userrace.XXXXXX)
trap 'rm -rf "$base"; kelsave_cleanup' EXIT
chmod 0755 "$base"
kelsave_install
kelsave_install_programs kelsave kelrecover
kelsave_appliance_env
user=(setpriv --reuid=1234 --regid=1234 --clear-groups)
# The system's python, which the user runs wherever root's own lies.
py=python3
[ ! -x /usr/bin/python3 ] || py=/usr/bin/python3

home="$base/home/u"
h="$home/h"
secret="$base/secret"
# The user's folder, all the user's own: a file, a folder, a link, a FIFO, a
# set-group-ID file and, where setcap is, a file with a capability.
mkdir -p "$h/d"
printf 'the user file\n' >"$h/f1"
printf 'the user file in d\n' >"$h/d/f2"
ln -s f1 "$h/ln"
mkfifo -m 0644 "$h/fifo"
printf '#!/bin/sh\necho set-group-ID\n' >"$h/sg"
printf '#!/bin/sh\necho capable\n' >"$h/cap"
chown -R -h 1234:1234 "$base/home"
chmod 2755 "$h/sg"
chmod 0755 "$h/cap"
hascap=0
if command -v setcap >/dev/null && command -v getcap >/dev/null && setcap cap_net_raw+ep "$h/cap" 2>/dev/null; then
    hascap=1
fi
# Root's folder, which only root may enter; made anew for each case.
root_folder() {
    rm -rf "$secret"
    mkdir -p "$secret/d"
    printf 'root only\n' >"$secret/f2"
    printf 'root only in d\n' >"$secret/d/f2"
    chmod 0600 "$secret/f2" "$secret/d/f2"
    chmod 0700 "$secret" "$secret/d"
}
root_folder
# Owner, mode, size and bytes of every entry of root's folder, itself included.
rootstate() {
    find "$secret" -printf '%P %u:%g %m %s\n' | sort
    find "$secret" -type f -exec md5sum {} + | sort
}
rootstate >"$work/secret.before"

kelsave_backup user "${target[@]}" "$h"
[ "$failures" -eq 0 ] || fail "the backup of the user's folder failed"
userid=$id

# list NAME PATH...: the -I file NAME.list of the paths.
list() {
    local name=$1
    shift
    printf '%s\n' "$@" >"$work/$name.list"
    printf '%s' "$work/$name.list"
}
# The user's own folder as backed up, and no more (the set-ID and capable files aside).
user_folder() {
    rm -rf "$h"
    "${user[@]}" sh -c 'mkdir -p "$1/d" && echo x >"$1/f1" && echo y >"$1/d/f2" && ln -s f1 "$1/ln" && mkfifo -m 0644 "$1/fifo"' sh "$h"
}
# The user's python: swap A B swaps the two names at once.
swap() {
    "${user[@]}" "$py" -c 'import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
if libc.renameat2(-100, os.fsencode(sys.argv[1]), -100, os.fsencode(sys.argv[2]), 2) != 0:
    sys.exit("renameat2: " + os.strerror(ctypes.get_errno()))' "$1" "$2"
}

# gated_run NAME DIR CALLS NAMES TIMES STEP ARG...: kelrecover_run NAME DIR
# ARG... with the gate preloaded: it holds the restore after each of its first
# TIMES calls of CALLS (the gate's default set when empty) that made an entry
# whose last name matches NAMES, and the shell function STEP runs then with the
# call and the entry's path; the gate lets the restore go when it returns. held
# counts the holds, met the holds where STEP returned 0.
gated_run() {
    local name=$1 dir=$2 calls=$3 names=$4 times=$5 step=$6 call path
    shift 6
    rm -f "$work/ready" "$work/go" "$work/$name.held" "$work/$name.steps"
    mkfifo "$work/ready" "$work/go"
    exec 8<>"$work/ready" 9<>"$work/go"
    held=0 met=0
    (
        rc=0
        cd "$dir" && env LD_PRELOAD="$gatelib" RESTORE_GATE_CALLS="$calls" RESTORE_GATE_NAME="$names" \
            RESTORE_GATE_TIMES="$times" RESTORE_GATE_READY="$work/ready" RESTORE_GATE_GO="$work/go" \
            ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" BXR_MAST=1 \
            setsid -w "$kelrecover" -S "$id" "${recovertarget[@]}" "$@" </dev/null >"$work/$name.out" 2>&1 || rc=$?
        echo "end $rc" >"$work/ready"
    ) 7<&- 8<&- 9<&- &
    while read -r call path <&8; do
        [ "$call" != end ] || break
        held=$((held + 1))
        printf '%s\n' "$call $path" >>"$work/$name.held"
        if "$step" "$call" "$path" >>"$work/$name.steps" 2>&1; then met=$((met + 1)); fi
        printf x >&9
    done
    wait
    exec 8<&- 9<&-
    status=$path
    run_sanitizer_check "$name"
}
# tell NAME WHAT: the last lines of the run NAME, then the case fails with WHAT.
tell() {
    tail -n 8 "$work/$1.out" >&2
    [ ! -s "$work/$1.held" ] || sed 's/^/held: /' "$work/$1.held" >&2
    casefail "$2"
}

# 1. A link root made in the user's folder, which the user moved where the
# folder was (or the destination): it could be the user's, and is refused.
rootlink() { ln -s "$secret" "$home/cfg"; }
# case | entry listed (below h) | options | where the user moves root's link
cases=(
    "root's link in the user's folder, in place, a file, -i o|d/f2|-i o|$h/d"
    "root's link in the user's folder, in place, a file, -i y|d/f2|-i y|$h/d"
    "root's link in the user's folder, in place, a file, renamed beside|d/f2||$h/d"
    "root's link in the user's folder, in place, a folder, -i o|d|-i o|$h/d"
    "root's link in the user's folder, into -d below the user's folder|d/f2|-i o|$home/out/x"
)
for row in "${cases[@]}"; do
    IFS='|' read -r case entry options link <<<"$row"
    startcase "$case"
    name=$(printf '%s' "$case" | tr '[:upper:]' '[:lower:]' | tr -c 'a-z0-9' '-')
    root_folder
    rm -f "$home/cfg"
    rootlink
    "${user[@]}" sh -c 'mkdir -p "$(dirname "$2")" && rm -rf "$2" && mv "$1" "$2"' sh "$home/cfg" "$link"
    [ -L "$link" ] && [ "$(stat -c %u "$link")" = 0 ] || fail "the user did not move root's link to '$link'"
    read -r -a opts <<<"$options"
    opts+=(-I "$(list "$name" "$h/$entry")")
    [ "$link" = "$h/d" ] || opts+=(-d "$link")
    kelrecover_run "$name" "$work" "${opts[@]}"
    [ "$status" -ne 0 ] || tell "$name" "the restore through root's link the user moved ended 0"
    grep -qF -- "'$link' is a symbolic link owned by uid" "$work/$name.out" ||
        tell "$name" "no line names root's link '$link' the user moved and refuses it"
    rootstate | cmp -s - "$work/secret.before" ||
        { rootstate | diff "$work/secret.before" - >&2 || true; casefail "root's folder changed"; }
    [ -L "$link" ] || casefail "root's link at '$link' was replaced"
done
rm -rf "$home/out"
user_folder

# 2. The user's link, restored: at each hold the user renames whatever lies at
# its name, and any spare name of the restore's the user sees, to a name of the
# user's. No root-owned link stays where the user reaches it.
link_away() {
    local folder moved=0 e
    folder=$(dirname "$2")
    for e in "$folder"/ln "$folder"/ln-* "$folder"/.ln* "$folder"/.kelrecover-*; do
        [ -e "$e" ] || [ -L "$e" ] || continue
        "${user[@]}" mv -T "$e" "$folder/mine${RANDOM}.${e##*/}" && moved=1
    done
    [ "$moved" -eq 1 ]
}
# Held after the link is made (the gate's default calls), or after it is read
# back, where the restore gave it its owner next.
readback=readlinkat,mkdirat,openat,renameat,renameat2,linkat
# case | calls held | options | destination (empty: in place)
cases=(
    "the user's link, in place, -i o, held once made||-i o|"
    "the user's link, in place, -i o, held once read back|$readback|-i o|"
    "the user's link, in place, -i y, held once read back|$readback|-i y|"
    "the user's link, in place, renamed beside, held once read back|$readback||"
    "the user's link, into -d the user's folder, -i o, held once read back|$readback|-i o|$home/out"
)
for row in "${cases[@]}"; do
    IFS='|' read -r case calls options dest <<<"$row"
    startcase "$case: renamed away while the restore is held"
    name=$(printf '%s' "$case" | tr '[:upper:]' '[:lower:]' | tr -c 'a-z0-9' '-')
    user_folder
    where=$h
    if [ -n "$dest" ]; then
        rm -rf "$dest"
        "${user[@]}" mkdir -p "$dest$h"
        "${user[@]}" ln -s f1 "$dest$h/ln"
        where=$dest$h
    fi
    read -r -a opts <<<"$options"
    opts+=(-I "$(list "$name" "$h/ln")")
    [ -z "$dest" ] || opts+=(-d "$dest")
    gated_run "$name" "$work" "$calls" 'ln|ln-*|.ln*|.kelrecover-*' 8 link_away "${opts[@]}"
    [ "$met" -gt 0 ] || tell "$name" "the user renamed nothing while the restore was held ($held holds)"
    rootlinks=$(find "$home" -type l -user 0 -printf '%p -> %l\n')
    [ -z "$rootlinks" ] || tell "$name" "a root-owned link stands where the user reaches it (exit $status): $rootlinks"
    if grep -qi 'owner' "$work/$name.out" && [ "$status" -eq 0 ]; then
        tell "$name" "an owner the restore could not give is reported, and the run ended 0"
    fi
    [ -z "$(find "$where" -maxdepth 1 -name ln -user 0)" ] || casefail "the link at its name is root's"
    rm -rf "$home/out"
done

# 3. The restored FIFO, link or file, swapped by the user with a root-only file
# in the same folder while the restore is held after it made, opened, read back
# or named the entry at its name: root's file (held open, so followed whatever its name)
# keeps its owner, mode and bytes. The user swaps once, at the first hold where
# the entry's name is in the user's folder.
exchange() {
    [ "$swapped" -eq 0 ] && [ "$(dirname "$2")" = "$where" ] || return 1
    swap "$where/rootfile" "$2" && swapped=1
}
fifocalls=mknodat,openpath,renameat,renameat2,linkat
linkcalls=readlinkat,openpath,renameat,renameat2,linkat
filecalls=linkat,renameat,renameat2
# case | entry | calls held | options | destination (empty: in place)
cases=(
    "a FIFO, in place over the one there, -i o|fifo|$fifocalls|-i o|"
    "a FIFO, into -d the user's folder|fifo|$fifocalls||$home/out"
    "a link, in place over the one there, -i o|ln|$linkcalls|-i o|"
    "a link, into -d the user's folder|ln|$linkcalls||$home/out"
    "a file, in place over the one there, -i o|f1|$filecalls|-i o|"
    "a file, into -d the user's folder|f1|$filecalls||$home/out"
)
for row in "${cases[@]}"; do
    IFS='|' read -r case entry calls options dest <<<"$row"
    startcase "$case: swapped with a root-only file while the restore is held"
    name=$(printf '%s' "$case" | tr '[:upper:]' '[:lower:]' | tr -c 'a-z0-9' '-')
    user_folder
    where=$h
    if [ -n "$dest" ]; then
        rm -rf "$dest"
        "${user[@]}" mkdir -p "$dest$h"
        where=$dest$h
    fi
    printf 'root only\n' >"$work/rootfile"
    install -o root -g root -m 0600 "$work/rootfile" "$where/rootfile"
    exec 7<"$where/rootfile"
    before="0:0 600 $(stat -c %i "$where/rootfile")"
    read -r -a opts <<<"$options"
    opts+=(-I "$(list "$name" "$h/$entry")")
    [ -z "$dest" ] || opts+=(-d "$dest")
    swapped=0
    gated_run "$name" "$work" "$calls" "$entry" 8 exchange "${opts[@]}"
    [ "$met" -eq 1 ] || tell "$name" "the user swapped nothing while the restore was held ($held holds)"
    after="$(stat -L -c '%u:%g %a %i' "/proc/$$/fd/7")"
    [ "$after" = "$before" ] || tell "$name" "root's file is $after (owner, mode, inode), not $before"
    [ "$(cat <&7)" = "root only" ] || casefail "root's file changed its bytes"
    exec 7<&-
    rm -rf "$home/out"
done

# 4. A set-group-ID file and a capable file, restored over the user's: while
# the restore is held after it gave the file its owner, the user writes to any
# entry of the file's it can open. No such bit lies on the user's bytes.
scribble() {
    local folder e
    folder=$(dirname "$2")
    for e in "$folder/$3" "$folder/.$3".*; do
        [ -f "$e" ] || continue
        ! "${user[@]}" sh -c 'printf "the user bytes" 1<>"$1"' sh "$e" 2>/dev/null || echo "the user wrote to $e"
    done
}
# case | entry | its privilege (getcap's or the mode's)
cases=("the set-group-ID file|sg|2755")
if [ "$hascap" -eq 1 ]; then
    cases+=("the capable file|cap|cap_net_raw=ep")
else
    note "setcap cannot set a capability here: the capable file's case is left out"
fi
for row in "${cases[@]}"; do
    IFS='|' read -r case entry privilege <<<"$row"
    startcase "$case, in place, -i o: written by the user while the restore is held"
    name=$(printf '%s' "$case" | tr '[:upper:]' '[:lower:]' | tr -c 'a-z0-9' '-')
    user_folder
    "${user[@]}" sh -c 'printf "the user old file\n" >"$1"' sh "$h/$entry"
    # shellcheck disable=SC2329 # called by gated_run
    step() { scribble "$1" "$2" "$entry"; }
    gated_run "$name" "$work" fchown,fchownat "$entry|.$entry.*|#*" 1 step -i o -I "$(list "$name" "$h/$entry")"
    [ "$held" -eq 1 ] || tell "$name" "the restore was never held when it gave the file its owner"
    [ "$status" -eq 0 ] || tell "$name" "the restore ended $status"
    if [ "$entry" = cap ]; then
        got=$(getcap "$h/$entry" | awk '{print $2}')
    else
        got=$(stat -c %a "$h/$entry")
    fi
    if [ "$(head -c 14 "$h/$entry")" = "the user bytes" ]; then
        [ "$got" != "$privilege" ] || tell "$name" "the user's bytes lie in a file with $privilege"
    else
        [ "$got" = "$privilege" ] || casefail "the restored file has '$got', not $privilege"
        cmp -s <(printf '#!/bin/sh\necho %s\n' "$([ "$entry" = cap ] && echo capable || echo set-group-ID)") "$h/$entry" ||
            casefail "the restored file does not hold the backup's bytes"
    fi
    [ "$(stat -c %u:%g "$h/$entry")" = 1234:1234 ] || casefail "the restored file is not the user's"
done

# 5. Root's folder that only root may enter, restored: no one reads through it
# while it is restored, and it comes back as it was.
rs="$base/rs"
mkdir -p "$rs/secret"
printf 'root only\n' >"$rs/secret/f"
chmod 0644 "$rs/secret/f"
chmod 0700 "$rs/secret"
printf 'root only file\n' >"$rs/r600"
chmod 0600 "$rs/r600"
failed=$failures
kelsave_backup rootfolder "${target[@]}" "$rs"
[ "$failures" -eq "$failed" ] || fail "the backup of root's folder failed"
rootid=$id

peek() {
    ! "${user[@]}" cat "$base/out$rs/secret/f" 2>/dev/null || echo "the user read $base/out$rs/secret/f"
    ! "${user[@]}" ls "$base/out$rs/secret" 2>/dev/null || echo "the user listed $base/out$rs/secret"
}
startcase "root's 0700 folder, whole into -d: the user reads nothing through it while the restore is held"
mkdir -m 0755 "$base/out"
gated_run rootfolder-d "$work" "" f 1 peek -d "$base/out"
[ "$held" -eq 1 ] || tell rootfolder-d "the restore was never held when it made the folder's file"
[ "$status" -eq 0 ] || tell rootfolder-d "the restore ended $status"
! grep -q 'the user' "$work/rootfolder-d.steps" ||
    tell rootfolder-d "the user read root's folder while it was restored: $(cat "$work/rootfolder-d.steps")"
[ "$(stat -c '%u:%g %a' "$base/out$rs/secret")" = "0:0 700" ] || casefail "the restored folder is not root's 0700"
rm -rf "$base/out"

startcase "root's 0700 folder gone, in place, its file alone: the folder comes back 0700"
rm -rf "$rs/secret"
kelrecover_run rootfolder-inplace "$work" -I "$(list rootfolder-inplace "$rs/secret/f")"
[ "$status" -eq 0 ] || tell rootfolder-inplace "the restore ended $status"
[ "$(cat "$rs/secret/f" 2>/dev/null)" = "root only" ] || casefail "the file was not restored"
got=$(stat -c '%u:%g %a' "$rs/secret")
[ "$got" = "0:0 700" ] || casefail "the folder made on the way is $got, not 0:0 700 as backed up"

# 8. A default restore of the asset's root in place: its copy beside it holds the link.
startcase "in place, the asset's root kept: its copy beside it holds the link"
id=$userid
user_folder
rm -rf "$h"-*
kelrecover_run root-beside "$work" -I "$(list root-beside "$h")"
[ "$status" -eq 0 ] || tell root-beside "the restore of the asset's root beside it ended $status"
copies=("$h"-*)
[ "${#copies[@]}" -eq 1 ] && [ -d "${copies[0]}" ] || { find "$home" >&2; casefail "no one copy of the folder beside it"; }
[ -L "${copies[0]}/ln" ] && [ "$(readlink "${copies[0]}/ln")" = f1 ] || casefail "the copy beside does not hold the link"
[ "$(cat "${copies[0]}/d/f2" 2>/dev/null)" = "the user file in d" ] || casefail "the copy beside does not hold the backup"
rm -rf "$h"-*

# 9. A FIFO over a regular file of its name.
for answer in o y; do
    startcase "a FIFO over a regular file of its name, -i $answer"
    user_folder
    "${user[@]}" sh -c 'rm "$1" && echo file >"$1"' sh "$h/fifo"
    kelrecover_run "fifo-$answer" "$work" -i "$answer" -I "$(list "fifo-$answer" "$h/fifo")"
    [ "$status" -eq 0 ] || tell "fifo-$answer" "the restore ended $status"
    [ -p "$h/fifo" ] && [ "$(stat -c '%u:%g %a' "$h/fifo")" = "1234:1234 644" ] ||
        casefail "no FIFO of the user's, 0644, in place: $(stat -c '%F %u:%g %a' "$h/fifo")"
    grep -q "Entries already at the destination under -i $answer: 0 kept, 1 replaced" "$work/fifo-$answer.out" ||
        tell "fifo-$answer" "the FIFO is not counted replaced"
done

# 10. kelrecover run by an ordinary user, with an agent folder of the user's,
# restores root's 0600 files: it says at the start it cannot give the owners,
# and counts at the end the entries whose owner it could not set.
startcase "an ordinary user's restore of root's backup says it cannot give the owners"
id=$rootid
mine="$base/agent"
mkdir -p "$mine" "$base/userout"
cp -a "$install"/{tmp,logs,settings} "$mine/"
cp -a "$app" "$base/appliance"
chown -R 1234:1234 "$mine" "$base/appliance" "$base/userout"
status=0
(cd "$base" && BXR_DIR_PATH="$mine" ZQPSTUB_ROOT="$base/appliance" BXR_MAST=1 \
    "${user[@]}" setsid -w "$kelrecover" -S "$id" "${recovertarget[@]}" -d "$base/userout" </dev/null) \
    >"$work/user-restore.out" 2>&1 || status=$?
run_sanitizer_check user-restore
[ "$(cat "$base/userout$rs/r600" 2>/dev/null)" = "root only file" ] || tell user-restore "the user's restore did not write root's file"
# The line comes before the restore starts.
said=$(grep -m 1 -n -i 'not run as root' "$work/user-restore.out" | cut -d: -f1 || true)
started=$(grep -m 1 -n 'The start time of file-based recovery' "$work/user-restore.out" | cut -d: -f1 || true)
[ -n "$said" ] && grep -i 'not run as root' "$work/user-restore.out" | grep -qi owner ||
    tell user-restore "no line says the restore cannot give entries their owners when not run as root"
[ -z "$said" ] || [ -z "$started" ] || [ "$said" -lt "$started" ] ||
    casefail "the line on the owners comes after the restore started (line $said)"
last=$(tail -n 3 "$work/user-restore.out")
printf '%s\n' "$last" | grep -i owner | grep -q '[1-9]' ||
    tell user-restore "the closing lines count no entry whose owner could not be set"

finish "kelrecover: root's restore acts only on the entries it made, beside a user who acts on them"
