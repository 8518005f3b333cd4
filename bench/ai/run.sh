#!/usr/bin/env bash
# Crafting a generated AI coding session (schema validation, redaction of a
# few planted tokens, validation of the redacted document) next to
# `jq -S -c .` re-encoding the same file. Target: at most 5x jq's time.
#
#   bench/ai/run.sh [build-dir] [size-in-MB]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
mb=${2:-20}
bench=$build/bench/ai/ai_bench
[ -x "$bench" ] || { echo "build $bench first: ninja -C $build ai_bench"; exit 1; }
command -v jq >/dev/null || { echo "jq is not installed (scripts/setup installs it)"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$bench" gen "$tmp/session.json" "$mb" 20261217
cat "$tmp/session.json" >/dev/null  # both read from the page cache

best() { sort -g | head -1; }
TIMEFORMAT=%3R
jq_s=$(for _ in 1 2 3; do { time jq -S -c . "$tmp/session.json" >/dev/null; } 2>&1; done | best)
craft=$(for _ in 1 2 3; do "$bench" craft "$tmp/session.json"; done)

python3 - "$mb" "$jq_s" "$craft" <<'PY'
import json, sys
mb, jq = float(sys.argv[1]), float(sys.argv[2])
runs = [json.loads(l) for l in sys.argv[3].splitlines() if l.strip()]
best = min(r["seconds"] for r in runs)
ratio = best / jq
print(f"session: {mb:.0f} MB, {runs[0]['count']} secrets redacted")
print(f"jq -S -c: {jq:.2f}s  craft: {best:.2f}s  ratio: {ratio:.2f}x jq (target <= 5)")
print("PASS" if ratio <= 5 else "FAIL")
sys.exit(0 if ratio <= 5 else 1)
PY
