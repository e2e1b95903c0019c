#!/usr/bin/env bash
# package_test.sh BUILD INSTALLED: the Debian package of BUILD installed as dpkg
# installs it, and "Using the installed agent" (the document INSTALLED,
# docs/INSTALLED.md) run from the installed files alone.
#
# The package is made with CPack's DEB generator from BUILD (a plain build
# the suite has built), into a folder of the test's own; its data archive
# carries neither ./opt/ nor ./var/opt/ (the base system's, listed by no
# package), and lintian reports no error, no hardening tag (fortified
# functions aside where BUILD does not optimise) and nothing of the manual
# pages. Everything else runs in a mount
# namespace of its own: /usr and /var/lib/dpkg are overlays whose changes go
# to a tmpfs, /opt, /var/opt, /srv and man's cache are fresh folders, and
# /etc/hosts names ::1; nothing of the machine's own files changes. Exit 77 (a
# skip) where no such namespace can be made.
#
# In it: dpkg -i, and dpkg -r at once, which names nothing it kept and leaves
# /opt, /var/opt and /usr/bin; dpkg -i again (the maintainer scripts run)
# records none of the base system's folders as the package's; every program
# and tool installed answers --help with exit code 0, keladmin, keltool (/usr/bin),
# kelsave, kelrecover, kelcon, bxrsave and bxriscsi (/usr/sbin) answer it from PATH, and man finds the page
# of each program in bin/ and on PATH, whose FILES section names both places;
# dpkg -L lists every installed file and folder; the installed RUNPATHs and links name nothing of the build
# folder; every block of the README section runs as it stands in an
# environment that names nothing of the build (readme_steps_lib.sh compares
# each command's output with the README's comments); a copy of the installed
# folder elsewhere refuses to run with the one line that names both library
# files; dpkg -r keeps the catalogue, the credential store, the logs and the
# backups, and after dpkg -i again a backup made before is listed and
# restored whole (diff -r, getfacl, getfattr); dpkg -P removes the agent's
# folders, keeps the backups and says where they are; through both dpkg
# removes none of the base system's folders.
set -euo pipefail
build=$(cd "$1" && pwd)
readme=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
here=$(cd "$(dirname "$0")" && pwd)
agent=/opt/quenapps/fileward
backups=/var/opt/quenapps/zqpstub

# shellcheck source=package_lib.sh
source "$here/package_lib.sh"
package_enter "$build" package "$0" "$@"
n=$work/ns
mkdir -p "$n"
# Overlays need upper folders on a file system that can hold them: a tmpfs of the test's own.
if ! mount -t tmpfs -o mode=0755 tmpfs "$n"; then
    echo "SKIP: no tmpfs in a private mount namespace"
    exit 77
fi
mkdir -p "$n"/{usr-up,usr-work,dpkg-up,dpkg-work,opt,varopt,srv,tmp,home,steps,mancache}
if ! mount -t overlay overlay -o "lowerdir=/usr,upperdir=$n/usr-up,workdir=$n/usr-work" /usr ||
    ! mount -t overlay overlay -o "lowerdir=/var/lib/dpkg,upperdir=$n/dpkg-up,workdir=$n/dpkg-work" /var/lib/dpkg; then
    echo "SKIP: no overlay on /usr and /var/lib/dpkg in a private mount namespace"
    exit 77
fi
# Debian's base system has both folders; the test makes nothing outside its own.
for dir in /var/opt /srv; do
    [ -d "$dir" ] || { echo "FAILED: no $dir to bind a fresh folder on"; exit 1; }
done
mount --bind "$n/opt" /opt
mount --bind "$n/varopt" /var/opt
mount --bind "$n/srv" /srv
# man keeps its index and formatted pages there: the test's own, empty.
if [ -d /var/cache/man ]; then
    mount --bind "$n/mancache" /var/cache/man
fi
{ cat /etc/hosts; echo "::1 localhost ip6-localhost"; } >"$n/hosts"
mount --bind "$n/hosts" /etc/hosts
chmod 1777 "$n/tmp"

failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}
# dpkg ACTION ARG: dpkg with its log in the test's folder; its output into $n/dpkg.out.
dpkg_run() {
    dpkg --log="$n/dpkg.log" "$@" >"$n/dpkg.out" 2>&1
}
# What a user's shell holds on this machine, and nothing of the build.
user_env=(env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME="$n/home"
    TMPDIR="$n/tmp" LANG=C.UTF-8 TERM=dumb)

# The base system's folders that no package lists: never the package's.
base_folders=(/opt /var/opt)
# kept_base STEP: after STEP, each base folder is there and dpkg tried to remove none.
kept_base() {
    local dir
    for dir in /opt /var/opt /usr/bin /usr/sbin; do
        [ -d "$dir" ] || fail "$1 removed $dir"
    done
    ! grep -E 'unable to (remove|delete).*directory' "$n/dpkg.out" || fail "$1 tried to remove a folder not its own"
}

