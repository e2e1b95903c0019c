#!/usr/bin/env bash
# usage: benchmarks/same_output.sh [--base REV | --base-build DIR] [--files N] [--keep] [--shift-base N]
# same_output.sh: what this build's backup writes against what an earlier
# build writes for the same tree. A change of speed must leave every stored
# byte as it was; this shows it does.
#
# The base revision (default 74feb0b7: the newest whose stored output this
# build must keep, but for the differences named below; against older ones
# the checked records (no held containers before their fifth form), a
# folder's checksum beside a moved row's kept text, the rows an incremental
# no longer rewrites and the second storage-unit folder kelsave no longer
# writes differ) is built
# Release on its own in $KP_SAME_BASE/<revision> (default /tmp/fbbdemo-base; a git archive of the
# revision, cmake and ninja there; reused when already built; remove it when
# done). This worktree's Release build is $KP_BENCH_BUILD (default build/rel,
# configured and built when needed). Both fbbdemos back up one small tree
# (gen_tree.py: N files of 0 to 64 KiB, default 2000, one 8 MiB file, and a
# link, a hard link, a pipe, an empty folder, a sparse file and an extended
# attribute), a full backup, then 1 % of the files changed and an
# incremental, each build into the same appliance and temporary folder
# paths (renamed aside between runs), with the clock fixed: a preloaded shim
# answers time(), gettimeofday() and clock_gettime(CLOCK_REALTIME) with a
# time set per backup, so the save set ids (the time and a digit) and every
# time the backups store are the same for both builds.
# Then every file of both appliances' storage units, read back through this
# build's library (benchmarks/qlread.py, as for kelsave below), and of both
# temporary folders and the appliances' agent folders (the catalogue and
# the agent's cached metadata file; not its logs, locks, id reservations and
# holder files) must be there for both builds: an SQLite file (metadata
# file, catalogue) must give the same sqlite3 .dump of every table, a
# checked record (*.checked) the same ranges, written and held containers
# with their sizes, round and start, any other file (containers, records) the same
# bytes. Left out, and only these: in a file index, the text of a row whose
# data lie at its own record, which names no container and offset (the row's
# offset and container columns do; compared as the base's text naming them),
# and of such a row an incremental only moved, which keeps its text (its
# access time and the generation above its state's three bits are the
# parent's); the checksum of a folder an
# incremental copied whole from its parent where the base stored "no checksum"
# (0xbad0bad) and every other column of the row is the same; the stand-in's own bookkeeping of shared
# ranges (.zqpstub/shared: donors, maps and counts named by ids of its own;
# the bytes they serve are compared as the library reads them), and in a
# checked record the modification time of each written or held container
# (the appliance's file system sets it, by the real clock the shim does not
# reach) and the start where only one of the two records is of a form that
# keeps it. Any other time the shim does not reach would show as a
# difference, never hide one.
# kelsave backs the same tree up the same way (a full, then the incremental
# after the change) onto the appliance stand-in, each build's kelsave with
# its own build's stand-in library, in a mount namespace of the script's own
# (a private /opt for the install folder, as root; elsewhere its part is left
# out, saying so). Every file of its storage unit is then read back through
# this build's library (benchmarks/qlread.py: zqp_readdir, zqp_read), so the
# bytes are compared as the library hands them back whatever the stand-in
# keeps on disk, and a backup of the base build must read back through this
# build's library; the install folder's settings (the catalogue) and tmp
# folder are compared as files. Exits 1 naming each difference, 2 when it
# cannot run, 0 when all is the same.
#
# Options:
#   --base REV   the revision to compare with (default 74feb0b7)
#   --base-build DIR  a build folder to take the base fbbdemo and kelsave from instead
#                (DIR/bin/fbbdemo, DIR/bin/kelsave, or DIR/demo/ of a build from before
#                bin/; nothing is built)
#   --files N    files of the tree (default 2000)
#   --keep       keep the tree and both appliance folders (their place is printed)
#   --shift-base N  the base build's clock N seconds on: a check of the check,
#                which must then find the ids and times differ
# Run as: benchmarks/same_output.sh [--base REV]; with --base HEAD it must
# find no difference (the same sources twice).
# KP_BENCH_TMP: where the tree and appliance folders go (default build/).
set -euo pipefail
usage() { sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; }
case "${1:-}" in -h | --help) usage; exit 0 ;; esac
cd "$(dirname "$0")/.."
args=("$@")
rev=74feb0b7 basebuild="" files=2000 keep=0 shift=0
while [ $# -gt 0 ]; do
    case "$1" in
    --base) rev=$2; shift 2 ;;
    --base-build) basebuild=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --shift-base) shift=$2; shift 2 ;;
    *) usage >&2; exit 2 ;;
    esac
