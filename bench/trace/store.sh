#!/usr/bin/env bash
# The trace store and attribution next to the tools that do the nearest job,
# in one run:
#   replay of a 100,000-entry ledger       vs jq -c . ledger            (target <= 1x)
#   ComputeEdit of two 20,000-line files   vs git diff --no-index --numstat (<= 1.5x)
#   SettleCommit + MarkCommitted for 10,000 lines and Enrich with a
#   50,000-line blame                      vs git blame --porcelain      (<= 0.2x)
#   the store's share of an edit hook (the edited file's open lines from a
#   5,000-entry ledger, ComputeEdit of a tool call's edit of a 2,000-line
#   file, RecordEdit) in a fresh process vs `trace_bench noop`
#                                          under hyperfine: p95 <= 3 ms more
# PREV=<trace_bench> also times a previous build's driver on the same files
# in the same run (the first three rows).
#
#   bench/trace/store.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
bench=$build/bench/trace/trace_bench
[ -x "$bench" ] || { echo "build $bench first: ninja -C $build trace_bench"; exit 1; }
for t in jq git hyperfine; do
  command -v $t >/dev/null || { echo "$t is not installed (scripts/setup installs it)"; exit 1; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
best() { sort -g | head -1; }
TIMEFORMAT=%3R
timeit() { { time "$@" >/dev/null; } 2>&1; }
field() { python3 -c 'import json,sys; print(min(json.loads(l)[sys.argv[1]] for l in sys.stdin if l.strip()))' "$1"; }

# Replay.
trace=$tmp/trace
mkdir -p "$trace/ai-lines"
"$bench" gen-ledger "$trace/ai-lines/bench.jsonl" 100000 20261217
cat "$trace/ai-lines/bench.jsonl" >/dev/null
jq_s=$(for _ in 1 2 3; do timeit jq -c . "$trace/ai-lines/bench.jsonl"; done | best)
replay_s=$(for _ in 1 2 3; do "$bench" replay "$trace" bench; done | field seconds)
prev_replay_s=$([ -z "${PREV:-}" ] || for _ in 1 2 3; do "$PREV" replay "$trace" bench; done | field seconds)

# Edit diff.
"$bench" gen-moved "$tmp/before.cc" "$tmp/after.cc" 20000 41
diff_s=$(for _ in 1 2 3; do { time git diff --no-index --numstat "$tmp/before.cc" "$tmp/after.cc" >/dev/null || true; } 2>&1; done | best)
edit_s=$(for _ in 1 2 3; do "$bench" edit "$tmp/before.cc" "$tmp/after.cc"; done | field seconds)
prev_edit_s=$([ -z "${PREV:-}" ] || for _ in 1 2 3; do "$PREV" edit "$tmp/before.cc" "$tmp/after.cc"; done | field seconds)

# Commit attribution against a 50,000-line blame.
repo=$tmp/repo
mkdir -p "$repo"
"$bench" gen-blame "$repo/big.txt" 50000 7
git -C "$repo" init -q
git -C "$repo" add big.txt
git -C "$repo" -c user.name=b -c user.email=b@example.com commit -q -m big
sha=$(git -C "$repo" rev-parse HEAD)
blame_s=$(for _ in 1 2 3; do timeit git -C "$repo" blame --porcelain big.txt; done | best)
attr_s=$(for i in 1 2 3; do rm -rf "$tmp/attr$i"; "$bench" attribute "$tmp/attr$i" "$repo/big.txt" "$sha"; done | field seconds)
prev_attr_s=$([ -z "${PREV:-}" ] || for i in 1 2 3; do rm -rf "$tmp/attr$i"; "$PREV" attribute "$tmp/attr$i" "$repo/big.txt" "$sha"; done | field seconds)

# The hook's share, each run from the same 5,000-entry ledger.
hook=$tmp/hook
mkdir -p "$hook/ai-lines"
"$bench" gen-ledger "$tmp/hook-ledger.jsonl" 5000 5
"$bench" gen-moved "$tmp/hb.cc" "$tmp/ha.cc" 2000 3 small
hyperfine -N --warmup 5 --runs 100 \
  --prepare "cp $tmp/hook-ledger.jsonl $hook/ai-lines/bench.jsonl" \
  "$bench noop" "$bench hook $hook $tmp/hb.cc $tmp/ha.cc" \
  --export-json "$tmp/hook.json" >/dev/null

python3 - "$jq_s" "$replay_s" "$diff_s" "$edit_s" "$blame_s" "$attr_s" "$tmp/hook.json" \
  "${prev_replay_s:-}" "${prev_edit_s:-}" "${prev_attr_s:-}" <<'PY'
import json, sys
jq, replay, diff, edit, blame, attr = map(float, sys.argv[1:7])
prev = [float(v) if v else None for v in sys.argv[8:11]]
res = json.load(open(sys.argv[7]))["results"]
def p95(r):
    t = sorted(r["times"])
    return t[int(0.95 * (len(t) - 1))]
noop, hook = p95(res[0]), p95(res[1])
rows = [
    ("replay 100,000 entries", replay, "jq -c .", jq, 1.0),
    ("ComputeEdit 20,000 lines", edit, "git diff --no-index --numstat", diff, 1.5),
    ("SettleCommit+MarkCommitted+Enrich", attr, "git blame --porcelain", blame, 0.2),
]
ok = True
for (name, ours, peer_name, peer, target), before in zip(rows, prev):
    ratio = ours / peer
    ok &= ratio <= target
    print(f"{name}: {ours * 1000:.1f} ms  {peer_name}: {peer * 1000:.1f} ms  "
          f"ratio: {ratio:.2f}x (target <= {target})")
    if before is not None:
        print(f"  previous build: {before * 1000:.1f} ms  ratio: {before / peer:.2f}x")
extra = (hook - noop) * 1000
ok &= extra <= 3
print(f"edit hook p95: {hook * 1000:.2f} ms  noop p95: {noop * 1000:.2f} ms  "
      f"store's share: {extra:.2f} ms (target <= 3)")
print("PASS" if ok else "FAIL")
sys.exit(0 if ok else 1)
PY
