#!/usr/bin/env bash
# fresh_root_test.sh BUILD README INSTALLED: the Debian package of BUILD installed with
# apt-get into a minimal Debian 12 root, as a new administrator installs it,
# and used there as the README and INSTALLED (docs/INSTALLED.md) say, NAS shares over NFS version 3, NFS
# version 4 and SMB included; then removed and purged.
#
# The root is made by debootstrap (--variant=minbase) from the bookworm main
# source the machine's apt configuration names, once: a tarball of it is kept
# in BUILD/freshroot, and each run unpacks a fresh copy of it. Where no such
# source is configured or it does not answer, the test is skipped (exit 77).
# The package is made as package_test.sh makes it (package_lib.sh).
#
# Everything runs in mount and host-name namespaces of the test's own: the
# root's /proc, /dev and /sys are bound there and go with the namespace. The
# root is made as the README's "Installing the agent" says a host needs: its
# own host name resolving and ::1 in /etc/hosts. In it, in order:
#  1. apt-get install ./garrison_….deb alone: apt resolves the declared
#     dependencies from the mirror, and every installed program and library
#     finds the libraries it links;
#  2. apt-get remove at once, before the agent ever ran: /opt, /var/opt and
#     /usr/bin stay, and the message names only what is there; installed again;
#  3. with nothing but the package and its dependencies installed, a backup by
#     a kelsave work order of a share served over NFS version 3, NFS version 4
#     (nfs-ganesha) and SMB (smbd), each restored by kelrecover -S and compared
#     (diff -r, stat, readlink); the servers run outside the root, on
#     127.0.0.1 in a network namespace of their own, and a read-only bind mount
#     stands in for each share's mount (fresh_root_nas.sh);
#  4. apt-get purge: the agent's folder goes, /opt, /var/opt, /usr/bin and the
#     backups stay, the message names where they are;
#  5. the tools of the README's steps installed with apt-get, the package
#     again, and every block of "Using the installed agent" run as it stands
#     in a root shell of the root (readme_steps_lib.sh compares each
#     command's output with the README's comments);
#  6. apt-get remove, then apt-get purge: what stays and what the messages say.
# Each stage prints the time it took.
set -euo pipefail
build=$(cd "$1" && pwd)
readme=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
installed=$(cd "$(dirname "$3")" && pwd)/$(basename "$3")
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
agent=/opt/quenapps/fileward
backups=/var/opt/quenapps/zqpstub
suite=bookworm
arch=$(dpkg --print-architecture)
cache=$build/freshroot/$suite-minbase-$arch.tar
# The root's own host name (a host-name namespace of the test's own).
rootname=freshroot

# The tools the README's steps use: the README's "Installing the agent" gives
# them in one apt-get install line; where it has none, these.
readme_tools() {
    local line
    line=$(awk '/^## / { s = ($0 == "## Installing the agent") } s' "$readme" | grep -oE 'apt-get install [^`]*' |
        grep -vF './' | head -n 1 || true)
    if [ -n "$line" ]; then
        # shellcheck disable=SC2086
        set -- $line
        shift 2
        for w in "$@"; do case "$w" in -*) ;; *) echo "$w" ;; esac; done
    else
        echo "note: the README's \"Installing the agent\" gives no apt-get install line for its tools" >&2
        printf '%s\n' jq sqlite3 acl attr e2fsprogs libiscsi-bin qemu-utils qemu-block-extra
    fi
}

