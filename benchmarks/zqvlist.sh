#!/usr/bin/env bash
# usage: benchmarks/zqvlist.sh [zqvlist_bench arguments...]
# The virtual-disk library's listing of 1,000 static images (KP_BENCH_IMAGES)
# with its eight detail workers against the HTTPS stand-in of its tests on
# 127.0.0.1; prints the listing's requests per second and the elapsed time.
# zqvlist_bench comes from KP_BENCH_BUILD (default build/rel, configured when
# it is not); files go under KP_BENCH_TMP (default build/).
set -euo pipefail
case "${1:-}" in -h | --help) sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 0 ;; esac
cd "$(dirname "$0")/.."
build=${KP_BENCH_BUILD:-build/rel}
source benchmarks/benchcommon.sh
release_build zqvlist_bench
bench="$(cd "$build" && pwd)/benchmarks/zqvlist_bench"
images=${KP_BENCH_IMAGES:-1000}
base=${KP_BENCH_TMP:-$PWD/build}
mkdir -p "$base"
work=$(mktemp -d "$base/zqvlist.XXXXXX")
pid=
cleanup() {
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

cd "$work"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 2 \
    -subj /CN=zqvlist-bench-ca -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign \
    >/dev/null 2>&1
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key -out srv.pem -days 2 \
    -subj /CN=appliance -CA ca.pem -CAkey ca.key -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1
printf '{"users": {"vdisk": "s3cret"}, "images": {"count": %d}}' "$images" >config.json
python3 "$OLDPWD/tests/ZQVDiskSDK/zqrest_standin.py" srv.pem srv.key config.json /dev/null port >standin.log 2>&1 &
pid=$!
for _ in $(seq 100); do [ -f port ] && break; sleep 0.1; done
[ -f port ] || { echo "the stand-in did not start" >&2; exit 1; }

start=$(date +%s.%N)
SSL_CERT_FILE="$work/ca.pem" SSL_CERT_DIR="$work/nocerts" ZQV_BENCH_PORT=$(cat port) ZQV_BENCH_IMAGES=$images \
    "$bench" --benchmark_format=json "$@" >result.json
end=$(date +%s.%N)
python3 - result.json "$start" "$end" "$images" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["benchmarks"][0]
if r.get("error_occurred"):
    sys.exit("zqvlist_bench: " + r.get("error_message", "failed"))
print("static images listed:   %s per listing, %d listings" % (sys.argv[4], r["iterations"]))
print("requests per second:    %.0f" % r["requests_per_second"])
print("time per listing:       %.1f ms" % r["real_time"])
print("elapsed (all listings): %.2f s" % (float(sys.argv[3]) - float(sys.argv[2])))
PY
