#!/usr/bin/env bash
# A one-rule licence policy over a big CycloneDX document through
# `policy develop eval`, next to jq answering the same question on the same
# file: best of three runs each for time and peak memory, and the ratios.
# Target: at most a quarter of jq's time and half of its peak memory. The
# same bill inside an evidence envelope ({"id", "schema", "data"}) evaluated
# as EVIDENCE, beside jq on that file: at most a quarter of jq's time. Then,
# when the fake control plane is built, `attestation add` of the same
# document with the policy attached to the contract (the document goes to
# the fake artifact store), timed the same way: at most 0.35x jq's time.
# BEFORE names an earlier quillbeam timed in the same run, for before and
# after figures; each line gives the page faults of its fastest run.
#
#   bench/policies/big_document.sh [quillbeam] [size in MB, default 42]
#   FAKECP=build/qb-fakecp bench/policies/big_document.sh build-rel/quillbeam
#   BEFORE=/tmp/quillbeam.old bench/policies/big_document.sh build-rel/quillbeam
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=${1:-build/quillbeam}
size=${2:-42}
for tool in jq python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/setup installs it)"; exit 1; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export XDG_CONFIG_HOME=$tmp

python3 bench/jsonschema/gen_sbom.py "$size" "$tmp/sbom.json"
cat >"$tmp/policy.yaml" <<'YAML'
apiVersion: quillbeam.dev/v1
kind: Policy
metadata:
  name: no-gpl
spec:
  policies:
    - kind: SBOM_CYCLONEDX_JSON
      embedded: |
        package quillbeam.main

        import rego.v1

        violations contains sprintf("component %s is under %s", [c.name, l.license.id]) if {
          some c in input.components
          some l in c.licenses
          startswith(l.license.id, "GPL")
        }
YAML
filter='[.components[] | .name as $n | .licenses[]? | .license.id | select(startswith("GPL")) | "component \($n) is under \(.)"] | length'

# best <label> <command...>: prints "seconds peak-KB page-faults" of the
# fastest of three.
best() {
  local label=$1
  shift
  for _ in 1 2 3; do
    /usr/bin/time -f "%e %M %R" -o "$tmp/t" "$@" >"$tmp/$label.out" 2>"$tmp/$label.err" ||
      { echo "$label failed:"; cat "$tmp/$label.err"; exit 1; }
    cat "$tmp/t"
  done | sort -n | head -1
}
eval_args=(policy develop eval --policy "$tmp/policy.yaml" --material "$tmp/sbom.json"
  --kind SBOM_CYCLONEDX_JSON)
bytes=$(stat -c %s "$tmp/sbom.json")
if [ -n "${BEFORE:-}" ]; then
  read -r bt bm bf < <(best before "$BEFORE" "${eval_args[@]}")
fi
read -r qt qm qf < <(best quillbeam "$bin" "${eval_args[@]}")
read -r jt jm jf < <(best jq jq "$filter" "$tmp/sbom.json")
if [ -n "${BEFORE:-}" ]; then
  cmp -s "$tmp/before.out" "$tmp/quillbeam.out" || { echo "before and after print different results"; exit 1; }
  python3 - "$bt" "$bm" "$bf" "$jt" <<'PY'
import sys
bt, bm, bf, jt = map(float, sys.argv[1:])
print(f"before: policy develop eval: {bt:.2f} s, {bm / 1024:.0f} MB peak, {bf:.0f} page faults, {bt / jt:.2f}x jq")
PY
fi
python3 - "$qt" "$qm" "$qf" "$jt" "$jm" "$bytes" <<'PY'
import sys
qt, qm, qf, jt, jm, n = map(float, sys.argv[1:])
print(f"document: {n / 1e6:.1f} MB")
print(f"policy develop eval: {qt:.2f} s, {qm / 1024:.0f} MB peak ({qm * 1024 / n:.1f}x the document), {qf:.0f} page faults")
print(f"jq: {jt:.2f} s, {jm / 1024:.0f} MB peak")
print(f"time: {qt / jt:.2f}x jq (target <= 0.25), memory: {qm / jm:.2f}x jq (target <= 0.5)")
PY

# The bill as the data of an evidence envelope, and the policy over it.
{ printf '{"id":"bench-licences","schema":"cyclonedx-1.6","data":'; cat "$tmp/sbom.json"; printf '}\n'; } >"$tmp/evidence.json"
sed -e 's/kind: SBOM_CYCLONEDX_JSON/kind: EVIDENCE/' -e 's/input\.components/input.data.components/' \
  "$tmp/policy.yaml" >"$tmp/evidence-policy.yaml"
ev_args=(policy develop eval --policy "$tmp/evidence-policy.yaml" --material "$tmp/evidence.json"
  --kind EVIDENCE)
if [ -n "${BEFORE:-}" ]; then
  read -r et em ef < <(best before "$BEFORE" "${ev_args[@]}")
  mv "$tmp/before.out" "$tmp/before-evidence.out"