# The machine's apt sources, one line each: URI SUITE SIGNED-BY ("-" for
# none), those of type deb with the main component, from /etc/apt/sources.list
# and sources.list.d (one-line .list files and deb822 .sources files).
apt_sources() {
    local f
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        awk '$1 == "deb" {
            signed = "-"; i = 2
            if ($2 ~ /^\[/) {
                for (; i <= NF; i++) {
                    if ($i ~ /^\[?signed-by=/) { signed = $i; sub(/^\[?signed-by=/, "", signed); sub(/\]$/, "", signed) }
                    if ($i ~ /\]$/) { i++; break }
                }
            }
            uri = $i; s = $(i + 1); main = 0
            for (j = i + 2; j <= NF; j++) if ($j == "main") main = 1
            if (main) print uri, s, signed
        }' "$f"
    done
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        awk 'function flush(  i, j, nu, ns, u, s) {
                if (types ~ /(^| )deb( |$)/ && comps ~ /(^| )main( |$)/ && tolower(enabled) != "no") {
                    nu = split(uris, u, " "); ns = split(suites, s, " ")
                    for (i = 1; i <= nu; i++) for (j = 1; j <= ns; j++) print u[i], s[j], (signed ~ /^\// ? signed : "-")
                }
                types = uris = suites = comps = signed = enabled = ""
            }
            /^#/ { next }
            /^[[:space:]]*$/ { flush(); next }
            /^[A-Za-z-]+:/ {
                key = tolower(substr($0, 1, index($0, ":") - 1)); val = substr($0, index($0, ":") + 1)
                gsub(/^[ \t]+|[ \t]+$/, "", val)
                if (key == "types") types = val; else if (key == "uris") uris = val
                else if (key == "suites") suites = val; else if (key == "components") comps = val
                else if (key == "signed-by") signed = val; else if (key == "enabled") enabled = val
            }
            END { flush() }' "$f"
    done
}

# stage NAME: ends the stage before (its time printed) and starts NAME.
stage_name=""
stage_start=0
stage() {
    local now
    now=$(date +%s.%N)
    [ -z "$stage_name" ] || awk -v n="$stage_name" -v a="$stage_start" -v b="$now" 'BEGIN { printf "time: %s took %.1f s\n", n, b - a }'
    stage_name=$1
    stage_start=$now
    [ -z "$stage_name" ] || echo "-- $stage_name"
}

