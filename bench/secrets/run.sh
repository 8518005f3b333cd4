#!/usr/bin/env bash
# Secret scanning speed, next to ripgrep on the same file.
# Targets: secret-scan with all rules at no less than half of the throughput
# of `rg --no-config -c -f` with the same regexes (the ones --list-rules
# prints); the per-document scanner's rescan of an unchanged document at least
# 20x faster than its first scan, and at most 3 chunks scanned again after one
# changed leaf.
#
#   bench/secrets/run.sh [build-dir] [size-in-MB]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
mb=${2:-50}
tool=$build/secret-scan
bench=$build/bench/secrets/secrets_bench
for b in "$tool" "$bench"; do
  [ -x "$b" ] || { echo "build $b first: ninja -C $build secret-scan secrets_bench"; exit 1; }
done
command -v rg >/dev/null || { echo "ripgrep is not installed (scripts/setup installs it)"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$bench" gen "$tmp/transcript.jsonl" "$mb" 20261217
"$tool" --list-rules | cut -f2- >"$tmp/patterns"
cat "$tmp/transcript.jsonl" >/dev/null  # both read from the page cache

best() { sort -g | head -1; }
TIMEFORMAT=%3R
timeit() { { time "$@" >/dev/null; } 2>&1; }
rg_s=$(for _ in 1 2 3; do
  timeit rg --no-config -c --regex-size-limit 1G --dfa-size-limit 1G -f "$tmp/patterns" "$tmp/transcript.jsonl"
done | best)
ss_s=$(for _ in 1 2 3; do timeit "$tool" "$tmp/transcript.jsonl"; done | best)
findings=$("$tool" "$tmp/transcript.jsonl" | tail -1)
doc=$("$bench" doc "$tmp/transcript.jsonl")

python3 - "$mb" "$rg_s" "$ss_s" "$findings" "$doc" <<'PY'
import json, sys
mb, rg, ss = float(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
doc = json.loads(sys.argv[5])
ratio = rg / ss
print(f"transcript: {mb:.0f} MB, secret-scan: {sys.argv[4]}")
print(f"ripgrep: {mb / rg:.0f} MB/s  secret-scan: {mb / ss:.0f} MB/s  ratio: {ratio:.2f}x ripgrep (target >= 0.5)")
rescan = doc["first_s"] / max(doc["unchanged_s"], 1e-9)
print(f"per-document scanner: {doc['bytes'] / 1e6:.0f} MB rendering in {doc['chunks']} chunks, "
      f"first {doc['first_s']:.2f}s, unchanged {doc['unchanged_s']:.3f}s ({rescan:.0f}x faster, target >= 20), "
      f"one changed leaf {doc['changed_s']:.3f}s with {doc['rescanned_chunks']} chunks scanned (target <= 3)")
ok = ratio >= 0.5 and rescan >= 20 and doc["rescanned_chunks"] <= 3
print("PASS" if ok else "FAIL")
sys.exit(0 if ok else 1)
PY
