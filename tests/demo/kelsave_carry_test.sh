#!/usr/bin/env bash
# kelsave_carry_test.sh KELSAVE KELRECOVER: a chain of kelsave incrementals
# (the folder as an operand) of a tree of folders several levels deep, most
# of whose entries no backup of the chain changes: an unchanged
# incremental, then one small change deep down per incremental (a rewrite,
# a new file, a removal, an ACL-only and an attribute-only change, a new
# hard link), then an unchanged one again on top. The table runs kelsave's
# default container size (an incremental keeps the previous containers and
# writes its own beside them) and 0 (one container a backup, into which an
# incremental copies every unchanged object). Each backup must exit 0,
# count itself a success and call nothing damaged; the unchanged ones read
# no file data; each is restored by kelrecover -S into a fresh folder and
# compared with the tree as it was then (diff -r, stat, readlink, getfacl,
# getfattr).
set -euo pipefail
kelsave=$1
kelrecover=$2
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
kelsave_enter 77 "$0" "$@"
needs_tools setfacl setfattr

top=$(mktemp -d "${TMPDIR:-/tmp}/kelsave-carry.XXXXXX")
trap '[ -n "${KEEP:-}" ] || rm -rf "$top"; umount -l /opt 2>/dev/null || true; umount -l /etc/hosts 2>/dev/null || true' EXIT
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"

# fixture: the tree $src of the fixture of every kind, and folders of many
# small files on every level of a/b/c/d, so runs of unchanged entries lie on
# both sides of each change.
fixture() {
    mkdir -p "$src"
    make_fixture "$src"
    local dir i
    for dir in "$src/a" "$src/a/b" "$src/a/b/c" "$deep" "$src/wide"; do
        mkdir -p "$dir"
        for i in $(seq 1 40); do printf 'entry %s of %s\n' "$i" "${dir#"$src"}" >"$dir/f$i"; done
    done
    head -c 300000 /dev/urandom >"$deep/big"
    printf 'acl later\n' >"$deep/acl.later"
    printf 'attribute later\n' >"$deep/attr.later"
    touch -d '2010-01-01 00:00:00' "$src/a" "$src/a/b" "$src/a/b/c" "$deep" "$src/wide"
}

# The changes, one a case, each made before the case's incremental.
change_none() { :; }
change_rewrite() { printf 'rewritten, same folder\n' >"$deep/f20"; }
change_add() { printf 'new in the deepest folder\n' >"$deep/f20.new"; }
change_remove() { rm "$deep/f7"; }
change_acl() { setfacl -m u:nobody:rw "$deep/acl.later"; }
change_attr() { setfattr -n user.later -v yes "$deep/attr.later"; }
change_link() { ln "$deep/f30" "$src/a/f30.link"; }
cases=(
    "none|an unchanged incremental"
    "rewrite|one file rewritten in a deep folder"
    "add|one file added to a deep folder"
    "remove|one file removed from a deep folder"
    "acl|an ACL-only change in a deep folder"
    "attr|an attribute-only change in a deep folder"
    "link|a hard link added to a deep folder's file"
    "none|an unchanged incremental on top of those"
)

# backup NAME [LEVEL]: kelsave of the tree; sets id.
backup() {
    local name=$1 args=()
    [ "${2:-}" = full ] || args=(-l incr)
    kelsave_backup "$name" "${target[@]}" "${args[@]}" "$src"
}
# restore NAME: kelrecover -S $id compared with the tree.
restore() {
    local name=$1
    rm -rf "${work:?}/$name"
    BXR_MAST=1 run_prog "$name" "$kelrecover" -S "$id" -d "$work/$name" "${recovertarget[@]}"
    [ "$status" -eq 0 ] || casefail "the restore of $name gave exit $status"
    compare "$src" "$work/$name$src" || casefail "the restore of $name differs from the tree"
    rm -rf "${work:?}/$name"
}

for size in "" 0; do
    label=${size:-default}
    work="$top/$label"
    mkdir -p "$work"
    kelsave_install
    kelsave_appliance_env
    # The cell's own container size, none for kelsave's default.
    [ -z "$size" ] || target+=(-a "DFA_SI_CONTAINER_SIZE=$size")
    src="$work/src"
    deep="$src/a/b/c/d"
    fixture

    startcase "size $label: the full restores equal"
    backup full full
    restore restored-full

    n=0
    for c in "${cases[@]}"; do
        n=$((n + 1))
        kind=${c%%|*}
        startcase "size $label: ${c#*|} restores equal"
        "change_$kind"
        backup "incr$n"
        if [ "$kind" = none ]; then
            grep -q "file data transferred: 0 bytes" "$work/incr$n.out" ||
                casefail "the unchanged incremental read file data: $(grep -o 'file data transferred: [0-9]* bytes' "$work/incr$n.out")"
        fi
        restore "restored-incr$n"
    done

    umount -l /opt
    umount -l /etc/hosts
done

finish "kelsave's unchanged and nearly unchanged incrementals of a deep tree restore equal at the default container size and at 0"
