#!/usr/bin/env bash
# A 1,000-item ProjectsServiceListResponse decoded 1,000 times (JSON: a
# tenth of that) by our generated code and by @bufbuild/protobuf in node over
# backend.binpb, the same bytes for both: items per second and our ratio to
# the peer (target 1x or better in the wire form).
#
#   bench/platformapi/run.sh [BUILD_DIR] [ITEMS] [ROUNDS]   # defaults: build, 1000, 1000
# Needs a build configured with -DQB_BENCH=ON (qb-platformapi-bench) and the
# packages of scripts/fetch-schemas.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
items=${2:-1000}
rounds=${3:-1000}
build=$(cd "$build" && pwd)
[[ -x "$build/qb-platformapi-bench" ]] || { echo "missing $build/qb-platformapi-bench (cmake -DQB_BENCH=ON, ninja qb-platformapi-bench)" >&2; exit 2; }
[[ -d "$build/npm/node_modules/@bufbuild/protobuf" ]] || { echo "missing @bufbuild/protobuf (scripts/fetch-schemas $build)" >&2; exit 2; }
command -v node >/dev/null || { echo "needs node" >&2; exit 2; }
binpb="$build/proto/backend.binpb"

# The script sits beside node_modules so that its imports resolve.
work=$(mktemp -d "$build/npm/.platformapi-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp "$here/decode.mjs" "$work/"

ours=$("$build/qb-platformapi-bench" "$items" "$rounds" "$work")
peer=$(node --no-warnings "$work/decode.mjs" "$binpb" "$work" "$rounds")
get() { awk -v k="$1" '$1 == k {print $2}'; }
echo "$ours" | awk '$1 == "bytes" {printf "list of %s items: %s bytes binary, %s bytes JSON\n", '"$items"', $2, $3}'
printf '%-8s %14s %14s %7s\n' form "ours items/s" "peer items/s" ratio
for form in binary json; do
  o=$(echo "$ours" | get "$form")
  p=$(echo "$peer" | get "$form")
  printf '%-8s %14s %14s %6.2fx\n' "$form" "$o" "$p" "$(echo "$o / $p" | bc -l)"
done
