#!/usr/bin/env bash
# manpage_examples_test.sh BUILD INSTALLED: every EXAMPLES block of every manual
# page of the Debian package of BUILD, pasted as it stands on the installed
# package, on a fresh host and again on the host the blocks used, and then
# "Using the installed agent" (the document INSTALLED, docs/INSTALLED.md) on
# that used host.
#
# The package is made and checked as package_test.sh makes it and installed
# by dpkg in a mount namespace of its own (/usr and /var/lib/dpkg overlays on
# a tmpfs, fresh /opt, /var/opt, /srv and man cache, an /etc/hosts naming
# ::1); exit 77 where none can be made. In it, as root from a user's PATH:
# each page's blocks are read from the installed page (each line as man shows
# it), and run in one shell per page, in a folder of its own, the commands
# back to back as a block pasted whole; each must end with 0. What the pages
# take as there is made first: the folder /srv/data, and a block-based backup
# of an ext4 volume mounted read-only on /srv/vol. A page's "id=" line, the
# SSID it says to replace, is given the catalogue's: the full of /srv/data
# (kelrecover), the block-based backup of /srv/vol (keltool, bxriscsi). The
# typed passwords of keladmin's prompts are answered through a
# pseudo-terminal. The restores are compared with their sources, and the
# catalogue holds the backups the examples made. keltool's validate ends
# with 106: kelrecover mounts no block-based backup here.
#
# A failing step says what is missing and how to make it: kelsave(8)'s
# examples before any credential store or appliance folder name the folder
# and the keladmin command that makes it (not the credentials); keltool(8)'s
# validate of an asset that is not there names it and why (109); bxriscsi(8)'s
# example for an SSID no backup has shows the empty image list on the terminal,
# ends 4 and tries no copy; bxrsave(8)'s example names no port mapper or job
# service, and bxrsave without a path says that none was given.
set -euo pipefail
build=$(cd "$1" && pwd)
installed=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
here=$(cd "$(dirname "$0")" && pwd)
agent=/opt/quenapps/fileward

# shellcheck source=package_lib.sh
source "$here/package_lib.sh"
package_enter "$build" manexamples "$0" "$@"
n=$work/ns
mkdir -p "$n"
if ! mount -t tmpfs -o mode=0755 tmpfs "$n"; then
    echo "SKIP: no tmpfs in a private mount namespace"
    exit 77
fi
mkdir -p "$n"/{usr-up,usr-work,dpkg-up,dpkg-work,opt,varopt,srv,tmp,home,mancache}
if ! mount -t overlay overlay -o "lowerdir=/usr,upperdir=$n/usr-up,workdir=$n/usr-work" /usr ||
    ! mount -t overlay overlay -o "lowerdir=/var/lib/dpkg,upperdir=$n/dpkg-up,workdir=$n/dpkg-work" /var/lib/dpkg; then
    echo "SKIP: no overlay on /usr and /var/lib/dpkg in a private mount namespace"
    exit 77
fi
for dir in /var/opt /srv; do
    [ -d "$dir" ] || { echo "FAILED: no $dir to bind a fresh folder on"; exit 1; }
done
mount --bind "$n/opt" /opt
mount --bind "$n/varopt" /var/opt
mount --bind "$n/srv" /srv
[ ! -d /var/cache/man ] || mount --bind "$n/mancache" /var/cache/man
{ cat /etc/hosts; echo "::1 localhost ip6-localhost"; } >"$n/hosts"
mount --bind "$n/hosts" /etc/hosts
chmod 1777 "$n/tmp"
loops=()
cleanup() {
    umount "$n/disk" /srv/vol 2>/dev/null || true
    local l
    for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null || true; done
}
trap cleanup EXIT

failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}
user_env=(env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME="$n/home"
    TMPDIR="$n/tmp" LANG=C.UTF-8 TERM=dumb)

dpkg --log="$n/dpkg.log" -i "$deb" >"$n/dpkg.out" 2>&1 || { cat "$n/dpkg.out"; echo "FAILED: dpkg -i"; exit 1; }
# The pages are read as a user reads them: with man (man-db, the README's tool line).
command -v man >/dev/null || { echo "FAILED: no man here (apt-get install man-db)"; exit 1; }

