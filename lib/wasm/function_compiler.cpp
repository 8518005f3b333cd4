// Validation of every function body of a module, and its translation into
// the interpreter's pre-decoded form in the same pass (the module's other
// parts are validator.cpp's). Nesting is kept on explicit stacks, so deep
// input cannot overflow the host stack.
#include <algorithm>
#include <cstring>
#include <span>

#include "wasm/module.h"
#include "wasm/reader.h"
#include "wasm/simd.h"

namespace wasm {

base::Result<ConstExpr> ReadConstExpr(Reader& r);

namespace {

using base::Fail;
using base::Result;
using base::Status;

// The type of a value popped from the empty stack of unreachable code; it matches whatever is
// expected. 0 is none of the type bytes the decoder accepts, so it cannot clash with a real type.
constexpr ValType kUnknown = static_cast<ValType>(0);
// Bounds ctrls_: a block costs the input a few bytes but costs a whole Ctrl here.
constexpr size_t kMaxNesting = 100'000;

// Includes v128 but not the reference types, which is the set the select without a type annotation
// accepts.
bool IsNum(ValType t) {
  return t == ValType::kI32 || t == ValType::kI64 || t == ValType::kF32 || t == ValType::kF64 ||
         t == ValType::kV128;
}

using Types = std::span<const ValType>;

// A block type of one result, without allocating.
Types One(ValType t) {
  // Static, so that the returned span stays valid: a block type given as a single byte has no
  // array in the module to point to. A type not listed gives an empty span.
  static constexpr ValType kAll[] = {ValType::kI32,      ValType::kI64,  ValType::kF32,
                                     ValType::kF64,      ValType::kV128, ValType::kFuncRef,
                                     ValType::kExternRef};
  for (const ValType& v : kAll)
    if (v == t) return Types(&v, 1);
  return {};
}

// One open block. params and results are views into the module's types or One's static array, so
// m.types must not change while a function is compiled. height counts values, for type checks, and
// slot_height counts slots, for the emitted code: above an i32 and a v128, height is 2 and
// slot_height 3.
struct Ctrl {
  uint8_t kind;  // 0x02 block, 0x03 loop, 0x04 if, 0x05 else, 0 function
  Types params, results;
  uint32_t height;
  uint32_t slot_height = 0;  // the same height in value slots
  // Covers the rest of the current arm and is cleared again by else, whereas dead holds for the
  // whole block.
  bool unreachable = false;
  bool dead = false;  // entered from unreachable code: nothing is emitted
  uint32_t start_pc = 0;
  // Forward branches whose target is not known yet; End writes the block's end into them.
  std::vector<uint32_t> patches;  // instructions (or br_table entries | kTableBit) to the end
  // The kOpBrUnless of an if, waiting for the pc of its else or end. UINT32_MAX means none is
  // waiting.
  uint32_t else_patch = UINT32_MAX;
};
// Tells the two kinds of patch apart in one list: with the bit set, the rest is an index into
// br_tables_, otherwise the patch is an index into code_.
constexpr uint32_t kTableBit = 0x80000000u;

// A v128 takes two value slots and other types one. kUnknown counts as one too, so Push and Pop
// keep slots_ balanced for it.
uint32_t Width(ValType t) { return t == ValType::kV128 ? 2 : 1; }
uint32_t Width(Types ts) {
  uint32_t n = 0;
  for (ValType t : ts) n += Width(t);
  return n;
}

// Validates a function and emits its code in one pass. vals_ holds the operand types, slots_ their
// width and ctrls_ the open blocks; Step checks an instruction against these and emits through
// helpers that may fuse it with the one before. In unreachable code emission stops but checking
// goes on. The module and refs are held by reference and must outlive the compiler. code_,
// br_tables_ and consts_ belong to the last function, so they must be copied out before the next
// Compile.
class FuncCompiler {
 public:
  FuncCompiler(const ModuleData& m, const std::vector<uint8_t>& refs) : m_(m), refs_(refs) {}

  // One compiler serves every function of a module, keeping its stacks' capacity.
  Result<CompiledFunc> Compile(uint32_t func_index, const FuncBody& body) {
    // A failed Compile returns midway and leaves its stacks as they were, so the state is reset on
    // entry, not on exit.
    out_ = {};
    code_.clear();
    br_tables_.clear();
    consts_.clear();
    locals_.clear();
    local_slots_.clear();
    vals_.clear();
    slots_ = 0;
    ctrls_.clear();
    max_vals_ = 0;
    barrier_ = 0;
    uint32_t type_index = m_.funcs[func_index];
    const FuncType& ft = m_.types[type_index];
    out_.type_index = type_index;
    out_.num_params = Width(ft.params);
    out_.num_results = Width(ft.results);
    locals_ = ft.params;
    for (auto [count, t] : body.locals) locals_.insert(locals_.end(), count, t);
    uint32_t slot = 0;
    // Parameters come first, then the declared locals, at running slots: i32, v128, i64 get slots
    // 0, 1 and 3, and num_locals is 4. From here on the emitted code uses slots, not local
    // indices.
    for (ValType t : locals_) {
      local_slots_.push_back(slot);
      slot += Width(t);
    }
    out_.num_locals = slot;
    // The body is a block of its own with kind 0. Its params stay empty because the function's
    // parameters are locals, not operands. The end that closes it empties ctrls_ and so stops the
    // loop below.
    Ctrl fn{0, {}, ft.results, 0};
    ctrls_.push_back(std::move(fn));
    Reader r(m_.bytes, body.begin, body.end);
    while (!ctrls_.empty()) {
      if (r.AtEnd()) return Fail("unexpected end of section or function");
      TRY(Step(r));
    }
    // Bytes after the end that closed the function do not belong to any block.
    if (!r.AtEnd()) return Fail("section size mismatch");
    out_.max_height = out_.num_locals + max_vals_ + 2;
    return std::move(out_);
  }

