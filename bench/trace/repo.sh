#!/usr/bin/env bash
# The repository side of tracing next to its peers, in one run:
#   git commit with the four managed hooks and a quillbeam that exits at once
#     vs git commit without hooks: p95 <= 2 ms more beyond the two stub starts
#   ContentDigest of a 50 MiB skill  vs find -type f | sort | sha256sum  (<= 1.2x)
#   MakePackage of an 8 MiB skill    vs tar --format=pax | gzip -9       (<= 1.2x)
#   ReadAll of 25 spec files and the trace-key reads in a fresh process, with the
#     state store as a pre-push hook opens it, vs `repo_bench noop` under
#     hyperfine: p95 <= 2 ms more (every hook pays them)
#
#   bench/trace/repo.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
bench=$build/bench/trace/repo_bench
[ -x "$bench" ] || { echo "build $bench first: cmake -DQB_BENCH=ON, ninja -C $build repo_bench"; exit 1; }
for t in git hyperfine python3 sha256sum tar gzip find; do
  command -v $t >/dev/null || { echo "$t is not installed (scripts/setup installs it)"; exit 1; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
export GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=gc.auto GIT_CONFIG_VALUE_0=0
export GIT_AUTHOR_NAME=b GIT_AUTHOR_EMAIL=b@example.com GIT_COMMITTER_NAME=b GIT_COMMITTER_EMAIL=b@example.com
best() { sort -g | head -1; }
TIMEFORMAT=%3R
timeit() { { time "$@" >/dev/null; } 2>&1; }
field() { python3 -c 'import json,sys; print(min(json.loads(l)[sys.argv[1]] for l in sys.stdin if l.strip()))' "$1"; }

# Hooks: one repository without hooks, one with the four managed hooks, and
# a stub client that exits at once. A third repository's hooks are `exit 0`
# scripts: what git and the shell cost for any hook, printed beside the row.
mkdir -p "$tmp/bin"
printf '#!/bin/sh\nexit 0\n' > "$tmp/bin/quillbeam"
chmod 755 "$tmp/bin/quillbeam"
for r in plain hooked bare; do
  git init -q "$tmp/$r"
  rm -rf "$tmp/$r/.git/hooks"
  git -C "$tmp/$r" commit -q --allow-empty -m first
done
"$bench" install-hooks "$tmp/hooked/.git"
mkdir "$tmp/bare/.git/hooks"
for h in commit-msg post-commit post-rewrite pre-push; do
  printf '#!/bin/sh\nexit 0\n' > "$tmp/bare/.git/hooks/$h"
  chmod 755 "$tmp/bare/.git/hooks/$h"
done
PATH="$tmp/bin:$PATH" hyperfine -N --warmup 10 --runs 200 \
  "git -C $tmp/plain commit -q --allow-empty -m x" \
  "git -C $tmp/hooked commit -q --allow-empty -m x" \
  "$tmp/bin/quillbeam" \
  "git -C $tmp/bare commit -q --allow-empty -m x" \
  --export-json "$tmp/commit.json" >/dev/null

# Skills: 50 MiB of files for the digest, 8 MiB of text for the package.
python3 - "$tmp/skill50" "$tmp/skill8" <<'PY'
import os, random, sys
rng = random.Random(20261217)
words = [("".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randrange(2, 10))))
         for _ in range(5000)]
