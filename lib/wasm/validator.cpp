// Validation of a decoded module: its imports, limits, constant
// expressions, segments, exports and start function. The function bodies
// are validated and translated by function_compiler.cpp.
#include <string_view>
#include <unordered_set>

#include "wasm/module.h"

namespace wasm {
namespace {

using base::Fail;
using base::Result;
using base::Status;

constexpr uint32_t kMaxPages = 65536;

Status CheckLimits(const Limits& l, uint64_t bound, const char* what) {
  if (l.min > bound) return base::Failf("{} size must be at most {}", what, bound);
  if (l.max && *l.max > bound) return base::Failf("{} size must be at most {}", what, bound);
  if (l.max && l.min > *l.max) return Fail("size minimum must not be greater than maximum");
  return base::Ok();
}

// The type of a constant expression; `max_global` bounds the globals it may read.
Result<ValType> ConstType(const ModuleData& m, const ConstExpr& e, size_t max_global) {
  if (e.code.size() != 1) return Fail(e.code.empty() ? "type mismatch" : "type mismatch");
  const ConstInstr& in = e.code[0];
  switch (in.op) {
    case 0x41:
      return ValType::kI32;
    case 0x42:
      return ValType::kI64;
    case 0x43:
      return ValType::kF32;
    case 0x44:
      return ValType::kF64;
    case 0xFD:
      return ValType::kV128;
    case 0xD0:
      return static_cast<ValType>(in.value);
    case 0xD2:
      if (in.value >= m.funcs.size()) return base::Failf("unknown function {}", in.value);
      return ValType::kFuncRef;
    case 0x23:
      if (in.value >= max_global) return base::Failf("unknown global {}", in.value);
      if (m.globals[in.value].mut) return Fail("constant expression required");
      return m.globals[in.value].type;
  }
  return Fail("constant expression required");
}

Status Expect(Result<ValType> got, ValType want) {
  if (!got) return Fail(got.error());
  if (*got != want) return Fail("type mismatch");
  return base::Ok();
}

}  // namespace

Status ValidateModule(ModuleData& m) {
  for (const ImportDesc& imp : m.imports) {
    switch (imp.kind) {
      case ExternKind::kFunc:
        if (imp.index >= m.types.size()) return Fail("unknown type");
        break;
      case ExternKind::kTable:
        TRY(CheckLimits(imp.table.limits, UINT32_MAX, "table"));
        break;
      case ExternKind::kMemory:
        TRY(CheckLimits(imp.memory, kMaxPages, "memory"));
        break;
      case ExternKind::kGlobal:
        break;
    }
  }
  for (size_t i = m.num_imported_funcs; i < m.funcs.size(); ++i)
    if (m.funcs[i] >= m.types.size()) return Fail("unknown type");
  for (const TableType& t : m.tables) TRY(CheckLimits(t.limits, UINT32_MAX, "table"));
  for (const Limits& l : m.memories) TRY(CheckLimits(l, kMaxPages, "memory"));
  if (m.memories.size() > 1) return Fail("multiple memories");

  // Functions that code may take a reference to: those named outside code.
  std::vector<uint8_t> refs(m.funcs.size());
  auto note_refs = [&](const ConstExpr& e) {
    for (const ConstInstr& in : e.code)
      if (in.op == 0xD2 && in.value < refs.size()) refs[in.value] = 1;
  };
  for (const GlobalDef& g : m.global_defs) {
    TRY(Expect(ConstType(m, g.init, m.num_imported_globals), g.type.type));
    note_refs(g.init);
  }
  for (const ElemSegment& seg : m.elems) {
    if (seg.mode == SegmentMode::kActive) {
      if (seg.table >= m.tables.size()) return base::Failf("unknown table {}", seg.table);
      TRY(Expect(ConstType(m, seg.offset, m.num_imported_globals), ValType::kI32));
      if (m.tables[seg.table].elem != seg.type) return Fail("type mismatch");
    }
    for (const ConstExpr& e : seg.init) {
      TRY(Expect(ConstType(m, e, m.num_imported_globals), seg.type));
      note_refs(e);
    }
  }
  for (const DataSegment& d : m.data) {
    if (d.mode == SegmentMode::kActive) {
      if (d.memory >= m.memories.size()) return base::Failf("unknown memory {}", d.memory);
      TRY(Expect(ConstType(m, d.offset, m.num_imported_globals), ValType::kI32));
    }
  }
  std::unordered_set<std::string_view> names;
  names.reserve(m.exports.size());
  for (const ExportDesc& e : m.exports)
    if (!names.insert(e.name).second) return Fail("duplicate export name");
  for (const ExportDesc& e : m.exports) {
    size_t bound = 0;
    switch (e.kind) {
      case ExternKind::kFunc:
        bound = m.funcs.size();
        if (e.index < refs.size()) refs[e.index] = 1;
        break;
      case ExternKind::kTable:
        bound = m.tables.size();
        break;
      case ExternKind::kMemory:
        bound = m.memories.size();
        break;
      case ExternKind::kGlobal:
        bound = m.globals.size();
        break;
    }
    if (e.index >= bound) return base::Failf("unknown {} {}", ExternKindName(e.kind), e.index);
  }
  if (m.start) {
    if (*m.start >= m.funcs.size()) return base::Failf("unknown function {}", *m.start);
    const FuncType& ft = m.types[m.funcs[*m.start]];
    if (!ft.params.empty() || !ft.results.empty()) return Fail("start function");
  }
  return CompileFunctions(m, refs);
}

}  // namespace wasm
