#!/usr/bin/env bash
# Whole-process time of lib/wasm's interpreter next to wasm-interp (wabt) on
# the same modules. Target: ratio below 1 on each. Also reports compiling
# and instantiating a 1 MB module (target: well under 50 ms).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
run=$build/bench/wasm/wasm-bench-run
dir=$build/bench/wasm
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for tool in hyperfine wasm-interp wat2wasm; do
  command -v $tool >/dev/null || { echo "$tool is not installed (scripts/setup installs it)"; exit 1; }
done
for name in loop fib memhash float; do
  hyperfine -N --warmup 1 --runs 5 "$run $dir/$name.wasm" \
    "wasm-interp $dir/$name.wasm --run-all-exports" --export-json "$tmp/$name.json" >/dev/null
  python3 - "$tmp/$name.json" "$name" <<'PY'
import json, sys
r = [x["mean"] for x in json.load(open(sys.argv[1]))["results"]]
print(f"{sys.argv[2]}: {r[0]*1000:.0f} ms vs wasm-interp {r[1]*1000:.0f} ms, ratio {r[0]/r[1]:.2f}")
PY
done
# About 1 MB of code: 560 functions of arithmetic, loads and branches.
python3 - > "$tmp/big.wat" <<'PY'
print("(module (memory 1) (global $g (mut i32) (i32.const 0))")
body = []
for k in range(60):
    body.append(f"(local.set 1 (i32.add (i32.mul (local.get 1) (i32.const {k+3})) (i32.load offset={k*4} (local.get 0))))")
    body.append(f"(if (i32.gt_u (local.get 1) (i32.const {k*1000})) (then (global.set $g (i32.xor (global.get $g) (local.get 1)))))")
b = " ".join(body)
for i in range(560):
    print(f'(func $f{i} (param i32) (result i32) (local i32) (block (loop {b} (br_if 1 (i32.eqz (local.get 0))))) (local.get 1))')
print('(func (export "run") (result i32) (call $f0 (i32.const 1)))')
print(")")
PY
wat2wasm "$tmp/big.wat" -o "$tmp/big.wasm"
$run --instantiate "$tmp/big.wasm"
