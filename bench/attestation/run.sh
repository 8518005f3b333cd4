#!/usr/bin/env bash
# Wall time of each step of the attestation road against the local fake
# control plane and artifact store: init, add of a 100 MB artifact, push.
#
#   bench/attestation/run.sh                  # uses build/
#   QB_BUILD_DIR=/tmp/b SIZE_MB=500 bench/attestation/run.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${QB_BUILD_DIR:-$root/build}
size_mb=${SIZE_MB:-100}

if [ ! -x "$build/quillbeam" ] || [ ! -x "$build/qb-fakecp" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$build" quillbeam qb-fakecp
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quillbeam-bench.XXXXXX")
fake_pid=""
cleanup() {
  if [ -n "$fake_pid" ]; then kill "$fake_pid" 2>/dev/null || true; wait "$fake_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$build/qb-fakecp" --org bench-org --blob-dir "$work" >"$work/fake.out" 2>/dev/null &
fake_pid=$!
for _ in $(seq 1 100); do [ "$(wc -l <"$work/fake.out")" -ge 2 ] && break; sleep 0.1; done
cp_addr=$(awk '/^control-plane /{print $2}' "$work/fake.out")
cas_addr=$(awk '/^artifact-cas /{print $2}' "$work/fake.out")

export HOME="$work/home" XDG_CONFIG_HOME="$work/config"
mkdir -p "$HOME" "$XDG_CONFIG_HOME"
b64url() { base64 | tr -d '=\n' | tr '/+' '_-'; }
export QUILLBEAM_TOKEN="$(printf '{"alg":"HS256"}' | b64url).$(printf '{"aud":["api-token-auth.quillbeam"],"jti":"b","org_id":"o","org_name":"bench-org","token_name":"b"}' | b64url).x"

state="$work/state.json"
qb() { "$build/quillbeam" --control-plane "$cp_addr" --artifact-cas "$cas_addr" --insecure --org bench-org "$@" >/dev/null; }
timed() {
  local name=$1; shift
  local t0 t1
  t0=$(date +%s.%N)
  "$@"
  t1=$(date +%s.%N)
  printf '%-28s %8.3f s\n' "$name" "$(awk -v a="$t0" -v b="$t1" 'BEGIN{print b-a}')"
}

head -c "$((size_mb * 1024 * 1024))" /dev/urandom >"$work/artifact.bin"
openssl ecparam -name prime256v1 -genkey -noout -out "$work/key.pem" 2>/dev/null

echo "attestation road, ${size_mb} MB artifact, fake at $cp_addr / $cas_addr"
timed "init" qb attestation init --local-state-path "$state" --workflow bench --project bench
timed "add (${size_mb} MB artifact)" qb attestation add --local-state-path "$state" --kind ARTIFACT --value "$work/artifact.bin"
timed "push (key)" qb attestation push --local-state-path "$state" --key "$work/key.pem"
