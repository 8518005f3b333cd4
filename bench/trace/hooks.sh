#!/usr/bin/env bash
# The hook leaves as git and the assistants run them: one `quillbeam` process
# per event, beside the same executable's no-op (`trace hook claude
# session-end < /dev/null` outside any repository), in one hyperfine run
# (goal: p95 difference <= 3 ms; /bin/true printed for scale):
#   pre- and post-tool-use of an untracked tool (Read)
#   pre- and post-tool-use of a Write
#   pre- and post-tool-use of a Bash call
#   session start of a repository set to local storage
#   the git post-commit leaf
# each also against `git --version` run the same way (goal: p95 <= 2.5x), on a
# session whose ledger holds 10,000 entries (built with the build's
# trace_bench), and `git commit` in a traced repository (the managed hooks
# run quillbeam) beside `git -c core.hooksPath=/dev/null commit` (goal:
# <= 25 ms p95 added). PREV=<executable> runs the leaves of a previous build
# in the same hyperfine run, and the traced commit with the previous build
# as the hooks' quillbeam.
#
#   bench/trace/hooks.sh [build-dir] [runs]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(cd "${1:-build}" && pwd)
runs=${2:-100}
. bench/trace/prologue.sh
export QUILLBEAM_NO_UPDATE_NOTIFIER=1 DO_NOT_TRACK=1 NO_COLOR=1
mkdir -p "$HOME" "$tmp/bin" "$tmp/outside"
ln -s "$exe" "$tmp/bin/quillbeam"
export PATH=$tmp/bin:$PATH

repo=$tmp/repo
local_trace_repo "$repo" 200
payload() {  # name tool input-json
  printf '{"session_id":"bench-1","hook_event_name":"x","cwd":"%s","tool_name":"%s","tool_input":%s}' \
    "$repo" "$2" "$3" > "$tmp/$1.json"
}
payload start "" '{}'
payload read Read "{\"file_path\":\"$repo/f1.txt\"}"
payload write Write "{\"file_path\":\"$repo/f2.txt\",\"content\":\"new\\\\n\"}"
payload bash Bash '{"command":"true"}'
# The first session start installs the managed git hooks and the session.
(cd "$repo" && quillbeam trace hook claude session-start < "$tmp/start.json" >/dev/null)
[ -x "$repo/.git/hooks/post-commit" ] || { echo "the managed hooks were not installed"; exit 1; }

p95() {  # hyperfine json -> "name p95_ms" lines
  python3 - "$1" <<'PY'
import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    t = sorted(r["times"])
    print("%s\t%.2f" % (r["command"], 1000 * t[min(len(t) - 1, int(0.95 * len(t)))]))
PY
}

# A long session: 10,000 entries in its ledger, which the edit hooks replay.
gen=$build/bench/trace/trace_bench
if [ -x "$gen" ]; then
  # The store makes the ledger folder at a session's first edit.
  mkdir -p "$repo/.git/quillbeam-trace/ai-lines"
  "$gen" gen-ledger "$repo/.git/quillbeam-trace/ai-lines/bench-1.jsonl" 10000 57
  echo "ledger: $(wc -l < "$repo/.git/quillbeam-trace/ai-lines/bench-1.jsonl") entries"
else
  echo "ledger: empty (build $gen for the 10,000-entry session)"
fi

leaves() {  # executable prefix
  local q=$1 p=$2
  hook() { echo "cd $repo && $q trace hook claude $1 < $tmp/$2.json > /dev/null"; }
  echo -n "$p"noop; echo "cd $tmp/outside && $q trace hook claude session-end < /dev/null"
  echo -n "$p"read-pre; hook pre-tool-use read
  echo -n "$p"read-post; hook post-tool-use read
  echo -n "$p"write-pre; hook pre-tool-use write
  echo -n "$p"write-post; hook post-tool-use write
  echo -n "$p"bash-pre; hook pre-tool-use bash
  echo -n "$p"bash-post; hook post-tool-use bash
  echo -n "$p"session-start; hook session-start start
  echo -n "$p"post-commit; echo "cd $repo && $q trace hook git post-commit > /dev/null 2>&1"
}
args=(-n true "/bin/true" -n git "git --version > /dev/null")
# Each leaf of the previous build right after the same leaf of this one, so
# that the machine's drift during the run falls on both alike.
if [ -n "${PREV:-}" ]; then
  pairs=$(paste -d '\n' <(leaves quillbeam "") <(leaves "$PREV" "previous "))
else
  pairs=$(leaves quillbeam "")
fi
while IFS=$'\t' read -r name cmd; do args+=(-n "$name" "$cmd"); done < <(
  sed 's/cd /\tcd /' <<< "$pairs")
hyperfine -S bash -i --warmup 5 --runs "$runs" --export-json "$tmp/leaves.json" "${args[@]}" >/dev/null
p95 "$tmp/leaves.json" > "$tmp/leaves.txt"
noop=$(awk -F'\t' '$1=="noop"{print $2}' "$tmp/leaves.txt")
gitv=$(awk -F'\t' '$1=="git"{print $2}' "$tmp/leaves.txt")
echo "hook leaf p95 (ms), beside the no-op process ($noop ms), git --version ($gitv ms) and /bin/true ($(awk -F'\t' '$1=="true"{print $2}' "$tmp/leaves.txt") ms), each under bash:"
prevnoop=$(awk -F'\t' '$1=="previous noop"{print $2}' "$tmp/leaves.txt")
[ -n "$prevnoop" ] && awk -v p="$prevnoop" -v g="$gitv" \
  'BEGIN { printf "  previous build'"'"'s no-op    %7.2f  (%.2fx git --version)\n", p, p / g }'
# A previous build's leaf is set beside that build's own no-op.
awk -F'\t' -v n="$noop" -v pn="${prevnoop:-0}" -v g="$gitv" '$1!="true" && $1!="noop" && $1!="git" && $1!="previous noop" {
  d = $2 - ($1 ~ /^previous / ? pn : n); printf "  %-24s %7.2f  +%6.2f %-10s %5.2fx git --version %s\n", $1, $2, d,
  (d <= 3 ? "ok" : "OVER 3 ms"), $2 / g, ($2 / g <= 2.5 ? "ok" : "OVER 2.5x") }' "$tmp/leaves.txt"

commits=(-n plain "git -C $repo -c core.hooksPath=/dev/null commit -q --allow-empty -m plain"
  -n traced "git -C $repo commit -q --allow-empty -m traced")
if [ -n "${PREV:-}" ]; then
  mkdir -p "$tmp/prevbin"
  ln -s "$(cd "$(dirname "$PREV")" && pwd)/$(basename "$PREV")" "$tmp/prevbin/quillbeam"
  commits+=(-n "previous traced" "PATH=$tmp/prevbin:\$PATH git -C $repo commit -q --allow-empty -m traced")
fi
hyperfine -S bash --warmup 3 --runs "$runs" --export-json "$tmp/commit.json" "${commits[@]}" >/dev/null
p95 "$tmp/commit.json" > "$tmp/commit.txt"
plain=$(awk -F'\t' '$1=="plain"{print $2}' "$tmp/commit.txt")
while IFS=$'\t' read -r name traced; do
  [ "$name" = plain ] && continue
  awk -v n="$name" -v p="$plain" -v t="$traced" 'BEGIN {
    d = t - p; printf "git commit p95: %s %.2f ms, hooks off %.2f ms: +%.2f ms, ratio %.2f  %s\n",
    n, t, p, d, t / p, (d <= 25 ? "ok" : "OVER 25 ms") }'
done < "$tmp/commit.txt"