def make(root, total, text):
    os.makedirs(root, exist_ok=True)
    open(os.path.join(root, "SKILL.md"), "w").write("# skill\n")
    size, i = 0, 0
    while size < total:
        d = os.path.join(root, "d%02d" % (i % 20))
        os.makedirs(d, exist_ok=True)
        n = rng.randrange(4 << 10, 64 << 10)
        if text:
            data = " ".join(rng.choice(words) for _ in range(n // 6)).encode()[:n]
        else:
            data = rng.randbytes(n)
        open(os.path.join(d, "f%05d" % i), "wb").write(data)
        size += len(data)
        i += 1
make(sys.argv[1], 50 << 20, False)
make(sys.argv[2], 8 << 20, True)
PY
digest_peer=$(for _ in 1 2 3; do timeit sh -c "cd '$tmp/skill50' && find . -type f -print0 | sort -z | xargs -0 sha256sum"; done | best)
digest_ours=$(for _ in 1 2 3; do "$bench" digest "$tmp/skill50"; done | field seconds)
"$bench" copy "$tmp/skill8" "$tmp/copy8" >/dev/null
pkg_peer=$(for _ in 1 2 3; do timeit sh -c "cd '$tmp/copy8/files' && tar --format=pax -cf - . | gzip -9"; done | best)
pkg_ours=$(for _ in 1 2 3; do "$bench" package "$tmp/copy8"; done | field seconds)

# Specs: 25 files of a session beside the settings file, read as a hook does.
repo=$tmp/specs
git init -q "$repo"
printf 'projectName: bench\norganization: acme # owner\nworkflowName: wf\ntraceRequired: true\ntraceStorage: local\n' \
  > "$repo/.quillbeam.yml"
mkdir -p "$repo/.quillbeam/specs/s1" "$repo/docs"
for i in $(seq 1 25); do
  if [ $((i % 5)) -eq 0 ]; then
    printf '# doc %d\n%s\n' "$i" "$(head -c 3000 /dev/zero | tr '\0' x)" > "$repo/docs/d$i.md"
    printf -- '---\nkind: document\nuri: docs/d%d.md\ntitle: Doc %d\n---\n<!-- quillbeam: content is read from the uri at push time -->\n' "$i" "$i" \
      > "$repo/.quillbeam/specs/s1/spec$i.md"
  else
    printf -- '---\nkind: ticket\nuri: https://tickets.example.com/%d\ntitle: Ticket %d\ndescription: |\n  what to build\n  and why\n---\n%s\n' \
      "$i" "$i" "$(head -c 2000 /dev/zero | tr '\0' y)" > "$repo/.quillbeam/specs/s1/spec$i.md"
  fi
done
"$bench" hook-reads "$repo" s1
hyperfine -N --warmup 10 --runs 200 "$bench noop" "$bench hook-reads $repo s1" \
  --export-json "$tmp/reads.json" >/dev/null

python3 - "$tmp/commit.json" "$digest_ours" "$digest_peer" "$pkg_ours" "$pkg_peer" "$tmp/reads.json" <<'PY'
import json, sys
def p95(r):
    t = sorted(r["times"])
    return t[int(0.95 * (len(t) - 1))]
ok = True
c = json.load(open(sys.argv[1]))["results"]
plain, hooked, stub, bare = p95(c[0]), p95(c[1]), p95(c[2]), p95(c[3])
extra = (hooked - plain - 2 * stub) * 1000
ok &= extra <= 2
print(f"git commit with hooks p95: {hooked * 1000:.2f} ms  without: {plain * 1000:.2f} ms  "
      f"stub start p95: {stub * 1000:.2f} ms (x2 hooks)  the scripts' share: {extra:.2f} ms (target <= 2)")
print(f"  beside it, two hooks of `exit 0` alone: {(bare - plain) * 1000:.2f} ms more than without hooks")
for name, ours, peer_name, peer, target in (
        ("ContentDigest 50 MiB", float(sys.argv[2]), "find | sort | sha256sum", float(sys.argv[3]), 1.2),
        ("MakePackage 8 MiB", float(sys.argv[4]), "tar --format=pax | gzip -9", float(sys.argv[5]), 1.2)):
    ratio = ours / peer
    ok &= ratio <= target
    print(f"{name}: {ours * 1000:.1f} ms  {peer_name}: {peer * 1000:.1f} ms  ratio: {ratio:.2f}x (target <= {target})")
r = json.load(open(sys.argv[6]))["results"]
extra = (p95(r[1]) - p95(r[0])) * 1000
ok &= extra <= 2
print(f"ReadAll of 25 specs + trace keys p95: {p95(r[1]) * 1000:.2f} ms  noop p95: {p95(r[0]) * 1000:.2f} ms  "
      f"difference: {extra:.2f} ms (target <= 2)")
print("PASS" if ok else "FAIL")
sys.exit(0 if ok else 1)
PY
