#!/usr/bin/env bash
# One Verify of the C test plug-in over a generated 5 MB JSON input, timed
# in-process, next to createPlugin + call of the same module in the
# framework's Node kit (the pinned package scripts/fetch-schemas unpacks
# into the build folder, as the interoperability test uses it). Target: at most 2x the Node figure, under 1 s.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
run=$build/bench/wasm-policies/wasm-policies-bench-run
wasm=$build/src/policies/engine/wasm/license_policy.wasm
kit=$build/npm/@extism__extism@1.0.3/package
for f in "$run" "$wasm"; do
  [[ -f $f ]] || { echo "$f is missing: build the project (the C plug-in needs wasi-libc)"; exit 1; }
done
command -v node >/dev/null || { echo "node is not installed (scripts/setup installs it)"; exit 1; }
[[ -f $kit/package.json ]] || ./scripts/fetch-schemas "$build"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
python3 - > "$tmp/input.json" <<'PY'
import json
licences = ["MIT", "Apache-2.0", "GPL-3.0-only", "BSD-3-Clause"]
comps = []
size = 0
i = 0
while size < 5_000_000:
    c = {"name": f"pkg-{i}", "version": f"1.{i % 97}.{i % 13}", "license": licences[i % 4],
         "purl": f"pkg:npm/pkg-{i}@1.{i % 97}.{i % 13}", "hashes": [{"alg": "SHA-256", "content": "ab" * 32}]}
    size += len(json.dumps(c)) + 1
    comps.append(c)
    i += 1
print(json.dumps({"bomFormat": "CycloneDX", "components": comps}))
PY
cat > "$tmp/node.js" <<'JS'
const fs = require('fs');
const createPlugin = require(process.argv[4]);
(async () => {
  const wasm = fs.readFileSync(process.argv[2]);
  const input = new Uint8Array(fs.readFileSync(process.argv[3]));
  const start = process.hrtime.bigint();
  const zero = () => 0n;
  const plugin = await createPlugin({wasm: [{data: wasm}]}, {useWasi: true, runInWorker: false,
      functions: {'env': {quillbeam_discover: zero}, 'extism:host/user': {quillbeam_discover: zero}}});
  const out = await plugin.call('Execute', input);
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  await plugin.close();
  console.log(ms.toFixed(1), JSON.parse(out.text()).violations.length);
})();
JS
best() { sort -n | head -1; }
ours=$(for i in 1 2 3; do "$run" "$wasm" "$tmp/input.json" | cut -d' ' -f1; done | best)
theirs=$(for i in 1 2 3; do node --no-warnings "$tmp/node.js" "$wasm" "$tmp/input.json" "$(realpath "$kit")" | cut -d' ' -f1; done | best)
python3 -c "import sys; o, t = float(sys.argv[1]), float(sys.argv[2]); print(f'C plug-in over 5 MB: {o:.0f} ms vs Node kit {t:.0f} ms, ratio {o/t:.2f}')" "$ours" "$theirs"