done
fail() { echo "same_output: $*" >&2; exit 2; }
source benchmarks/benchcommon.sh
# kelsave's install folder is /opt/quenapps/fileward: a private /opt in a
# mount namespace of this script's own.
kel=1
private_mounts ${args[@]+"${args[@]}"} || {
    echo "same_output: no private mount namespace here (needs root): kelsave's output is left out" >&2
    kel=0
}
build=${KP_BENCH_BUILD:-build/rel}
release_build fbbdemo kelsave
cur="$(cd "$build" && pwd)/bin/fbbdemo"
kcur="$(cd "$build" && pwd)/bin/kelsave"
qllib="$(cd "$build" && pwd)/platform/lib/libQuoralink.so"

# The base build: sources of the revision alone, no tests, no benchmarks.
if [ -n "$basebuild" ]; then
    base="$(progdir "$(cd "$basebuild" && pwd)")/fbbdemo"
    kbase="$(dirname "$base")/kelsave"
    [ -x "$base" ] || fail "no fbbdemo in $(dirname "$base")"
    [ "$kel" = 0 ] || [ -x "$kbase" ] || fail "no kelsave in $(dirname "$base")"
    rev=$basebuild
else
    base_programs "$rev" || fail "no base build"
    base="$base_dir/fbbdemo"
    kbase="$base_dir/kelsave"
fi

tmp=${KP_BENCH_TMP:-$PWD/build}
mkdir -p "$tmp"
w=$(mktemp -d "$tmp/same.XXXXXX")
if [ "$keep" = 1 ]; then
    trap '[ "$kel" = 0 ] || umount -l /opt /etc/hosts 2>/dev/null || true' EXIT
else
    trap '[ "$kel" = 0 ] || umount -l /opt /etc/hosts 2>/dev/null || true; rm -rf "$w"' EXIT
fi
if [ "$kel" = 1 ]; then
    kelsave=$kcur # whose library the install names first; each run names its own
    kel_install "$w"
    export ZQPSTUB_AUTOCREATE=0 BXR_DIR_PATH="$install"
fi

# The fixed clock. Only the wall clock: the monotonic clocks the engine
# waits and measures with go on.
cat >"$w/fixclock.c" <<'EOF'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
static time_t fixed(void)
{
    const char *s = getenv("KP_FIXED_TIME");
    return s ? (time_t)atoll(s) : 0;
}
time_t time(time_t *t)
{
    time_t v = fixed();
    if (t) *t = v;
    return v;
}
int gettimeofday(struct timeval *tv, void *tz)
{
    (void)tz;
    if (tv) {
        tv->tv_sec = fixed();
        tv->tv_usec = 0;
    }
    return 0;
}
int clock_gettime(clockid_t c, struct timespec *ts)
{
    static int (*real)(clockid_t, struct timespec *);
    if (c == CLOCK_REALTIME || c == CLOCK_REALTIME_COARSE) {
        ts->tv_sec = fixed();
        ts->tv_nsec = 0;
        return 0;
    }
    if (!real) real = (int (*)(clockid_t, struct timespec *))dlsym(RTLD_NEXT, "clock_gettime");
    return real(c, ts);
}
EOF
cc -O2 -shared -fPIC -o "$w/fixclock.so" "$w/fixclock.c" -ldl || fail "cannot build the fixed clock"

# atrecord.py BASE CUR: in CUR (a copy), a file index row whose text places
# its data at the record ("dataAtRecord") gets the text the base writes: the
# record's container and offset named in it, unless the base's row has the
# same text (a base that writes the place so too). A row the base rewrote only
# because its object moved (every other column the same, the text differing
# but in the access time and the generation above the state's three bits)
# then takes the base's text: this build leaves such a row as it was.
cat >"$w/atrecord.py" <<'EOF'
import re, sqlite3, sys
base, cur = sys.argv[1:]
db = sqlite3.connect(cur)
db.execute("attach ? as base", (base,))
rows = db.execute("select s.rec_index, s.metadata, s.container_id, o.offset from main.tbl_file_idx_stats s "
                  "join main.tbl_file_idx_offsets o using (rec_index) "
                  "where s.metadata like '%\"dataAtRecord\":\"1\"%'").fetchall()
cols = "hash, size, header_size, footer_size, coverage_size, checksum, container_id"
def loose(text):
    text = re.sub(r'"accessTime":"[0-9]*"', '"accessTime":""', text)
    m = re.search(r'"stateChange":"([0-9]+)"\}\}$', text)
    return text[:m.start()] + str(int(m.group(1)) & 7) if m else text