# 1. Installed as dpkg installs it, and removed at once: nothing was made, nothing is named.
if ! dpkg_run -i "$deb"; then
    cat "$n/dpkg.out"
    echo "FAILED: dpkg -i $(basename "$deb")"
    exit 1
fi
dpkg_run -r garrison || fail "dpkg -r garrison right after dpkg -i: $(cat "$n/dpkg.out")"
! grep '^garrison:' "$n/dpkg.out" || fail "dpkg -r right after dpkg -i named what is not there"
kept_base "dpkg -r right after dpkg -i"
[ ! -e $agent ] || fail "dpkg -r right after dpkg -i left $(find $agent | head -n 5 | tr '\n' ' ')"
if ! dpkg_run -i "$deb"; then
    cat "$n/dpkg.out"
    echo "FAILED: dpkg -i $(basename "$deb") after dpkg -r"
    exit 1
fi
listed=$(dpkg -L garrison)
for dir in "${base_folders[@]}"; do
    ! grep -qxF "$dir" <<<"$listed" || fail "dpkg records the base system's folder $dir as garrison's"
done
grep -qxF /opt/quenapps <<<"$listed" || fail "dpkg does not record /opt/quenapps as garrison's"
! dpkg-query -S /opt 2>/dev/null | grep -q garrison || fail "dpkg -S /opt names garrison"
for path in $agent $agent/bin $agent/lib $agent/platform \
    $agent/bin/{kelsave,kelrecover,kelcon,keladmin,bxriscsi,bxrsave,keltool} \
    $agent/lib/{libzqvdisk.so,libKeycoffer.so,libObscurel-OpenSSL.so,libcorvcrypt.so,libQuoralink.so,libQuoralinkObj.so,libnfs.so} \
    $agent/platform/{zqpstub,wtdriverctl,libwtdriver.so} \
    $agent/{tmp,logs,settings,config,keycoffer,validation} /usr/bin/keladmin /usr/bin/keltool \
    /usr/sbin/{kelsave,kelrecover,kelcon,bxrsave,bxriscsi} \
    /usr/share/man/man8/{kelsave,kelrecover,kelcon,keladmin,bxriscsi,bxrsave,keltool}.8.gz \
    /usr/share/doc/garrison/{README,CONTRIBUTING}.md \
    /usr/share/doc/garrison/docs/{INSTALLED,NAS,PROGRAMS,ISCSI,LAYOUT,EXIT_CODES,SETTINGS,KELTOOL,SPEED,LIMITS,ARCHITECTURE}.md; do
    grep -qxF "$path" <<<"$listed" || fail "dpkg -L garrison does not list $path"
    [ -e "$path" ] || fail "$path is not installed"
