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
  kOpSimd = 0x300,  // 0x300 + the 0xFD-prefixed index; a: offset or constant index, x: lane
};

}  // namespace wasm
