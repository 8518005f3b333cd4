#include "policies/engine/wasm/plugin.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "policies/engine/wasm/wat_testutil.h"

namespace qb::policies::engine::wasm {
namespace {

using testing::Assemble;
using testing::Module;

constexpr const char* kImports = R"(
  (import "extism:host/env" "free" (func $free (param i64)))
  (import "extism:host/env" "length" (func $length (param i64) (result i64)))
  (import "extism:host/env" "load_u8" (func $load_u8 (param i64) (result i32)))
  (import "extism:host/env" "load_u64" (func $load_u64 (param i64) (result i64)))
  (import "extism:host/env" "store_u64" (func $store_u64 (param i64 i64)))
  (import "extism:host/env" "input_length" (func $input_length (result i64)))
  (import "extism:host/env" "input_offset" (func $input_offset (result i64)))
  (import "extism:host/env" "input_load_u64" (func $input_load_u64 (param i64) (result i64)))
  (import "extism:host/env" "error_get" (func $error_get (result i64)))
  (import "extism:host/env" "var_set" (func $var_set (param i64 i64)))
  (import "extism:host/env" "var_get" (func $var_get (param i64) (result i64)))
  (data (i32.const 0) "key")
)";

// Runs `body` (instructions leaving an i32) as Execute, with input "abcdef".
base::Result<CallOutput> RunBody(const std::string& body, uint64_t memory_limit = kMemoryLimit) {
  std::string why;
  auto bytes = Assemble(
      Module(std::string(kImports) +
             fmt::format("(func (export \"Execute\") (result i32) (local $o i64) {})", body)),
      &why);
  if (!bytes) return base::Fail("assembly failed: " + why);
  Manifest m{.module = *bytes, .timeout = std::chrono::milliseconds(2000)};
  auto ctx = base::Context::Background();
  auto p = TRY(Plugin::Create(ctx, m, {.memory_limit = memory_limit}));
  return p->Call(ctx, "Execute", "abcdef");
}

TEST(WasmPlugin, HostileCallsFailCleanly) {
  if (!testing::HaveWat2Wasm()) GTEST_SKIP() << "wat2wasm is not installed";
  struct Case {
    std::string name, body, error;  // error empty: the call succeeds
  };
  const Case cases[] = {
      {"load outside any block", "(drop (call $load_u8 (i64.const 0))) (i32.const 0)",
       "invalid memory offset 0"},
      {"load past a block's end",
       "(drop (call $load_u64 (i64.add (call $alloc (i64.const 12)) (i64.const 8)))) (i32.const 0)",
       "invalid memory offset"},
      {"huge allocation", "(drop (call $alloc (i64.const 4611686018427387904))) (i32.const 0)",
       "out of memory"},
      {"free twice",
       "(local.set $o (call $alloc (i64.const 8))) (call $free (local.get $o)) "
       "(call $free (local.get $o)) (i32.const 0)",
       ""},
      {"load after free",
       "(local.set $o (call $alloc (i64.const 8))) (call $free (local.get $o)) "
       "(drop (call $load_u8 (local.get $o))) (i32.const 0)",
       "invalid memory offset"},
      {"input read past its end", "(drop (call $input_load_u64 (i64.const 0))) (i32.const 0)",
       "invalid memory offset 0"},
      {"input is read-only", "(call $store_u64 (call $input_offset) (i64.const 1)) (i32.const 0)",
       "invalid memory offset"},
      {"length of a non-block is 0",
       "(if (i64.ne (call $length (i64.const 99999)) (i64.const 0)) (then unreachable)) "
       "(i32.const 0)",
       ""},
      {"input_length", "(i32.wrap_i64 (call $input_length))", ""},
      {"no error to get", "(i32.wrap_i64 (call $error_get))", ""},
      {"variables capped",
       "(call $var_set (call $block (i32.const 0) (i32.const 3)) "
       "(call $alloc (i64.const 2097152))) (i32.const 0)",
       "variable store is full"},
      {"variable round trip",
       "(call $var_set (call $block (i32.const 0) (i32.const 3)) (call $block (i32.const 0) "
       "(i32.const 3))) (i32.wrap_i64 (call $length (call $var_get (call $block (i32.const 0) "
       "(i32.const 3)))))",
       ""},
  };
  for (const auto& c : cases) {
    auto r = RunBody(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().Message().find(c.error), std::string::npos)
          << c.name << ": " << r.error().Message();
      EXPECT_EQ(r.error().Message().rfind("runtime error: ", 0), 0u) << c.name;
    }
  }
  EXPECT_EQ(RunBody("(i32.wrap_i64 (call $input_length))")->rc, 6);
  EXPECT_EQ(RunBody("(i32.wrap_i64 (call $error_get))")->rc, 0);
  EXPECT_EQ(RunBody(cases[11].body)->rc, 3);
}