# What the pages take as there: the folder /srv/data.
mkdir -p /srv/data/sub
echo hello >/srv/data/readme.txt
seq 1 3000 >/srv/data/sub/list.txt

catalogue() { sqlite3 $agent/settings/fwdb.rec "$1"; }
# volume: a block-based backup of a read-only ext4 volume on /srv/vol, as docs/INSTALLED.md makes
# one (the password from the credential store keladmin(8)'s example filled).
volume() {
    mkdir -p /srv/tree/sub /srv/vol
    seq 1 20000 >/srv/tree/sub/numbers
    echo volume >/srv/tree/a
    truncate -s 24M "$n/vol.img"
    mkfs.ext4 -q -d /srv/tree "$n/vol.img"
    loop=$(losetup -f --show "$n/vol.img") || { echo "FAILED: losetup of the volume's image"; exit 1; }
    loops+=("$loop")
    mount -o ro "$loop" /srv/vol
    wtd=(env WTDRIVER_STATE="$n/driver.state")
    "${wtd[@]}" $agent/platform/wtdriverctl version 8 5 268 8.5.268
    "${wtd[@]}" $agent/platform/wtdriverctl track "$loop" 09080706050403020100010203040506
    "${user_env[@]}" WTDRIVER_STATE="$n/driver.state" BXR_BBB_DRIVER_LIBRARY=$agent/platform/libwtdriver.so BXR_BBB_NO_SHADOW=1 \
        kelsave -a DFA_SI_ZQ_HOST=zq1 -a DFA_SI_ZQ_USER=backup -a DFA_SI_DEVICE_PATH=su1 /srv/vol \
        >"$n/bbb.out" 2>&1 || { tail -n 20 "$n/bbb.out"; echo "FAILED: the block-based backup of /srv/vol"; exit 1; }
    bbb=$(catalogue "select transactionID from tbl_backups where technology = 'BBB'")
    [ -n "$bbb" ] || { echo "FAILED: no block-based backup of /srv/vol in the catalogue"; exit 1; }
}

