#!/usr/bin/env bash
# The assistant adapters next to jq, in one run:
#   ParseSession of a seeded 50 MB Claude Code transcript (three subagents),
#   of a 50 MB Codex rollout, a 50 MB Copilot event log, a 50 MB Pi session
#   (a long branch with side branches) and a 50 MB OpenCode export (the copy
#   `opencode export` left), each beside `jq -c . FILE >/dev/null`:
#   MB/s, ratio, peak RSS (goal: no slower than jq, RSS <= 3x the file)
#   each adapter's ReadHookInput and reply of a pre-tool-use payload in a
#   fresh process beside `adapters_bench noop` under hyperfine: p95 <= 2 ms more
#
#   bench/trace/adapters.sh [build-dir] [MB]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
mb=${2:-50}
bench=$build/bench/trace/adapters_bench
[ -x "$bench" ] || { echo "build $bench first: cmake -DQB_BENCH=ON, ninja -C $build adapters_bench"; exit 1; }
for t in jq hyperfine python3; do
  command -v $t >/dev/null || { echo "$t is not installed (scripts/setup installs it)"; exit 1; }
done
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Seconds and peak RSS (KiB) of a command, the best of three runs.
measure() {
  local best_s=999999 best_k=0
  for _ in 1 2 3; do
    /usr/bin/time -f '%e %M' -o "$tmp/time" "$@" >/dev/null
    read -r s k <"$tmp/time"
    if python3 -c "import sys; sys.exit(0 if $s < $best_s else 1)"; then best_s=$s; best_k=$k; fi
  done
  echo "$best_s $best_k"
}

report() {  # name bytes ours_s ours_kib peer_s peer_kib
  python3 - "$@" <<'PY'
import sys
name, size, s, k, ps, pk = sys.argv[1], int(sys.argv[2]), *map(float, sys.argv[3:])
mb = size / 1e6
s, ps = max(s, 0.001), max(ps, 0.001)
print(f"{name}: {mb / s:7.1f} MB/s (jq {mb / ps:7.1f} MB/s), time ratio {s / ps:4.2f}x (goal <= 1.00x); "
      f"peak RSS {k / 1024:6.1f} MiB = {k * 1024 / size:4.2f}x the input (goal <= 3x; jq {pk / 1024:6.1f} MiB)")
PY
}

for kind in claude codex copilot pi opencode; do
  dir=$tmp/$kind
  "$bench" gen-$kind "$dir" "$mb"
  files=("$dir/s1.jsonl")
  [ "$kind" = claude ] && files+=("$dir"/s1/subagents/*.jsonl)
  size=$(cat "${files[@]}" | wc -c)
  read -r s k < <(measure "$bench" parse-$kind "$dir")
  read -r ps pk < <(measure sh -c 'for f; do jq -c . "$f"; done' jq "${files[@]}")
  report "ParseSession $kind" "$size" "$s" "$k" "$ps" "$pk"
done

printf '%s' '{"session_id":"s1","hook_event_name":"PreToolUse","tool_name":"Bash","cwd":"/w","transcript_path":"/h/.claude/projects/w/s1.jsonl","tool_use_id":"t1","tool_input":{"command":"git commit -m x","description":"commit"}}' >"$tmp/claude.json"
printf '%s' '{"session_id":"s1","hook_event_name":"PreToolUse","tool_name":"Bash","cwd":"/w","tool_use_id":"t1","model":"gpt-5","tool_input":{"command":"git commit -m x"}}' >"$tmp/codex.json"
printf '%s' '{"sessionId":"s1","cwd":"/w","toolName":"bash","toolArgs":"{\"command\":\"git commit -m x\"}"}' >"$tmp/copilot.json"
printf '%s' '{"conversation_id":"s1","hook_event_name":"preToolUse","workspace_roots":["/w"],"tool_name":"Shell","tool_input":{"command":"git commit -m x"}}' >"$tmp/cursor.json"
printf '%s' '{"session_id":"s1","hook_event_name":"tool.execute.before","cwd":"/w","tool_name":"bash","tool_input":{"command":"git commit -m x"}}' >"$tmp/opencode.json"
printf '%s' '{"session_id":"s1","cwd":"/w","tool_name":"bash","tool_use_id":"t1","tool_input":{"command":"git commit -m x"}}' >"$tmp/pi.json"
# Through the shell for the redirections; hyperfine takes its start-up off.
hyperfine --warmup 20 --runs 300 --export-json "$tmp/hooks.json" \
  -n noop "$bench noop <$tmp/claude.json" \
  -n claude "$bench hook-claude <$tmp/claude.json" \
  -n codex "$bench hook-codex <$tmp/codex.json" \
  -n copilot "$bench hook-copilot <$tmp/copilot.json" \
  -n cursor "$bench hook-cursor <$tmp/cursor.json" \
  -n opencode "$bench hook-opencode <$tmp/opencode.json" \
  -n pi "$bench hook-pi <$tmp/pi.json" >/dev/null
python3 - "$tmp/hooks.json" <<'PY'
import json, sys
res = {r["command"]: sorted(r["times"]) for r in json.load(open(sys.argv[1]))["results"]}
p95 = lambda t: t[int(len(t) * 0.95) - 1] * 1000
base = p95(res["noop"])
for name in ("claude", "codex", "copilot", "cursor", "opencode", "pi"):
    print(f"ReadHookInput + reply, {name}: p95 {p95(res[name]):.2f} ms vs noop {base:.2f} ms: "
          f"+{p95(res[name]) - base:.2f} ms (goal <= 2 ms)")
PY
