#!/usr/bin/env bash
# readme_same_test.sh INSTALLED: the comparison helper of "Using the
# installed agent" (docs/INSTALLED.md: need, meta, same), as it is defined there, says "equal"
# only for two folders whose files, ACLs and extended attributes agree, and
# fails, naming the tool, where getfacl or getfattr is missing, rather than
# calling two folders equal that it could not compare.
set -euo pipefail
readme=$1
for tool in setfacl getfacl setfattr getfattr; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing (scripts/setup installs acl and attr)"; exit 77; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/same.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

# The helper's lines of the section's first block, as they stand.
awk '/^## / { on = ($0 == "## Using the installed agent") } on' "$readme" |
    awk '/^```sh$/ { n++; next } /^```/ { if (n == 1) exit } n == 1' |
    awk '/^(need|meta|same)\(\) / { keep = 1 } keep { print; keep = /\\$|&&$/ }' >"$work/helper.sh"
for f in need meta same; do grep -q "^$f() " "$work/helper.sh" || fail "docs/INSTALLED.md's first block defines no $f()"; done

# Two folders alike in their files; b's file has an ACL entry and an attribute that a's lacks.
mkdir -p "$work/a/sub" "$work/b/sub" "$work/c/sub"
for d in a b c; do echo hello >"$work/$d/sub/f"; done
setfacl -m u:nobody:r-- "$work/b/sub/f"
setfattr -n user.note -v kept "$work/c/sub/f"

# A PATH that holds what the helper calls, less the tools named.
path_without() {
    local bin="$work/bin-$*" t
    mkdir -p "$bin"
    for t in sh find sort xargs diff getfacl getfattr; do
        case " $* " in *" $t "*) continue ;; esac
        ln -sf "$(command -v "$t")" "$bin/$t"
    done
    echo "$bin"
}
# run PATH A B: the helper's same A B under PATH; prints its output, then its exit code.
run() {
    local status=0 out
    out=$(PATH=$1 "$BASH" -c 'source "$0"; same "$1" "$2"' "$work/helper.sh" "$work/$2" "$work/$3" 2>&1) || status=$?
    printf '%s\n(exit %s)\n' "$out" "$status"
}

full=$(path_without none)
# The cases: PATH, the folders, what it prints.
check() {
    local got
    got=$(run "$1" "$2" "$3")
    [ "$got" = "$4" ] || fail "same $2 $3 with PATH lacking ${5:-nothing}: printed
$got
where the helper of docs/INSTALLED.md should print
$4"
}
check "$full" a a $'equal\n(exit 0)'
check "$full" a b $'\n(exit 1)'
check "$full" a c $'\n(exit 1)'
check "$(path_without getfacl)" a a $'getfacl is missing: apt-get install acl\n(exit 1)' getfacl
check "$(path_without getfacl)" a b $'getfacl is missing: apt-get install acl\n(exit 1)' getfacl
check "$(path_without getfattr)" a c $'getfattr is missing: apt-get install attr\n(exit 1)' getfattr
check "$(path_without getfacl getfattr)" a a $'getfacl is missing: apt-get install acl\n(exit 1)' "getfacl getfattr"
echo "PASS: the same of docs/INSTALLED.md says equal only for folders alike in files, ACLs and attributes, and names a missing tool"
