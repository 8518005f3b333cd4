#!/usr/bin/env bash
# Radamsa -M log reading at scale. InspectReport of a 4,900,000-record log
# (~1 GiB) must keep its memory flat (peak RSS well under the file's size);
# ParseReportBytes of it holds the content plus compact records: its peak
# RSS and the bytes it takes per record beyond the content are printed.
# The peer is `wc -l` on the same file, for the ratio of counting speed.
# Then the record and gzip limits are checked once at their full sizes: a
# gzip log of 1 GiB is refused by the policy input's held bound (twice the
# report plus 32 MiB) and counted by the crafter, one byte more is refused
# by the gzip limit on both roads; each refusal is matched by its message.
#
#   bench/radamsa/run.sh [build-dir] [records]   (default 4900000)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
records=${2:-4900000}
bench=$build/bench/radamsa/radamsa_bench
[ -x "$bench" ] || { echo "build $bench first: ninja -C $build radamsa_bench"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
log=$tmp/meta.log
"$bench" gen "$log" "$records"
bytes=$(stat -c %s "$log")
cat "$log" >/dev/null

TIMEFORMAT=%3R
wc_s=$({ time wc -l "$log" >/dev/null; } 2>&1)
inspect=$("$bench" inspect "$log")
inspect_rss=$(/usr/bin/time -f %M "$bench" inspect "$log" 2>&1 >/dev/null | tail -1)
parse=$("$bench" parse "$log")
parse_rss=$(/usr/bin/time -f %M "$bench" parse "$log" 2>&1 >/dev/null | tail -1)

python3 - "$bytes" "$wc_s" "$inspect" "$inspect_rss" "$parse" "$parse_rss" <<'PY'
import json, sys
size, wc = int(sys.argv[1]), float(sys.argv[2])
ins, ins_rss = json.loads(sys.argv[3]), int(sys.argv[4]) * 1024
par, par_rss = json.loads(sys.argv[5]), int(sys.argv[6]) * 1024
mib = size / 2**20
print(f"log: {mib:.0f} MiB, {ins['records']} records")
print(f"InspectReport: {mib / ins['seconds']:.0f} MiB/s, {ins['seconds'] / wc:.1f}x the time of wc -l, "
      f"peak RSS {ins_rss / 2**20:.0f} MiB (target: flat, under 64 MiB)")
per = (par_rss - size) / max(par['records'], 1)
print(f"ParseReportBytes: {mib / par['seconds']:.0f} MiB/s, peak RSS {par_rss / 2**20:.0f} MiB, "
      f"{per:.0f} bytes per record beyond the content")
ok = ins_rss < 64 * 2**20 and ins["records"] == par["records"]
print("PASS" if ok else "FAIL")
sys.exit(0 if ok else 1)
PY
echo "limits at full size:"
"$bench" limits "$tmp"
