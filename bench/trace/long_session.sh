#!/usr/bin/env bash
# A long AI coding session and `git push`, in one run: a Claude Code
# transcript of N ordinary lines and a Pi session of N entries (default
# 10^6 each, shaped as the assistants write them), each attested by the
# managed pre-push hook to the local session store, vs `git push
# --no-verify` of the same commit:
#   peak memory of the hook (goal <= 3x the transcript + 200 MB);
#   time added to the plain push.
#
#   bench/trace/long_session.sh [build-dir] [lines]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(cd "${1:-build}" && pwd)
lines=${2:-1000000}
runs=1
. bench/trace/prologue.sh
[ -x /usr/bin/time ] || { echo "GNU time is not installed (scripts/setup installs it)"; exit 1; }
export TMPDIR=$tmp/tmp
mkdir -p "$HOME" "$TMPDIR" "$tmp/bin"
ln -s "$exe" "$tmp/bin/quillbeam"
export PATH=$tmp/bin:$PATH

# Ordinary lines: prompts and answers of a few words, assistant turns with
# their model and usage, every line with its own id and time.
generate() {  # claude|pi file session-id cwd
  python3 - "$@" "$lines" <<'PY'
import json, sys, uuid, random
kind, out, sid, cwd, n = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
rnd = random.Random(1)
words = "the a code file test build function return value error check update change line fix run".split()
text = lambda k: " ".join(rnd.choice(words) for _ in range(k))
stamp = lambda i: "2026-01-01T%02d:%02d:%02d.%03dZ" % (i // 3600000 % 24, i // 60000 % 60, i // 1000 % 60, i % 1000)
dump = lambda v: json.dumps(v, separators=(",", ":"))
with open(out, "w") as f:
    if kind == "claude":
        for i in range(n):
            u = str(uuid.UUID(int=rnd.getrandbits(128)))
            if i % 2 == 0:
                line = {"type": "user", "uuid": u, "timestamp": stamp(i),
                        "message": {"role": "user", "content": text(4)}}
            else:
                line = {"type": "assistant", "uuid": u, "timestamp": stamp(i),
                        "message": {"model": "claude-sonnet-4-6", "role": "assistant",
                                    "content": [{"type": "text", "text": text(3)}],
                                    "usage": {"input_tokens": 10, "output_tokens": 5}}}
            f.write(dump(line) + "\n")
    else:
        f.write(dump({"type": "session", "version": 3, "id": sid, "timestamp": stamp(0), "cwd": cwd}) + "\n")
        parent = None
        for i in range(n):
            eid = "%08x" % ((i * 2654435761) & 0xffffffff)
            if i % 2 == 0:
                msg = {"role": "user", "content": [{"type": "text", "text": text(1)}]}
            else:
                msg = {"role": "assistant", "content": [{"type": "text", "text": text(1)}],
                       "model": "claude-sonnet-4-5", "usage": {"input": 10, "output": 5}}
            f.write(dump({"type": "message", "id": eid, "parentId": parent, "timestamp": stamp(i), "message": msg}) + "\n")
            parent = eid
PY
}

for kind in claude pi; do
  repo=$tmp/repo-$kind sid=s-$kind
  rm -rf "$repo" "$tmp"/*.git "$HOME/.claude" "$HOME/.pi"
  git init -q -b main "$repo"
  printf 'projectName: bench\ntraceStorage: local\n' > "$repo/.quillbeam.yml"
  echo .quillbeam.yml > "$repo/.gitignore"
  git -C "$repo" add -A && git -C "$repo" commit -q -m init
  if [ $kind = claude ]; then
    enc=${repo//\//-}; enc=${enc//./-}
    transcript=$HOME/.claude/projects/$enc/$sid.jsonl
  else
    transcript=$HOME/.pi/agent/sessions/bench/$sid.jsonl
  fi
  mkdir -p "$(dirname "$transcript")"
  generate $kind "$transcript" "$sid" "$repo"
  base='"session_id":"'$sid'","cwd":"'$repo'","transcript_path":"'$transcript'"'
  tool='"tool_use_id":"w1","tool_name":"'
  if [ $kind = claude ]; then
    start="{$base,\"hook_event_name\":\"SessionStart\"}"
    call="{$base,\"hook_event_name\":\"PreToolUse\",${tool}Write\",\"tool_input\":{\"file_path\":\"$repo/a.txt\",\"content\":\"a\\n\"}}"
    after=$call
  else
    start="{$base,\"hook_event_name\":\"session_start\"}"
    call="{$base,\"hook_event_name\":\"tool_call\",${tool}write\",\"file_path\":\"$repo/a.txt\"}"
    after=${call/tool_call/tool_result}
  fi
  (cd "$repo" && quillbeam trace hook $kind session-start <<<"$start" >/dev/null)
  (cd "$repo" && quillbeam trace hook $kind pre-tool-use <<<"$call" >/dev/null)
  echo a > "$repo/a.txt"
  (cd "$repo" && quillbeam trace hook $kind post-tool-use <<<"$after" >/dev/null)
  git -C "$repo" add -A && git -C "$repo" commit -q -m work 2>/dev/null
  git init -q --bare "$tmp/plain.git" && git init -q --bare "$tmp/traced.git"
  size=$(stat -c %s "$transcript")
  TIMEFORMAT=%3R
  plain=$({ time git -C "$repo" push -q --no-verify "$tmp/plain.git" main >/dev/null 2>&1; } 2>&1)
  /usr/bin/time -f '%e %M' -o "$tmp/time" git -C "$repo" push -q "$tmp/traced.git" main \
    >/dev/null 2>"$tmp/push.err" || { echo "$kind: push failed:"; cat "$tmp/push.err"; exit 1; }
  stored=$(ls "$repo"/.git/quillbeam-trace/local-sessions/"$sid"/evidence 2>/dev/null | wc -l)
  python3 - "$kind" "$size" "$plain" $(cat "$tmp/time") "$stored" "$lines" <<'PY'
import sys
kind, size, plain, secs, kb, stored, n = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7])
peak, goal = kb * 1024, 3 * size + 200 * 2**20
print(f"{kind:6s} {n} lines, {size / 1e6:.0f} MB: git push {secs:.2f} s vs --no-verify {plain:.2f} s "
      f"({secs - plain:+.2f} s); peak {peak / 1e6:.0f} MB = {peak / size:.2f}x the transcript "
      f"(goal <= {goal / 1e6:.0f} MB, {'met' if peak <= goal else 'missed'}); "
      f"{'evidence stored' if stored else 'NO EVIDENCE STORED'}")
PY
done
