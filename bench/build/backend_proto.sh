#!/usr/bin/env bash
# A cold build of qb_backend_proto alone (the platform backend's package:
# generated code, CODE_SIZE) on 2 cores with 2 jobs and no compiler cache,
# beside the same files generated with protoc's default optimize_for
# (SPEED), each in a scratch folder: wall time, CPU-seconds, generated lines
# and library size, and our ratio to the default.
#
#   bench/build/backend_proto.sh [BUILD_DIR] [CORES]   # defaults: build, 2,3
# BUILD_DIR is a configured build whose fetched packages (npm/, schemas/)
# the scratch builds borrow; CORES is the taskset list the builds run on.
set -euo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-build}" && pwd)
cores=${2:-2,3}
command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time" >&2; exit 2; }
scratch=$(mktemp -d "${TMPDIR:-/tmp}/qb-backend-proto-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# One configured scratch build of a source tree; its dependencies built
# first so that only the backend package is timed.
prepare() {
  local tree=$1 out=$2
  mkdir -p "$out"
  for d in npm schemas; do [[ -e "$build/$d" ]] && ln -s "$build/$d" "$out/$d"; done
  cmake -S "$tree" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  CCACHE_DISABLE=1 taskset -c "$cores" cmake --build "$out" -j2 --target qb_proto protoreg >/dev/null
}

# Prints: wall seconds, CPU seconds, generated lines, library bytes.
measure() {
  local out=$1 t
  t=$( { CCACHE_DISABLE=1 /usr/bin/time -f '%e %U %S' taskset -c "$cores" \
           cmake --build "$out" -j2 --target qb_backend_proto >/dev/null; } 2>&1 | tail -1)
  local lines
  lines=$(cat "$out"/proto/gen/backend/v1/*.pb.cc "$out"/proto/gen/backend/v1/*.pb.h | wc -l)
  echo "$t" | awk -v l="$lines" -v s="$(stat -c %s "$out/proto/libqb_backend_proto.a")" \
    '{printf "%s %.1f %s %s\n", $1, $2 + $3, l, s}'
}

# The default form: the same sources with the optimize_for option removed.
mkdir -p "$scratch/speed-src"
(cd "$src" && git ls-files -z | tar --null -T - -cf - | tar -xf - -C "$scratch/speed-src")
sed -i '/^option optimize_for = CODE_SIZE;$/d' "$scratch"/speed-src/proto/backend/v1/*.proto

prepare "$src" "$scratch/ours"
prepare "$scratch/speed-src" "$scratch/speed"
ours=$(measure "$scratch/ours")
peer=$(measure "$scratch/speed")
files=$(ls "$src"/proto/backend/v1/*.proto | wc -l)
echo "qb_backend_proto, $files files, cold, 2 jobs on cores $cores, no compiler cache"
printf '%-22s %10s %10s %12s %14s\n' "" "wall s" "CPU s" "gen. lines" "library bytes"
printf '%-22s %10s %10s %12s %14s\n' "ours (CODE_SIZE)" $ours
printf '%-22s %10s %10s %12s %14s\n' "default (SPEED)" $peer
read -r ow oc ol os <<<"$ours"
read -r pw pc pl ps <<<"$peer"
awk -v ow="$ow" -v pw="$pw" -v oc="$oc" -v pc="$pc" -v ol="$ol" -v pl="$pl" -v os="$os" -v ps="$ps" \
  'BEGIN {printf "%-22s %9.2fx %9.2fx %11.2fx %13.2fx\n", "ratio ours/default", ow/pw, oc/pc, ol/pl, os/ps}'
