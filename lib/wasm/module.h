// The decoded form of a module and the interpreter's instruction format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wasm/wasm.h"

namespace wasm {

// A constant expression: a short sequence evaluated at instantiation.
struct ConstInstr {
  uint8_t op =
      0;  // 0x41 i32.const, 0x42, 0x43, 0x44, 0xD0 ref.null, 0xD2 ref.func, 0x23 global.get
  uint64_t value = 0;
  uint64_t hi = 0;  // upper half of a v128.const
};
struct ConstExpr {
  std::vector<ConstInstr> code;
};

struct GlobalDef {
  GlobalType type;
  ConstExpr init;
};

enum class SegmentMode : uint8_t { kActive, kPassive, kDeclarative };

struct ElemSegment {
  SegmentMode mode = SegmentMode::kActive;
  uint32_t table = 0;
  ConstExpr offset;
  ValType type = ValType::kFuncRef;
  std::vector<ConstExpr> init;
};

struct DataSegment {
  SegmentMode mode = SegmentMode::kActive;
  uint32_t memory = 0;
  ConstExpr offset;
  size_t begin = 0, size = 0;  // bytes within the module binary copy
};

// One pre-decoded instruction. Branches hold their resolved target, the
// stack height to cut back to (from the frame base) and the count of values
// they carry.
struct Instr {
  uint16_t op;
  uint16_t x;
  uint32_t a;
  uint64_t b;
};

struct BrTarget {
  uint32_t pc;
  uint32_t height;
  uint32_t arity;
};

struct CompiledFunc {
  uint32_t type_index = 0;
  uint32_t num_params = 0;
  uint32_t num_results = 0;
  uint32_t num_locals = 0;  // params included
  uint32_t max_height = 0;  // locals plus the deepest operand stack
  // Into the module's pools (set once every function is compiled).
  const Instr* code = nullptr;
  const BrTarget* br_tables = nullptr;
  const uint64_t* v128_consts = nullptr;  // pairs: v128.const values and shuffle patterns
  uint32_t code_begin = 0, br_begin = 0, const_begin = 0;
};

struct FuncBody {
  std::vector<std::pair<uint32_t, ValType>> locals;  // declared groups, params excluded
  size_t begin = 0, end = 0;                         // the expression's bytes
};

struct ModuleData {
  std::vector<uint8_t> bytes;
  std::vector<FuncType> types;
  std::vector<ImportDesc> imports;
  std::vector<uint32_t> funcs;  // type index of every function, imports first
  uint32_t num_imported_funcs = 0;
  std::vector<TableType> tables;  // imports first
  uint32_t num_imported_tables = 0;
  std::vector<Limits> memories;
  uint32_t num_imported_memories = 0;
  std::vector<GlobalType> globals;
  uint32_t num_imported_globals = 0;
  std::vector<GlobalDef> global_defs;
  std::vector<ExportDesc> exports;
  std::optional<uint32_t> start;
  std::vector<ElemSegment> elems;
  std::optional<uint32_t> data_count;
  std::vector<FuncBody> bodies;
  std::vector<DataSegment> data;
  std::vector<std::string> func_names;  // from the name section
  std::vector<CompiledFunc> code;       // one per defined function
  // The code of all functions, in one allocation each.
  std::vector<Instr> code_pool;
  std::vector<BrTarget> br_pool;
  std::vector<uint64_t> const_pool;
};

base::Result<std::unique_ptr<ModuleData>> DecodeModule(std::span<const uint8_t> bytes);
base::Status ValidateModule(ModuleData& m);
// Validates and translates every function body of a module whose other parts
// ValidateModule checked; `refs` marks the functions code may take a
// reference to.
base::Status CompileFunctions(ModuleData& m, const std::vector<uint8_t>& refs);

// Opcodes of the internal form: single-byte instructions keep their binary
// code (0x1C typed select becomes 0x1B, the four constants one kOpConst),
// 0xFC-prefixed ones are 0x100 + their index, control flow is rewritten.
enum Op : uint16_t {
  kOpBr = 0x200,  // a: pc, b: height << 32 | arity
  kOpBrIf,        // same, pops the condition first
  kOpBrUnless,    // a: pc, pops the condition, no stack change
  kOpBrTable,     // a: first entry in br_tables, b: entry count (the last is the default)
  kOpReturn,
  kOpConst,  // b: the value's bits
  // Two-slot (v128) forms of the moves.
  kOpLocalGet2,
  kOpLocalSet2,
  kOpLocalTee2,
  kOpGlobalGet2,
  kOpGlobalSet2,
  kOpDrop2,
  kOpSelect2,
  // Pairs the compiler fuses (never across a branch target): two local.get,
  // a local.get and a constant, and the integer operators below whose
  // operands come from locals and constants (`QB_WASM_FUSED_BINOPS`).
  kOpLocalGetGet,              // a, b: the two slots
  kOpLocalConst,               // a: the slot, b: the constant
  kOpBinSI = 0x220,            // stack op constant; b: the constant
  kOpBinSL = kOpBinSI + 0x28,  // stack op local; a: the slot
  kOpBinLL = kOpBinSL + 0x28,  // local op local; a, b: the slots
  kOpBinLI = kOpBinLL + 0x28,  // local op constant; a: the slot, b: the constant
  kOpSimd = 0x300,  // 0x300 + the 0xFD-prefixed index; a: offset or constant index, x: lane
  // br_if fused with the operator that computes its condition, where the
  // branch moves no values (they already sit at the label's height): a is
  // the target; the operands as in kOpBin*, with LL's two slots in b (high,
  // low) and LI's slot in x.
  kOpBrIfSS = 0x400,
  kOpBrIfSI = kOpBrIfSS + 0x28,
  kOpBrIfSL = kOpBrIfSI + 0x28,
  kOpBrIfLL = kOpBrIfSL + 0x28,
  kOpBrIfLI = kOpBrIfLL + 0x28,
  kOpBrIfNz = kOpBrIfLI + 0x28,  // the condition on the stack
  kOpBrIfZero,                   // fused with i32.eqz
  // A load whose address is i32.add of two locals: + (load opcode - 0x28);
  // a: the offset, b: the slots as in kOpBrIfLL.
  kOpLoadLL,
  kOpLocalTeeExtend = kOpLoadLL + 14,  // local.tee a, then i64.extend_i32_u
  kOpLocalCopy,                        // local.get a, then local.set b
  // i32.add (+ 0) or i64.add (+ 6) in its SI, SL or LI form (+ 0, 1, 2)
  // followed by local.set (+ 0) or local.tee (+ 3) of the slot in a (SI), b
  // (SL) or x (LI).
  kOpAddToLocal,
  // local.tee x, then kOpBrIfSI's operator and branch: the value is both
  // stored in slot x and compared.
  kOpBrIfTeeSI = kOpAddToLocal + 12,
  kOpEnd = kOpBrIfTeeSI + 0x28,  // one past the last opcode
};

// The fusable integer operators: X(index, opcode, operand type, result of
// `a` op `b`). Their fused forms are kOpBin{SI,SL,LL,LI} + index.
#define QB_WASM_FUSED_BINOPS(X)                                                     \
  X(0, 0x46, uint32_t, a == b)                                                      \
  X(1, 0x47, uint32_t, a != b)                                                      \
  X(2, 0x48, uint32_t, static_cast<int32_t>(a) < static_cast<int32_t>(b))           \
  X(3, 0x49, uint32_t, a < b)                                                       \
  X(4, 0x4A, uint32_t, static_cast<int32_t>(a) > static_cast<int32_t>(b))           \
  X(5, 0x4B, uint32_t, a > b)                                                       \
  X(6, 0x4C, uint32_t, static_cast<int32_t>(a) <= static_cast<int32_t>(b))          \
  X(7, 0x4D, uint32_t, a <= b)                                                      \
  X(8, 0x4E, uint32_t, static_cast<int32_t>(a) >= static_cast<int32_t>(b))          \
  X(9, 0x4F, uint32_t, a >= b)                                                      \
  X(10, 0x6A, uint32_t, a + b)                                                      \
  X(11, 0x6B, uint32_t, a - b)                                                      \
  X(12, 0x6C, uint32_t, (a * b))                                                    \
  X(13, 0x71, uint32_t, a& b)                                                       \
  X(14, 0x72, uint32_t, a | b)                                                      \
  X(15, 0x73, uint32_t, a ^ b)                                                      \
  X(16, 0x74, uint32_t, a << (b & 31))                                              \
  X(17, 0x75, uint32_t, static_cast<int32_t>(a) >> (b & 31))                        \
  X(18, 0x76, uint32_t, a >> (b & 31))                                              \
  X(19, 0x51, uint64_t, a == b)                                                     \
  X(20, 0x52, uint64_t, a != b)                                                     \
  X(21, 0x53, uint64_t, static_cast<int64_t>(a) < static_cast<int64_t>(b))          \
  X(22, 0x54, uint64_t, a < b)                                                      \
  X(23, 0x55, uint64_t, static_cast<int64_t>(a) > static_cast<int64_t>(b))          \
  X(24, 0x56, uint64_t, a > b)                                                      \
  X(25, 0x57, uint64_t, static_cast<int64_t>(a) <= static_cast<int64_t>(b))         \
  X(26, 0x58, uint64_t, a <= b)                                                     \
  X(27, 0x59, uint64_t, static_cast<int64_t>(a) >= static_cast<int64_t>(b))         \
  X(28, 0x5A, uint64_t, a >= b)                                                     \
  X(29, 0x7C, uint64_t, a + b)                                                      \
  X(30, 0x7D, uint64_t, a - b)                                                      \
  X(31, 0x7E, uint64_t, (a * b))                                                    \
  X(32, 0x83, uint64_t, a& b)                                                       \
  X(33, 0x84, uint64_t, a | b)                                                      \
  X(34, 0x85, uint64_t, a ^ b)                                                      \
  X(35, 0x86, uint64_t, a << (b & 63))                                              \
  X(36, 0x87, uint64_t, static_cast<uint64_t>(static_cast<int64_t>(a) >> (b & 63))) \
  X(37, 0x88, uint64_t, a >> (b & 63))

}  // namespace wasm
