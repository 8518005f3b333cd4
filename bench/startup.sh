#!/usr/bin/env bash
# Start-up cost of commands that need no connection, next to git's.
# Target: `quillbeam --help`, `version --client` and `config view` each
# within 2x of `git --version` (medians); `version` and `policy develop
# eval` of a small policy are measured beside them.
#
#   bench/startup.sh [binary] [previous binary]
#
# With a previous binary, both run every command in the same invocation, in
# ROUNDS rounds (default 4) of git, previous, binary, so that a load that
# changes during the run weighs on both alike; each round prints its ratios,
# and perf (when installed) counts the page faults of each.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/quillbeam}
prev=${2:-}
runs=${RUNS:-300}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export XDG_CONFIG_HOME=$tmp
# `version` asks the control plane and the platform for their versions:
# closed local ports, so the figures never wait on the network.
export QUILLBEAM_PLATFORM_API=${QUILLBEAM_PLATFORM_API:-http://127.0.0.1:1}
export QUILLBEAM_CONTROL_PLANE_API=${QUILLBEAM_CONTROL_PLANE_API:-127.0.0.1:1}
export QUILLBEAM_NO_UPDATE_NOTIFIER=1 DO_NOT_TRACK=1
command -v hyperfine >/dev/null || { echo "hyperfine is not installed (scripts/setup installs it)"; exit 1; }
# A one-rule policy over a small document: `policy develop eval` runs the
# pre-run, but never calls the control plane.
printf '%s\n' "apiVersion: quillbeam.dev/v1" "kind: Policy" "metadata:" "  name: price" "spec:" \
  "  policies:" "    - kind: EVIDENCE" "      embedded: |" "        package quillbeam.main" "" \
  "        import rego.v1" "" \
  "        violations contains sprintf(\"price %v\", [input.data.price]) if input.data.price > 1" \
  >"$tmp/policy.yaml"
echo '{"data":{"price":1.50}}' >"$tmp/doc.json"
eval_cmd="policy develop eval --policy $tmp/policy.yaml --material $tmp/doc.json --kind EVIDENCE"
# `version --client` is the form the target names; `version` has no such
# flag here (the command takes none), so it measures the refusal of an
# unknown flag, before any pre-run.
commands=("--help" "config view" "version" "version --client" "product list --help"
  "trace --help" "$eval_cmd")
# The settings file exists before the first timed run, as on a user's machine.
"$bin" config view >/dev/null

if [[ -n "$prev" ]]; then
  "$prev" config view >/dev/null
  args=()
  for r in $(seq "${ROUNDS:-4}"); do
    args+=(-n "git --version #$r" "git --version")
    for c in "${commands[@]}"; do
      args+=(-n "previous $c #$r" "$prev $c" -n "current $c #$r" "$bin $c")
    done
  done
  hyperfine -N -i --warmup 5 --runs "${PREV_RUNS:-50}" "${args[@]}" --export-json "$tmp/p.json" >/dev/null
  python3 - "$tmp/p.json" "${commands[@]}" <<'PY'
import json, sys
rounds = {}
for x in json.load(open(sys.argv[1]))["results"]:
    name, r = x["command"].rsplit(" #", 1)
    rounds.setdefault(r, {})[name] = x["median"]
for r, m in rounds.items():
    git = m["git --version"]
    print(f"round {r}: git --version {git * 1000:.1f} ms (medians)")
    for c in sys.argv[2:]:
        old, new = m["previous " + c], m["current " + c]
        print(f"  {c:20} previous {old * 1000:6.1f} ms ({old / git:.2f}x)  "
              f"current {new * 1000:6.1f} ms ({new / git:.2f}x)  current/previous {new / old:.2f}")
PY
  if command -v perf >/dev/null; then
    faults() {  # command... -> "page faults, task-clock ms"
      perf stat -x, -r 50 -e page-faults,task-clock "$@" 2>&1 >/dev/null |
        awk -F, '$3=="page-faults"{f=$1} $3=="task-clock"{t=$1} END {printf "%d faults, %.1f ms CPU", f, t}'
    }
    echo "page faults (perf stat, 50 runs each):"
    echo "  git --version: $(faults git --version)"
    for c in "--help" "config view" "version" "$eval_cmd"; do
      # shellcheck disable=SC2086
      echo "  $c: previous $(faults "$prev" $c), current $(faults "$bin" $c)"
    done
  fi
fi

args=(-n "git --version" "git --version")
for c in "${commands[@]}"; do args+=(-n "quillbeam $c" "$bin $c"); done
hyperfine -N -i --warmup 5 --runs "$runs" "${args[@]}" --export-json "$tmp/r.json"
python3 - "$tmp/r.json" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
git = r["git --version"]
for cmd, median in r.items():
    if cmd != "git --version":
        print(f"{cmd}: {median * 1000:.1f} ms, {median / git:.2f}x git --version (medians)")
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
  unset DO_NOT_TRACK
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