 private:
  bool Live() const { return !ctrls_.back().unreachable && !ctrls_.back().dead; }
  uint32_t Pc() const { return static_cast<uint32_t>(code_.size()); }
  // Emits nothing in unreachable code, so a position taken with Pc() names the new instruction
  // only if Live() holds.
  void Emit(uint16_t op, uint32_t a = 0, uint64_t b = 0, uint16_t x = 0) {
    if (Live()) code_.push_back({op, x, a, b});
  }
  // The position of the next instruction, which a branch lands on: nothing
  // emitted from here on fuses with what came before.
  uint32_t Target() {
    // A branch that lands here does not run the instruction before, so fusing across this point
    // would change what one of the two paths does.
    barrier_ = Pc();
    return barrier_;
  }
  // The last instruction, when the next one may fuse with it.
  Instr* Fusable() {
    // The pointer goes into code_ and is good until the next push or pop there; callers overwrite
    // the instruction in place.
    if (!Live() || code_.size() <= barrier_) return nullptr;
    return &code_.back();
  }
  // local.get of a one-slot local, fused with a local.get before it.
  void EmitLocalGet(uint32_t slot) {
    // local.get of slots 0 and 1 becomes one kOpLocalGetGet with a = 0, b = 1. A third local.get
    // finds that opcode in place of 0x20 and starts a new instruction.
    if (Instr* last = Fusable(); last && last->op == 0x20) {
      *last = {kOpLocalGetGet, 0, last->a, slot};
      return;
    }
    Emit(0x20, slot);
  }
  // A one-slot constant, fused with a local.get before it.
  void EmitConst(uint64_t bits) {
    if (Instr* last = Fusable(); last && last->op == 0x20) {
      *last = {kOpLocalConst, 0, last->a, bits};
      return;
    }
    Emit(kOpConst, 0, bits);
  }
  // An operator, taking its operands from the local.get and constants just
  // before it where it is one of the fusable ones.
  static int FusedIndex(uint16_t op) {
    // The index is added to the base of each fused family (SI, SL, LL, LI and the kOpBrIf ones),
    // so these families must list their operators in the macro's order.
    switch (op) {
#define FUSED_INDEX(index, opcode, T, expr) \
  case opcode:                              \
    return index;
      QB_WASM_FUSED_BINOPS(FUSED_INDEX)
#undef FUSED_INDEX
    }
    return -1;
  }
  void EmitBinary(uint16_t op) {
    int k = FusedIndex(op);
    Instr* last = k < 0 ? nullptr : Fusable();
    if (!last) return Emit(op);
    uint16_t kk = static_cast<uint16_t>(k);
    switch (last->op) {
      case kOpConst:
        *last = {static_cast<uint16_t>(kOpBinSI + kk), 0, 0, last->b};
        return;
      case 0x20:
        *last = {static_cast<uint16_t>(kOpBinSL + kk), 0, last->a, 0};
        return;
      case kOpLocalGetGet:
        *last = {static_cast<uint16_t>(kOpBinLL + kk), 0, last->a, last->b};
        return;
      case kOpLocalConst:
        *last = {static_cast<uint16_t>(kOpBinLI + kk), 0, last->a, last->b};
        return;
    }
    Emit(op);
  }

  void Push(ValType t) {
    vals_.push_back(t);
    slots_ += Width(t);
    // The high-water mark in slots, from which Compile derives max_height.
    if (slots_ > max_vals_) max_vals_ = slots_;
  }
  void PushAll(Types ts) {
    for (ValType t : ts) Push(t);
  }
  // Operands below height belong to the enclosing blocks, so reaching it counts as an empty stack.
  // In unreachable code that yields kUnknown and leaves slots_ alone, since no value was there.
  Result<ValType> Pop() {
    const Ctrl& c = ctrls_.back();
    if (vals_.size() == c.height) {
      if (c.unreachable) return kUnknown;
      return Fail("type mismatch");
    }
    ValType t = vals_.back();
    vals_.pop_back();
    slots_ -= Width(t);
    return t;
  }
  // kUnknown on either side matches. When the popped type is unknown the expected one is returned,
  // so the caller learns the most that is known.
  Result<ValType> Pop(ValType expect) {
    ValType t = TRY(Pop());
    if (t != expect && t != kUnknown && expect != kUnknown) return Fail("type mismatch");
    return t == kUnknown ? expect : t;
  }
  Status PopAll(std::initializer_list<ValType> ts) { return PopAll(Types(ts.begin(), ts.size())); }
  Status PopAll(Types ts) {
    // The last type lies on top of the stack, so the list is popped from its end.
    for (size_t i = ts.size(); i-- > 0;) TRY(Pop(ts[i]));
    return base::Ok();
  }
  // Drops the operands of the current block. slots_ is reset together with vals_, because both
  // describe the same stack. Emit any instruction that causes this before calling it, or Live()
  // will be false and the instruction lost.
  void SetUnreachable() {
    vals_.resize(ctrls_.back().height);
    slots_ = ctrls_.back().slot_height;
    ctrls_.back().unreachable = true;
  }
  // A branch to a loop goes back to its start and so carries the loop's params; a branch to
  // another block leaves at its end with the results.
  Types LabelTypes(const Ctrl& c) const { return c.kind == 0x03 ? c.params : c.results; }

  // The caller has popped the params already, so height is taken beneath them, and they are pushed
  // again as the block's own operands. Liveness is read before the new Ctrl goes on, since Live()
  // looks at the innermost one.
  Status PushCtrl(uint8_t kind, Types params, Types results) {
    if (ctrls_.size() >= kMaxNesting) return Fail("nesting too deep");
    bool dead = !Live();
    Ctrl c{kind, params, results, 0};
    c.height = static_cast<uint32_t>(vals_.size());
    c.slot_height = slots_;
    c.dead = dead;
    c.start_pc = Target();
    ctrls_.push_back(std::move(c));
    PushAll(ctrls_.back().params);
    return base::Ok();
  }

  Result<std::pair<Types, Types>> BlockType(Reader& r) {
    // Peeks, because the first byte decides the form: 0x40 for no types, a value type for one
    // result, and otherwise a signed 33-bit type index that starts at this same byte. At the end
    // of the body the peek gives 0, which leads to the index read.
    uint8_t b = r.pos() < r.end() ? r.data()[r.pos()] : 0;
    if (b == 0x40) {
      TRY(r.Byte());
      return std::pair<Types, Types>{};
    }
    if (b == 0x7F || b == 0x7E || b == 0x7D || b == 0x7C || b == 0x7B || b == 0x70 || b == 0x6F) {
      TRY(r.Byte());
      return std::pair<Types, Types>{{}, One(static_cast<ValType>(b))};
    }
    int64_t idx = TRY(r.S33());
    if (idx < 0 || static_cast<uint64_t>(idx) >= m_.types.size()) return Fail("unknown type");
    const FuncType& ft = m_.types[idx];
    return std::pair<Types, Types>{ft.params, ft.results};
  }