for rec, text, container, offset in rows:
    named = text.replace('"dataAtRecord":"1"', '"dataContainerId":"%d","dataOffset":"%d"'
                         % (container, offset % (1 << 64)), 1)
    old = db.execute("select metadata, %s from base.tbl_file_idx_stats where rec_index = ?" % cols,
                     (rec,)).fetchone()
    # A base that places the data at the record too is compared as it is.
    if old is not None and old[0] == text:
        continue
    mine = db.execute("select %s from main.tbl_file_idx_stats where rec_index = ?" % cols, (rec,)).fetchone()
    if old is not None and old[0] != named and old[1:] == mine and loose(old[0]) == loose(named):
        named = old[0]
    db.execute("update main.tbl_file_idx_stats set metadata = ? where rec_index = ?", (named, rec))
db.commit()
EOF

# checked.py A B: the two checked records hold the same ranges, written
# containers and held containers (path and size; their times are the
# appliance's real clock), round and start (when both keep one); prints the
# first difference.
cat >"$w/checked.py" <<'EOF'
import hashlib, sys
def parse(path):
    b = open(path, "rb").read()
    form = b[:8]
    if form[:7] != b"KPCHKRD" or form[7:8] not in (b"1", b"2", b"3", b"4", b"5") or len(b) < 32:
        return {"bytes": b}
    v = int(form[7:8]); body = b[:-20]
    if hashlib.sha1(body).digest() != b[-20:]:
        return {"bytes": b}
    at = [8]
    def u(n):
        x = int.from_bytes(body[at[0]:at[0] + n], "little"); at[0] += n; return x
    def name():
        n = u(4); t = body[at[0]:at[0] + n]; at[0] += n; return t
    out = {"ranges": [], "written": [], "held": [], "round": 0, "start": None}
    for _ in range(u(4)):
        p = name(); out["ranges"].append((p, [(u(8), u(8)) for _ in range(u(4))]))
    if v >= 2:
        for _ in range(u(4)):
            p = name(); size = u(8); u(8)
            out["written"].append((p, size))
    if v >= 3: out["round"] = u(4)
    if v >= 4: out["start"] = u(8)
    if v >= 5:
        for _ in range(u(4)):
            p = name(); size = u(8); u(8)
            out["held"].append((p, size))
    return out
a, b = parse(sys.argv[1]), parse(sys.argv[2])
if a.get("start") is None or b.get("start") is None:
    a.pop("start", None); b.pop("start", None)
for k in sorted(set(a) | set(b)):
    if a.get(k) != b.get(k):
        print(("%s: %r against %r" % (k, a.get(k), b.get(k)))[:300]); sys.exit(1)
EOF

# The tree: generated files and one of each other kind.
tree="$w/tree"
python3 benchmarks/gen_tree.py "$tree" --small "$files" --min-bytes 0 --max-bytes 65536 --large 1 \
    --large-bytes $((8 << 20)) >/dev/null
ln -s d000/s0000/f000000.bin "$tree/link"
ln "$tree/d000/s0000/f000001.bin" "$tree/hardlink"
mkfifo "$tree/pipe"
mkdir "$tree/empty"
truncate -s 4M "$tree/sparse"
printf 'in the middle' | dd of="$tree/sparse" bs=1 seek=$((2 << 20)) conv=notrunc status=none
setfattr -n user.note -v kept "$tree/d000/s0000/f000002.bin" 2>/dev/null || :
# Files and links read once, a clock tick after the last change, so that
# their access times are past the modification and change times and no
# later read moves them (relatime): the base build's backup would otherwise
# change what the current build's finds.
readall() {
    sleep 0.2
    find "$1" -type f -print0 | xargs -0 cat >/dev/null
    find "$1" -type l -exec readlink {} + >/dev/null
}
readall "$tree"

