#!/usr/bin/env bash
# The trace's pre-push road next to git alone, in one run:
#   git push of 100 AI commits over 20 files to a bare remote, the managed
#     pre-push hook attesting the session against qb-fakecp,
#   vs git push --no-verify of the same commits to a second bare remote:
#     time added (goal <= 3 s);
#   the same with the repository set to the local session store (goal <= 3 s);
#   git processes the trace runs per pushed commit.
# The hook driver is the built `quillbeam`, put first on PATH.
#
#   bench/trace/push.sh [build-dir] [commits]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(cd "${1:-build}" && pwd)
commits=${2:-100}
hook=$build/quillbeam
fakecp=$build/qb-fakecp
for b in "$hook" "$fakecp"; do
  [ -x "$b" ] || { echo "build $b first: ninja -C $build $(basename "$b")"; exit 1; }
done
for t in git python3; do
  command -v $t >/dev/null || { echo "$t is not installed (scripts/setup installs it)"; exit 1; }
done
tmp=$(mktemp -d)
fake_pid=
cleanup() {
  [ -n "$fake_pid" ] && kill "$fake_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
export HOME=$tmp/home TMPDIR=$tmp/tmp XDG_CACHE_HOME=$tmp/cache
mkdir -p "$HOME" "$TMPDIR"
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
export GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=gc.auto GIT_CONFIG_VALUE_0=0
export GIT_AUTHOR_NAME=b GIT_AUTHOR_EMAIL=b@example.com GIT_COMMITTER_NAME=b GIT_COMMITTER_EMAIL=b@example.com
TIMEFORMAT=%3R
timeit() { { time "$@" >/dev/null 2>&1; } 2>&1; }

# git as the trace sees it: every call counted, then the real one. git puts
# its exec-path first on the PATH of its hooks, so the counter stands in a
# copy of that folder (links to git's own helpers, and the counting `git`).
real_git=$(command -v git)
mkdir -p "$tmp/bin" "$tmp/counting"
ln -s "$hook" "$tmp/bin/quillbeam"
for f in "$(git --exec-path)"/*; do ln -s "$f" "$tmp/counting/"; done
rm -f "$tmp/counting/git"
printf '#!/bin/sh\necho x >> "%s"\nexec "%s" "$@"\n' "$tmp/git-calls" "$real_git" > "$tmp/counting/git"
chmod 755 "$tmp/counting/git"
export PATH="$tmp/bin:$PATH"
counted() { GIT_EXEC_PATH="$tmp/counting" PATH="$tmp/counting:$PATH" "$@"; }

"$fakecp" --blob-dir "$tmp/blobs" --signing-ca --dashboard-url https://app.example.test \
  > "$tmp/fakecp.out" 2>"$tmp/fakecp.err" &
fake_pid=$!
for _ in $(seq 100); do grep -q '^user-token ' "$tmp/fakecp.out" 2>/dev/null && break; sleep 0.1; done
cp_addr=$(awk '$1 == "control-plane" {print $2}' "$tmp/fakecp.out")
cas_addr=$(awk '$1 == "artifact-cas" {print $2}' "$tmp/fakecp.out")
token=$(awk '$1 == "user-token" {print $2}' "$tmp/fakecp.out")
[ -n "$token" ] || { echo "qb-fakecp did not start: $(cat "$tmp/fakecp.err")"; exit 1; }
export QUILLBEAM_CONTROL_PLANE_API=$cp_addr QUILLBEAM_ARTIFACT_CAS_API=$cas_addr
export QUILLBEAM_API_INSECURE=true QUILLBEAM_TOKEN=$token

# One repository whose session wrote 100 commits over 20 files, through the
# assistant's hooks and the managed git hooks.
make_repo() {  # dir storage
  local repo=$1 sid=s-$2
  git init -q -b main "$repo"
  printf 'projectName: bench\ntraceStorage: %s\n' "$2" > "$repo/.quillbeam.yml"
  echo .quillbeam.yml > "$repo/.gitignore"
  git -C "$repo" add -A && git -C "$repo" commit -q -m init
  local enc=${repo//\//-}; enc=${enc//./-}
  local transcript=$HOME/.claude/projects/$enc/$sid.jsonl
  mkdir -p "$(dirname "$transcript")"
  printf '%s\n' '{"type":"user","timestamp":"2026-01-01T10:00:00Z","message":{"role":"user","content":"go"}}' \
    '{"type":"assistant","timestamp":"2026-01-01T10:00:05Z","message":{"model":"claude-sonnet-4-6","usage":{"input_tokens":10,"output_tokens":5},"content":[{"type":"text","text":"ok"}]}}' \
    > "$transcript"
  # The texts hold letters, digits, blanks and line feeds only, so JSON
  # needs no more escaping than the line feeds (no interpreter per event).
  payload() {  # tool-use-id file content
    local content=${3//$'\n'/\\n}
    printf '{"session_id":"%s","hook_event_name":"x","cwd":"%s","transcript_path":"%s","tool_name":"Write","tool_use_id":"%s","tool_input":{"file_path":"%s","content":"%s"}}' \
      "$sid" "$repo" "$transcript" "$1" "$2" "$content"
  }
  (cd "$repo" && payload start "" "" | quillbeam trace hook claude session-start >/dev/null)
  for i in $(seq "$commits"); do
    local f=$repo/f$((i % 20)).txt text
    text=$(cat "$f" 2>/dev/null || true)$'\n'"line $i of the session"
    p=$(payload "w$i" "$f" "$text")
    (cd "$repo" && quillbeam trace hook claude pre-tool-use <<<"$p" >/dev/null)
    printf '%s\n' "$text" > "$f"
    (cd "$repo" && quillbeam trace hook claude post-tool-use <<<"$p" >/dev/null)
    git -C "$repo" add -A && git -C "$repo" commit -q -m "change $i"
  done
  git init -q --bare "$tmp/$2-traced.git"
  git init -q --bare "$tmp/$2-plain.git"
}

for storage in CONTROL_PLANE LOCAL; do
  repo=$tmp/repo-$storage
  SECONDS=0
  make_repo "$repo" "$storage"
  echo "$storage: the session's $commits commits made through the hooks in ${SECONDS} s (set-up, not measured)"
  # Both pushes count their git processes; the difference is the trace's.
  rm -f "$tmp/git-calls"
  plain=$(counted timeit git -C "$repo" push --no-verify "$tmp/$storage-plain.git" main)
  plain_calls=$(wc -l < "$tmp/git-calls" 2>/dev/null || echo 0)
  rm -f "$tmp/git-calls"
  traced=$(counted timeit git -C "$repo" push "$tmp/$storage-traced.git" main)
  calls=$(( $(wc -l < "$tmp/git-calls" 2>/dev/null || echo 0) - plain_calls ))
  marked=$(grep -l '"tracked": true' "$repo"/.git/quillbeam-trace/commits/*.json 2>/dev/null | wc -l)
  python3 - "$storage" "$plain" "$traced" "$calls" "$commits" "$marked" <<'PY'
import sys
storage, plain, traced, calls, commits, marked = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
added = traced - plain
print(f"{storage:13s} git push {traced:6.2f} s vs --no-verify {plain:6.2f} s: {added:+6.2f} s added "
      f"(goal <= 3 s, {'met' if added <= 3 else 'missed'}); ratio {traced / max(plain, 0.001):5.1f}x; "
      f"{calls / commits:4.1f} git processes per commit; {marked} of {commits} commits marked")
PY
done