  // Depth 0 is the innermost block and the largest valid depth is the function itself: with 3
  // open, depth 2. The pointer goes into ctrls_, so it must not be kept across a push or pop
  // there.
  Result<const Ctrl*> Label(uint32_t depth) {
    if (depth >= ctrls_.size()) return Fail("unknown label");
    return &ctrls_[ctrls_.size() - 1 - depth];
  }

  // A branch to the label `depth` levels up, as `op` (Br or BrIf).
  void EmitBranch(uint16_t op, uint32_t depth) {
    if (!Live()) return;
    Ctrl& c = ctrls_[ctrls_.size() - 1 - depth];
    uint32_t arity = Width(LabelTypes(c));
    // The upper half is the frame height the branch cuts back to, locals included; the lower half
    // is how many slots it carries. With 3 local slots, slot_height 2 and one i32 result, that is
    // 5 and 1.
    uint64_t b = (static_cast<uint64_t>(out_.num_locals + c.slot_height) << 32) | arity;
    if (c.kind == 0x03) {
      Emit(op, c.start_pc, b);
    } else {
      // Recorded before Emit, while Pc() is still the index the branch is about to take.
      c.patches.push_back(Pc());
      Emit(op, 0, b);
    }
  }
  // True for instructions whose i32 result the interpreter computes itself,
  // with the upper half of its slot zero: i64.extend_i32_u after them is
  // nothing. (An i32 from a host, an argument or a global may not be so.)
  static bool ZeroExtended(uint16_t op) {
    // Here 29 is the index of i64.add, as in EmitLocalSet, so the fused families count up to the
    // operator before it. kOpLoadLL + 4 to + 7 stand for the loads 0x2C to 0x2F. An opcode that
    // may leave upper bits set must not be added, or the dropped extension would let them into the
    // i64.
    auto in = [&](uint16_t base, uint16_t n) { return op >= base && op < base + n; };
    return in(0x45, 0x78 - 0x45 + 1) || in(0xA7, 5) || in(0x100, 4) || op == 0x28 || in(0x2C, 4) ||
           in(kOpBinSI, 29) || in(kOpBinSL, 29) || in(kOpBinLL, 29) || in(kOpBinLI, 29) ||
           in(kOpAddToLocal + 3, 3) || op == kOpLoadLL || in(kOpLoadLL + 4, 4);
  }
  // local.set or local.tee of a one-slot local: a local.get before it
  // becomes a copy, an add of a local or constant writes the local itself.
  void EmitLocalSet(uint32_t slot, bool tee) {
    // The opcodes from kOpAddToLocal on are laid out as 6 per width, 3 per set or tee, then stack
    // plus constant, stack plus local, local plus constant. For local.get 2, i32.const 5, i32.add,
    // local.set 2, the add is already kOpBinLI + 10 and becomes kOpAddToLocal + 2 with x = 2, a =
    // 2, b = 5.
    Instr* last = Fusable();
    // A tee must also leave the value on the stack, so it is kept out of this case.
    if (last && !tee && last->op == 0x20) {
      *last = {kOpLocalCopy, 0, last->a, slot};
      return;
    }
    for (uint16_t wide = 0; last && wide < 2; ++wide) {
      uint16_t k = wide ? 29 : 10;  // i64.add, i32.add
      uint16_t base = static_cast<uint16_t>(kOpAddToLocal + wide * 6 + (tee ? 3 : 0));
      if (last->op == kOpBinSI + k) {
        *last = {base, 0, slot, last->b};
        return;
      }
      if (last->op == kOpBinSL + k) {
        *last = {static_cast<uint16_t>(base + 1), 0, last->a, slot};
        return;
      }
      // a and b are taken by the source local and the constant, so the destination has to fit the
      // 16-bit x; a higher slot is stored by a separate instruction.
      if (last->op == kOpBinLI + k && slot <= UINT16_MAX) {
        *last = {static_cast<uint16_t>(base + 2), static_cast<uint16_t>(slot), last->a, last->b};
        return;
      }
    }
    Emit(tee ? 0x22 : 0x21, slot);
  }
  // A load or store; a load whose address adds two locals takes them itself.
  void EmitMemory(uint8_t op, uint32_t offset) {
    // Opcodes up to 0x35 are loads, and kOpBinLL + 10 is an i32.add of two locals. The offset
    // moves to a and the slots share b: locals 1 and 2 with offset 8 give a = 8, with 1 in b's
    // upper half and 2 in its lower.
    if (op <= 0x35)
      if (Instr* last = Fusable(); last && last->op == kOpBinLL + 10) {
        *last = {static_cast<uint16_t>(kOpLoadLL + (op - 0x28)), 0, offset,
                 (static_cast<uint64_t>(last->a) << 32) | static_cast<uint32_t>(last->b)};
        return;
      }
    Emit(op, offset);
  }
  // br_if: where the branch moves no values, one instruction that also
  // computes its condition when the operator before it is fusable.
  void EmitBrIf(uint32_t depth) {
    if (!Live()) return;
    Ctrl& c = ctrls_[ctrls_.size() - 1 - depth];
    // The caller has popped the condition and the label's values, so slots_ is the height beneath
    // them. If it equals the target's height, the values already lie where the target expects
    // them, and the fused forms, which hold no height or arity, suffice.
    if (slots_ != c.slot_height) return EmitBranch(kOpBrIf, depth);
    Instr fused{kOpBrIfNz, 0, 0, 0};
    Instr* last = Fusable();
    auto in = [&](uint16_t op, uint16_t base) {
      return op >= base && op < base + 0x28 ? op - base : -1;
    };
    int k;
    if (!last) {
      last = nullptr;
    } else if (last->op == 0x45) {
      // The i32.eqz disappears: the branch tests for zero itself.
      fused = {kOpBrIfZero, 0, 0, 0};
    } else if ((k = FusedIndex(last->op)) >= 0) {
      fused = {static_cast<uint16_t>(kOpBrIfSS + k), 0, 0, 0};
    } else if ((k = in(last->op, kOpBinSI)) >= 0) {
      fused = {static_cast<uint16_t>(kOpBrIfSI + k), 0, 0, last->b};
    } else if ((k = in(last->op, kOpBinSL)) >= 0) {
      fused = {static_cast<uint16_t>(kOpBrIfSL + k), 0, 0, last->a};
    } else if ((k = in(last->op, kOpBinLL)) >= 0) {
      fused = {static_cast<uint16_t>(kOpBrIfLL + k), 0, 0,
               (static_cast<uint64_t>(last->a) << 32) | static_cast<uint32_t>(last->b)};
    } else if ((k = in(last->op, kOpBinLI)) >= 0 && last->a <= UINT16_MAX) {
      // a is needed for the branch target and b for the constant, so the local goes into x if it
      // fits 16 bits.
      fused = {static_cast<uint16_t>(kOpBrIfLI + k), static_cast<uint16_t>(last->a), 0, last->b};
    } else {
      last = nullptr;
    }
    if (last) {
      // Removes the operator, whose work the branch takes over. That exposes an earlier
      // instruction, so the test below compares code_.size() with barrier_ again before it looks
      // at code_.back().
      code_.pop_back();
      // A local.tee of the value compared with a constant joins them.
      if (fused.op >= kOpBrIfSI && fused.op < kOpBrIfSI + 0x28 && code_.size() > barrier_ &&
          code_.back().op == 0x22 && code_.back().a <= UINT16_MAX) {
        fused.x = static_cast<uint16_t>(code_.back().a);
        fused.op = static_cast<uint16_t>(kOpBrIfTeeSI + (fused.op - kOpBrIfSI));
        code_.pop_back();
      }
    }
    if (c.kind == 0x03) {
      fused.a = c.start_pc;
    } else {
      // Taken after the pops above, so that it is the index the fused branch gets.
      c.patches.push_back(Pc());
    }
    code_.push_back(fused);
  }
  // The result is for the caller to store at index entry. A forward target keeps pc 0 until End
  // patches that entry.
  BrTarget TableEntry(uint32_t depth, uint32_t entry) {
    Ctrl& c = ctrls_[ctrls_.size() - 1 - depth];
    BrTarget t{0, out_.num_locals + c.slot_height, Width(LabelTypes(c))};
    if (c.kind == 0x03) {
      t.pc = c.start_pc;
    } else {
      c.patches.push_back(entry | kTableBit);
    }
    return t;
  }

