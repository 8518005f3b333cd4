// Decoding of the binary format into `ModuleData`. Function bodies are kept
// as byte ranges; their instructions are read by the validator.
#include <limits>

#include "wasm/module.h"
#include "wasm/reader.h"

namespace wasm {
namespace {

using base::Fail;
using base::Result;
using base::Status;

// Caps that keep allocations bounded by the input: a count may never exceed
// the bytes left to hold its entries.
constexpr uint32_t kMaxLocals = 50'000;

// Callers run this before they loop over n entries or reserve room for them. An entry takes at
// least one byte, so a count above the bytes left cannot be met: with 3 bytes left, a count of
// 1,000 fails here before anything is reserved.
Status CheckCount(const Reader& r, uint32_t n) {
  if (n > r.remaining()) return Fail("unexpected end of section or function");
  return base::Ok();
}

Result<ValType> ReadValType(Reader& r) {
  uint8_t b = TRY(r.Byte());
  switch (b) {
    case 0x7F:
    case 0x7E:
    case 0x7D:
    case 0x7C:
    case 0x7B:
    case 0x70:
    case 0x6F:
      return static_cast<ValType>(b);
  }
  return Fail("malformed value type");
}

Result<ValType> ReadRefType(Reader& r) {
  uint8_t b = TRY(r.Byte());
  if (b == 0x70 || b == 0x6F) return static_cast<ValType>(b);
  return Fail("malformed reference type");
}

// Flag 0 means a minimum alone, flag 1 a minimum and a maximum; max is assigned in the second case
// only. Bytes 00 01 give min 1 with no maximum set, and 01 01 02 give min 1, max 2.
Result<Limits> ReadLimits(Reader& r, bool memory) {
  uint8_t flag = TRY(r.Byte());
  if (flag > 1) return Fail(memory ? "integer too large" : "integer too large");
  Limits l;
  l.min = TRY(r.U32());
  if (flag == 1) l.max = TRY(r.U32());
  return l;
}

Result<TableType> ReadTableType(Reader& r) {
  TableType t;
  t.elem = TRY(ReadRefType(r));
  t.limits = TRY(ReadLimits(r, false));
  return t;
}

Result<GlobalType> ReadGlobalType(Reader& r) {
  GlobalType g;
  g.type = TRY(ReadValType(r));
  uint8_t m = TRY(r.Byte());
  if (m > 1) return Fail("malformed mutability");
  g.mut = m == 1;
  return g;
}

}  // namespace

// Reads up to and including the end opcode 0x0B, which is consumed but not stored. Immediates are
// kept as read and share one 64-bit field, so i32.const -1 is stored as 0xFFFFFFFF: the cast
// through uint32_t keeps the sign out of the upper half.
Result<ConstExpr> ReadConstExpr(Reader& r) {
  ConstExpr e;
  for (;;) {
    uint8_t op = TRY(r.Byte());
    ConstInstr in{op, 0};
    switch (op) {
      case 0x0B:
        return e;
      case 0x41:
        in.value = static_cast<uint32_t>(TRY(r.S32()));
        break;
      case 0x42:
        in.value = static_cast<uint64_t>(TRY(r.S64()));
        break;
      case 0x43:
        in.value = TRY(r.Fixed32());
        break;
      case 0x44:
        in.value = TRY(r.Fixed64());
        break;
      case 0xD0:
        in.value = static_cast<uint8_t>(TRY(ReadRefType(r)));
        break;
      case 0xD2:
        in.value = TRY(r.U32());
        break;
      case 0x23:
        in.value = TRY(r.U32());
        break;
      case 0xFD:
        // 12 is v128.const, the one vector instruction accepted here; its low eight bytes go to
        // value and the high eight to hi.
        if (TRY(r.U32()) != 12) return Fail("constant expression required");
        in.value = TRY(r.Fixed64());
        in.hi = TRY(r.Fixed64());
        break;
      default:
        // Other instructions are well-formed but not constant; say so as
        // the validator would, after skipping nothing further.
        if (op == 0x6A || op == 0x6B || op == 0x6C || op == 0x7C || op == 0x7D || op == 0x7E ||
            op == 0x20 || op == 0x01 || op == 0x1A || op == 0x24 || op == 0x45)
          return Fail("constant expression required");
        return Fail("illegal opcode");
    }
    // An expression may hold 64 instructions; a 65th fails, which bounds the vector whatever the
    // section's size.
    if (e.code.size() >= 64) return Fail("constant expression required");
    e.code.push_back(in);
  }
}

namespace {

// The three low flag bits select the layout. Flags 0 is active on the default table, with plain
// function indices and no kind byte; 2 adds a table index and a kind byte; 3 is declarative; 5 is
// passive, with a reference type and expressions.
Status ReadElem(Reader& r, ElemSegment& seg) {
  uint32_t flags = TRY(r.U32());
  if (flags > 7) return Fail("malformed elements segment kind");
  bool passive_or_decl = flags & 1;
  bool explicit_table = flags & 2;
  bool exprs = flags & 4;
  if (!passive_or_decl) {
    seg.mode = SegmentMode::kActive;
    if (explicit_table) seg.table = TRY(r.U32());
    seg.offset = TRY(ReadConstExpr(r));
  } else {
    seg.mode = explicit_table ? SegmentMode::kDeclarative : SegmentMode::kPassive;
  }
  if (!exprs) {
    // In this branch flags 0 alone leaves the kind byte out; reading one there would eat the start
    // of the count.
    if (passive_or_decl || explicit_table) {
      uint8_t kind = TRY(r.Byte());
      if (kind != 0) return Fail("malformed element kind");
    }
    seg.type = ValType::kFuncRef;
    uint32_t n = TRY(r.U32());
    TRY(CheckCount(r, n));
    for (uint32_t i = 0; i < n; ++i) {
      ConstExpr e;
      // A plain index is rewritten as a ref.func expression, so both layouts fill init alike:
      // index 7 becomes {0xD2, 7}.
      e.code.push_back({0xD2, TRY(r.U32())});
      seg.init.push_back(std::move(e));
    }
  } else {
    seg.type = (passive_or_decl || explicit_table) ? TRY(ReadRefType(r)) : ValType::kFuncRef;
    uint32_t n = TRY(r.U32());
    TRY(CheckCount(r, n));
    for (uint32_t i = 0; i < n; ++i) seg.init.push_back(TRY(ReadConstExpr(r)));
  }
  return base::Ok();
}

// Takes its Reader by value and returns no status, so a bad section leaves the module decodable;
// names stored before the bad entry stay.
void ReadNames(std::span<const uint8_t> bytes, Reader r, ModuleData& m) {
  // Names are a debugging aid: a malformed name section is ignored.
  while (!r.AtEnd()) {
    auto id = r.Byte();
    auto size = r.U32();
    if (!id || !size || *size > r.remaining()) return;
    Reader sub(bytes, r.pos(), r.pos() + *size);
    if (!r.Skip(*size)) return;
    if (*id != 1) continue;
    auto n = sub.U32();
    if (!n) return;
    // The count needs no check against the bytes left: nothing is reserved from it, and the first
    // failed read returns.
    for (uint32_t i = 0; i < *n; ++i) {
      auto idx = sub.U32();
      if (!idx) return;
      auto name = sub.Name();
      if (!name) return;
      // Indices are tested against the functions known so far, so names for functions declared in
      // a later section are dropped. A repeated index keeps its last name.
      if (*idx < m.funcs.size()) {
        if (m.func_names.size() < m.funcs.size()) m.func_names.resize(m.funcs.size());
        m.func_names[*idx] = std::move(*name);
      }
    }
  }
}

// Section ids in the order the format requires; the data count section (12)
// sits between elements and code.
int SectionRank(uint8_t id) {
  // Indexed by id, so the caller must have rejected ids above 12. Ids 10, 11 and 12 map to 11, 12
  // and 10: data count, code, data is ascending, while code before data count is not.
  static constexpr int kRank[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 10};
  return kRank[id];
}

// Appends one section's entries to m. The caller limits r to the section and checks afterwards
// that it was read to the end. declared_funcs carries the count from the function section (3) to
// the code section (10), which relies on the order the caller enforces.
Status DecodeSection(std::span<const uint8_t> bytes, uint8_t id, Reader& r, ModuleData& m,
                     uint32_t& declared_funcs) {
  switch (id) {
    case 1: {
      uint32_t n = TRY(r.U32());
      TRY(CheckCount(r, n));
      for (uint32_t i = 0; i < n; ++i) {
        uint8_t form = TRY(r.Byte());
        if (form != 0x60) return Fail("integer representation too long");
        FuncType ft;
        uint32_t np = TRY(r.U32());
        TRY(CheckCount(r, np));
        for (uint32_t k = 0; k < np; ++k) ft.params.push_back(TRY(ReadValType(r)));
        uint32_t nr = TRY(r.U32());
        TRY(CheckCount(r, nr));
        for (uint32_t k = 0; k < nr; ++k) ft.results.push_back(TRY(ReadValType(r)));
        m.types.push_back(std::move(ft));
      }
      return base::Ok();
    }
    case 2: {
      uint32_t n = TRY(r.U32());
      TRY(CheckCount(r, n));
      for (uint32_t i = 0; i < n; ++i) {
        ImportDesc imp;
        imp.module = TRY(r.Name());
        imp.name = TRY(r.Name());
        uint8_t kind = TRY(r.Byte());
        // Imports also join the module's index spaces. As this section precedes those that define
        // functions, tables, memories and globals, imported entries take the lowest indices: with
        // 2 imported functions, the first defined one is function 2.
        switch (kind) {
          case 0:
            imp.kind = ExternKind::kFunc;
            imp.index = TRY(r.U32());
            m.funcs.push_back(imp.index);
            ++m.num_imported_funcs;
            break;
          case 1:
            imp.kind = ExternKind::kTable;
            imp.table = TRY(ReadTableType(r));
            m.tables.push_back(imp.table);
            ++m.num_imported_tables;
            break;
          case 2:
            imp.kind = ExternKind::kMemory;
            imp.memory = TRY(ReadLimits(r, true));
            m.memories.push_back(imp.memory);
            ++m.num_imported_memories;
            break;
          case 3:
            imp.kind = ExternKind::kGlobal;
            imp.global = TRY(ReadGlobalType(r));
            m.globals.push_back(imp.global);
            ++m.num_imported_globals;
            break;
          default:
            return Fail("malformed import kind");
        }
        m.imports.push_back(std::move(imp));
      }
      return base::Ok();
    }
    case 3: {
      uint32_t n = TRY(r.U32());
      TRY(CheckCount(r, n));
      declared_funcs = n;
      m.funcs.reserve(m.funcs.size() + n);
      for (uint32_t i = 0; i < n; ++i) m.funcs.push_back(TRY(r.U32()));
      return base::Ok();
    }
    case 4: {
      uint32_t n = TRY(r.U32());
      TRY(CheckCount(r, n));
      for (uint32_t i = 0; i < n; ++i) m.tables.push_back(TRY(ReadTableType(r)));
      return base::Ok();
    }
    case 5: {
      uint32_t n = TRY(r.U32());
      TRY(CheckCount(r, n));
      for (uint32_t i = 0; i < n; ++i) m.memories.push_back(TRY(ReadLimits(r, true)));
      return base::Ok();
    }
    case 6: {
      uint32_t n = TRY(r.U32());
      TRY(CheckCount(r, n));
      for (uint32_t i = 0; i < n; ++i) {
        GlobalDef g;
        g.type = TRY(ReadGlobalType(r));
        g.init = TRY(ReadConstExpr(r));
        // globals covers imported and defined globals, global_defs the defined ones alone, so
        // global_defs[k] belongs to globals[num_imported_globals + k].
        m.globals.push_back(g.type);
        m.global_defs.push_back(std::move(g));
      }
      return base::Ok();
    }
    case 7: {
      uint32_t n = TRY(r.U32());
      TRY(CheckCount(r, n));
      m.exports.reserve(n);
      for (uint32_t i = 0; i < n; ++i) {
        ExportDesc e;
        e.name = TRY(r.Name());
        uint8_t kind = TRY(r.Byte());
        if (kind > 3) return Fail("malformed export kind");
        e.kind = static_cast<ExternKind>(kind);
        e.index = TRY(r.U32());
        m.exports.push_back(std::move(e));
      }
      return base::Ok();
    }
    case 8:
      m.start = TRY(r.U32());
      return base::Ok();
    case 9: {
      uint32_t n = TRY(r.U32());
      TRY(CheckCount(r, n));
      for (uint32_t i = 0; i < n; ++i) {
        ElemSegment seg;
        TRY(ReadElem(r, seg));
        m.elems.push_back(std::move(seg));
      }
      return base::Ok();
    }
    case 12:
      m.data_count = TRY(r.U32());
      return base::Ok();
    case 10: {
      uint32_t n = TRY(r.U32());
      TRY(CheckCount(r, n));
      // Bodies carry no index: the i-th body belongs to the i-th declared function, so the counts
      // must agree.
      if (n != declared_funcs) return Fail("function and code section have inconsistent lengths");
      m.bodies.reserve(n);
      for (uint32_t i = 0; i < n; ++i) {
        uint32_t size = TRY(r.U32());
        if (size > r.remaining()) return Fail("unexpected end of section or function");
        Reader body(bytes, r.pos(), r.pos() + size);
        TRY(r.Skip(size));
        FuncBody fb;
        uint32_t groups = TRY(body.U32());
        TRY(CheckCount(body, groups));
        // 64 bits wide, so that adding 32-bit counts cannot wrap the sum back below the cap. A
        // group takes a few bytes but may claim billions of locals, which CheckCount does not see.
        uint64_t total = 0;
        for (uint32_t g = 0; g < groups; ++g) {
          uint32_t count = TRY(body.U32());
          total += count;
          if (total > kMaxLocals) return Fail("too many locals");
          ValType t = TRY(ReadValType(body));
          if (count) fb.locals.push_back({count, t});
        }
        fb.begin = body.pos();
        fb.end = body.end();
        // The emptiness test must come first: for an empty body, fb.end - 1 would be a byte in
        // front of it.
        if (fb.end == fb.begin || bytes[fb.end - 1] != 0x0B) {
          return Fail("section size mismatch");
        }
        m.bodies.push_back(std::move(fb));
      }
      return base::Ok();
    }
    case 11: {
      uint32_t n = TRY(r.U32());
      TRY(CheckCount(r, n));
      if (m.data_count && *m.data_count != n)
        return Fail("data count and data section have inconsistent lengths");
      for (uint32_t i = 0; i < n; ++i) {
        DataSegment d;
        uint32_t flags = TRY(r.U32());
        // Flags 0 is active on the default memory, 1 is passive, 2 is active with a memory index.
        if (flags > 2) return Fail("malformed data segment kind");
        if (flags == 1) {
          d.mode = SegmentMode::kPassive;
        } else {
          if (flags == 2) d.memory = TRY(r.U32());
          d.offset = TRY(ReadConstExpr(r));
        }
        uint32_t size = TRY(r.U32());
        if (size > r.remaining()) return Fail("unexpected end of section or function");
        d.begin = r.pos();
        d.size = size;
        TRY(r.Skip(size));
        m.data.push_back(std::move(d));
      }
      return base::Ok();
    }
  }
  return Fail("malformed section id");
}

}  // namespace

// Copies the input into the module first and decodes from the copy, so the byte ranges kept for
// bodies and data segments refer to storage the module owns. It then checks the eight-byte header
// and walks the sections, each through a Reader limited to it.
Result<std::unique_ptr<ModuleData>> DecodeModule(std::span<const uint8_t> input) {
  auto m = std::make_unique<ModuleData>();
  m->bytes.assign(input.begin(), input.end());
  std::span<const uint8_t> bytes(m->bytes);
  Reader r(bytes, 0, bytes.size());
  if (bytes.size() < 4 || std::memcmp(bytes.data(), "\0asm", 4) != 0)
    return Fail("magic header not detected");
  TRY(r.Skip(4));
  if (bytes.size() < 8) return Fail("unknown binary version");
  if (TRY(r.Fixed32()) != 1) return Fail("unknown binary version");
  // Starts below the rank of section 1. The comparison in the loop rejects a repeated section as
  // well as one out of order.
  int last_rank = 0;
  uint32_t declared_funcs = 0;
  bool saw_code = false, saw_data = false;
  while (!r.AtEnd()) {
    uint8_t id = TRY(r.Byte());
    if (id > 12) return Fail("malformed section id");
    uint32_t size = TRY(r.U32());
    if (size > r.remaining()) return Fail("section size mismatch: unexpected end");
    Reader sec(bytes, r.pos(), r.pos() + size);
    TRY(r.Skip(size));
    // Custom sections skip the rank test, so they may stand anywhere and repeat.
    if (id == 0) {
      auto name = sec.Name();
      if (!name) return Fail(name.error());
      if (*name == "name") ReadNames(bytes, sec, *m);
      continue;
    }
    int rank = SectionRank(id);
    if (rank <= last_rank) return Fail("unexpected content after last section");
    last_rank = rank;
    if (id == 10) saw_code = true;
    if (id == 11) saw_data = true;
    auto st = DecodeSection(bytes, id, sec, *m, declared_funcs);
    if (!st) {
      // Running out of bytes inside a section gets its own wording; other errors pass through
      // unchanged.
      if (st.error().Message() == "unexpected end")
        return Fail("unexpected end of section or function");
      return Fail(st.error());
    }
    if (!sec.AtEnd()) return Fail("section size mismatch");
  }
  // The count comparisons in DecodeSection run when a code or data section is present; here a
  // missing one counts as having zero entries.
  if (!saw_code && declared_funcs != 0)
    return Fail("function and code section have inconsistent lengths");
  if (!saw_data && m->data_count && *m->data_count != 0)
    return Fail("data count and data section have inconsistent lengths");
  return m;
}

}  // namespace wasm