done
# The links between the installed documents hold: each .md a document names beside it is installed.
docs=/usr/share/doc/garrison
for doc in "$docs"/*.md "$docs"/docs/*.md; do
    while IFS= read -r target; do
        [ -f "$(dirname "$doc")/$target" ] || fail "${doc#"$docs"/} links $target, which is not installed"
    done < <(grep -oE '\]\([A-Za-z_./]+\.md' "$doc" | sed 's/^](//' | sort -u)
done
grep -qF '](docs/INSTALLED.md)' "$docs/README.md" || fail "the installed README does not link docs/INSTALLED.md"
# The package's own README: nothing of it needs a checkout.
! grep -nE 'scripts/|build/run' "$docs/README.md" || fail "the installed README names a checkout's scripts or build"
for dir in tmp logs settings config keycoffer validation; do
    mode=$(stat -c %a "$agent/$dir")
    [ "$mode" = 700 ] || fail "$agent/$dir has mode $mode, not 700"
done
for link in /usr/bin/keladmin /usr/bin/keltool /usr/sbin/{kelsave,kelrecover,kelcon,bxrsave,bxriscsi}; do
    [ "$(readlink $link)" = "$agent/bin/$(basename $link)" ] || fail "$link points to $(readlink $link)"
done
# Nothing installed names the build folder: no RUNPATH, no link.
while IFS= read -r file; do
    if [ -L "$file" ]; then
        case "$(readlink "$file")" in "$build"* | *"/build/"*) fail "the link $file points to $(readlink "$file")" ;; esac
    elif head -c 4 "$file" | grep -q 'ELF'; then
        runpath=$(readelf -d "$file" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')
        case "$runpath" in "" | '$ORIGIN' | '$ORIGIN/../lib') ;; *) fail "$file has the RUNPATH $runpath" ;; esac
    fi
done < <(dpkg -L garrison | while IFS= read -r p; do [ -d "$p" ] && [ ! -L "$p" ] || echo "$p"; done)

# Every program and tool installed answers --help: its usage on standard output, exit code 0.
helped=0
for program in $agent/bin/* $agent/platform/*; do
    [ -x "$program" ] && [ -f "$program" ] && [ "${program%.so}" = "$program" ] || continue
    name=${program#"$agent"/}
    status=0
    (cd "$n/home" && "${user_env[@]}" timeout -k 10 120 "$program" --help >"$n/help.out" 2>"$n/help.err" </dev/null) ||
        status=$?
    [ "$status" -eq 0 ] || fail "$name --help: exit $status: $(head -c 300 "$n/help.err")"
    grep -qiE "^ *usage:|^$(basename "$program") " "$n/help.out" ||
        fail "$name --help: no usage on standard output: $(head -c 300 "$n/help.out")"
    helped=$((helped + 1))
done
[ "$helped" -eq 9 ] || fail "$helped programs and tools answered --help, not the 9 installed"
# The programs a person runs by hand answer from PATH as a user's shell finds them.
for name in keladmin keltool kelsave kelrecover kelcon bxrsave bxriscsi; do
    status=0
    (cd "$n/home" && "${user_env[@]}" timeout -k 10 120 bash -c "$name --help" >"$n/help.out" 2>"$n/help.err" </dev/null) ||
        status=$?
    [ "$status" -eq 0 ] || fail "$name --help from PATH: exit $status: $(head -c 300 "$n/help.err")"
    grep -qiE "^ *usage:|^$name " "$n/help.out" || fail "$name --help from PATH: no usage: $(head -c 300 "$n/help.out")"
done
# man finds each program's page (man-db is on every Debian; the file where it is not).
for name in kelsave kelrecover kelcon keladmin bxriscsi bxrsave keltool; do
    if command -v man >/dev/null; then
        page=$("${user_env[@]}" man -w "$name" 2>&1) || true
        [ "$page" = "/usr/share/man/man8/$name.8.gz" ] || fail "man -w $name: $page"
        "${user_env[@]}" MANPAGER=cat man --warnings "$name" >"$n/man.out" 2>"$n/man.err" || true
        grep -q "^NAME" "$n/man.out" && grep -q "$name" "$n/man.out" ||
            fail "man $name shows no page of $name: $(head -c 300 "$n/man.out")"
        [ ! -s "$n/man.err" ] || fail "man --warnings $name: $(head -c 300 "$n/man.err")"
        # Its FILES section says where the program is, and its link on PATH where it has one.
        for where in "$agent/bin/$name" $(find /usr/bin /usr/sbin -maxdepth 1 -name "$name" -lname "$agent/bin/$name"); do
            sed -n '/^FILES/,/^[A-Z]/p' "$n/man.out" | grep -qF "$where" || fail "man $name does not say where it is: $where"
        done
    else
        [ -s "/usr/share/man/man8/$name.8.gz" ] || fail "no manual page /usr/share/man/man8/$name.8.gz"
    fi
done

# 2. The README's road, from the installed files alone.
source "$here/../demo/readme_steps_lib.sh"
count=$(readme_steps "$readme" "Using the installed agent" "$n/steps")
[ "$count" -gt 0 ] || fail "the README has no section \"Using the installed agent\" with commands"
readme_script "$n/steps" "$count" >"$n/script.sh"
(cd "$n/home" && "${user_env[@]}" bash "$n/script.sh") || true
readme_compare "$n/steps" "$count" || failures=$((failures + 1))
[ -z "${KEEP:-}" ] || cp -a "$n/steps" "$n/tmp" "$work/"

# 3. A backup of the test's own fixture, restored after the package was removed and installed again.
src=$n/fixture
mkdir -p "$src/sub dir"
printf 'first\n' >"$src/a.txt"
seq 1 3000 >"$src/sub dir/n.txt"
head -c 70000 /dev/urandom >"$src/b.bin"
ln -s a.txt "$src/link"
setfacl -m u:nobody:r-- "$src/a.txt"
setfattr -n user.seed -v one "$src/b.bin"
chmod 0640 "$src/b.bin"
target=(-a DFA_SI_ZQ_HOST=zq1 -a DFA_SI_ZQ_USER=backup -a DFA_SI_DEVICE_PATH=su1 -a DFA_SI_TECHNOLOGY=fbb)
source=(-h DFA_SI_ZQ_HOST=zq1 -h DFA_SI_DEVICE_PATH=su1 -h DFA_SI_ZQ_USER=backup)
"${user_env[@]}" $agent/bin/kelsave "${target[@]}" "$src" >"$n/kelsave.out" 2>&1 ||
    fail "the installed kelsave did not back up $src: $(tail -n 5 "$n/kelsave.out")"
id=$(sqlite3 $agent/settings/fwdb.rec "select transactionID from tbl_backups where SavesetName = '$src'")
[ -n "$id" ] || fail "no catalogue row of $src"
"${user_env[@]}" keladmin backup query -local >"$n/query.before" 2>&1 || fail "keladmin backup query -local: $(cat "$n/query.before")"
grep -q "$id" "$n/query.before" || fail "keladmin backup query -local does not list $id: $(cat "$n/query.before")"

# 4. A copy of the installed folder elsewhere refuses to run, naming the two library files.
cp -a $agent /srv/copy
set +e
"${user_env[@]}" /srv/copy/bin/kelrecover "${source[@]}" -S "$id" -d "$n/copied" >"$n/copy.out" 2>&1
rc=$?
set -e
# The copy's programs link the copy's libraries; the appliance library they open by name is the
# installation's: a line names both files, and none blames the appliance or the parameters.
want="The library '$agent/lib/libQuoralink.so' is not the file '/srv/copy/(bin/\\.\\./)?lib/libQuoralink.so' this program was started with; a library is loaded from one file only\\."
[ "$rc" != 0 ] || fail "the copied kelrecover ended with 0"
grep -qE "$want" "$n/copy.out" || fail "the copied kelrecover did not say: $want; it said: $(cat "$n/copy.out")"
! grep -E 'Dovrel|Error code: 5008|Parameter\(s\)' "$n/copy.out" ||
    fail "the copied kelrecover blamed the appliance or the parameters: $(cat "$n/copy.out")"
rm -rf /srv/copy

# 5. Removed: what the agent made stays.
dpkg_run -r garrison || fail "dpkg -r garrison: $(cat "$n/dpkg.out")"
grep -qF "garrison: kept the catalogue and settings ($agent/settings), the credential store ($agent/keycoffer), the logs ($agent/logs) and the backups ($backups)" "$n/dpkg.out" ||
    fail "dpkg -r did not say what it kept: $(cat "$n/dpkg.out")"
for kept in $agent/settings/fwdb.rec $agent/keycoffer $agent/logs $backups/zq1; do
    [ -e "$kept" ] || fail "dpkg -r removed $kept"
done
[ ! -e $agent/bin/kelsave ] && [ ! -L /usr/bin/keladmin ] && [ ! -L /usr/sbin/kelsave ] || fail "dpkg -r left the programs"
kept_base "dpkg -r"
dpkg_run -i "$deb" || fail "dpkg -i again: $(cat "$n/dpkg.out")"
"${user_env[@]}" keladmin backup query -local >"$n/query.after" 2>&1 || true
diff -u "$n/query.before" "$n/query.after" >/dev/null ||
    fail "after dpkg -r and dpkg -i keladmin backup query -local lists otherwise: $(diff -u "$n/query.before" "$n/query.after")"
"${user_env[@]}" $agent/bin/kelrecover "${source[@]}" -S "$id" -d "$n/back" >"$n/recover.out" 2>&1 ||
    fail "kelrecover -S $id after dpkg -r and dpkg -i: $(tail -n 5 "$n/recover.out")"
# Modes, owners, ACLs, extended attributes, sizes and link targets, path by path.
metadata() {
    (cd "$1" && find . -print0 | sort -z | xargs -0 sh -c 'getfacl -p "$@"; getfattr -dh "$@"' - &&
        find . -printf '%p %M %u %g %s %l\n' | sort)
}
if diff -r --no-dereference "$src" "$n/back$src" >"$n/diff.out" 2>&1; then
    [ "$(metadata "$src")" = "$(metadata "$n/back$src")" ] || fail "the restored fixture's modes, ACLs or extended attributes differ"
else
    fail "the restored fixture differs: $(head -n 5 "$n/diff.out")"
fi

# 6. Purged: the agent's folders go, the backups stay and are named.
dpkg_run -P garrison || fail "dpkg -P garrison: $(cat "$n/dpkg.out")"
grep -qxF "garrison: the backups of the embedded appliance stay in $backups; remove that folder to delete them." "$n/dpkg.out" ||
    fail "dpkg -P did not say where the backups stay: $(cat "$n/dpkg.out")"
[ ! -e $agent ] || fail "dpkg -P left $(find $agent | head -n 5 | tr '\n' ' ')"
[ -n "$(find $backups/zq1 -name "$id*" | head -n 1)" ] || fail "dpkg -P removed the backup $id from $backups"
[ ! -e /usr/bin/keladmin ] || fail "dpkg -P left /usr/bin/keladmin"
kept_base "dpkg -P"

[ "$failures" -eq 0 ] || exit 1
echo "the package installs, runs the README's $count commands from the installed files, keeps the backups through dpkg -r and -P"