  Status MemArg(Reader& r, uint32_t natural_align, uint32_t* offset) {
    uint32_t align = TRY(r.U32());
    *offset = TRY(r.U32());
    if (m_.memories.empty()) return Fail("unknown memory 0");
    // align is an exponent, so 2 means 4 bytes. The test against 32 comes first because shifting a
    // 32-bit value by 32 or more is undefined.
    if (align >= 32 || (1u << align) > natural_align)
      return Fail("alignment must not be larger than natural");
    return base::Ok();
  }

  Result<ValType> LocalType(uint32_t idx) {
    if (idx >= locals_.size()) return Fail("unknown local");
    return locals_[idx];
  }

  Status CheckTable(uint32_t t) {
    if (t >= m_.tables.size()) return base::Failf("unknown table {}", t);
    return base::Ok();
  }
  Status CheckFunc(uint32_t f) {
    if (f >= m_.funcs.size()) return base::Failf("unknown function {}", f);
    return base::Ok();
  }
  Status CheckElem(uint32_t e) {
    if (e >= m_.elems.size()) return base::Failf("unknown elem segment {}", e);
    return base::Ok();
  }
  Status CheckData(uint32_t d) {
    // The bound is the declared count, which DecodeModule has already matched against the data
    // section.
    if (!m_.data_count) return Fail("data count section required");
    if (d >= *m_.data_count) return base::Failf("unknown data segment {}", d);
    return base::Ok();
  }
  Status ZeroByte(Reader& r) {
    if (TRY(r.Byte()) != 0) return Fail("zero byte expected");
    return base::Ok();
  }

  Status Unary(uint16_t op, ValType in, ValType out) {
    TRY(Pop(in));
    Push(out);
    Emit(op);
    return base::Ok();
  }
  Status Binary(uint16_t op, ValType in, ValType out) {
    TRY(Pop(in));
    TRY(Pop(in));
    Push(out);
    EmitBinary(op);
    return base::Ok();
  }

  // Closes the innermost block: above its height the stack must hold the results and nothing else.
  // The results go back on after the Ctrl is popped, so that they count as operands of the
  // enclosing block.
  Status End() {
    Ctrl& c = ctrls_.back();
    TRY(PopAll(c.results));
    if (vals_.size() != c.height) return Fail("type mismatch");
    // kind is still 0x04 if no else was seen. A false condition then passes the params through
    // untouched, so they must have the types of the results.
    if (c.kind == 0x04 && !std::ranges::equal(c.params, c.results)) return Fail("type mismatch");
    if (c.kind == 0) {
      // Function end: branches to the body's label land on the return.
      uint32_t pc = Target();
      for (uint32_t p : c.patches) Patch(p, pc);
      ctrls_.pop_back();
      // Pushed directly, not through Emit: ctrls_ may now be empty, and Live() reads its last
      // element. The return is also needed where the code before it is unreachable, as patched
      // branches land on it.
      code_.push_back({kOpReturn, 0, 0, 0});
      return base::Ok();
    }
    uint32_t pc = Target();
    // An if without else, whose condition jumps straight to the end when false.
    if (c.else_patch != UINT32_MAX) code_[c.else_patch].a = pc;
    for (uint32_t p : c.patches) Patch(p, pc);
    // Copied out first, because c refers to the element that pop_back destroys.
    Types results = c.results;
    ctrls_.pop_back();
    PushAll(results);
    return base::Ok();
  }
  void Patch(uint32_t p, uint32_t pc) {
    if (p & kTableBit)
      br_tables_[p & ~kTableBit].pc = pc;
    else
      code_[p].a = pc;
  }

  Status Step(Reader& r);
  Status StepFC(Reader& r);
  Status StepSimd(Reader& r);

  const ModuleData& m_;
  const std::vector<uint8_t>& refs_;
  std::vector<ValType> locals_;
  std::vector<uint32_t> local_slots_;

 public:
  // The code of the function last compiled.
  std::vector<Instr> code_;
  std::vector<BrTarget> br_tables_;
  std::vector<uint64_t> consts_;

