#!/usr/bin/env bash
# usage: benchmarks/discovery_copies.sh [ROWS...]
# kelcon's "discovery" of "COPIES" over local catalogues of 2,500 and 25,000
# rows (or the ROWS given), made with sqlite3: one context asks for every
# copy of one asset, so the command pages through the whole table. Prints per
# catalogue the copies written to the results file, the best wall seconds and
# that run's peak RSS (/usr/bin/time -v), and the peak RSS of each catalogue
# against the first: paging keeps memory flat, so the ratio stays near 1
# while the rows grow tenfold. Runs KP_BENCH_RUNS times each (default 2).
# Needs root (a private /opt in a mount namespace, where kelcon reads the
# catalogue). kelcon comes from KP_BENCH_BUILD (default build/rel, configured
# when it is not); files go under KP_BENCH_TMP (default build/), removed at
# the end.
set -euo pipefail
case "${1:-}" in -h | --help) sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 0 ;; esac
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
    echo "discovery_copies.sh: needs root (a private /opt)" >&2
    exit 2
fi
build=${KP_BENCH_BUILD:-build/rel}
runs=${KP_BENCH_RUNS:-2}
source benchmarks/benchcommon.sh
if [ -z "${KP_DISCOVERY_INNER:-}" ]; then
    release_build kelcon
    # The private /opt must not leak into the host's mount table.
    exec env KP_DISCOVERY_INNER=1 unshare -m --propagation private "$0" "$@"
fi
kelcon="$(cd "$build" && pwd)/bin/kelcon"
[ $# -gt 0 ] || set -- 2500 25000
base=${KP_BENCH_TMP:-$PWD/build}
mkdir -p "$base"
out=$(mktemp -d "$base/discovery.XXXXXX")
cleanup() {
    umount /opt 2>/dev/null || true
    rm -rf "$out"
}
trap cleanup EXIT

mkdir -p "$out/opt"
mount --bind "$out/opt" /opt
install=/opt/quenapps/fileward
catalog=$install/settings/fwdb.rec

# One asset's rows of the "#" kind, each with a few files, as a backup leaves them.
make_catalog() {
    rm -rf "$install"
    mkdir -p "$install"/{settings,tmp,logs}
    sqlite3 "$catalog" <<SQL
CREATE TABLE tbl_backups (transactionID INTEGER, savesetName TEXT, backupLevel TEXT, technology TEXT,
  startTime INTEGER, savesetRetention INTEGER, sizeInBytes INTEGER, devicePath TEXT, zqhostName TEXT,
  zqUser TEXT, subspace TEXT, files TEXT, mdataFile TEXT NOT NULL DEFAULT '', xdr BLOB, jobId TEXT,
  isbackupdeleted INTEGER, naturalId TEXT, endTime INTEGER, basePath TEXT);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $1)
INSERT INTO tbl_backups (transactionID, savesetName, backupLevel, technology, startTime, sizeInBytes,
  devicePath, zqhostName, zqUser, files, jobId, naturalId, endTime, basePath)
SELECT i, '/data', CASE WHEN i % 7 = 1 THEN 'full' ELSE 'incr' END, 'FBB', 1000000 + i, 4096 * i, 'su1',
  'zq1', 'backup', '#/data/a' || i || '#/data/b' || i || '#/data/c' || i || '#', 'job-' || i, 'nid-1',
  1000100 + i, 'client7' FROM n;
SQL
}

printf '%-10s %10s %10s %14s %10s\n' rows copies seconds "peak RSS KiB" "RSS ratio"
first=
for rows in "$@"; do
    make_catalog "$rows"
    results=$out/copies-$rows.json
    printf '%s' '{"command": "discovery", "arguments": {"discoveryType": "COPIES", "discoveryArguments":
 {"resultsFilename": "'"$results"'", "copyDiscoveryContextList": [{"asset": {"name": "/data",
 "naturalIds": ["nid-1"]}, "lastBackupEndTime": ""}]}}}' >"$out/request.json"
    read -r _ secs rss < <(measure "discovery-$rows" \
        sh -c 'rm -f "$1"; BXR_DIR_PATH="$2" "$3" < "$4"' sh "$results" "$install" "$kelcon" "$out/request.json")
    if [ "$(jq -r '.errors | length' "$out/discovery-$rows.out")" != 0 ]; then
        echo "discovery over $rows rows answered with errors:" >&2
        cat "$out/discovery-$rows.out" >&2
        exit 1
    fi
    copies=$(jq '.copies | length' "$results")
    [ "$copies" = "$rows" ] || { echo "discovery over $rows rows wrote $copies copies" >&2; exit 1; }
    first=${first:-$rss}
    printf '%-10s %10s %10s %14s %10s\n' "$rows" "$copies" "$secs" "$rss" \
        "$(awk -v a="$rss" -v b="$first" 'BEGIN { printf "%.2f", a / b }')"
done
