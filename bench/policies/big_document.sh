#!/usr/bin/env bash
# A one-rule licence policy over a big CycloneDX document through
# `policy develop eval`, next to jq answering the same question on the same
# file: best of three runs each for time and peak memory, and the ratios.
# Target: at most half of jq's time, no more memory than jq.
#
#   bench/policies/big_document.sh [quillbeam] [size in MB, default 42]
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

# best <label> <command...>: prints "seconds peak-KB" of the fastest of three.
best() {
  local label=$1
  shift
  for _ in 1 2 3; do
    /usr/bin/time -f "%e %M" -o "$tmp/t" "$@" >"$tmp/$label.out" 2>"$tmp/$label.err" ||
      { echo "$label failed:"; cat "$tmp/$label.err"; exit 1; }
    cat "$tmp/t"
  done | sort -n | head -1
}
read -r qt qm < <(best quillbeam "$bin" policy develop eval --policy "$tmp/policy.yaml" \
  --material "$tmp/sbom.json" --kind SBOM_CYCLONEDX_JSON)
read -r jt jm < <(best jq jq "$filter" "$tmp/sbom.json")
bytes=$(stat -c %s "$tmp/sbom.json")
python3 - "$qt" "$qm" "$jt" "$jm" "$bytes" <<'PY'
import sys
qt, qm, jt, jm, n = map(float, sys.argv[1:])
print(f"document: {n / 1e6:.1f} MB")
print(f"policy develop eval: {qt:.2f} s, {qm / 1024:.0f} MB peak ({qm * 1024 / n:.1f}x the document)")
print(f"jq: {jt:.2f} s, {jm / 1024:.0f} MB peak")
print(f"time: {qt / jt:.2f}x jq (target <= 0.5), memory: {qm / jm:.2f}x jq (target <= 1)")
PY