 private:
  std::vector<ValType> vals_;
  uint32_t slots_ = 0;
  std::vector<Ctrl> ctrls_;
  uint32_t max_vals_ = 0;
  uint32_t barrier_ = 0;  // no instruction before it fuses with one after
  CompiledFunc out_;
};

struct LoadStore {
  uint32_t align;
  ValType type;
};
// The alignment is that of the memory access, not of the value: 0x30, i64.load8_s, gives 1 with
// kI64. Step calls this for 0x28 to 0x3E, which the cases cover.
LoadStore MemOpInfo(uint8_t op) {
  switch (op) {
    case 0x28:
      return {4, ValType::kI32};
    case 0x29:
      return {8, ValType::kI64};
    case 0x2A:
      return {4, ValType::kF32};
    case 0x2B:
      return {8, ValType::kF64};
    case 0x2C:
    case 0x2D:
      return {1, ValType::kI32};
    case 0x2E:
    case 0x2F:
      return {2, ValType::kI32};
    case 0x30:
    case 0x31:
      return {1, ValType::kI64};
    case 0x32:
    case 0x33:
      return {2, ValType::kI64};
    case 0x34:
    case 0x35:
      return {4, ValType::kI64};
    case 0x36:
      return {4, ValType::kI32};
    case 0x37:
      return {8, ValType::kI64};
    case 0x38:
      return {4, ValType::kF32};
    case 0x39:
      return {8, ValType::kF64};
    case 0x3A:
      return {1, ValType::kI32};
    case 0x3B:
      return {2, ValType::kI32};
    case 0x3C:
      return {1, ValType::kI64};
    case 0x3D:
      return {2, ValType::kI64};
    case 0x3E:
      return {4, ValType::kI64};
  }
  return {0, kUnknown};
}

// Reads one instruction, checks its immediates and operands against the stacks, and emits its
// translation. The instructions that end a path emit before they call SetUnreachable, since Emit
// drops what comes after it.
Status FuncCompiler::Step(Reader& r) {
  using enum ValType;
  uint8_t op = TRY(r.Byte());
  switch (op) {
    case 0x00:
      Emit(0x00);
      SetUnreachable();
      return base::Ok();
    case 0x01:
      return base::Ok();
    case 0x02:
    case 0x03: {
      auto [params, results] = TRY(BlockType(r));
      TRY(PopAll(params));
      return PushCtrl(op, std::move(params), std::move(results));
    }
    case 0x04: {
      auto [params, results] = TRY(BlockType(r));
      // The condition lies above the block's params, so it is popped first.
      TRY(Pop(kI32));
      TRY(PopAll(params));
      // Position and liveness are noted before anything is emitted. In unreachable code no
      // kOpBrUnless is written, so this position would name some other instruction, and else_patch
      // is left unset.
      uint32_t at = Pc();
      bool live = Live();
      Emit(kOpBrUnless);
      TRY(PushCtrl(op, std::move(params), std::move(results)));
      if (live) ctrls_.back().else_patch = at;
      return base::Ok();
    }
    case 0x05: {
      // Turns the same Ctrl from the then-arm to the else-arm, so the jump recorded in patches
      // still lands on the common end.
      Ctrl& c = ctrls_.back();
      if (c.kind != 0x04) return Fail("else without matching if");
      TRY(PopAll(c.results));
      if (vals_.size() != c.height) return Fail("type mismatch");
      // The then-arm jumps over the else-arm.
      if (Live()) {
        c.patches.push_back(Pc());
        code_.push_back({kOpBr, 0, 0, 0});
        code_.back().b =
            (static_cast<uint64_t>(out_.num_locals + c.slot_height) << 32) | Width(c.results);
      }
      uint32_t else_pc = Target();
      if (c.else_patch != UINT32_MAX) code_[c.else_patch].a = else_pc;
      // Cleared, so that End does not move the false branch from the else-arm to the end.
      c.else_patch = UINT32_MAX;
      c.kind = 0x05;
      // The else-arm is entered from the condition, however the then-arm finished. dead is kept:
      // if the whole if is unreachable, so is this arm.
      c.unreachable = false;
      PushAll(c.params);
      return base::Ok();
    }
    case 0x0B:
      return End();
    case 0x0C: {
      uint32_t depth = TRY(r.U32());
      const Ctrl* c = TRY(Label(depth));
      TRY(PopAll(LabelTypes(*c)));
      EmitBranch(kOpBr, depth);
      SetUnreachable();
      return base::Ok();
    }
    case 0x0D: {
      uint32_t depth = TRY(r.U32());
      const Ctrl* c = TRY(Label(depth));
      TRY(Pop(kI32));
      Types types = LabelTypes(*c);
      // The label's values are popped to check them and pushed back because the fall-through path
      // keeps them. EmitBrIf has to run in between, as it reads slots_ as the height beneath these
      // values.
      TRY(PopAll(types));
      EmitBrIf(depth);
      PushAll(types);
      return base::Ok();
    }
    case 0x0E: {
      uint32_t n = TRY(r.U32());
      // n leaves out the default label, so n + 1 depths follow. Checking n against the bytes left
      // keeps the reserve below bounded by the input.
      if (n > r.remaining()) return Fail("unexpected end");
      std::vector<uint32_t> depths;
      depths.reserve(n + 1);
      for (uint32_t i = 0; i <= n; ++i) depths.push_back(TRY(r.U32()));
      TRY(Pop(kI32));
      uint32_t default_depth = depths.back();
      const Ctrl* dc = TRY(Label(default_depth));
      size_t arity = LabelTypes(*dc).size();
      for (uint32_t d : depths) {
        const Ctrl* c = TRY(Label(d));
        const auto& types = LabelTypes(*c);
        if (types.size() != arity) return Fail("type mismatch");
        // Check each label against the stack without consuming it.
        std::vector<ValType> popped;
        for (size_t i = types.size(); i-- > 0;) {
          ValType t = TRY(Pop());
          if (t != types[i] && t != kUnknown) return Fail("type mismatch");
          popped.push_back(t);
        }
        // Puts back the types that were found, not those the label asked for, so that a kUnknown
        // stays unknown. In unreachable code, one table may thus name a label of i32 and one of
        // f32.
        for (size_t i = popped.size(); i-- > 0;) Push(popped[i]);
      }
      TRY(PopAll(LabelTypes(*dc)));
      if (Live()) {
        uint32_t first = static_cast<uint32_t>(br_tables_.size());
        for (uint32_t d : depths) {
          uint32_t entry = static_cast<uint32_t>(br_tables_.size());
          br_tables_.push_back({});
          br_tables_[entry] = TableEntry(d, entry);
        }
        // a is the first entry and b the number of entries, with the default last: two labels and
        // a default give 3.
        Emit(kOpBrTable, first, depths.size());
      }
      SetUnreachable();
      return base::Ok();
    }
    case 0x0F:
      // The front of ctrls_ is the function's own block, so this takes the function's results
      // however deep the return is nested.
      TRY(PopAll(ctrls_.front().results));
      Emit(kOpReturn);
      SetUnreachable();
      return base::Ok();
    case 0x10: {
      uint32_t f = TRY(r.U32());
      TRY(CheckFunc(f));
      const FuncType& ft = m_.types[m_.funcs[f]];
      TRY(PopAll(ft.params));
      PushAll(ft.results);
      Emit(0x10, f);
      return base::Ok();
    }
    case 0x11: {
      uint32_t type = TRY(r.U32());
      uint32_t table = TRY(r.U32());
      TRY(CheckTable(table));
      if (type >= m_.types.size()) return Fail("unknown type");
      // A table of externref holds nothing callable.
      if (m_.tables[table].elem != kFuncRef) return Fail("type mismatch");
      TRY(Pop(kI32));
      const FuncType& ft = m_.types[type];
      TRY(PopAll(ft.params));
      PushAll(ft.results);
      Emit(0x11, type, table);
      return base::Ok();
    }
    case 0x1A: {
      ValType t = TRY(Pop());
      // The type picks the one-slot or two-slot form. kUnknown comes up in unreachable code, where
      // Emit writes nothing, so its choice has no effect.
      Emit(t == kV128 ? kOpDrop2 : 0x1A);
      return base::Ok();
    }
    case 0x1B: {
      TRY(Pop(kI32));
      ValType t1 = TRY(Pop());
      ValType t2 = TRY(Pop());
      if ((t1 != kUnknown && !IsNum(t1)) || (t2 != kUnknown && !IsNum(t2)))
        return Fail("type mismatch");
      if (t1 != t2 && t1 != kUnknown && t2 != kUnknown) return Fail("type mismatch");
      // If one operand is unknown, the other gives the result type; if both are, the result stays
      // unknown.
      ValType t = t1 == kUnknown ? t2 : t1;
      Push(t);
      Emit(t == kV128 ? kOpSelect2 : 0x1B);
      return base::Ok();
    }
    case 0x1C: {
      uint32_t n = TRY(r.U32());
      if (n != 1) return Fail("invalid result arity");
      ValType t = static_cast<ValType>(TRY(r.Byte()));
      if (!IsNum(t) && !IsRef(t)) return Fail("malformed value type");
      TRY(Pop(kI32));
      TRY(Pop(t));
      TRY(Pop(t));
      Push(t);
      Emit(t == kV128 ? kOpSelect2 : 0x1B);
      return base::Ok();
    }
    case 0x20: {
      uint32_t i = TRY(r.U32());
      ValType t = TRY(LocalType(i));
      Push(t);
      if (t == kV128)
        Emit(kOpLocalGet2, local_slots_[i]);
      else
        EmitLocalGet(local_slots_[i]);
      return base::Ok();
    }
    case 0x21: {
      uint32_t i = TRY(r.U32());
      ValType t = TRY(LocalType(i));
      TRY(Pop(t));
      if (t == kV128)
        Emit(kOpLocalSet2, local_slots_[i]);
      else
        EmitLocalSet(local_slots_[i], false);
      return base::Ok();
    }
    case 0x22: {
      uint32_t i = TRY(r.U32());
      ValType t = TRY(LocalType(i));
      // Popping and pushing back checks the type; the value remains on the stack.
      TRY(Pop(t));
      Push(t);
      if (t == kV128)
        Emit(kOpLocalTee2, local_slots_[i]);
      else
        EmitLocalSet(local_slots_[i], true);
      return base::Ok();
    }
    case 0x23: {
      uint32_t i = TRY(r.U32());
      if (i >= m_.globals.size()) return Fail("unknown global");
      Push(m_.globals[i].type);
      Emit(m_.globals[i].type == kV128 ? kOpGlobalGet2 : 0x23, i);
      return base::Ok();
    }
    case 0x24: {
      uint32_t i = TRY(r.U32());
      if (i >= m_.globals.size()) return Fail("unknown global");
      if (!m_.globals[i].mut) return Fail("global is immutable");
      TRY(Pop(m_.globals[i].type));
      Emit(m_.globals[i].type == kV128 ? kOpGlobalSet2 : 0x24, i);
      return base::Ok();
    }
    case 0x25: {
      uint32_t t = TRY(r.U32());
      TRY(CheckTable(t));
      TRY(Pop(kI32));
      Push(m_.tables[t].elem);
      Emit(0x25, t);
      return base::Ok();
    }
    case 0x26: {
      uint32_t t = TRY(r.U32());
      TRY(CheckTable(t));
      TRY(Pop(m_.tables[t].elem));
      TRY(Pop(kI32));
      Emit(0x26, t);
      return base::Ok();
    }
    case 0x3F:
    case 0x40: {
      TRY(ZeroByte(r));
      if (m_.memories.empty()) return Fail("unknown memory 0");
      // memory.grow takes the number of pages to add, memory.size takes nothing; both leave an
      // i32.
      if (op == 0x40) TRY(Pop(kI32));
      Push(kI32);
      Emit(op);
      return base::Ok();
    }
    case 0x41:
      Push(kI32);
      // The cast to uint32_t clears the upper half of the slot: -1 is stored as
      // 0x00000000FFFFFFFF.
      EmitConst(static_cast<uint32_t>(TRY(r.S32())));
      return base::Ok();
    case 0x42:
      Push(kI64);
      EmitConst(static_cast<uint64_t>(TRY(r.S64())));
      return base::Ok();
    case 0x43:
      Push(kF32);
      EmitConst(TRY(r.Fixed32()));
      return base::Ok();
    case 0x44:
      Push(kF64);
      EmitConst(TRY(r.Fixed64()));
      return base::Ok();
    case 0xD0: {
      uint8_t t = TRY(r.Byte());
      if (t != 0x70 && t != 0x6F) return Fail("malformed reference type");
      Push(static_cast<ValType>(t));
      // A null reference is the constant 0 in a slot.
      Emit(kOpConst, 0, 0);
      return base::Ok();
    }
    case 0xD1: {
      ValType t = TRY(Pop());
      if (t != kUnknown && !IsRef(t)) return Fail("type mismatch");
      Push(kI32);
      Emit(0xD1);
      return base::Ok();
    }
    case 0xD2: {
      uint32_t f = TRY(r.U32());
      TRY(CheckFunc(f));
      // Indexed by function index, imports included, so refs needs an entry for each function of
      // the module.
      if (!refs_[f]) return Fail("undeclared function reference");
      Push(kFuncRef);
      Emit(0xD2, f);
      return base::Ok();
    }
    case 0xFC:
      return StepFC(r);
    case 0xFD:
      return StepSimd(r);
  }
  if (op >= 0x28 && op <= 0x3E) {
    LoadStore info = MemOpInfo(op);
    uint32_t offset;
    TRY(MemArg(r, info.align, &offset));
    // A load replaces the address by the value. A store has the value on top of the address, so
    // the value is popped first.
    if (op <= 0x35) {
      TRY(Pop(kI32));
      Push(info.type);
    } else {
      TRY(Pop(info.type));
      TRY(Pop(kI32));
    }
    EmitMemory(op, offset);
    return base::Ok();
  }
  if (op == 0x45) return Unary(op, kI32, kI32);
  if (op >= 0x46 && op <= 0x4F) return Binary(op, kI32, kI32);
  if (op == 0x50) return Unary(op, kI64, kI32);
  if (op >= 0x51 && op <= 0x5A) return Binary(op, kI64, kI32);
  if (op >= 0x5B && op <= 0x60) return Binary(op, kF32, kI32);
  if (op >= 0x61 && op <= 0x66) return Binary(op, kF64, kI32);
  if (op >= 0x67 && op <= 0x69) return Unary(op, kI32, kI32);
  if (op >= 0x6A && op <= 0x78) return Binary(op, kI32, kI32);
  if (op >= 0x79 && op <= 0x7B) return Unary(op, kI64, kI64);
  if (op >= 0x7C && op <= 0x8A) return Binary(op, kI64, kI64);
  if (op >= 0x8B && op <= 0x91) return Unary(op, kF32, kF32);
  if (op >= 0x92 && op <= 0x98) return Binary(op, kF32, kF32);
  if (op >= 0x99 && op <= 0x9F) return Unary(op, kF64, kF64);
  if (op >= 0xA0 && op <= 0xA6) return Binary(op, kF64, kF64);
  // Pairs of operand and result type, indexed by op - 0xA7: 0xA7, i32.wrap_i64, is {i64, i32}. The
  // row for 0xAD is not read, as that opcode is handled below, but it keeps the later rows in
  // place.
  static constexpr ValType kConv[][2] = {
      {kI64, kI32}, {kF32, kI32}, {kF32, kI32}, {kF64, kI32}, {kF64, kI32},  // a7-ab
      {kI32, kI64}, {kI32, kI64}, {kF32, kI64}, {kF32, kI64}, {kF64, kI64},  // ac-b0
      {kF64, kI64}, {kI32, kF32}, {kI32, kF32}, {kI64, kF32}, {kI64, kF32},  // b1-b5
      {kF64, kF32}, {kI32, kF64}, {kI32, kF64}, {kI64, kF64}, {kI64, kF64},  // b6-ba
      {kF32, kF64}, {kF32, kI32}, {kF64, kI64}, {kI32, kF32}, {kI64, kF64},  // bb-bf
      {kI32, kI32}, {kI32, kI32}, {kI64, kI64}, {kI64, kI64}, {kI64, kI64},  // c0-c4
  };
  // i64.extend_i32_u has up to three outcomes in live code. After a one-slot local.tee, that
  // instruction is changed to one that extends as well; after one listed in ZeroExtended, nothing
  // is emitted; otherwise, or right after a branch target, the extension itself is.
  if (op == 0xAD) {
    TRY(Pop(kI32));
    Push(kI64);
    Instr* last = Fusable();
    if (last && last->op == 0x22)
      last->op = kOpLocalTeeExtend;
    else if (!last || !ZeroExtended(last->op))
      Emit(op);
    return base::Ok();
  }
  if (op >= 0xA7 && op <= 0xC4) return Unary(op, kConv[op - 0xA7][0], kConv[op - 0xA7][1]);
  return base::Failf("illegal opcode {:#x}", op);
}

Status FuncCompiler::StepFC(Reader& r) {
  using enum ValType;
  uint32_t sub = TRY(r.U32());
  // Adding 0x100 keeps these apart from the one-byte opcodes. The cast can cut off a large sub,
  // but op is used only in the cases up to 17.
  uint16_t op = static_cast<uint16_t>(0x100 + sub);
  switch (sub) {
    case 0:
    case 1:
      return Unary(op, kF32, kI32);
    case 2:
    case 3:
      return Unary(op, kF64, kI32);
    case 4:
    case 5:
      return Unary(op, kF32, kI64);
    case 6:
    case 7:
      return Unary(op, kF64, kI64);
    case 8: {  // memory.init
      uint32_t d = TRY(r.U32());
      TRY(ZeroByte(r));
      if (m_.memories.empty()) return Fail("unknown memory 0");
      TRY(CheckData(d));
      TRY(PopAll({kI32, kI32, kI32}));
      Emit(op, d);
      return base::Ok();
    }
    case 9: {
      uint32_t d = TRY(r.U32());
      TRY(CheckData(d));
      Emit(op, d);
      return base::Ok();
    }
    case 10:
      TRY(ZeroByte(r));
      TRY(ZeroByte(r));
      if (m_.memories.empty()) return Fail("unknown memory 0");
      TRY(PopAll({kI32, kI32, kI32}));
      Emit(op);
      return base::Ok();
    case 11:
      TRY(ZeroByte(r));
      if (m_.memories.empty()) return Fail("unknown memory 0");
      TRY(PopAll({kI32, kI32, kI32}));
      Emit(op);
      return base::Ok();
    case 12: {  // table.init elem table
      uint32_t e = TRY(r.U32());
      uint32_t t = TRY(r.U32());
      TRY(CheckTable(t));
      TRY(CheckElem(e));
      if (m_.elems[e].type != m_.tables[t].elem) return Fail("type mismatch");
      TRY(PopAll({kI32, kI32, kI32}));
      Emit(op, e, t);
      return base::Ok();
    }
    case 13: {
      uint32_t e = TRY(r.U32());
      TRY(CheckElem(e));
      Emit(op, e);
      return base::Ok();
    }
    case 14: {  // table.copy dst src
      uint32_t dst = TRY(r.U32());
      uint32_t src = TRY(r.U32());
      TRY(CheckTable(dst));
      TRY(CheckTable(src));
      if (m_.tables[dst].elem != m_.tables[src].elem) return Fail("type mismatch");
      TRY(PopAll({kI32, kI32, kI32}));
      Emit(op, dst, src);
      return base::Ok();
    }
    case 15: {  // table.grow
      uint32_t t = TRY(r.U32());
      TRY(CheckTable(t));
      // The count lies on top of the initial reference, so it is popped first.
      TRY(Pop(kI32));
      TRY(Pop(m_.tables[t].elem));
      Push(kI32);
      Emit(op, t);
      return base::Ok();
    }
    case 16: {
      uint32_t t = TRY(r.U32());
      TRY(CheckTable(t));
      Push(kI32);
      Emit(op, t);
      return base::Ok();
    }
    case 17: {  // table.fill
      uint32_t t = TRY(r.U32());
      TRY(CheckTable(t));
      TRY(Pop(kI32));
      TRY(Pop(m_.tables[t].elem));
      TRY(Pop(kI32));
      Emit(op, t);
      return base::Ok();
    }
  }
  return base::Failf("illegal opcode 0xfc {}", sub);
}

// Works from the signature: the switch reads the immediates that the kind calls for, and then one
// shared step pops the operands, pushes the result and emits.
Status FuncCompiler::StepSimd(Reader& r) {
  using enum ValType;
  uint32_t sub = TRY(r.U32());
  SimdSig sig = SimdSignature(sub);
  if (sig.kind == SimdKind::kNone) return base::Failf("illegal opcode 0xfd {}", sub);
  auto type_of = [](char c) {
    switch (c) {
      case 'i':
        return kI32;
      case 'I':
        return kI64;
      case 'f':
        return kF32;
      case 'F':
        return kF64;
      default:
        return kV128;
    }
  };
  uint16_t op = static_cast<uint16_t>(kOpSimd + sub);
  uint32_t offset = 0, a = 0;
  uint16_t lane = 0;
  switch (sig.kind) {
    case SimdKind::kLoad:
    case SimdKind::kStore:
      TRY(MemArg(r, sig.bytes, &offset));
      a = offset;
      break;
    case SimdKind::kLoadLane:
    case SimdKind::kStoreLane:
      TRY(MemArg(r, sig.bytes, &offset));
      a = offset;
      lane = TRY(r.Byte());
      if (lane >= sig.lanes) return Fail("invalid lane index");
      break;
    case SimdKind::kExtract:
    case SimdKind::kReplace:
      lane = TRY(r.Byte());
      if (lane >= sig.lanes) return Fail("invalid lane index");
      break;
    case SimdKind::kConst: {
      // The index of the first of two 64-bit words within this function's constants;
      // CompileFunctions records in const_begin where they start in the module's pool.
      a = static_cast<uint32_t>(consts_.size());
      consts_.push_back(TRY(r.Fixed64()));
      consts_.push_back(TRY(r.Fixed64()));
      break;
    }
    case SimdKind::kShuffle: {
      a = static_cast<uint32_t>(consts_.size());
      uint8_t lanes[16];
      for (uint8_t& l : lanes) {
        l = TRY(r.Byte());
        // The lanes of both operands are numbered together, 0 to 15 for the first and 16 to 31 for
        // the second.
        if (l >= 32) return Fail("invalid lane index");
      }
      uint64_t words[2];
      // Sixteen lane bytes fill two words exactly, so a shuffle mask shares the pool with the v128
      // constants.
      std::memcpy(words, lanes, 16);
      consts_.push_back(words[0]);
      consts_.push_back(words[1]);
      break;
    }
    default:
      break;
  }
  // sig.in has a letter per operand with the topmost last, so it is read from its end. A zero
  // sig.out means there is no result.
  for (size_t i = std::strlen(sig.in); i-- > 0;) TRY(Pop(type_of(sig.in[i])));
  if (sig.out) Push(type_of(sig.out));
  Emit(op, a, 0, lane);
  return base::Ok();
}

}  // namespace

// Compiles the bodies in order and appends their code to pools shared by the module. The first
// loop records offsets, because a pool may move as it grows; the second turns them into pointers
// once the pools are complete. Growing a pool after that would leave the pointers dangling.
Status CompileFunctions(ModuleData& m, const std::vector<uint8_t>& refs) {
  m.code.reserve(m.bodies.size());
  m.code_pool.reserve(m.bytes.size() / 2);
  FuncCompiler fc(m, refs);
  for (size_t i = 0; i < m.bodies.size(); ++i) {
    // Bodies exist for defined functions alone, which follow the imported ones: with 2 imports,
    // body 0 is function 2.
    uint32_t index = static_cast<uint32_t>(m.num_imported_funcs + i);
    auto compiled = fc.Compile(index, m.bodies[i]);
    if (!compiled) return Fail(base::Wrapf(compiled.error(), "function {}: {}", index));
    // The offsets must be taken before the inserts below, while the pool sizes still mark where
    // this function starts.
    compiled->code_begin = static_cast<uint32_t>(m.code_pool.size());
    compiled->br_begin = static_cast<uint32_t>(m.br_pool.size());
    compiled->const_begin = static_cast<uint32_t>(m.const_pool.size());
    m.code_pool.insert(m.code_pool.end(), fc.code_.begin(), fc.code_.end());
    m.br_pool.insert(m.br_pool.end(), fc.br_tables_.begin(), fc.br_tables_.end());
    m.const_pool.insert(m.const_pool.end(), fc.consts_.begin(), fc.consts_.end());
    m.code.push_back(*compiled);
  }
  for (CompiledFunc& cf : m.code) {
    cf.code = m.code_pool.data() + cf.code_begin;
    cf.br_tables = m.br_pool.data() + cf.br_begin;
    cf.v128_consts = m.const_pool.data() + cf.const_begin;
  }
  return base::Ok();
}

}  // namespace wasm
