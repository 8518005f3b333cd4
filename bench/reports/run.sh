#!/usr/bin/env bash
# Reading large tool reports beside a peer tool run in the same invocation:
#   - JUnit ingest of a generated ~100 MB file (200,000 test cases) against
#     `xmllint --stream --noout`; also its peak memory against the file size;
#   - TruffleHog parsing of 200,000 JSON lines against `jq -c . >/dev/null`.
# Goals: both time ratios at most 1.5, the JUnit peak at most 4x the file.
#
#   bench/reports/run.sh [BUILD_DIR]        # default: build
set -euo pipefail

build=${1:-build}
build=$(cd "$build" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
bench="$build/bench/reports/reports_bench"
[[ -x "$bench" ]] || { echo "missing $bench (ninja -C $build reports_bench)" >&2; exit 2; }
for tool in xmllint jq /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "needs $tool (libxml2-utils, jq, time, python3)" >&2; exit 2; }
done

work=$(mktemp -d /tmp/qb-reports-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

python3 "$here/gen.py" junit "$work/results.xml" 200000
python3 "$here/gen.py" trufflehog "$work/findings.jsonl" 200000
xml_bytes=$(stat -c %s "$work/results.xml")

# Seconds of wall time and peak resident kilobytes of one command.
measure() {
  local out=$1; shift
  /usr/bin/time -f '%e %M' -o "$out" "$@" >/dev/null
}
best() {  # the fastest of three runs: "seconds kilobytes"
  local tag=$1; shift
  local s=999999 kb=0
  for _ in 1 2 3; do
    measure "$work/$tag.time" "$@"
    read -r t m <"$work/$tag.time"
    if awk -v a="$t" -v b="$s" 'BEGIN{exit !(a<b)}'; then s=$t; kb=$m; fi
  done
  echo "$s $kb"
}

read -r ours_junit ours_junit_kb < <(best ours_junit "$bench" junit "$work/results.xml")
read -r peer_junit _ < <(best peer_junit xmllint --stream --noout "$work/results.xml")
read -r ours_th _ < <(best ours_th "$bench" trufflehog "$work/findings.jsonl")
read -r peer_th _ < <(best peer_th sh -c "jq -c . '$work/findings.jsonl' >/dev/null")

awk -v o="$ours_junit" -v p="$peer_junit" -v kb="$ours_junit_kb" -v bytes="$xml_bytes" \
    -v ot="$ours_th" -v pt="$peer_th" 'BEGIN {
  r1 = (p > 0 ? o / p : 0); r2 = (pt > 0 ? ot / pt : 0); mem = kb * 1024 / bytes;
  printf "junit ingest: %.2fs, xmllint --stream: %.2fs, ratio %.2f (goal <= 1.5)\n", o, p, r1;
  printf "junit peak memory: %.0f MiB for a %.0f MiB file, %.2fx (goal <= 4)\n", kb / 1024, bytes / 1048576, mem;
  printf "trufflehog parse: %.2fs, jq -c .: %.2fs, ratio %.2f (goal <= 1.5)\n", ot, pt, r2;
}'
