#!/usr/bin/env bash
# kelsave_random_chain_test.sh KELSAVE KELRECOVER SEED [INCREMENTALS]: a
# random tree made from SEED (random_tree.py: files from empty to 1.2 MB,
# some of equal content, hard links across folders, symbolic
# links, odd names, owners root, 1234 and nobody, modes with set-id bits,
# user attributes, access and default ACLs), its full and INCREMENTALS
# (default 4) incrementals with random changes of every kind between them
# (same-size rewrites with the time put back by touch -d, alone and beside a
# chmod, chown, attribute or ACL change, rewrites of hard-linked files, other
# sizes, mode, owner, attribute, ACL and time changes, renames and moved
# folders, a file that becomes a folder, a folder a file, a file a link and
# back, link retargets, removals, new files, folders, links and hard links).
# Each backup is taken in seconds of its own (before_backup, after_backup) on
# kelsave's defaults and must end 0 counted a success; a snapshot of the tree
# is taken as it starts. Once all are made, every backup is restored by
# kelrecover -S <id> -d <folder> and compared entry by entry with its
# snapshot: kind, content (SHA-256), size, mode, owner, time to the second,
# link target, hard-link groups, getfattr and getfacl. A difference names the
# seed, the backup (0 the full) and the entry, and prints that step's changes.
# The same seed gives the same tree and changes: benchmarks/random_chains.sh
# runs any number of seeds.
#
# Runs itself again in a mount namespace of its own with a private /opt and
# an /etc/hosts that names ::1, so nothing outside its folder is touched.
set -euo pipefail
kelsave=$1
kelrecover=$2
seed=$3
steps=${4:-4}
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=kelsave_install_lib.sh
source "$here/kelsave_install_lib.sh"
kelsave_enter 77 "$0" "$@"
needs_tools python3 setfattr getfattr setfacl getfacl touch

kelsave_workdir kelsave-random-chain
# shellcheck source=fbbdemo_lib.sh
source "$here/fbbdemo_lib.sh"
kelsave_install
kelsave_appliance_env

tree() { python3 "$here/random_tree.py" "$@"; }
src="$work/src"
tree make "$seed" "$src" || fail "seed $seed: random_tree.py could not make the tree"

ids=()
for ((step = 0; step <= steps; step++)); do
    level=()
    if [ "$step" -gt 0 ]; then
        tree change "$seed" "$step" "$src" >"$work/changes.$step" ||
            fail "seed $seed: random_tree.py could not make the changes of step $step"
        level=(-l incr)
    fi
    startcase "seed $seed, backup $step"
    tree snapshot "$src" "$work/snap.$step.json" || fail "seed $seed: no snapshot of step $step"
    before=$failures
    kelsave_backup "backup.$step" "${target[@]}" ${level[@]+"${level[@]}"} "$src"
    [ "$step" -eq 0 ] || grep -q "level: incr, tech: FBB" "$work/backup.$step.out" ||
        casefail "backup $step is no incremental"
    for one in ${ids[@]+"${ids[@]}"}; do
        [ "$one" != "$id" ] || casefail "backup $step gave the id $id of an earlier backup"
    done
    # A chain with a failed link ends there; the backups made before it are restored.
    [ "$failures" -eq "$before" ] || break
    ids+=("$id")
done

for ((step = 0; step < ${#ids[@]}; step++)); do
    id=${ids[$step]}
    startcase "seed $seed, restore of backup $step ($id)"
    rm -rf "$work/back.$step"
    kelrecover_run "restore.$step" "$work" -d "$work/back.$step"
    if [ "$status" -ne 0 ]; then
        tail -n 15 "$work/restore.$step.out" >&2
        casefail "the restore of backup $step ($id) gave exit $status"
        continue
    fi
    if [ ! -d "$work/back.$step$src" ]; then
        casefail "the restore of backup $step ($id) made no $work/back.$step$src"
        continue
    fi
    tree snapshot "$work/back.$step$src" "$work/back.$step.json" || fail "no snapshot of restore $step"
    if ! tree compare "$work/snap.$step.json" "$work/back.$step.json" >"$work/compare.$step" 2>&1; then
        note "seed $seed, backup $step ($id) restores other than the tree it was taken of:"
        head -n 40 "$work/compare.$step" >&2
        [ "$step" -eq 0 ] || { note "the changes before backup $step:"; cat "$work/changes.$step" >&2; }
        casefail "seed $seed, backup $step ($id): $(grep -c . "$work/compare.$step") entries differ"
    fi
done

finish "seed $seed: a full and $steps incrementals of a random tree restore equal"
