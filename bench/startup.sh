#!/usr/bin/env bash
# Start-up cost of commands that need no connection, next to git's.
# Target: `quillbeam --help` within 3x of `git --version`.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/quillbeam}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export XDG_CONFIG_HOME=$tmp
command -v hyperfine >/dev/null || { echo "hyperfine is not installed (scripts/setup installs it)"; exit 1; }
hyperfine -N --warmup 5 --runs 50 "git --version" "$bin --help" "$bin config view" --export-json "$tmp/r.json"
python3 - "$tmp/r.json" <<'PY'
import json, sys
r = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
git = r["git --version"]
for cmd, mean in r.items():
    if cmd != "git --version":
        print(f"{cmd}: {mean / git:.2f}x git --version")
PY