// Each host function taking offsets, called with offsets read from the input
// (8 bytes, little-endian): any answer but a clean failure or success is a
// fault. Offsets land outside every block, inside and at the end of the
// input block (8..16), and at random.
TEST(WasmPlugin, RandomOffsetsToEveryHostFunction) {
  if (!testing::HaveWat2Wasm()) GTEST_SKIP() << "wat2wasm is not installed";
  constexpr const char* kMore = R"(
    (import "extism:host/env" "length_unsafe" (func $length_unsafe (param i64) (result i64)))
    (import "extism:host/env" "input_load_u8" (func $input_load_u8 (param i64) (result i32)))
    (import "extism:host/env" "config_get" (func $config_get (param i64) (result i64)))
    (import "extism:host/env" "http_request" (func $http (param i64 i64) (result i64)))
    (import "extism:host/env" "log_warn" (func $log_warn (param i64)))
    (import "extism:host/env" "log_trace" (func $log_trace (param i64)))
    (data (i32.const 16) "{\"url\":\"http://127.0.0.1:1/\"}")
  )";
  const std::pair<const char*, const char*> calls[] = {
      {"alloc", "(drop (call $alloc (local.get $x)))"},
      {"free", "(call $free (local.get $x))"},
      {"length", "(drop (call $length (local.get $x)))"},
      {"length_unsafe", "(drop (call $length_unsafe (local.get $x)))"},
      {"load_u8", "(drop (call $load_u8 (local.get $x)))"},
      {"load_u64", "(drop (call $load_u64 (local.get $x)))"},
      {"store_u8", "(call $store_u8 (local.get $x) (i32.const 1))"},
      {"store_u64", "(call $store_u64 (local.get $x) (i64.const 1))"},
      {"input_load_u8", "(drop (call $input_load_u8 (local.get $x)))"},
      {"input_load_u64", "(drop (call $input_load_u64 (local.get $x)))"},
      {"output_set offset", "(call $output_set (local.get $x) (i64.const 8))"},
      {"output_set length",
       "(call $output_set (call $block (i32.const 0) (i32.const 3)) (local.get $x))"},
      {"error_set", "(call $error_set (local.get $x))"},
      {"config_get", "(drop (call $config_get (local.get $x)))"},
      {"var_get", "(drop (call $var_get (local.get $x)))"},
      {"var_set key", "(call $var_set (local.get $x) (i64.const 0))"},
      {"var_set value", "(call $var_set (call $block (i32.const 0) (i32.const 3)) (local.get $x))"},
      {"http_request", "(drop (call $http (local.get $x) (i64.const 0)))"},
      {"http_request body",
       "(drop (call $http (call $block (i32.const 16) (i32.const 29)) (local.get $x)))"},
      {"log_warn", "(call $log_warn (local.get $x))"},
      {"log_trace", "(call $log_trace (local.get $x))"},
  };
  std::vector<uint64_t> offsets = {0, 1, 7, 8, 12, 15, 16, 1ull << 32, 1ull << 63, ~0ull};
  std::mt19937_64 rng(2426);
  for (int i = 0; i < 6; ++i) offsets.push_back(rng() >> (i * 9));
  auto ctx = base::Context::Background();
  for (auto [name, call] : calls) {
    std::string why;
    auto bytes = Assemble(Module(std::string(kImports) + kMore +
                                 fmt::format(R"((func (export "Execute") (result i32) (local $x i64)
                   (local.set $x (call $input_load_u64 (i64.const 0))) {} (i32.const 0)))",
                                             call)),
                          &why);
    ASSERT_TRUE(bytes) << name << ": " << why;
    for (uint64_t off : offsets) {
      auto p = Plugin::Create(ctx, {.module = *bytes, .timeout = std::chrono::seconds(2)}, {});
      ASSERT_TRUE(p) << p.error().Message();
      std::string input(8, '\0');
      std::memcpy(input.data(), &off, 8);
      auto r = (*p)->Call(ctx, "Execute", input);
      if (r) continue;
      const std::string& m = r.error().Message();
      EXPECT_EQ(m.rfind("runtime error: ", 0), 0u) << name << " " << off << ": " << m;
      bool known = m.find("invalid memory offset") != std::string::npos ||
                   m.find("out of memory") != std::string::npos ||
                   m.find("invalid HTTP request") != std::string::npos ||
                   m.find("variable store is full") != std::string::npos ||
                   m.find("is not allowed") != std::string::npos;
      EXPECT_TRUE(known) << name << " " << off << ": " << m;
    }
  }
}