if [ "${FRESHROOT_INSIDE:-}" != 1 ]; then
    [ "$(id -u)" = 0 ] || { echo "SKIP: debootstrap, chroot and the namespaces need root"; exit 77; }
    for p in debootstrap chroot unshare flock ganesha.nfsd rpcbind rpcinfo smbd smbpasswd ip jq base64; do
        command -v "$p" >/dev/null || { echo "SKIP: no $p"; exit 77; }
    done
    if ! unshare -m -u --propagation private true 2>/dev/null; then
        echo "SKIP: no private mount and host-name namespace here"
        exit 77
    fi
    base=${TMPDIR:-/tmp}
    work=$(mktemp -d "$base/freshroot.XXXXXX")
    # The namespace, with the root's mounts, is gone when the inner run ends:
    # what is left is plain files.
    trap '[ -n "${KEEP:-}" ] || rm -rf --one-file-system "$work"' EXIT
    started=$(date +%s)

    mapfile -t sources < <(apt_sources | awk -v s="$suite" '$2 == s || $2 == s "-updates" || $2 == s "-security"' | sort -u)
    mirror=""
    why=""
    for line in ${sources[@]+"${sources[@]}"}; do
        read -r uri s signed <<<"$line"
        [ "$s" = "$suite" ] || continue
        if timeout 60 /usr/lib/apt/apt-helper download-file "${uri%/}/dists/$suite/Release" "$work/Release" \
            >"$work/probe.log" 2>&1; then
            mirror=$uri
            keyring=$signed
            break
        fi
        why="${why:+$why; }$uri: $(grep -m1 '^E:' "$work/probe.log" | sed 's/^E: //' || true)"
    done
    if [ -z "$mirror" ]; then
        if [ "${#sources[@]}" -eq 0 ]; then
            echo "SKIP: no apt source of Debian 12 ($suite main) is configured in /etc/apt"
        else
            echo "SKIP: no apt source of Debian 12 ($suite main) answers ($why)"
        fi
        exit 77
    fi
    echo "the root's apt source: $mirror $suite main"

    stage "the package (cpack, lintian)"
    # shellcheck source=package_lib.sh
    source "$here/package_lib.sh"
    package_make "$build" "$work"

    stage "the minimal root (debootstrap, or the cache)"
    mkdir -p "$(dirname "$cache")"
    exec 9>"$cache.lock"
    flock 9
    if [ -f "$cache" ]; then
        echo "the cached root: $cache"
    else
        made=$(mktemp -d "$(dirname "$cache")/make.XXXXXX")
        opts=(--variant=minbase)
        [ "$keyring" = - ] || opts+=("--keyring=$keyring")
        # In a mount namespace of its own: what debootstrap mounts in the root goes with it, even when it is stopped.
        if ! unshare -m --propagation private debootstrap "${opts[@]}" "$suite" "$made/root" "$mirror" \
            >"$made/debootstrap.log" 2>&1; then
            tail -n 20 "$made/debootstrap.log"
            rm -rf --one-file-system "$made"
            echo "FAILED: debootstrap --variant=minbase $suite from $mirror"
            exit 1
        fi
        rm -f "$made"/root/var/cache/apt/archives/*.deb
        tar --numeric-owner --xattrs --xattrs-include='*' -C "$made/root" -cf "$made/root.tar" .
        mv "$made/root.tar" "$cache"
        rm -rf --one-file-system "$made"
        echo "debootstrap made the root and kept it as $cache"
    fi
    exec 9>&-
    stage ""

    printf '%s\n' "${sources[@]}" >"$work/sources"
    set +e
    FRESHROOT_INSIDE=1 FRESHROOT_WORK=$work FRESHROOT_DEB=$deb unshare -m -u --propagation private bash "$0" "$@"
    rc=$?
    set -e
    printf 'time: the whole test took %d s\n' "$(($(date +%s) - started))"
    exit "$rc"
fi

work=$FRESHROOT_WORK
deb=$FRESHROOT_DEB
r=$work/root
failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}
# A stage that cannot go on ends the test.
fatal() {
    echo "FAILED: $*"
    exit 1
}

stage "a fresh copy of the root"
mkdir "$r"
tar --numeric-owner --xattrs --xattrs-include='*' -xpf "$cache" -C "$r"
hostname "$rootname"
echo "$rootname" >"$r/etc/hostname"
# As the README's "Installing the agent" says a host needs: its own name resolving, ::1 named.
cat >"$r/etc/hosts" <<EOF
127.0.0.1 localhost
127.0.1.1 $rootname
::1 localhost ip6-localhost ip6-loopback
EOF
rm -f "$r/etc/resolv.conf"
cat /etc/resolv.conf >"$r/etc/resolv.conf"
# The machine's Debian 12 sources, main only.
rm -f "$r/etc/apt/sources.list" "$r"/etc/apt/sources.list.d/*
while read -r uri s signed; do
    if [ "$signed" = - ]; then echo "deb $uri $s main"; else echo "deb [signed-by=$signed] $uri $s main"; fi
done <"$work/sources" >"$r/etc/apt/sources.list"
# No /etc/mtab, as debootstrap leaves it and many container images have it (a root kept
# from an older run may hold the link it made): the agent reads the kernel's table then.
rm -f "$r/etc/mtab"
mount -t proc proc "$r/proc"
mount --rbind /dev "$r/dev"
mount --rbind /sys "$r/sys"
mount -t tmpfs -o mode=0755 tmpfs "$r/run"
mkdir -p "$r/run/lock"
# inroot COMMAND...: COMMAND in the root, as root's login shell there has it.
inroot() {
    chroot "$r" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
        LANG=C.UTF-8 TERM=dumb DEBIAN_FRONTEND=noninteractive "$@"
}
# apt ARG...: apt-get in the root, in /root, its output in $work/apt.out (the
# carriage returns of dpkg's terminal left out).
apt() {
    local rc=0
    inroot sh -c 'cd /root && exec apt-get -y -q "$@"' apt-get "$@" >"$work/apt.out" 2>&1 || rc=$?
    sed -i 's/\r//g' "$work/apt.out"
    return "$rc"
}
# there PATH: PATH is in the root, as the root sees it (a link to a path of the root followed).
there() { inroot test -e "$1"; }
name=$(basename "$deb")
cp "$deb" "$r/root/$name"

# The folders that are no package's on a fresh root, which the package must leave.
[ -z "$(inroot dpkg-query -S /opt 2>/dev/null)" ] || echo "note: /opt belongs to a package in the root"
for dir in /opt /var/opt /usr/bin; do [ -d "$r$dir" ] || fatal "the fresh root has no $dir"; done
# kept ACTION WHICH: after ACTION (apt-get remove or purge), /opt, /var/opt
# and /usr/bin are there, and every folder or file that the package's
# messages of the step WHICH ("remove" or "purge": dpkg runs the remove step
# first in a purge) name.
kept() {
    local dir path lines
    for dir in /opt /var/opt /usr/bin; do
        [ -d "$r$dir" ] || fail "after $1 there is no $dir"
    done
    if [ "$2" = remove ]; then
        lines=$(grep '^garrison: kept' "$work/apt.out" || true)
    else
        lines=$(grep '^garrison:' "$work/apt.out" | grep -v '^garrison: kept' || true)
    fi
    while IFS= read -r path; do
        [ -z "$path" ] || there "$path" || fail "after $1 the message names $path, which is not there: $lines"
    done < <(grep -oE '(\(|in )/[^ ;,)]*' <<<"$lines" | sed -E 's/^(\(|in )//; s/\.$//')
}

stage "apt-get update"
apt update || { cat "$work/apt.out"; fatal "apt-get update in the root"; }

stage "apt-get install ./$name (the package alone)"
apt install "./$name" || { cat "$work/apt.out"; fatal "apt-get install ./$name"; }
echo "packages set up: $(grep -c '^Setting up ' "$work/apt.out" || true)"
listed=$(inroot dpkg -L garrison)
for path in $agent/bin/{kelsave,kelrecover,kelcon,keladmin,bxriscsi,bxrsave,keltool} \
    $agent/platform/{zqpstub,wtdriverctl} /usr/bin/keladmin /usr/bin/keltool /usr/sbin/kelsave /usr/sbin/kelrecover; do
    grep -qxF "$path" <<<"$listed" || fail "dpkg -L garrison does not list $path"
    there "$path" || fail "$path is not installed"
done
# Every program and library finds what it links among the declared dependencies.
while IFS= read -r path; do
    [ -f "$r$path" ] && [ ! -L "$r$path" ] && head -c 4 "$r$path" | grep -q ELF || continue
    missing=$(inroot ldd "$path" 2>&1 | grep 'not found' || true)
    [ -z "$missing" ] || fail "$path does not find $(tr -s ' \t\n' ' ' <<<"$missing")"
done <<<"$listed"

stage "apt-get remove before the agent ran"
apt remove garrison || fail "apt-get remove garrison: $(tail -n 5 "$work/apt.out")"
kept "apt-get remove (the agent never run)" remove
[ ! -e "$r$agent/bin/kelsave" ] && [ ! -L "$r/usr/bin/keladmin" ] && [ ! -L "$r/usr/sbin/kelsave" ] || fail "apt-get remove left the programs"
apt install "./$name" || { cat "$work/apt.out"; fatal "apt-get install ./$name again"; }

stage "NFS version 3, NFS version 4 and SMB round trips (the package alone)"
"$repo/tests/support/netns-run" bash "$here/fresh_root_nas.sh" "$r" "$work/nas" || failures=$((failures + 1))

stage "apt-get purge after the NAS backups"
apt purge garrison || fail "apt-get purge garrison: $(tail -n 5 "$work/apt.out")"
kept "apt-get purge" purge
[ ! -e "$r$agent" ] || fail "apt-get purge left $(cd "$r" && find .$agent | head -n 5 | tr '\n' ' ')"
for p in nfs3 nfs4 smb; do
    id=$(cat "$work/nas/$p.id" 2>/dev/null || true)
    [ -z "$id" ] || [ -n "$(find "$r$backups" -name "$id*" 2>/dev/null | head -n 1)" ] ||
        fail "apt-get purge removed the $p backup $id from $backups"
done

stage "the README's tools and the package again"
mapfile -t tools < <(readme_tools)
echo "apt-get install ${tools[*]}"
apt install "${tools[@]}" || { cat "$work/apt.out"; fatal "apt-get install ${tools[*]}"; }
apt install "./$name" || { cat "$work/apt.out"; fatal "apt-get install ./$name after the purge"; }

stage "the README's \"Using the installed agent\" in the root"
# shellcheck source=../demo/readme_steps_lib.sh
source "$repo/tests/demo/readme_steps_lib.sh"
steps=$work/steps
mkdir -p "$steps"
count=$(readme_steps "$installed" "Using the installed agent" "$steps")
[ "$count" -gt 0 ] || fatal "the README has no section \"Using the installed agent\" with commands"
readme_script "$steps" "$count" >"$steps/script.sh"
# The steps' files and the typist that answers their prompts at the same paths in the root.
# shellcheck disable=SC2154 # readme_steps_lib.sh sets readme_steps_here
for dir in "$steps" "$readme_steps_here"; do
    mkdir -p "$r$dir"
    mount --bind "$dir" "$r$dir"
done
mount -o remount,bind,ro "$r$readme_steps_here"
inroot bash -c 'cd /root && exec bash "$1"' steps "$steps/script.sh" || true
readme_compare "$steps" "$count" || failures=$((failures + 1))
umount "$r$steps" "$r$readme_steps_here"

stage "apt-get remove"
apt remove garrison || fail "apt-get remove garrison: $(tail -n 5 "$work/apt.out")"
kept "apt-get remove" remove
# The agent ran: its message names each of what it keeps (package_test.sh checks the words).
for path in $agent/settings $agent/keycoffer $agent/logs $backups; do
    grep '^garrison:' "$work/apt.out" | grep -qF "$path" ||
        fail "apt-get remove did not say that it kept $path: $(grep '^garrison:' "$work/apt.out" || tail -n 5 "$work/apt.out")"
done
for path in $agent/settings/fwdb.rec $agent/keycoffer $agent/logs $backups/zq1; do
    there "$path" || fail "apt-get remove removed $path"
done
[ ! -e "$r$agent/bin/kelsave" ] && [ ! -L "$r/usr/bin/keladmin" ] && [ ! -L "$r/usr/sbin/kelsave" ] || fail "apt-get remove left the programs"

stage "apt-get purge"
apt purge garrison || fail "apt-get purge garrison: $(tail -n 5 "$work/apt.out")"
kept "apt-get purge" purge
grep '^garrison:' "$work/apt.out" | grep -v '^garrison: kept' | grep -qF "$backups" ||
    fail "apt-get purge did not say where the backups stay: $(grep '^garrison:' "$work/apt.out" || tail -n 5 "$work/apt.out")"
[ ! -e "$r$agent" ] || fail "apt-get purge left $(cd "$r" && find .$agent | head -n 5 | tr '\n' ' ')"
[ -n "$(find "$r$backups/zq1" -type f 2>/dev/null | head -n 1)" ] || fail "apt-get purge removed the backups of zq1"
[ -d "$r$backups/nas1" ] || fail "apt-get purge removed the NAS backups"
[ ! -L "$r/usr/bin/keladmin" ] || fail "apt-get purge left /usr/bin/keladmin"
stage ""

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "apt-get installs the package into a fresh Debian 12 root with its dependencies; NFS v3, NFS v4 and SMB shares and the README's $count commands run from it; remove and purge keep /opt and the backups"
