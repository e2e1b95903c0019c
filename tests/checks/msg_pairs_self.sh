#!/usr/bin/env bash
# usage: msg_pairs_self.sh SOURCE_DIR
# msg_pairs.py refuses the faults it exists for, in a small tree of its own:
# numbers where texts go (the skip-count summary line that crashed kelsave),
# a pair too few, a value without its kind; and passes the sound forms.
set -euo pipefail
check="${1:?usage: msg_pairs_self.sh SOURCE_DIR}/tests/checks/msg_pairs.py"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
expect_fault() {
    local name=$1 text=$2 code
    mkdir -p "$work/$name"
    printf '%s\n' "$text" >"$work/$name/a.cpp"
    code=0
    python3 "$check" "$work/$name" >"$work/$name.out" 2>&1 || code=$?
    if [ "$code" -eq 0 ] || ! grep -q "a.cpp:2:" "$work/$name.out"; then
        echo "FAILED: $name was not refused: $(cat "$work/$name.out")" >&2
        failures=$((failures + 1))
    fi
}
expect_fault numbers 'void f(long n) {
    msg_print(0, 0, 1, "%sName: %s | Count: %ld\n", STX_KIND_TEXT, "<1> ", STX_KIND_TEXT, "/data", STX_KIND_LONG, (long)n);
}'
expect_fault missing_pair 'void f() {
    msg_create(1, 2, "%s of %s", STX_KIND_TEXT, "a");
}'
expect_fault no_kind 'void f(const char *p) {
    msg_print(0, 50000, 2, "Detected ownership override file %s.\n", p);
}'
expect_fault a_number 'void f() {
    msg_print(0, 3, 2, "Error code: %d.\n", STX_KIND_INT, 290913);
}'
# The makers of a thrown failure are checked at their callers.
expect_fault thrown_pair_missing 'void f() {
    kc_fail(157885, "Library %s in %s cannot be loaded.", STX_KIND_TEXT, "a");
}'
expect_fault module_failure_kind 'using modulefailure::fail;
void f(qvb_logger_t *l, const char *p) { fail(l, 7, 2, "No %s.", p); }'
mkdir -p "$work/sound"
cat >"$work/sound/a.cpp" <<'CPP'
void f(const std::string &s, const errinfo *e) {
    msg_print(0, 0, 1, "%1$s and %2$s, %%d\n", STX_KIND_TEXT, s.c_str(), STX_KIND_ERRINFO, e);
    msg_structext_create(5, "%*d", STX_KIND_INT, "4", STX_KIND_INT, std::to_string(7).c_str());
}
template <class... Pairs> errfailure kc_failure(int msgid, const char *form, Pairs... pairs)
{
    return errfailure::of(msg_create(msgid, 5, form, pairs...));
}
void g() { fail("a generic fail is no message printer: %s %s", 1); }
CPP
python3 "$check" "$work/sound" >"$work/sound.out" 2>&1 || {
    echo "FAILED: sound calls were refused: $(cat "$work/sound.out")" >&2
    failures=$((failures + 1))
}
[ "$failures" -eq 0 ] || exit 1
echo "the pair check refuses each fault and passes sound calls"