// Guest memory, blocks and variables share one budget: what one takes the
// others cannot.
TEST(WasmPlugin, MemoryAndBlocksShareOneLimit) {
  if (!testing::HaveWat2Wasm()) GTEST_SKIP() << "wat2wasm is not installed";
  // A limit of 32 MiB and 20 MiB asked for by each side: the 512 MiB of a
  // real plug-in work the same, only slower to fill.
  constexpr uint64_t kLimit = 32ull << 20, kHalf = 20ull << 20;
  constexpr uint64_t kPages = kHalf / ::wasm::Memory::kPageSize;
  const std::string grow = fmt::format("(memory.grow (i32.const {}))", kPages);
  // Blocks first: the grow is refused (-1), a smaller one still works.
  auto blocks_first = RunBody(
      fmt::format(
          "(drop (call $alloc (i64.const {}))) (if (i32.ge_s {} (i32.const 0)) (then unreachable)) "
          "(i32.add (memory.grow (i32.const 16)) (i32.const 1))",
          kHalf, grow),
      kLimit);
  ASSERT_TRUE(blocks_first) << blocks_first.error().Message();
  EXPECT_GT(blocks_first->rc, 0);
  // Memory first: the block does not fit.
  auto memory_first = RunBody(fmt::format("(if (i32.lt_s {} (i32.const 0)) (then unreachable)) "
                                          "(drop (call $alloc (i64.const {}))) (i32.const 0)",
                                          grow, kHalf),
                              kLimit);
  ASSERT_FALSE(memory_first);
  EXPECT_NE(memory_first.error().Message().find("out of memory"), std::string::npos)
      << memory_first.error().Message();
  // Freed blocks give the room back.
  auto freed =
      RunBody(fmt::format("(local.set $o (call $alloc (i64.const {}))) (call $free (local.get $o)) "
                          "(if (i32.lt_s {} (i32.const 0)) (then unreachable)) (i32.const 0)",
                          kHalf, grow),
              kLimit);
  EXPECT_TRUE(freed) << freed.error().Message();
  // Output past the end of its block.
  auto past = RunBody("(call $output_set (call $alloc (i64.const 4)) (i64.const 5)) (i32.const 0)");
  ASSERT_FALSE(past);
  EXPECT_NE(past.error().Message().find("invalid memory offset"), std::string::npos);
}

// Sleeps `ns` nanoseconds through poll_oneoff on the monotonic clock and
// returns the number of events, or 100 + the error number.
std::string Sleeper(uint64_t ns) {
  return fmt::format(R"((module
    (import "wasi_snapshot_preview1" "poll_oneoff"
      (func $poll (param i32 i32 i32 i32) (result i32)))
    (memory (export "memory") 1)
    (func (export "Execute") (result i32) (local $e i32)
      (i64.store (i32.const 2048) (i64.const 7))
      (i32.store8 (i32.const 2056) (i32.const 0))
      (i32.store (i32.const 2064) (i32.const 1))
      (i64.store (i32.const 2072) (i64.const {}))
      (local.set $e (call $poll (i32.const 2048) (i32.const 4096) (i32.const 1) (i32.const 4200)))
      (if (result i32) (local.get $e)
        (then (i32.add (local.get $e) (i32.const 100)))
        (else (if (result i32) (i64.ne (i64.load (i32.const 4096)) (i64.const 7))
          (then (i32.const 99)) (else (i32.load (i32.const 4200)))))))))",
                     ns);
}

TEST(WasmPlugin, PollSleepsWithinTheDeadline) {
  if (!testing::HaveWat2Wasm()) GTEST_SKIP() << "wat2wasm is not installed";
  auto run = [](uint64_t ns, std::chrono::milliseconds limit) -> base::Result<CallOutput> {
    auto bytes = Assemble(Sleeper(ns));
    if (!bytes) return base::Fail("assembly failed");
    auto ctx = base::Context::Background().WithTimeout(limit);
    auto p = TRY(Plugin::Create(ctx, {.module = *bytes, .timeout = limit}, {}));
    return p->Call(ctx, "Execute", "");
  };
  auto start = std::chrono::steady_clock::now();
  auto ok = run(20'000'000, std::chrono::milliseconds(2000));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->rc, 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  // A sleep past the deadline ends the call at the deadline.
  start = std::chrono::steady_clock::now();
  auto late = run(60'000'000'000, std::chrono::milliseconds(100));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  if (late) {
    ADD_FAILURE() << "rc " << late->rc;
  } else {
    EXPECT_NE(late.error().Message().find("context deadline exceeded"), std::string::npos)
        << late.error().Message();
  }
}

TEST(WasmPlugin, InitializeRunsBeforeCalls) {
  if (!testing::HaveWat2Wasm()) GTEST_SKIP() << "wat2wasm is not installed";
  auto bytes = Assemble(R"((module
    (global $g (mut i32) (i32.const 0))
    (func (export "_initialize") (global.set $g (i32.const 41)))
    (func (export "Execute") (result i32) (i32.add (global.get $g) (i32.const 1)))))");
  ASSERT_TRUE(bytes);
  auto ctx = base::Context::Background();
  auto p = Plugin::Create(ctx, {.module = *bytes}, {});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_TRUE((*p)->FunctionExists("Execute"));
  EXPECT_FALSE((*p)->FunctionExists("execute"));
  auto out = (*p)->Call(ctx, "Execute", "");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->rc, 42);
}

}  // namespace
}  // namespace qb::policies::engine::wasm
