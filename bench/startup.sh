#!/usr/bin/env bash
# Start-up cost of commands that need no connection, next to git's.
# Target: `quillbeam --help` within 3x of `git --version`.
#
#   bench/startup.sh [binary] [previous binary]
#
# With a previous binary, both run `--help` in the same invocation, in
# ROUNDS rounds (default 4) of git, previous, binary, so that a load that
# changes during the run weighs on both alike; each round prints its ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/quillbeam}
prev=${2:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export XDG_CONFIG_HOME=$tmp
# `version` asks the platform for its version: a closed local port, so the
# figures never wait on the network.
export QUILLBEAM_PLATFORM_API=${QUILLBEAM_PLATFORM_API:-http://127.0.0.1:1}
command -v hyperfine >/dev/null || { echo "hyperfine is not installed (scripts/setup installs it)"; exit 1; }
if [[ -n "$prev" ]]; then
  args=()
  for r in $(seq "${ROUNDS:-4}"); do
    args+=(-n "git --version #$r" "git --version" -n "previous --help #$r" "$prev --help"
           -n "current --help #$r" "$bin --help")
  done
  hyperfine -N --warmup 5 --runs 50 "${args[@]}" --export-json "$tmp/p.json" >/dev/null
  python3 - "$tmp/p.json" <<'PY'
import json, sys
rounds = {}
for x in json.load(open(sys.argv[1]))["results"]:
    name, r = x["command"].rsplit(" #", 1)
    rounds.setdefault(r, {})[name] = x["median"]
for r, m in rounds.items():
    git = m["git --version"]
    old, new = m["previous --help"], m["current --help"]
    print(f"round {r}: git --version {git * 1000:.1f} ms, previous --help {old * 1000:.1f} ms "
          f"({old / git:.2f}x), --help {new * 1000:.1f} ms ({new / git:.2f}x)")
PY
fi
hyperfine -N --warmup 5 --runs 50 "git --version" "$bin --help" "$bin product list --help" \
  "$bin config view" "$bin version" \
  --export-json "$tmp/r.json"
python3 - "$tmp/r.json" <<'PY'
import json, sys
r = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
git = r["git --version"]
for cmd, mean in r.items():
    if cmd != "git --version":
        print(f"{cmd}: {mean / git:.2f}x git --version")
PY
# What the dynamic loader costs before main: shared objects mapped and
# symbols it resolves.
echo "$bin: $(ldd "$bin" | wc -l) shared objects"
LD_DEBUG=statistics "$bin" --help 2>&1 >/dev/null |
  grep -E "total startup time|number of relocations:|relative relocations" | sed 's/^ *[0-9]*: *//'

# With a build that reports usage (TELEMETRY_BUILD: a build folder configured
# with -DQB_TELEMETRY_ENDPOINT=http://127.0.0.1:<silent port> and a write
# key), `quillbeam version` against the local server with telemetry on and
# with DO_NOT_TRACK=1: the detached child must cost the command nothing.
if [[ -n "${TELEMETRY_BUILD:-}" ]]; then
  tb=$(cd "$TELEMETRY_BUILD" && pwd)
  "$tb/qb-fakecp" --org demo-org >"$tmp/fake.out" 2>/dev/null &
  fake=$!
  trap 'kill $fake 2>/dev/null; rm -rf "$tmp"' EXIT
  for _ in $(seq 50); do grep -q '^control-plane ' "$tmp/fake.out" && break; sleep 0.1; done
  cp_addr=$(awk '/^control-plane /{print $2}' "$tmp/fake.out")
  b64url() { base64 -w0 | tr '+/' '-_' | tr -d '='; }
  token="$(printf '{"alg":"none"}' | b64url).$(printf '{"aud":["api-token-auth.quillbeam"],"jti":"b","org_id":"o","org_name":"demo-org","token_name":"b"}' | b64url).x"
  run="$tb/quillbeam --control-plane $cp_addr --insecure --token $token version"
  hyperfine -N --warmup 5 --runs 50 "$run" --export-json "$tmp/on.json" >/dev/null
  DO_NOT_TRACK=1 hyperfine -N --warmup 5 --runs 50 "$run" --export-json "$tmp/off.json" >/dev/null
  python3 - "$tmp/on.json" "$tmp/off.json" <<'PY'
import json, sys
on, off = (json.load(open(p))["results"][0]["mean"] for p in sys.argv[1:])
print(f"version with telemetry: {on * 1000:.2f} ms, DO_NOT_TRACK=1: {off * 1000:.2f} ms, "
      f"difference {(on - off) * 1000:+.2f} ms (target: within 1 ms)")
PY
fi
