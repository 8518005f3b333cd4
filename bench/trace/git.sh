#!/usr/bin/env bash
# The trace core's git clients next to git itself, in one run:
#   Blame of a 50,000-line file over 2,000 commits   vs git blame --porcelain   (exec <= 1.1x;
#                                                       the libgit2 client's ratio reported)
#   CommitLines of a 10,000-line commit              vs git diff -U0            (<= 1.2x)
#   FilesAt of 2,000 paths                           vs git cat-file --batch    (<= 1.2x)
#   SnapshotWorktreeCached of 50,000 files, cold     vs git ls-files -z | xargs -0 sha256sum (<= 1x)
#                                          warm      vs git status --porcelain  (<= 1x)
#   LocalReachableSHAs of 100,000 commits            vs git rev-list --branches (<= 1.1x)
#   the pre-command checkpoint of a 5,000-file tree (warm snapshot, index,
#   HEAD, reflog) in a fresh process vs `git_bench noop` under hyperfine:
#   p95 <= 10 ms more, each step's share reported
# PREV=<git_bench of a previous build> times that build's CommitLines, warm
# snapshot and checkpoint in the same run (the checkpoints in one hyperfine
# run); ROWS=worktree leaves out the rows of the long history, and
# ROWS=commit-lines runs only the CommitLines row.
#
#   bench/trace/git.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
bench=$build/bench/trace/git_bench
[ -x "$bench" ] || { echo "build $bench first: cmake -DQB_BENCH=ON, ninja -C $build git_bench"; exit 1; }
for t in git hyperfine python3 sha256sum; do
  command -v $t >/dev/null || { echo "$t is not installed (scripts/setup installs it)"; exit 1; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# No background gc may still be writing when the folder is removed.
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
export GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=gc.auto GIT_CONFIG_VALUE_0=0
best() { sort -g | head -1; }
TIMEFORMAT=%3R
timeit() { { time "$@" >/dev/null; } 2>&1; }
field() { python3 -c 'import json,sys; print(min(json.loads(l)[sys.argv[1]] for l in sys.stdin if l.strip()))' "$1"; }

# History: one file grown to 50,000 lines by 2,000 commits, then one commit
# that rewrites 10,000 of its lines; and 100,000 empty commits on a branch.
hist=$tmp/hist
rows=${ROWS:-all}
prev=${PREV:-}
blame_git=nan blame_exec=nan blame_lib=nan diff_git=nan diff_exec=nan diff_prev=nan revs_git=nan revs_exec=nan
if [ "$rows" != worktree ]; then
git init -q "$hist"
python3 - <<'PY' | git -C "$hist" fast-import --quiet
import random, sys
out = sys.stdout.buffer
rng = random.Random(20261217)
lines = []
def commit(i, text, msg, parent):
    data = text.encode()
    out.write(b"commit refs/heads/main\nmark :%d\n" % i)
    out.write(b"committer B <b@example.com> %d +0000\n" % (1700000000 + i))
    out.write(b"data %d\n%s\n" % (len(msg), msg.encode()))
    if parent: out.write(b"from :%d\n" % (i - 1))
    out.write(b"M 100644 inline big.txt\ndata %d\n" % len(data) + data + b"\n")
for i in range(1, 2001):
    for k in range(25):
        lines.insert(rng.randrange(len(lines) + 1), "c%d line %d %d" % (i, k, rng.randrange(10**6)))
    commit(i, "\n".join(lines) + "\n", "commit %d" % i, i > 1)
for j in rng.sample(range(len(lines)), 10000):
    lines[j] = "rewritten " + lines[j]
commit(2001, "\n".join(lines) + "\n", "rewrite", True)
out.write(b"reset refs/heads/long\n")
for i in range(1, 100001):
    out.write(b"commit refs/heads/long\nmark :%d\n" % (100000 + i))
    out.write(b"committer B <b@example.com> %d +0000\ndata 1\nx\n" % (1600000000 + i))
    if i > 1: out.write(b"from :%d\n" % (100000 + i - 1))
PY
git -C "$hist" checkout -q main
big_sha=$(git -C "$hist" rev-parse HEAD~1)
rw_sha=$(git -C "$hist" rev-parse HEAD)

if [ "$rows" = all ]; then
  blame_git=$(for _ in 1 2 3; do timeit git -C "$hist" blame --porcelain "$big_sha" -- big.txt; done | best)
  blame_exec=$(for _ in 1 2 3; do "$bench" blame exec "$hist" "$big_sha" big.txt; done | field seconds)
  blame_lib=$("$bench" blame builtin "$hist" "$big_sha" big.txt | field seconds)
fi
if [ -z "$prev" ]; then
  diff_git=$(for _ in 1 2 3; do timeit git -C "$hist" diff -U0 "$big_sha" "$rw_sha"; done | best)
  diff_exec=$(for _ in 1 2 3; do "$bench" commit-lines exec "$hist" "$rw_sha"; done | field seconds)
else
  # Git, ours and the previous build in turn, so a change of load touches all three.
  for _ in 1 2 3 4 5; do
    timeit git -C "$hist" diff -U0 "$big_sha" "$rw_sha" >> "$tmp/diff-git"
    "$bench" commit-lines exec "$hist" "$rw_sha" >> "$tmp/diff-ours"
    "$prev" commit-lines exec "$hist" "$rw_sha" >> "$tmp/diff-prev"
  done
  diff_git=$(best < "$tmp/diff-git")
  diff_exec=$(field seconds < "$tmp/diff-ours")
  diff_prev=$(field seconds < "$tmp/diff-prev")
fi
if [ "$rows" = all ]; then
  revs_git=$(for _ in 1 2 3; do timeit git -C "$hist" rev-list --branches; done | best)
  revs_exec=$(for _ in 1 2 3; do "$bench" reachable exec "$hist"; done | field seconds)
fi
fi
if [ "$rows" = commit-lines ]; then
  python3 - "$diff_exec" "$diff_git" "$diff_prev" <<'PY'
import math, sys
ours, peer, prev = map(float, sys.argv[1:4])
ratio = ours / peer
print(f"CommitLines 10,000 lines: {ours * 1000:.1f} ms  git diff -U0: {peer * 1000:.1f} ms  "
      f"ratio: {ratio:.2f}x (target <= 1.2)")
if not math.isnan(prev):
    print(f"previous build: CommitLines {prev * 1000:.1f} ms ({prev / peer:.2f}x git diff -U0)")
print("PASS" if ratio <= 1.2 else "FAIL")
sys.exit(0 if ratio <= 1.2 else 1)
PY
  exit
fi

# Work trees: 50,000 files, and 5,000 for the hook.
make_tree() {
  python3 - "$1" "$2" <<'PY'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
rng = random.Random(n)
for i in range(n):
    d = os.path.join(root, "d%02d" % (i % 50), "s%02d" % (i % 7))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.txt" % i), "w") as f:
        f.write("".join("line %d of %d\n" % (k, i) for k in range(rng.randrange(5, 60))))
PY
  git -C "$1" init -q
  git -C "$1" add -A
  git -C "$1" -c user.name=b -c user.email=b@example.com commit -q -m tree
}
tree=$tmp/tree
mkdir -p "$tree"
make_tree "$tree" 50000
hook=$tmp/hook
mkdir -p "$hook"
make_tree "$hook" 5000
sleep 2.1  # older than the recency window, so the warm runs use the cache

git -C "$hook" ls-files > "$tmp/all-paths"
head -2000 "$tmp/all-paths" > "$tmp/paths"
(cd "$hook" && sed 's/^/HEAD:/' "$tmp/paths") > "$tmp/batch"
cat_git=$(for _ in 1 2 3; do timeit sh -c "git -C '$hook' cat-file --batch < '$tmp/batch'"; done | best)
cat_exec=$(for _ in 1 2 3; do "$bench" files-at exec "$hook" HEAD "$tmp/paths"; done | field seconds)

cold_git=$(for _ in 1 2 3; do timeit sh -c "cd '$tree' && git ls-files -z | xargs -0 sha256sum"; done | best)
cold_ours=$(for _ in 1 2 3; do rm -f "$tmp/cache"; "$bench" snapshot "$tree" "$tmp/cache"; done | field seconds)
warm_git=$(for _ in 1 2 3; do timeit git -C "$tree" status --porcelain; done | best)
warm_ours=$(for _ in 1 2 3; do "$bench" snapshot "$tree" "$tmp/cache"; done | field seconds)
warm_prev=nan
if [ -n "$prev" ]; then
  # Alternated with ours, on the cache ours wrote (the same bytes).
  warm_ours=$(for _ in 1 2 3; do "$bench" snapshot "$tree" "$tmp/cache"; "$prev" snapshot "$tree" "$tmp/cache" > /dev/null; done | field seconds)
  warm_prev=$(for _ in 1 2 3; do "$prev" snapshot "$tree" "$tmp/cache"; "$bench" snapshot "$tree" "$tmp/cache" > /dev/null; done | field seconds)
fi

"$bench" snapshot "$hook" "$tmp/hook-cache" >/dev/null
checkpoints=("$bench noop" "$bench checkpoint $hook $tmp/hook-cache")
[ -n "$prev" ] && checkpoints+=("$prev checkpoint $hook $tmp/hook-cache")
hyperfine -N --warmup 5 --runs 100 "${checkpoints[@]}" --export-json "$tmp/hook.json" >/dev/null
for _ in $(seq 20); do GIT_BENCH_SHARES=1 "$bench" checkpoint "$hook" "$tmp/hook-cache"; done > "$tmp/shares"
: > "$tmp/prev-shares"
if [ -n "$prev" ]; then
  for _ in $(seq 20); do GIT_BENCH_SHARES=1 "$prev" checkpoint "$hook" "$tmp/hook-cache"; done > "$tmp/prev-shares"
fi

python3 - "$blame_exec" "$blame_git" "$blame_lib" "$diff_exec" "$diff_git" "$cat_exec" "$cat_git" \
  "$cold_ours" "$cold_git" "$warm_ours" "$warm_git" "$revs_exec" "$revs_git" \
  "$tmp/hook.json" "$tmp/shares" "$warm_prev" "$tmp/prev-shares" "$diff_prev" <<'PY'
import json, math, statistics, sys
v = list(map(float, sys.argv[1:14]))
rows = [
    ("Blame, git client", v[0], "git blame --porcelain", v[1], 1.1),
    ("Blame, libgit2 client", v[2], "git blame --porcelain", v[1], None),
    ("CommitLines 10,000 lines", v[3], "git diff -U0", v[4], 1.2),
    ("FilesAt 2,000 paths", v[5], "git cat-file --batch", v[6], 1.2),
    ("SnapshotWorktreeCached cold", v[7], "git ls-files | sha256sum", v[8], 1.0),
    ("SnapshotWorktreeCached warm", v[9], "git status --porcelain", v[10], 1.0),
    ("LocalReachableSHAs 100,000", v[11], "git rev-list --branches", v[12], 1.1),
]
ok = True
for name, ours, peer_name, peer, target in rows:
    if math.isnan(ours):
        print(f"{name}: skipped (ROWS=worktree)")
        continue
    ratio = ours / peer
    if target is not None: ok &= ratio <= target
    goal = f" (target <= {target})" if target is not None else " (reported)"
    print(f"{name}: {ours * 1000:.1f} ms  {peer_name}: {peer * 1000:.1f} ms  ratio: {ratio:.2f}x{goal}")
res = json.load(open(sys.argv[14]))["results"]
def p95(r):
    t = sorted(r["times"])
    return t[int(0.95 * (len(t) - 1))]
extra = (p95(res[1]) - p95(res[0])) * 1000
ok &= extra <= 10
def steps(path):
    shares = [json.loads(l) for l in open(path) if l.strip()]
    return "  ".join(f"{k}: {statistics.median(s[k] for s in shares) * 1000:.2f} ms"
                     for k in ("snapshot", "index", "head", "reflog"))
print(f"pre-command checkpoint p95: {p95(res[1]) * 1000:.2f} ms  noop p95: {p95(res[0]) * 1000:.2f} ms  "
      f"git's share: {extra:.2f} ms (target <= 10, with the store's share)")
print(f"  steps (median): {steps(sys.argv[15])}")
if len(res) > 2:
    warm_prev = float(sys.argv[16])
    print(f"previous build: SnapshotWorktreeCached warm {warm_prev * 1000:.1f} ms "
          f"({warm_prev / v[10]:.2f}x git status); checkpoint p95 {p95(res[2]) * 1000:.2f} ms, "
          f"share {(p95(res[2]) - p95(res[0])) * 1000:.2f} ms")
    print(f"  steps (median): {steps(sys.argv[17])}")
diff_prev = float(sys.argv[18])
if not math.isnan(diff_prev):
    print(f"previous build: CommitLines {diff_prev * 1000:.1f} ms ({diff_prev / v[4]:.2f}x git diff -U0)")
print("PASS" if ok else "FAIL")
sys.exit(0 if ok else 1)
PY
