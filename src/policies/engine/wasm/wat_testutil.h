// Test plug-ins written in the WebAssembly text format, assembled with
// wabt's wat2wasm when the test runs.
#pragma once

#include <optional>
#include <string>

#include "base/files.h"
#include "base/process.h"

namespace qb::policies::engine::wasm::testing {

inline bool HaveWat2Wasm() { return !base::LookPath("wat2wasm").empty(); }

// The binary of a module in text form; none when wat2wasm is missing or
// refuses it (the reason goes to `*why`).
inline std::optional<std::string> Assemble(const std::string& wat, std::string* why = nullptr) {
  auto dir = base::TempDir::Create("qb-wat");
  if (!dir) return std::nullopt;
  auto in = dir->path() / "m.wat";
  auto out = dir->path() / "m.wasm";
  if (!base::WriteFileAtomic(in, wat, 0600)) return std::nullopt;
  auto r =
      base::RunProcess({.argv = {"wat2wasm", "--enable-all", in.string(), "-o", out.string()}});
  if (!r || r->exit_code != 0) {
    if (why) *why = r ? r->stderr_text : r.error().Message();
    return std::nullopt;
  }
  auto bytes = base::ReadFile(out);
  if (!bytes) return std::nullopt;
  return *bytes;
}

// Imports and helpers every test plug-in shares: `$output(ptr, len)` sets the
// output from guest memory, `$block(ptr, len)` copies guest bytes into a new
// host block.
inline constexpr const char* kPrelude = R"(
  (import "extism:host/env" "alloc" (func $alloc (param i64) (result i64)))
  (import "extism:host/env" "store_u8" (func $store_u8 (param i64 i32)))
  (import "extism:host/env" "output_set" (func $output_set (param i64 i64)))
  (import "extism:host/env" "error_set" (func $error_set (param i64)))
  (memory (export "memory") 1)
  (func $block (param $p i32) (param $n i32) (result i64)
    (local $o i64) (local $i i32)
    (local.set $o (call $alloc (i64.extend_i32_u (local.get $n))))
    (block $done (loop $l
      (br_if $done (i32.ge_u (local.get $i) (local.get $n)))
      (call $store_u8 (i64.add (local.get $o) (i64.extend_i32_u (local.get $i)))
                      (i32.load8_u (i32.add (local.get $p) (local.get $i))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br $l)))
    (local.get $o))
  (func $output (param $p i32) (param $n i32)
    (call $output_set (call $block (local.get $p) (local.get $n))
                      (i64.extend_i32_u (local.get $n))))
)";

// A module of the prelude and `body`; the top-level imports of `body` are
// moved ahead of the prelude's definitions, as the text format requires.
inline std::string Module(const std::string& body) {
  std::string imports, rest;
  for (size_t i = 0; i < body.size();) {
    if (body.compare(i, 7, "(import") != 0) {
      rest += body[i++];
      continue;
    }
    size_t depth = 0, j = i;
    bool quoted = false;
    for (; j < body.size(); ++j) {
      char c = body[j];
      if (quoted) {
        if (c == '\\')
          ++j;
        else if (c == '"')
          quoted = false;
      } else if (c == '"') {
        quoted = true;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')' && --depth == 0) {
        break;
      }
    }
    imports += body.substr(i, j + 1 - i) + "\n";
    i = j + 1;
  }
  std::string prelude = kPrelude;
  size_t defs = prelude.find("(memory");
  return "(module " + prelude.substr(0, defs) + imports + prelude.substr(defs) + rest + ")";
}

// A plug-in whose Execute gives its input back as its output.
inline std::string EchoModule() {
  return Module(R"(
    (import "extism:host/env" "input_length" (func $input_length (result i64)))
    (import "extism:host/env" "input_load_u8" (func $input_load_u8 (param i64) (result i32)))
    (func (export "Execute") (result i32) (local $n i64) (local $o i64) (local $i i64)
      (local.set $n (call $input_length))
      (local.set $o (call $alloc (local.get $n)))
      (block $d (loop $l
        (br_if $d (i64.ge_u (local.get $i) (local.get $n)))
        (call $store_u8 (i64.add (local.get $o) (local.get $i))
                        (call $input_load_u8 (local.get $i)))
        (local.set $i (i64.add (local.get $i) (i64.const 1)))
        (br $l)))
      (call $output_set (local.get $o) (local.get $n))
      (i32.const 0)))");
}

}  // namespace qb::policies::engine::wasm::testing
