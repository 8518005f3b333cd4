// The WAT test plug-ins the engine's tests and the interoperability test
// share: each a module of the prelude of wat_testutil.h and an Execute.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "policies/engine/wasm/wat_testutil.h"

namespace qb::policies::engine::wasm::testing::plugins {

// A JSON text as a WAT data string.
inline std::string Data(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("\\{:02x}", c);
  return out;
}

// A plug-in whose Execute sets `json` as its output and returns `rc`.
inline std::string Constant(std::string_view json, int rc = 0) {
  return Module(fmt::format(R"((data (i32.const 0) "{}")
    (func (export "Execute") (result i32)
      (call $output (i32.const 0) (i32.const {})) (i32.const {})))",
                            Data(json), json.size(), rc));
}

// Copies the input to the output with 8-byte loads and a byte-wise tail.
inline const std::string kEcho = Module(R"(
  (import "extism:host/env" "input_length" (func $input_length (result i64)))
  (import "extism:host/env" "input_load_u8" (func $input_load_u8 (param i64) (result i32)))
  (import "extism:host/env" "input_load_u64" (func $input_load_u64 (param i64) (result i64)))
  (import "extism:host/env" "store_u64" (func $store_u64 (param i64 i64)))
  (func (export "Execute") (result i32)
    (local $n i64) (local $o i64) (local $i i64)
    (local.set $n (call $input_length))
    (local.set $o (call $alloc (local.get $n)))
    (block $d (loop $l
      (br_if $d (i64.gt_u (i64.add (local.get $i) (i64.const 8)) (local.get $n)))
      (call $store_u64 (i64.add (local.get $o) (local.get $i)) (call $input_load_u64 (local.get $i)))
      (local.set $i (i64.add (local.get $i) (i64.const 8)))
      (br $l)))
    (block $d2 (loop $l2
      (br_if $d2 (i64.ge_u (local.get $i) (local.get $n)))
      (call $store_u8 (i64.add (local.get $o) (local.get $i)) (call $input_load_u8 (local.get $i)))
      (local.set $i (i64.add (local.get $i) (i64.const 1)))
      (br $l2)))
    (call $output_set (local.get $o) (local.get $n))
    (i32.const 0)))");

// Outputs the "args" configuration value, or a violation "none" without it.
inline const std::string kArgs = Module(R"(
  (import "extism:host/env" "config_get" (func $config_get (param i64) (result i64)))
  (import "extism:host/env" "length" (func $length (param i64) (result i64)))
  (data (i32.const 0) "args")
  (data (i32.const 8) "{\"violations\":[\"none\"]}")
  (func (export "Execute") (result i32)
    (local $v i64)
    (local.set $v (call $config_get (call $block (i32.const 0) (i32.const 4))))
    (if (i64.eqz (local.get $v))
      (then (call $output (i32.const 8) (i32.const 23)))
      (else (call $output_set (local.get $v) (call $length (local.get $v)))))
    (i32.const 0)))");

inline const std::string kBusy =
    Module(R"((func (export "Execute") (result i32) (loop $l (br $l)) (i32.const 0)))");
inline const std::string kGrow = Module(R"((func (export "Execute") (result i32)
    (if (i32.lt_s (memory.grow (i32.const 65000)) (i32.const 0)) (then unreachable))
    (i32.const 0)))");
inline const std::string kDivide = Module(R"((func $div (param i32) (result i32)
      (i32.div_s (i32.const 1) (local.get 0)))
    (func (export "Execute") (result i32) (call $div (i32.const 0))))");
inline const std::string kErrorSet = Module(R"((data (i32.const 0) "input is not an SBOM")
    (func (export "Execute") (result i32)
      (call $error_set (call $block (i32.const 0) (i32.const 20))) (i32.const 1)))");
inline const std::string kNoExecute =
    Module(R"((func (export "Other") (result i32) (i32.const 0)))");
inline const std::string kHttpRequest =
    R"({"url":"https://evil.example:8443/x","method":"GET","headers":{}})";
inline const std::string kHttp = Module(fmt::format(
    R"((import "extism:host/env" "http_request" (func $http (param i64 i64) (result i64)))
    (data (i32.const 0) "{}")
    (func (export "Execute") (result i32)
      (drop (call $http (call $block (i32.const 0) (i32.const {})) (i64.const 0))) (i32.const 0)))",
    Data(kHttpRequest), kHttpRequest.size()));
inline const std::string kBadOffset = Module(R"(
    (import "extism:host/env" "load_u64" (func $load_u64 (param i64) (result i64)))
    (func (export "Execute") (result i32) (drop (call $load_u64 (i64.const 123456))) (i32.const 0)))");
inline const std::string kUnknownImport = Module(R"(
    (import "env" "nope" (func $nope))
    (func (export "Execute") (result i32) (i32.const 0)))");
inline const std::string kLogAndPrint = Module(R"(
    (import "extism:host/env" "log_info" (func $log_info (param i64)))
    (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
    (import "wasi_snapshot_preview1" "path_open"
      (func $path_open (param i32 i32 i32 i32 i32 i64 i64 i32 i32) (result i32)))
    (data (i32.const 0) "hello from the plug-in")
    (data (i32.const 32) "printed line\n")
    (data (i32.const 48) "\20\00\00\00\0d\00\00\00")
    (data (i32.const 64) "{\"violations\":[]}")
    (func (export "Execute") (result i32)
      (call $log_info (call $block (i32.const 0) (i32.const 22)))
      (drop (call $fd_write (i32.const 1) (i32.const 48) (i32.const 1) (i32.const 56)))
      ;; no files: opening one answers ENOSYS (52)
      (if (i32.ne (call $path_open (i32.const 3) (i32.const 0) (i32.const 0) (i32.const 0)
                                   (i32.const 0) (i64.const 0) (i64.const 0) (i32.const 0)
                                   (i32.const 0)) (i32.const 52)) (then unreachable))
      (call $output (i32.const 64) (i32.const 17))
      (i32.const 0)))");
inline const std::string kExit = Module(R"(
    (import "wasi_snapshot_preview1" "proc_exit" (func $exit (param i32)))
    (func (export "Execute") (result i32) (call $exit (i32.const 3)) (i32.const 0)))");
// Asks quillbeam_discover in both namespaces; without a connection each
// answers 0 and the plug-in reports no violation.
inline const std::string kDiscover = Module(R"(
    (import "env" "quillbeam_discover" (func $d1 (param i64 i64) (result i64)))
    (import "extism:host/user" "quillbeam_discover" (func $d2 (param i64 i64) (result i64)))
    (data (i32.const 0) "sha256:aa")
    (data (i32.const 16) "{\"violations\":[]}")
    (data (i32.const 48) "{\"violations\":[\"answered\"]}")
    (func (export "Execute") (result i32)
      (if (i64.eqz (i64.or (call $d1 (call $block (i32.const 0) (i32.const 9)) (i64.const 0))
                           (call $d2 (call $block (i32.const 0) (i32.const 9)) (i64.const 0))))
        (then (call $output (i32.const 16) (i32.const 17)))
        (else (call $output (i32.const 48) (i32.const 27))))
      (i32.const 0)))");

}  // namespace qb::policies::engine::wasm::testing::plugins