# run WHICH TIME ARGS...: one backup by the base or current fbbdemo in the
# shared paths, its appliance and temporary folder renamed aside after.
run() {
    local which=$1 at=$2 prog
    shift 2
    prog=$cur
    [ "$which" != base ] || prog=$base at=$((at + shift))
    [ ! -e "$w/$which.app" ] || mv "$w/$which.app" "$w/app"
    [ ! -e "$w/$which.tmp" ] || mv "$w/$which.tmp" "$w/tmp"
    KP_FIXED_TIME=$at LD_PRELOAD="$w/fixclock.so" timeout 600 "$prog" backup "$tree" "$w/app" --temp "$w/tmp" \
        "$@" >"$w/$which.out" 2>&1 || { tail -n 20 "$w/$which.out" >&2; fail "the $which build's backup failed"; }
    mv "$w/app" "$w/$which.app"
    mv "$w/tmp" "$w/$which.tmp"
}
# krun WHICH TIME [incr]: one backup by the base or current kelsave, with
# its own build's stand-in library, in the shared appliance and install
# folder paths, all renamed aside after.
krun() {
    local which=$1 at=$2 prog=$kcur pre=() level=()
    [ "$which" != base ] || prog=$kbase at=$((at + shift))
    if [ "${3:-}" = incr ]; then
        # A level is taken from the command line only in a run the managing
        # service started.
        pre=(env BXR_MAST=1)
        level=(-l incr)
    fi
    ln -sfn "$(dirname "$prog")/../platform/lib/libQuoralink.so" "$install/lib/libQuoralink.so"
    if [ -e "$w/$which.kapp" ]; then
        rm -rf "$install/settings" "$install/tmp"
        mv "$w/$which.kapp" "$w/kapp"
        mv "$w/$which.kset" "$install/settings"
        mv "$w/$which.ktmp" "$install/tmp"
    else
        kel_appliance "$w/kapp"
    fi
    mkdir -p "$w/kcwd"
    # Size 0: the base revision predates the fix that changed what an incremental stores at the
    # default container size, so both builds are compared on one container per backup.
    (cd "$w/kcwd" && KP_FIXED_TIME=$at LD_PRELOAD="$w/fixclock.so" ZQPSTUB_ROOT="$w/kapp" DFA_SI_ZQ_PASSWORD=right \
        timeout 600 ${pre[@]+"${pre[@]}"} "$prog" -a DFA_SI_ZQ_HOST=zq1 -a DFA_SI_ZQ_USER=backup \
        -a DFA_SI_DEVICE_PATH=su1 -a DFA_SI_TECHNOLOGY=fbb -a DFA_SI_CONTAINER_SIZE=0 ${level[@]+"${level[@]}"} \
        "$tree") >"$w/$which.kout" 2>&1 || { tail -n 20 "$w/$which.kout" >&2; fail "the $which build's kelsave failed"; }
    mv "$w/kapp" "$w/$which.kapp"
    mv "$install/settings" "$w/$which.kset"
    mv "$install/tmp" "$w/$which.ktmp"
}
# kread WHICH: the storage unit of WHICH's appliance read back through this
# build's library into WHICH.kread.
kread() {
    mv "$w/$1.kapp" "$w/kapp"
    ZQPSTUB_ROOT="$w/kapp" KP_QL_USER=backup KP_QL_PASSWORD=right \
        python3 benchmarks/qlread.py "$qllib" zq1 su1 "$w/$1.kread" >"$w/$1.qlread" 2>&1 ||
        { cat "$w/$1.qlread" >&2; fail "cannot read the $1 build's kelsave backups back"; }
    mv "$w/kapp" "$w/$1.kapp"
}
# aread WHICH: fbbdemo's storage unit (demo) of WHICH's appliance, the
# appliance folder as the stand-in's host, read back the same way into WHICH.aread.
aread() {
    mv "$w/$1.app" "$w/app"
    ZQPSTUB_ROOT="$w" KP_QL_USER=backup KP_QL_PASSWORD=right \
        python3 benchmarks/qlread.py "$qllib" app demo "$w/$1.aread" >"$w/$1.qlread" 2>&1 ||
        { cat "$w/$1.qlread" >&2; fail "cannot read the $1 build's fbbdemo backups back"; }
    mv "$w/app" "$w/$1.app"
}
# Times past every change made to the tree, the same for both builds.
t0=$(($(date +%s) + 2))
run base "$t0"
run cur "$t0"
if [ "$kel" = 1 ]; then
    krun base "$t0"
    krun cur "$t0"
fi
# The changes come after the full backup's time, as they would.
while [ "$(date +%s)" -le "$t0" ]; do sleep 0.2; done
find "$tree" -type f | sort | awk 'NR % 100 == 0' | while read -r f; do echo "changed" >>"$f"; done
readall "$tree"
t1=$(($(date +%s) + 2))
run base "$t1" --incremental
run cur "$t1" --incremental
if [ "$kel" = 1 ]; then
    krun base "$t1" incr
    krun cur "$t1" incr
    for which in base cur; do
        grep -q "level: incr" "$w/$which.kout" ||
            { tail -n 20 "$w/$which.kout" >&2; fail "the $which build's kelsave made no incremental"; }
        kread "$which"
    done