source "$here/../demo/readme_steps_lib.sh"
# blocks PAGE: the page's EXAMPLES blocks as a document of sh blocks, each line with the page's
# escapes undone (a minus, a backslash, a quote, a font change).
blocks() {
    echo "## Examples"
    zcat "/usr/share/man/man8/$1.8.gz" | awk '
        /^\.SH / { inex = ($0 == ".SH EXAMPLES"); next }
        inex && /^\.EX/ { print "```sh"; block = 1; next }
        inex && /^\.EE/ { print "```"; block = 0; next }
        block' | sed -e 's/\\-/-/g' -e 's/\\(dq/"/g' -e 's/\\&//g' -e 's/\\f[BIRP]//g' -e 's/\\e/\\/g'
}
total=0
# steps PAGE DIR ID: the page's blocks as steps in DIR/steps (readme_steps_lib.sh), its "id=" line
# given ID, keltool's validate pinned, keladmin's prompts answered; prints their count.
steps() {
    local page=$1 d=$2 id=$3 count i
    mkdir -p "$d/steps" "$d/run"
    blocks "$page" >"$d/examples.md"
    count=$(readme_steps "$d/examples.md" Examples "$d/steps")
    for ((i = 0; i < count; i++)); do
        if grep -qE '^id=[0-9]+ ' "$d/steps/$i.cmd"; then
            [ -n "$id" ] || fail "$page(8): an SSID to replace, and no backup for it"
            sed -i -E "1s/^id=[0-9]+/id=$id/" "$d/steps/$i.cmd"
        fi
        # kelrecover cannot mount a block-based backup here ("Restore of Block Based Backups is not
        # supported on this platform."), so keltool's validate ends with 106; pinned so that the
        # day it mounts, this line goes.
        if [ "$page" = keltool ] && grep -q 'DFA_SI_OPERATION=validate' "$d/steps/$i.cmd"; then
            echo 106 >"$d/steps/$i.rc"
            echo "Unable to mount the backup" >"$d/steps/$i.says"
        fi
        if grep -q 'keycoffer -set' "$d/steps/$i.cmd"; then
            printf 'Enter password:\tsecret\nType again to confirm:\tsecret\n' >"$d/steps/$i.typed"
        fi
    done
    echo "$count"
}
# run_steps DIR COUNT: the steps pasted whole, in the block's own folder, as a user's shell runs them.
run_steps() {
    readme_script "$1/steps" "$2" paste >"$1/script.sh"
    (cd "$1/run" && "${user_env[@]}" bash "$1/script.sh") || true
}
# page_id PAGE: the SSID the page's "id=" line is given.
page_id() {
    case $1 in
        kelrecover) catalogue "select transactionID from tbl_backups where SavesetName = '/srv/data' and backupLevel = 'full' order by transactionID limit 1" ;;
        keltool | bxriscsi) echo "$bbb" ;;
    esac
}
# page NAME ROUND: its blocks run (in $n/ROUND/NAME), and each command's end compared with the page's.
page() {
    local page=$1 d=$n/$2/$1 count i line
    mkdir -p "$d"
    count=$(steps "$page" "$d" "$(page_id "$page")")
    [ "$count" -gt 0 ] || { fail "$page(8) has no EXAMPLES block"; return; }
    # Each line is as man shows it, so that what is pasted is what runs.
    "${user_env[@]}" MANWIDTH=200 MANPAGER=cat man "$page" 2>/dev/null | sed -e 's/^ *//' -e 's/ *$//' >"$d/shown"
    while IFS= read -r line; do
        line=$(sed -e 's/^ *//' -e 's/ *$//' <<<"$line")
        [ -z "$line" ] || grep -qxF -- "$line" "$d/shown" || fail "$page(8): man does not show the example's line: $line"
    done < <(grep -v '^```\|^## ' "$d/examples.md")
    run_steps "$d" "$count"
    for ((i = 0; i < count; i++)); do
        total=$((total + 1))
        if [ ! -f "$d/steps/$i.got" ]; then
            fail "$page(8), $2: did not run: $(head -n 1 "$d/steps/$i.cmd")"
        elif [ "$(cat "$d/steps/$i.got")" != "$(cat "$d/steps/$i.rc")" ]; then
            fail "$page(8), $2: ended with $(cat "$d/steps/$i.got"), not $(cat "$d/steps/$i.rc"): $(head -n 1 "$d/steps/$i.cmd")"
            tail -n 8 "$d/steps/$i.out" | sed 's/^/  /'
        elif [ -f "$d/steps/$i.says" ] && ! grep -qxF -f "$d/steps/$i.says" "$d/steps/$i.out"; then
            fail "$page(8), $2: did not say $(cat "$d/steps/$i.says"): $(head -n 1 "$d/steps/$i.cmd")"
        fi
    done
}
# failing PAGE NAME ID STEP RC [+TEXT | -TEXT]...: the page's blocks run (in $n/failing/NAME, the
# "id=" line given ID) where one of their steps must fail: step STEP (counted from 0) ends with RC,
# and what it printed holds each +TEXT and no -TEXT.
failing() {
    local page=$1 name=$2 d=$n/failing/$2 id=$3 at=$4 rc=$5 count want
    shift 5
    mkdir -p "$d"
    count=$(steps "$page" "$d" "$id")
    run_steps "$d" "$count"
    local out=$d/steps/$at.out
    if [ ! -f "$d/steps/$at.got" ]; then
        fail "$page(8), $name: the step did not run: $(head -n 1 "$d/steps/$at.cmd")"
        return
    fi
    [ "$(cat "$d/steps/$at.got")" = "$rc" ] ||
        fail "$page(8), $name: ended with $(cat "$d/steps/$at.got"), not $rc: $(head -n 1 "$d/steps/$at.cmd")"
    for want in "$@"; do
        case $want in
            +*) grep -qF -- "${want#+}" "$out" || fail "$page(8), $name: does not say '${want#+}': $(cat "$out")" ;;
            -*) ! grep -qF -- "${want#-}" "$out" || fail "$page(8), $name: says '${want#-}': $(grep -F -- "${want#-}" "$out")" ;;
        esac
    done
}
# Before any credential store, appliance folder or volume: what the failing steps say.
app=/var/opt/quenapps/zqpstub/zq1
failing kelsave no-appliance "" 0 1 "+Store it with 'keladmin keycoffer -set -d=<host> -u=<user> -s=/<unit>'"
failing kelsave no-appliance "" 1 1 "+no folder $app: keladmin keycoffer -set -d=zq1" "-credentials are invalid"
failing keltool no-volume 1798772549 1 109 "+The asset /srv/vol does not exist here: no such file or folder"
[ ! -e $app ] || fail "the failing examples made the appliance folder $app"

