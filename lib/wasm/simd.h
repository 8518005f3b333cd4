// The 128-bit SIMD instructions: their signatures for the validator and
// their execution for the interpreter.
#pragma once

#include <cstdint>

#include "wasm/module.h"

namespace wasm {

enum class SimdKind : uint8_t {
  kNone,       // not an instruction
  kPlain,      // pops `in`, pushes `out`
  kLoad,       // memarg; i32 -> v128
  kStore,      // memarg; i32 v128 ->
  kLoadLane,   // memarg, lane; i32 v128 -> v128
  kStoreLane,  // memarg, lane; i32 v128 ->
  kConst,      // 16 bytes
  kShuffle,    // 16 lane indices; v128 v128 -> v128
  kExtract,    // lane; v128 -> out
  kReplace,    // lane; v128 in[1] -> v128
};

struct SimdSig {
  SimdKind kind = SimdKind::kNone;
  const char* in = "";  // operand types, bottom first: i i32, I i64, f f32, F f64, v v128
  char out = 0;         // result type, 0 for none
  uint8_t bytes = 0;    // memory access width (natural alignment)
  uint8_t lanes = 0;    // lane count for lane immediates
};

SimdSig SimdSignature(uint32_t sub);

// Runs one SIMD instruction; returns a trap message or null.
const char* ExecSimd(const Instr& in, uint64_t*& sp, uint8_t* mem, uint64_t mem_size,
                     const uint64_t* consts);

}  // namespace wasm
