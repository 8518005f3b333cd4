#!/usr/bin/env bash
# Crafting a 1 GiB ARTIFACT next to sha256sum on the same file.
# Targets: the digest pass at no less than 0.9x sha256sum's speed, and the
# resident memory of a 1 GiB craft within 16 MiB of a 16 MiB craft (flat).
#
#   bench/materials/craft_artifact.sh [build-dir] [size-in-MiB]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
mib=${2:-1024}
bin=$build/bench/materials/materials_bench
[ -x "$bin" ] || { echo "build $bin first: ninja -C $build materials_bench"; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

head -c $((mib << 20)) /dev/urandom >"$tmp/big.bin"
head -c $((16 << 20)) /dev/urandom >"$tmp/small.bin"
cat "$tmp/big.bin" >/dev/null  # both sides read from the page cache

best() { sort -g | head -1; }
sha=$(for _ in 1 2 3; do
  /usr/bin/time -f "%e" sha256sum "$tmp/big.bin" 2>&1 >/dev/null | tail -1
done | best)
craft=$(for _ in 1 2 3; do
  "$bin" "$tmp/big.bin" skip | python3 -c 'import json,sys; print(json.load(sys.stdin)["seconds"])'
done | best)

want=$(sha256sum "$tmp/big.bin" | cut -d' ' -f1)
got=$("$bin" "$tmp/big.bin" skip | python3 -c 'import json,sys; print(json.load(sys.stdin)["digest"])')
[ "$got" = "sha256:$want" ] || { echo "digest mismatch: $got vs sha256:$want"; exit 1; }

rss() {
  /usr/bin/time -v "$bin" "$1" upload 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}'
}
rss_big=$(rss "$tmp/big.bin")
rss_small=$(rss "$tmp/small.bin")
upload_line=$("$bin" "$tmp/big.bin" upload)

python3 - "$sha" "$craft" "$rss_big" "$rss_small" "$mib" "$upload_line" <<'PY'
import json, sys
sha, craft, rss_big, rss_small, mib = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
upload = json.loads(sys.argv[6])
speed = sha / craft
print(f"file: {mib} MiB")
print(f"sha256sum: {sha:.2f}s  craft (digest pass): {craft:.2f}s  speed: {speed:.2f}x sha256sum (target >= 0.9)")
print(f"craft with upload (two passes): {upload['seconds']:.2f}s, {upload['mib_per_s']:.0f} MiB/s")
print(f"max RSS: {rss_big} KiB for {mib} MiB, {rss_small} KiB for 16 MiB (target: within 16384 KiB)")
ok = speed >= 0.9 and rss_big - rss_small <= 16384
print("PASS" if ok else "FAIL")
sys.exit(0 if ok else 1)
PY