fi
aread base
aread cur
changed=$((files / 100))
counts=$(grep '^files:' "$w/cur.out")
read -r nread nreused < <(echo "$counts" | sed -n 's/.*read \([0-9]*\), reused \([0-9]*\).*/\1 \2/p') || :
[ "${nread:-0}" -ge "$changed" ] && [ "${nreused:-0}" -gt 0 ] ||
    { cat "$w/cur.out" >&2; fail "the incremental did not read the $changed changed files and reuse the rest"; }

# The comparison.
differ=0
different() { echo "differs: $*"; differ=1; }
issqlite() { [ "$(head -c 15 "$1" | tr -d '\0')" = "SQLite format 3" ]; }
# What is compared: all but the agent's logs, locks (the folder cache's run lock among them), id reservations
# (savetime.given among them: a run's backup id, reserved before it is taken) and the catalogue's
# holder files (empty, named at random), and of fbbdemo's appliance folder the stand-in's own
# records and the storage unit's files as it keeps them (the unit is compared as read back: aread).
listed() { (cd "$1" && find . -type f ! -path './.agent/logs/*' ! -path './.agent/locks/*' \
    ! -path './.agent/ids/*' ! -name 'savetime.given' ! -name '*.holder.*' ! -name '*.lock' ! -path './.zqpstub/*' \
    ! -path './demo/*' | sort); }
sides=(app aread tmp)
[ "$kel" = 0 ] || sides+=(kread kset ktmp)
for side in "${sides[@]}"; do
    diff <(listed "$w/base.$side") <(listed "$w/cur.$side") >"$w/list.diff" ||
        different "the files of the $side folders: $(grep '^[<>]' "$w/list.diff" | head -n 5 | tr '\n' ' ')"
    while read -r f; do
        a="$w/base.$side/$f" b="$w/cur.$side/$f"
        [ -f "$b" ] || continue
        if issqlite "$a" || issqlite "$b"; then
            issqlite "$a" && issqlite "$b" || { different "$side/$f: an SQLite file in one build only"; continue; }
            # One difference is meant: a folder an incremental copied whole from its parent now
            # keeps the checksum its parent recorded where the base stored the appliance's
            # "no checksum" (0xbad0bad); such a row, equal in every other column, counts as equal.
            cp "$b" "$w/b.db"
            if sqlite3 "$a" "select 1 from sqlite_master where name = 'tbl_file_idx_stats'" | grep -q 1 &&
                sqlite3 "$b" "select 1 from sqlite_master where name = 'tbl_file_idx_stats'" | grep -q 1; then
                sqlite3 "$w/b.db" "attach '$a' as base; update main.tbl_file_idx_stats set checksum = 195890093
                    where rec_index in (select s.rec_index from main.tbl_file_idx_stats s
                    join base.tbl_file_idx_stats t using (rec_index) where t.checksum = 195890093
                    and s.checksum is not t.checksum and s.hash is t.hash and s.metadata is t.metadata
                    and s.size is t.size and s.header_size is t.header_size and s.footer_size is t.footer_size
                    and s.coverage_size is t.coverage_size and s.container_id is t.container_id)" ||
                    fail "sqlite3 cannot read $f"
                python3 "$w/atrecord.py" "$a" "$w/b.db" || fail "cannot read the rows of $f"
            fi
            sqlite3 "$a" .dump >"$w/a.sql" && sqlite3 "$w/b.db" .dump >"$w/b.sql" ||
                fail "sqlite3 cannot read $f"
            diff "$w/a.sql" "$w/b.sql" >"$w/sql.diff" ||
                different "$side/$f (sqlite dump): $(head -n 4 "$w/sql.diff" | cut -c1-160 | tr '\n' ' ')"
        elif [ "${f%.checked}" != "$f" ]; then
            python3 "$w/checked.py" "$a" "$b" >"$w/cmp.out" 2>&1 || different "$side/$f: $(cat "$w/cmp.out")"
        else
            cmp "$a" "$b" >"$w/cmp.out" 2>&1 || different "$side/$f: $(cat "$w/cmp.out")"
        fi
    done < <(listed "$w/base.$side")
done
n=$(listed "$w/cur.aread" | wc -l)
[ "$keep" = 0 ] || echo "kept in $w"
if [ "$differ" != 0 ]; then
    echo "same_output: the output of $rev and of this build differ (above)" >&2
    exit 1
fi
if [ "$kel" = 1 ]; then
    k=$(listed "$w/cur.kread" | wc -l)
    echo "same output: $n files of fbbdemo's full backup and incremental (${counts#files: }) and $k files of" \
        "kelsave's (read through the library), $rev against this build"
else
    echo "same output: $n files of a full backup and an incremental (${counts#files: }), $rev against this build" \
        "(kelsave's left out)"
fi