page keladmin fresh
volume
for name in kelsave kelcon kelrecover keltool bxrsave bxriscsi; do
    page "$name" fresh
done
# bxriscsi(8)'s example for an SSID no backup has: the empty list said on the terminal, no copy.
failing bxriscsi no-image 1 3 0 "+The image list 'images' names no image (it is empty)" "-Socket bind on port"
failing bxriscsi no-image 1 9 4
for ((i = 0; i < 10; i++)); do
    ! grep -qF "Could not open" "$n/failing/no-image/steps/$i.out" 2>/dev/null || fail "bxriscsi(8) for no image: qemu-img was run"
done
# bxrsave(8)'s example on this host, where no managing service runs: nothing about one.
for text in "Connection refused" portmapper "Check whether the client services" "Cannot determine the job ID"; do
    ! grep -qF -- "$text" "$n"/fresh/bxrsave/steps/*.out || fail "bxrsave(8)'s example says: $(grep -hF -- "$text" "$n"/fresh/bxrsave/steps/*.out)"
done
status=0
"${user_env[@]}" timeout -k 5 60 bxrsave >"$n/bxrsave-none.out" 2>&1 </dev/null || status=$?
[ "$status" -eq 1 ] && [ "$(cat "$n/bxrsave-none.out")" = "bxrsave: no path to save was given; 'bxrsave --help' shows the usage." ] ||
    fail "bxrsave without a path: exit $status: $(cat "$n/bxrsave-none.out")"

# What the examples restored is what was backed up.
diff -r /srv/data /srv/back/srv/data >/dev/null || fail "kelrecover(8)'s whole restore differs from /srv/data"
cmp -s /srv/data/readme.txt /srv/one/readme.txt || fail "kelrecover(8)'s one file differs from /srv/data/readme.txt"
# The disk bxriscsi served: its one partition, from 2 MiB, is the volume.
mkdir -p "$n/disk"
if mount -o ro,loop,offset=2097152 "$n/fresh/bxriscsi/run/disk.raw" "$n/disk" 2>/dev/null; then
    diff -r /srv/vol "$n/disk" >/dev/null || fail "the disk bxriscsi(8)'s example served differs from /srv/vol"
    umount "$n/disk"
else
    fail "bxriscsi(8)'s example copied no disk that mounts"
fi
catalogue "select backupLevel from tbl_backups where SavesetName = '/srv/data' order by transactionID" | tr '\n' ' ' >"$n/levels"
[ "$(cat "$n/levels")" = "full incr full full " ] ||
    fail "the backups of /srv/data are not kelsave(8)'s full and incremental, kelcon(8)'s and bxrsave(8)'s fulls: $(cat "$n/levels")"

# Again, on the host the blocks used: each ends as its page says.
for name in keladmin kelsave kelcon kelrecover keltool bxrsave bxriscsi; do
    page "$name" used
done
# The installed document's steps on that host: each prints what the document says.
mkdir -p "$n/installed"
count=$(readme_steps "$installed" "Using the installed agent" "$n/installed")
[ "$count" -gt 0 ] || fail "docs/INSTALLED.md has no section \"Using the installed agent\" with commands"
readme_script "$n/installed" "$count" >"$n/installed.sh"
(cd "$n/home" && "${user_env[@]}" bash "$n/installed.sh") || true
readme_compare "$n/installed" "$count" || fail "docs/INSTALLED.md on a host that holds other backups"
[ -z "${KEEP:-}" ] || cp -a "$n/fresh" "$n/used" "$n/failing" "$n/installed" $agent/logs "$work/"

[ "$failures" -eq 0 ] || exit 1
echo "the EXAMPLES of the manual pages ran as they stand on the installed package, on a fresh host and a used one: $total commands, each ending as its page says; their failing steps name the cause; docs/INSTALLED.md's $count commands ran on the used host"