fi
read -r vt vm vf < <(best quillbeam "$bin" "${ev_args[@]}")
read -r ejt ejm ejf < <(best jq jq "${filter/.components/.data.components}" "$tmp/evidence.json")
if [ -n "${BEFORE:-}" ]; then
  cmp -s "$tmp/before-evidence.out" "$tmp/quillbeam.out" ||
    { echo "before and after print different results for the evidence"; exit 1; }
  python3 - "$et" "$em" "$ef" "$ejt" "$ejm" <<'PY'
import sys
t, m, f, jt, jm = map(float, sys.argv[1:])
print(f"before: evidence eval: {t:.2f} s, {m / 1024:.0f} MB peak, {f:.0f} page faults, {t / jt:.2f}x jq, memory {m / jm:.2f}x jq")
PY
fi
python3 - "$vt" "$vm" "$vf" "$ejt" "$ejm" <<'PY'
import sys
t, m, f, jt, jm = map(float, sys.argv[1:])
print(f"evidence eval: {t:.2f} s, {m / 1024:.0f} MB peak, {f:.0f} page faults; jq {jt:.2f} s, {jm / 1024:.0f} MB")
print(f"evidence time: {t / jt:.2f}x jq (target <= 0.25), memory: {m / jm:.2f}x jq")
PY
grep -q "is under" "$tmp/quillbeam.out" || { echo "the evidence policy found no violation"; exit 1; }

fakecp=${FAKECP:-$(dirname "$bin")/qb-fakecp}
if [ ! -x "$fakecp" ]; then
  echo "attestation add: skipped ($fakecp is not built)"
  exit 0
fi
"$fakecp" --org bench-org --blob-dir "$tmp" >"$tmp/fake.out" 2>/dev/null &
fake_pid=$!
trap 'kill "$fake_pid" 2>/dev/null; wait "$fake_pid" 2>/dev/null; rm -rf "$tmp"' EXIT
for _ in $(seq 1 100); do [ "$(wc -l <"$tmp/fake.out")" -ge 2 ] && break; sleep 0.1; done
cp_addr=$(awk '/^control-plane /{print $2}' "$tmp/fake.out")
cas_addr=$(awk '/^artifact-cas /{print $2}' "$tmp/fake.out")
export HOME="$tmp/home"
mkdir -p "$HOME"
b64url() { base64 | tr -d '=\n' | tr '/+' '_-'; }
QUILLBEAM_TOKEN="$(printf '{"alg":"HS256"}' | b64url).$(printf '{"aud":["api-token-auth.quillbeam"],"jti":"b","org_id":"o","org_name":"bench-org","token_name":"b"}' | b64url).x"
export QUILLBEAM_TOKEN
cat >"$tmp/contract.json" <<JSON
{"schemaVersion": "v1", "materials": [{"type": "SBOM_CYCLONEDX_JSON", "name": "sbom"}],
 "policies": {"materials": [{"ref": "file://$tmp/policy.yaml"}]}}
JSON
qb() { "$bin" --control-plane "$cp_addr" --artifact-cas "$cas_addr" --insecure --org bench-org "$@"; }
# add_once <quillbeam>: prints "seconds peak-KB page-faults" of one add.
add_once() {
  qb attestation init --replace --local-state-path "$tmp/state.json" --workflow bench --project bench \
    --contract "$tmp/contract.json" >/dev/null 2>&1
  /usr/bin/time -f "%e %M %R" -o "$tmp/t" "$1" --control-plane "$cp_addr" --artifact-cas "$cas_addr" \
    --insecure --org bench-org attestation add --local-state-path "$tmp/state.json" --name sbom \
    --value "$tmp/sbom.json" >"$tmp/add.out" 2>"$tmp/add.err" || { echo "add failed:"; cat "$tmp/add.err"; exit 1; }
  grep -q "is under" "$tmp/state.json" || { echo "attestation add recorded no violation"; exit 1; }
  cat "$tmp/t"
}
report_add() {
  python3 - "$@" "$jt" "$jm" "$bytes" <<'PY'
import sys
label = sys.argv[1]
at, am, af, jt, jm, n = map(float, sys.argv[2:])
print(f"{label}attestation add (policy attached): {at:.2f} s, {am / 1024:.0f} MB peak ({am * 1024 / n:.1f}x the document), {af:.0f} page faults")
print(f"{label}time: {at / jt:.2f}x jq (target <= 0.35), memory: {am / jm:.2f}x jq")
PY
}
if [ -n "${BEFORE:-}" ]; then
  read -r bt bm bf < <(for _ in 1 2 3; do add_once "$BEFORE"; done | sort -n | head -1)
  report_add "before: " "$bt" "$bm" "$bf"
fi
read -r at am af < <(for _ in 1 2 3; do add_once "$bin"; done | sort -n | head -1)
report_add "" "$at" "$am" "$af"
