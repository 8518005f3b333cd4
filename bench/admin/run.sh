#!/usr/bin/env bash
# `workflow workflow-run describe` of one run with 5,000 materials and 20,000
# events from a local fake control plane, as JSON and as the table with its
# timeline: wall time and peak RSS of each, and the JSON form against `jq .`
# re-printing the same document (target: at most 2x). The table's timeline
# of 20,000 events should take well under a second. Measure a Release build:
#
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build-rel --target quillbeam qb-fake-run-describe
#   bench/admin/run.sh build-rel/quillbeam build-rel/qb-fake-run-describe
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=${1:-build/quillbeam}
fake=${2:-build/qb-fake-run-describe}
materials=${MATERIALS:-5000}
events=${EVENTS:-20000}
tmp=$(mktemp -d)
pid=
cleanup() { [[ -n "$pid" ]] && kill "$pid" 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT

"$fake" "$materials" "$events" >"$tmp/fake" &
pid=$!
for _ in $(seq 600); do [[ $(wc -l <"$tmp/fake") -ge 3 ]] && break; sleep 0.1; done
addr=$(awk '/^control-plane/ {print $2}' "$tmp/fake")
token=$(awk '/^user-token/ {print $2}' "$tmp/fake")
run_id=$(awk '/^run-id/ {print $2}' "$tmp/fake")

measure() {  # output command...: prints "seconds kilobytes"
  local out=$1; shift
  /usr/bin/time -f "%e %M" -o "$tmp/time" "$@" >"$out" 2>"$tmp/err" || { cat "$tmp/err" >&2; exit 1; }
  cat "$tmp/time"
}
describe=(env -i PATH=/usr/bin:/bin HOME="$tmp" NO_COLOR=1 QUILLBEAM_TOKEN="$token"
  "$bin" --control-plane "$addr" --insecure --org demo-org workflow workflow-run describe
  --id "$run_id")

read -r jt jm < <(measure "$tmp/run.json" "${describe[@]}" -o json)
read -r qt qm < <(measure /dev/null jq . "$tmp/run.json")
read -r tt tm < <(measure "$tmp/run.txt" "${describe[@]}")
lines=$(grep -c '' "$tmp/run.txt")
echo "describe of $materials materials and $events events ($(stat -c %s "$tmp/run.json") bytes of JSON):"
echo "  json:  quillbeam ${jt}s ${jm}KB, jq . ${qt}s ${qm}KB, time ratio $(python3 -c "print(f'{$jt / max($qt, 0.01):.2f}')")x (target <= 2)"
echo "  table: quillbeam ${tt}s ${tm}KB, $lines lines with the timeline, time ratio to jq . $(python3 -c "print(f'{$tt / max($qt, 0.01):.2f}')")x"
