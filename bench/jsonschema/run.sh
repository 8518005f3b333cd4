#!/usr/bin/env bash
# Validation of seeded CycloneDX 1.6 SBOMs by jsonschema-validate, ajv and
# python3-jsonschema, whole processes, formats on. Prints times, peak RSS
# and ratios:
#   (a) the published schema on 4 MB (the peers compare components pairwise)
#   (b) the schema without "uniqueItems" on 30 MB
# Targets: (b) faster than ajv and >= 20x python; (a) >= 50x ajv; ours with
# the published schema on 30 MB within 1.5x of (b); compiling the CycloneDX
# family < 50 ms.
#
#   bench/jsonschema/run.sh [build-dir]     # an optimised build, e.g. Release
#
# Installs its pinned npm packages into the build folder. Not run in CI.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
ours=$build/jsonschema-validate
[ -x "$ours" ] || { echo "build $ours first: cmake --build $build --target jsonschema-validate"; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed"; exit 1; }
here=bench/jsonschema
npm_dir=$build/jsonschema-bench
if [ ! -d "$npm_dir/node_modules/ajv-formats" ] || [ ! -d "$npm_dir/node_modules/@cyclonedx/cyclonedx-library" ]; then
  mkdir -p "$npm_dir"
  npm install --no-audit --no-fund --prefix "$npm_dir" \
    @cyclonedx/cyclonedx-library@10.3.0 ajv@8.17.1 ajv-formats@3.0.1 >/dev/null
fi
modules=$(cd "$npm_dir/node_modules" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The package names its files ".SNAPSHOT"; their "$id"s do not.
src=$modules/@cyclonedx/cyclonedx-library/res/schema
for f in bom-1.6 spdx jsf-0.82; do
  sed 's/\.SNAPSHOT//g' "$src/$f.SNAPSHOT.schema.json" >"$tmp/$f.schema.json"
done
python3 $here/strip_unique_items.py "$tmp/bom-1.6.schema.json" "$tmp/bom-1.6-nouniq.schema.json"
python3 $here/gen_sbom.py 4 "$tmp/sbom4.json"
python3 $here/gen_sbom.py 30 "$tmp/sbom30.json"
echo '{"bomFormat": "CycloneDX", "specVersion": "1.6"}' >"$tmp/min.json"
echo '{}' >"$tmp/empty.schema.json"
res=("$tmp/spdx.schema.json" "$tmp/jsf-0.82.schema.json")

# measure NAME CMD...: best of three wall times, peak RSS of the last run;
# the command must print "valid".
measure() {
  local name=$1 best="" rss out
  shift
  for _ in 1 2 3; do
    out=$(/usr/bin/time -f "TIME %e %M" "$@" 2>"$tmp/err" | tail -1)
    case "$out" in *": valid"|valid) ;; *) echo "$name: not valid: $out $(head -c 400 "$tmp/err")"; exit 1;; esac
    read -r t rss < <(awk '/^TIME/ {print $2, $3}' "$tmp/err")
    if [ -z "$best" ] || awk "BEGIN {exit !($t < $best)}"; then best=$t; fi
    [ "${RUNS:-3}" = 1 ] && break
  done
  echo "$name $best $rss" >>"$tmp/results"
}
ours_run=("$ours" --format assert --resource "${res[0]}" --resource "${res[1]}")
ajv_run=(node "$here/ajv_validate.js" "$modules")
py_run=(/usr/bin/python3 "$here/python_validate.py")
published=$tmp/bom-1.6.schema.json
nouniq=$tmp/bom-1.6-nouniq.schema.json

measure compile "${ours_run[@]}" "$published" "$tmp/min.json"
measure startup "$ours" "$tmp/empty.schema.json" "$tmp/min.json"
measure a-ours "${ours_run[@]}" "$published" "$tmp/sbom4.json"
measure a-ajv "${ajv_run[@]}" "$published" "$tmp/sbom4.json" "${res[@]}"
RUNS=1 measure a-python "${py_run[@]}" "$published" "$tmp/sbom4.json" "${res[@]}"
measure b-ours "${ours_run[@]}" "$nouniq" "$tmp/sbom30.json"
measure b-ajv "${ajv_run[@]}" "$nouniq" "$tmp/sbom30.json" "${res[@]}"
RUNS=1 measure b-python "${py_run[@]}" "$nouniq" "$tmp/sbom30.json" "${res[@]}"
measure c-ours "${ours_run[@]}" "$published" "$tmp/sbom30.json"

python3 - "$tmp/results" <<'PY'
import sys
r = {}
for line in open(sys.argv[1]):
    name, t, rss = line.split()
    r[name] = (float(t), int(rss))
def show(name, label):
    t, rss = r[name]
    print(f"  {label:<34} {t:8.2f} s  {rss / 1024:8.1f} MiB")
print("(a) published schema, 4 MB SBOM")
for k, l in [("a-ours", "jsonschema-validate"), ("a-ajv", "ajv (strict off)"), ("a-python", "python3-jsonschema")]:
    show(k, l)
print("(b) schema without uniqueItems, 30 MB SBOM")
for k, l in [("b-ours", "jsonschema-validate"), ("b-ajv", "ajv (strict off)"), ("b-python", "python3-jsonschema")]:
    show(k, l)
print("(c) published schema, 30 MB SBOM")
show("c-ours", "jsonschema-validate")
print("compile: jsonschema-validate on a minimal BOM, with the family and with an empty schema")
show("compile", "family")
show("startup", "empty schema")
compile_s = max(r["compile"][0] - r["startup"][0], 0.0)
ra = r["a-ajv"][0] / r["a-ours"][0]
rb = r["b-ajv"][0] / r["b-ours"][0]
rp = r["b-python"][0] / r["b-ours"][0]
rc = r["c-ours"][0] / r["b-ours"][0]
print(f"ratios: (a) ajv/ours {ra:.1f}x (target >= 50), python/ours {r['a-python'][0] / r['a-ours'][0]:.1f}x")
print(f"        (b) ajv/ours {rb:.2f}x (target > 1), python/ours {rp:.1f}x (target >= 20)")
print(f"        (c)/(b) {rc:.2f} (target <= 1.5); compiling the family {compile_s * 1000:.0f} ms (target < 50)")
ok = ra >= 50 and rb > 1 and rp >= 20 and rc <= 1.5 and compile_s < 0.05
print("PASS" if ok else "FAIL")
PY
