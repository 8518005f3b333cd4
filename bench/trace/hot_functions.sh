#!/usr/bin/env bash
# Writes cmake/hot_functions.txt: the functions of the `quillbeam`
# executable that start-up and the hook leaves run, in the order the link
# places them side by side (cmake/static_link.py). A hook is a process of a
# few milliseconds; its code spread through 23 MB of text costs a page fault
# for every 64 KB window it touches, and the kernel maps and unmaps sixteen
# pages for each. Run under callgrind, one profile a process:
#   `--help`, `version --client`, `config view` and a hook outside any
#   repository (the no-op),
#   each assistant leaf of bench/trace/hooks.sh (session start, pre- and
#   post-tool-use of Read, Write and Bash, session end) in a repository set
#   to local storage,
#   `git commit` and `git commit --amend` with the managed hooks.
# Functions that more of those processes run come first, so that the
# shortest processes touch the fewest pages. Names are the linker's
# (mangled); a name the code no longer has is ignored by the link, so the
# list may lag behind the code, and rerunning this after a large change to
# start-up or the hooks brings it up to date.
#
#   bench/trace/hot_functions.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(cd "${1:-build}" && pwd)
runs=1
. bench/trace/prologue.sh
command -v valgrind >/dev/null || { echo "valgrind is not installed"; exit 1; }
export QUILLBEAM_NO_UPDATE_NOTIFIER=1 DO_NOT_TRACK=1 NO_COLOR=1
out=$tmp/profiles
mkdir -p "$HOME" "$tmp/bin" "$tmp/outside" "$out"
# Every quillbeam process, the git hooks' too, runs under callgrind.
cat > "$tmp/bin/quillbeam" <<EOF
#!/bin/sh
n=\$(cat "$out/next" 2>/dev/null || echo 0)
echo \$((n + 1)) > "$out/next"
exec valgrind --tool=callgrind --demangle=no --compress-strings=no --dump-instr=no \\
  --callgrind-out-file="$out/\$(printf %03d "\$n")" -q "$exe" "\$@"
EOF
chmod +x "$tmp/bin/quillbeam"
export PATH=$tmp/bin:$PATH

(cd "$tmp/outside" && quillbeam --help >/dev/null && quillbeam version --client >/dev/null &&
  quillbeam config view >/dev/null 2>&1 || true)
(cd "$tmp/outside" && quillbeam trace hook claude session-end </dev/null >/dev/null)

repo=$tmp/repo
local_trace_repo "$repo" 50
payload() {  # tool input-json
  printf '{"session_id":"hot-1","hook_event_name":"x","cwd":"%s","tool_name":"%s","tool_input":%s}' \
    "$repo" "$1" "$2"
}
cd "$repo"
leaf() { payload "$2" "$3" | quillbeam trace hook claude "$1" >/dev/null; }
leaf session-start "" '{}'
leaf pre-tool-use Read "{\"file_path\":\"$repo/f1.txt\"}"
leaf post-tool-use Read "{\"file_path\":\"$repo/f1.txt\"}"
printf 'line 2\nmore\n' > f2.txt
leaf pre-tool-use Write "{\"file_path\":\"$repo/f2.txt\",\"content\":\"line 2\\\\nmore\\\\n\"}"
leaf post-tool-use Write "{\"file_path\":\"$repo/f2.txt\",\"content\":\"line 2\\\\nmore\\\\n\"}"
leaf pre-tool-use Bash '{"command":"true"}'
printf 'line 3\nshell\n' > f3.txt
leaf post-tool-use Bash '{"command":"true"}'
git add -A && git commit -q -m traced && git commit -q --amend -m amended
leaf session-end "" '{}'
cd - >/dev/null

python3 - "$out" "$exe" > cmake/hot_functions.txt <<'PY'
import os, sys
out, exe = sys.argv[1], os.path.realpath(sys.argv[2])
seen = {}  # name -> [processes that ran it, first process]
for i, name in enumerate(sorted(f for f in os.listdir(out) if f.isdigit())):
    ob, here = None, set()
    with open(os.path.join(out, name), errors="replace") as f:
        for line in f:
            if line.startswith("ob="):
                ob = os.path.realpath(line[3:].strip())
            elif line.startswith("fn=") and ob == exe:
                fn = line[3:].strip()
                # Callgrind's own entries ("(below main)", bare addresses)
                # name no symbol.
                if fn.startswith(("(", "0x")) or " " in fn:
                    continue
                if fn not in here:
                    here.add(fn)
                    entry = seen.setdefault(fn, [0, i])
                    entry[0] += 1
# By name within a rank, so that a rerun changes only what changed.
order = sorted(seen, key=lambda fn: (-seen[fn][0], seen[fn][1], fn))
print("\n".join(order))
PY
echo "cmake/hot_functions.txt: $(wc -l < cmake/hot_functions.txt) functions from $(ls "$out" | grep -c '^[0-9]') processes"
