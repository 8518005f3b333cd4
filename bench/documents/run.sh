#!/usr/bin/env bash
# CycloneDX validation as the SBOM crafter does it (ValidateCycloneDX, the
# embedded 1.6 texts) beside python3-jsonschema's Draft7Validator on the
# same texts and the same generated files, whole processes, formats on:
#   (a) the published 1.6 schema on a 4 MB SBOM (the peer compares
#       "uniqueItems" pairwise: about a minute), target >= 50x
#   (b) a copy without "uniqueItems" on a 30 MB SBOM, target >= 20x
# Also the first-use compile of the CycloneDX and AsyncAPI families
# (targets < 100 and < 150 ms).
#
#   bench/documents/run.sh [build-dir]     # an optimised build, e.g. Release:
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build-release --target documents_bench
#
# Not run in CI.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
ours=$build/bench/documents/documents_bench
[ -x "$ours" ] || { echo "build $ours first: cmake --build $build --target documents_bench"; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed"; exit 1; }
schemas=$build/schemas
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

python3 bench/jsonschema/strip_unique_items.py "$schemas/cyclonedx-bom-1.6.json" "$tmp/bom-1.6-nouniq.json"
python3 bench/jsonschema/gen_sbom.py 4 "$tmp/sbom4.json"
python3 bench/jsonschema/gen_sbom.py 30 "$tmp/sbom30.json"
res=("$schemas/cyclonedx-spdx.json" "$schemas/cyclonedx-jsf-0.82.json")

# measure NAME CMD...: best of RUNS (default 3) wall times, peak RSS of the
# last run; the command must print "valid".
measure() {
  local name=$1 best="" rss out t
  shift
  for _ in $(seq "${RUNS:-3}"); do
    out=$(/usr/bin/time -f "TIME %e %M" "$@" 2>"$tmp/err" | tail -1)
    case "$out" in valid) ;; *) echo "$name: not valid: $out $(head -c 400 "$tmp/err")"; exit 1;; esac
    read -r t rss < <(awk '/^TIME/ {print $2, $3}' "$tmp/err")
    if [ -z "$best" ] || awk "BEGIN {exit !($t < $best)}"; then best=$t; fi
  done
  echo "$name $best $rss" >>"$tmp/results"
}
py=(/usr/bin/python3 bench/jsonschema/python_validate.py)
measure a-ours "$ours" cyclonedx "$tmp/sbom4.json"
RUNS=1 measure a-python "${py[@]}" "$schemas/cyclonedx-bom-1.6.json" "$tmp/sbom4.json" "${res[@]}"
measure b-ours "$ours" schema "$tmp/bom-1.6-nouniq.json" "$tmp/sbom30.json" "${res[@]}"
RUNS=1 measure b-python "${py[@]}" "$tmp/bom-1.6-nouniq.json" "$tmp/sbom30.json" "${res[@]}"
"$ours" compile

python3 - "$tmp/results" <<'PY'
import sys
r = {n: (float(t), int(k)) for n, t, k in (l.split() for l in open(sys.argv[1]))}
for n, (t, k) in r.items():
    print(f"  {n:<10} {t:8.2f} s  {k / 1024:8.1f} MiB")
ra = r["a-python"][0] / r["a-ours"][0]
rb = r["b-python"][0] / r["b-ours"][0]
print(f"ratios: (a) python/ours {ra:.1f}x (target >= 50), (b) python/ours {rb:.1f}x (target >= 20)")
print("PASS" if ra >= 50 and rb >= 20 else "FAIL")
PY
