// The interpreter: a loop over pre-decoded instructions with an explicit
// frame stack, so wasm recursion never deepens the host stack. Values are
// 64-bit slots; i32 and f32 live in the low half with the high half zero.
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "wasm/numeric.h"
#include "wasm/simd.h"
#include "wasm/store_impl.h"

namespace wasm {
namespace {

// The loads kOpLoadLL fuses: X(opcode, memory type, the slot's value of `v`).
#define FUSED_LOADS(X)                                             \
  X(0x28, uint32_t, v)                                             \
  X(0x29, uint64_t, v)                                             \
  X(0x2A, uint32_t, v)                                             \
  X(0x2B, uint64_t, v)                                             \
  X(0x2C, int8_t, static_cast<uint32_t>(static_cast<int32_t>(v)))  \
  X(0x2D, uint8_t, v)                                              \
  X(0x2E, int16_t, static_cast<uint32_t>(static_cast<int32_t>(v))) \
  X(0x2F, uint16_t, v)                                             \
  X(0x30, int8_t, static_cast<uint64_t>(static_cast<int64_t>(v)))  \
  X(0x31, uint8_t, v)                                              \
  X(0x32, int16_t, static_cast<uint64_t>(static_cast<int64_t>(v))) \
  X(0x33, uint16_t, v)                                             \
  X(0x34, int32_t, static_cast<uint64_t>(static_cast<int64_t>(v))) \
  X(0x35, uint32_t, v)

// The opcodes with a handler of their own, besides those of the fused
// operators' table (QB_WASM_FUSED_BINOPS), which makes theirs.
// clang-format off
#define PLAIN_OPS(X) \
  X(0x00) X(0x10) X(0x11) X(0x1A) X(0x1B) X(0x20) X(0x21) X(0x22) X(0x23) X(0x24) \
  X(0x25) X(0x26) X(0x28) X(0x29) X(0x2A) X(0x2B) X(0x2C) X(0x2D) X(0x2E) X(0x2F) \
  X(0x30) X(0x31) X(0x32) X(0x33) X(0x34) X(0x35) X(0x36) X(0x37) X(0x38) X(0x39) \
  X(0x3A) X(0x3B) X(0x3C) X(0x3D) X(0x3E) X(0x3F) X(0x40) X(0x45) X(0x50) X(0x5B) \
  X(0x5C) X(0x5D) X(0x5E) X(0x5F) X(0x60) X(0x61) X(0x62) X(0x63) X(0x64) X(0x65) \
  X(0x66) X(0x67) X(0x68) X(0x69) X(0x6D) X(0x6E) X(0x6F) X(0x70) X(0x77) X(0x78) \
  X(0x79) X(0x7A) X(0x7B) X(0x7F) X(0x80) X(0x81) X(0x82) X(0x89) X(0x8A) X(0x8B) \
  X(0x8C) X(0x8D) X(0x8E) X(0x8F) X(0x90) X(0x91) X(0x92) X(0x93) X(0x94) X(0x95) \
  X(0x96) X(0x97) X(0x98) X(0x99) X(0x9A) X(0x9B) X(0x9C) X(0x9D) X(0x9E) X(0x9F) \
  X(0xA0) X(0xA1) X(0xA2) X(0xA3) X(0xA4) X(0xA5) X(0xA6) X(0xA7) X(0xA8) X(0xA9) \
  X(0xAA) X(0xAB) X(0xAC) X(0xAD) X(0xAE) X(0xAF) X(0xB0) X(0xB1) X(0xB2) X(0xB3) \
  X(0xB4) X(0xB5) X(0xB6) X(0xB7) X(0xB8) X(0xB9) X(0xBA) X(0xBB) X(0xBC) X(0xBD) \
  X(0xBE) X(0xBF) X(0xC0) X(0xC1) X(0xC2) X(0xC3) X(0xC4) X(0xD1) X(0xD2) X(0x100) \
  X(0x101) X(0x102) X(0x103) X(0x104) X(0x105) X(0x106) X(0x107) X(0x108) X(0x109) X(0x10A) \
  X(0x10B) X(0x10C) X(0x10D) X(0x10E) X(0x10F) X(0x110) X(0x111)
// clang-format on

struct Frame {
  // The frames stack holds suspended callers only; the running function lives in the locals of
  // Execute until it makes a call.
  Function* fn;
  // Where the caller resumes. A call stores pc + 1 here, so a return dispatches on the instruction
  // after the call with no adjustment.
  const Instr* pc;
  // The caller's local 0. The caller's sp is not saved, because a return derives it from the
  // callee's fp and its result count.
  uint64_t* fp;
};

// The narrowing cast drops the high half of the slot, so only the low 32 bits decide the float.
inline float F32(uint64_t s) { return std::bit_cast<float>(static_cast<uint32_t>(s)); }
inline double F64(uint64_t s) { return std::bit_cast<double>(s); }
// The 32-bit pattern widens by zero extension, which keeps the rule that the high half of an f32
// slot is zero. For 1.0f the slot is 0x000000003F800000.
inline uint64_t Bits(float f) { return std::bit_cast<uint32_t>(f); }
inline uint64_t Bits(double d) { return std::bit_cast<uint64_t>(d); }

}  // namespace

// Builds an error that carries a Trap as its payload, which CallHost's caller later recognises
// with base::As<Trap>. The payload keeps the bare message, while the error text may gain a note
// about memory.
base::Error MakeTrap(Store& store, std::string message, std::vector<TrapFrame> frames,
                     bool deadline, std::optional<base::Error> cause) {
  // message is copied into the payload here and moved into text below, so this copy has to come
  // first.
  Trap t;
  t.message = message;
  t.frames = std::move(frames);
  t.deadline = deadline;
  // The flag is read from the store when the trap is made, not from the failing instruction. A
  // division by zero also gets the out-of-memory note if the store reports exhausted memory at
  // that moment.
  t.out_of_memory = store.memory_exhausted();
  std::string text = std::move(message);
  if (t.out_of_memory) {
    text += fmt::format(" (out of memory: memory.grow refused beyond {} pages)",
                        store.config().max_memory_pages);
  }
  return base::Error::WithPayload(std::move(t), std::move(text), std::move(cause));
}

namespace {

// Tells whether the run must stop. Execute calls it once per 1024 charged branches and calls,
// because reading the clock at each of them would dominate a tight loop.
bool Interrupted(const CallOptions& options) {
  // Relaxed order is enough: only the flag's own value matters, and no other data is read on the
  // strength of it.
  if (options.cancel && options.cancel->load(std::memory_order_relaxed)) return true;
  // The clock is read only if a deadline is set. Reaching the deadline exactly already counts as
  // having passed it.
  return options.deadline && std::chrono::steady_clock::now() >= *options.deadline;
}

// Runs host function `f` on the arguments that end at `sp`; its results
// replace them. Returns the value slots the results take.
base::Result<uint32_t> CallHost(Store::Impl& impl, Function* f, Instance* inst, uint64_t* sp,
                                void* context) {
  // Works in two units. np and nr count values, while param_slots_ and the return value count
  // stack slots, and a v128 takes two slots. Parameters (i32, v128) are 2 values in 3 slots.
  const FuncType& ft = *f->type_;
  size_t np = ft.params.size(), nr = ft.results.size();
  uint64_t* args = sp - f->param_slots_;
  // Most host functions take a few values: those stay off the heap.
  constexpr size_t kInline = 8;
  Value inline_values[kInline];
  std::vector<Value> heap_values;
  Value* values = inline_values;
  // Parameters and results share one buffer, so their sum decides: 5 parameters and 3 results
  // still fit inline, one more moves all of them to the heap.
  if (np + nr > kInline) {
    heap_values.resize(np + nr);
    values = heap_values.data();
  }
  // Two adjacent views of the same buffer, with the results directly after the parameters. They
  // never overlap, so the host function may write results while it still reads arguments.
  std::span<Value> in(values, np), out(values + np, nr);
  const uint64_t* slot = args;
  for (size_t i = 0; i < np; ++i) {
    // The slot pointer advances once here and once more for a v128, low half first. Code that lays
    // out arguments on the stack has to use the same order.
    in[i] = {ft.params[i], *slot++, 0};
    if (ft.params[i] == ValType::kV128) in[i].hi = *slot++;
  }
  // Results start out typed and zeroed, so one that the host function leaves alone comes back as
  // zero and not as leftover data.
  for (size_t i = 0; i < nr; ++i) out[i] = {ft.results[i], 0, 0};
  Caller caller(inst, context);
  // The host function may call back into wasm. While it runs, stack_free marks sp as the end of
  // the slots in use, so that the live operands of the suspended frames below it can be respected.
  uint64_t* saved_free = impl.stack_free;
  impl.stack_free = sp;
  auto st = f->host_->fn(caller, in, out);
  // Restored before the status is looked at, so that the failure path leaves stack_free as it was
  // too.
  impl.stack_free = saved_free;
  if (!st) return base::Fail(st.error());
  // Results overwrite the argument slots from the bottom up. That loses nothing, since the
  // arguments were copied into values before the call.
  uint64_t* dst = args;
  for (size_t i = 0; i < nr; ++i) {
    *dst++ = out[i].lo;
    // The declared type decides the slot count, not the type field that the host function could
    // have changed. The stack height after the call therefore always matches the signature.
    if (ft.results[i] == ValType::kV128) *dst++ = out[i].hi;
  }
  // Results (i32, v128) give 3, which the caller adds to the position where the arguments began.
  return static_cast<uint32_t>(dst - args);
}

}  // namespace

// Runs entry with its arguments at base and, on success, leaves its results at base. The entry
// must be a wasm function, because its code_ is used without a null check. Wasm calls stay inside
// this one loop; only host functions take host stack, and a nested run started by one of them
// counts on the same impl.depth.
base::Status Execute(Store& store, Function* entry, uint64_t* base, const CallOptions& options) {
  Store::Impl& impl = *store.impl();
  const StoreConfig& config = store.config();
  // Empty while the entry function itself runs, which is how a return recognises that the whole
  // run is finished.
  std::vector<Frame> frames;
  // A trap abandons all frames of this run at once, so the depth is set back to this value instead
  // of being counted down frame by frame.
  const uint32_t depth_at_entry = impl.depth;

  // Every handler ends in its own indirect jump to the next one (threaded
  // code): one shared jump predicts the next instruction far worse. The
  // state of the loop stays in locals whose address is never taken, so the
  // compiler keeps it in registers.
  static const std::array<const void*, kOpEnd> kHandlers = ({
    std::array<const void*, kOpEnd> t;
    t.fill(&&op_default);
    for (int i = 0; i < 0x100; ++i) t[kOpSimd + i] = &&op_simd;
#define PLAIN_ENTRIES(op) t[op] = &&op_##op;
    PLAIN_OPS(PLAIN_ENTRIES)
#undef PLAIN_ENTRIES
    t[kOpBr] = &&op_kOpBr;
    t[kOpBrIf] = &&op_kOpBrIf;
    t[kOpBrUnless] = &&op_kOpBrUnless;
    t[kOpBrTable] = &&op_kOpBrTable;
    t[kOpReturn] = &&op_kOpReturn;
    t[kOpConst] = &&op_kOpConst;
    t[kOpLocalGet2] = &&op_kOpLocalGet2;
    t[kOpLocalSet2] = &&op_kOpLocalSet2;
    t[kOpLocalTee2] = &&op_kOpLocalTee2;
    t[kOpGlobalGet2] = &&op_kOpGlobalGet2;
    t[kOpGlobalSet2] = &&op_kOpGlobalSet2;
    t[kOpDrop2] = &&op_kOpDrop2;
    t[kOpSelect2] = &&op_kOpSelect2;
    t[kOpLocalGetGet] = &&op_kOpLocalGetGet;
    t[kOpLocalConst] = &&op_kOpLocalConst;
    t[kOpBrIfNz] = &&op_kOpBrIfNz;
    t[kOpLocalTeeExtend] = &&op_kOpLocalTeeExtend;
    t[kOpLocalCopy] = &&op_kOpLocalCopy;
#define LOAD_ENTRIES(op, T, conv) t[kOpLoadLL + (op - 0x28)] = &&op_load_ll_##op;
    FUSED_LOADS(LOAD_ENTRIES)
#undef LOAD_ENTRIES
#define ADD_ENTRIES(k, T)                         \
  t[kOpAddToLocal + k] = &&op_add_set_si_##k;     \
  t[kOpAddToLocal + k + 1] = &&op_add_set_sl_##k; \
  t[kOpAddToLocal + k + 2] = &&op_add_set_li_##k; \
  t[kOpAddToLocal + k + 3] = &&op_add_tee_si_##k; \
  t[kOpAddToLocal + k + 4] = &&op_add_tee_sl_##k; \
  t[kOpAddToLocal + k + 5] = &&op_add_tee_li_##k;
    ADD_ENTRIES(0, uint32_t)
    ADD_ENTRIES(6, uint64_t)
#undef ADD_ENTRIES
    t[kOpBrIfZero] = &&op_kOpBrIfZero;
#define FUSED_ENTRIES(k, opcode, T, expr) \
  t[opcode] = &&op_##opcode;              \
  t[kOpBinSI + k] = &&op_si_##k;          \
  t[kOpBinSL + k] = &&op_sl_##k;          \
  t[kOpBinLL + k] = &&op_ll_##k;          \
  t[kOpBinLI + k] = &&op_li_##k;          \
  t[kOpBrIfSS + k] = &&op_bss_##k;        \
  t[kOpBrIfSI + k] = &&op_bsi_##k;        \
  t[kOpBrIfSL + k] = &&op_bsl_##k;        \
  t[kOpBrIfLL + k] = &&op_bll_##k;        \
  t[kOpBrIfLI + k] = &&op_bli_##k;        \
  t[kOpBrIfTeeSI + k] = &&op_btsi_##k;
    QB_WASM_FUSED_BINOPS(FUSED_ENTRIES)
#undef FUSED_ENTRIES
    t;
  });

  // fn, cf, inst, fp and pc describe one activation and have to change together. Calls set them
  // through ENTER, returns restore them from a Frame and rederive cf and inst from fn.
  Function* fn = entry;
  const CompiledFunc* cf = static_cast<const CompiledFunc*>(fn->code_);
  Instance* inst = fn->instance_;
  uint64_t* fp = base;
  // Points one past the top operand: sp[-1] is the top, and a push writes *sp before advancing.
  uint64_t* sp;
  const Instr* pc;
  // Cached view of memory 0 of the current instance. It goes stale when the memory grows or when
  // inst changes, so RELOAD_MEMORY has to follow each memory.grow, host call, wasm call and
  // return.
  uint8_t* mem = nullptr;
  uint64_t mem_size = 0;
  // Charged by calls and by branches. When it runs out it is refilled and Interrupted is asked, so
  // a loop that charges it once per round checks the deadline every 1024 rounds.
  int budget = 1024;

// Reads inst, which must already be set. An instance without a memory gets size 0, so the ordinary
// bounds check rejects every load and store and a null mem is never dereferenced.
#define RELOAD_MEMORY()               \
  do {                                \
    if (!inst->memories_.empty()) {   \
      Memory* m = inst->memories_[0]; \
      mem = m->bytes_.data();         \
      mem_size = m->bytes_.size();    \
    } else {                          \
      mem = nullptr;                  \
      mem_size = 0;                   \
    }                                 \
  } while (0)
  // Enters `fn` (already set) with its arguments at `fp`; false when the
  // call stack is exhausted.
#define ENTER()                                                                \
  (cf = static_cast<const CompiledFunc*>(fn->code_),                           \
   impl.depth >= config.max_call_depth || fp + cf->max_height > impl.stack_end \
       ? false                                                                 \
       : (++impl.depth,                                                        \
          std::memset(fp + cf->num_params, 0,                                  \
                      (cf->num_locals - cf->num_params) * sizeof(uint64_t)),   \
          sp = fp + cf->num_locals, pc = cf->code, inst = fn->instance_, true))

  // The single way out for failures raised in this loop. It lists the trapping function first and
  // then the callers from the innermost outwards, resets the depth and wraps everything up with
  // MakeTrap.
  auto trap = [&](Function* at, std::string message, bool deadline = false,
                  std::optional<base::Error> cause = std::nullopt) -> base::Status {
    std::vector<TrapFrame> trace;
    auto add = [&](Function* f) {
      // Names come from the function's own module, since a trace can cross instances. A function
      // whose index lies past the name list gets an empty name.
      const ModuleData& md = f->instance_->module_->data();
      trace.push_back(
          {f->index_, f->index_ < md.func_names.size() ? md.func_names[f->index_] : ""});
    };
    add(at);
    // The decrement sits in the condition, so the unsigned index walks down to 0 and an empty
    // stack gives no iterations.
    for (size_t i = frames.size(); i-- > 0;) add(frames[i].fn);
    impl.depth = depth_at_entry;
    return base::Fail(
        MakeTrap(store, std::move(message), std::move(trace), deadline, std::move(cause)));
  };

  // ENTER checks the depth and the room for max_height slots before it touches anything, and the
  // handlers push without further checks because of that. It then zeroes the locals that are not
  // parameters: with 2 parameter slots and 5 local slots it clears 3 slots from fp + 2 and starts
  // the operands at fp + 5.
  if (!ENTER()) return trap(fn, "call stack exhausted");
  RELOAD_MEMORY();

// A jump through a table of label addresses. The opcode indexes it unchecked, so pre-decoded code
// may only contain opcodes below kOpEnd.
#define DISPATCH goto* kHandlers[pc->op]
// Steps over the current instruction. Handlers that set pc themselves, such as branches, calls and
// returns, use DISPATCH directly, or they would skip one instruction.
#define NEXT  \
  do {        \
    ++pc;     \
    DISPATCH; \
  } while (0)
// Returns from Execute and blames the running function. Operands already popped do not matter,
// since the frame is abandoned.
#define TRAP(msg) return trap(fn, msg)
// In the binary macros b is the top operand and a the one below, so a - b follows the order in
// which they were pushed. The cast to uint32_t wraps the result and keeps the high half of the
// slot zero.
#define I32_BIN(expr)                           \
  {                                             \
    uint32_t b = static_cast<uint32_t>(sp[-1]); \
    uint32_t a = static_cast<uint32_t>(sp[-2]); \
    --sp;                                       \
    sp[-1] = static_cast<uint32_t>(expr);       \
    NEXT;                                       \
  }
#define I64_BIN(expr)    \
  {                      \
    uint64_t b = sp[-1]; \
    uint64_t a = sp[-2]; \
    --sp;                \
    sp[-1] = (expr);     \
    NEXT;                \
  }
#define F32_BIN(expr)      \
  {                        \
    float b = F32(sp[-1]); \
    float a = F32(sp[-2]); \
    --sp;                  \
    sp[-1] = Bits((expr)); \
    NEXT;                  \
  }
#define F64_BIN(expr)       \
  {                         \
    double b = F64(sp[-1]); \
    double a = F64(sp[-2]); \
    --sp;                   \
    sp[-1] = Bits((expr));  \
    NEXT;                   \
  }
// Leaves an i32 of 0 or 1. The C++ operators treat NaN as unordered: with a NaN operand every
// comparison gives 0 except !=, which gives 1.
#define F32_CMP(expr)                     \
  {                                       \
    float b = F32(sp[-1]);                \
    float a = F32(sp[-2]);                \
    --sp;                                 \
    sp[-1] = static_cast<uint32_t>(expr); \
    NEXT;                                 \
  }
#define F64_CMP(expr)                     \
  {                                       \
    double b = F64(sp[-1]);               \
    double a = F64(sp[-2]);               \
    --sp;                                 \
    sp[-1] = static_cast<uint32_t>(expr); \
    NEXT;                                 \
  }
// Here a is the whole raw slot, so an expression for an i32 or f32 has to narrow it itself.
#define UNARY(expr)      \
  {                      \
    uint64_t a = sp[-1]; \
    sp[-1] = (expr);     \
    NEXT;                \
  }
// The sum is done in 64 bits so that it cannot wrap within 32: address 0xFFFFFFFF with offset 8
// gives 0x100000007, not 7. With 65536 bytes of memory a 4-byte load at 65532 passes and one at
// 65533 traps. memcpy is used because the address need not be aligned. The conv argument turns v
// into a slot value.
#define LOAD(T, conv)                                                           \
  {                                                                             \
    uint64_t ea = static_cast<uint64_t>(static_cast<uint32_t>(sp[-1])) + pc->a; \
    if (ea + sizeof(T) > mem_size) TRAP("out of bounds memory access");         \
    T v;                                                                        \
    std::memcpy(&v, mem + ea, sizeof(T));                                       \
    sp[-1] = conv;                                                              \
    NEXT;                                                                       \
  }
// The value lies on top and the address beneath it. The cast keeps the low bits for narrow stores,
// so 0x1234 stored as uint8_t writes 0x34. The whole range is checked first, so a trapping store
// writes no byte at all.
#define STORE(T)                                                                \
  {                                                                             \
    uint64_t ea = static_cast<uint64_t>(static_cast<uint32_t>(sp[-2])) + pc->a; \
    T v = static_cast<T>(sp[-1]);                                               \
    sp -= 2;                                                                    \
    if (ea + sizeof(T) > mem_size) TRAP("out of bounds memory access");         \
    std::memcpy(mem + ea, &v, sizeof(T));                                       \
    NEXT;                                                                       \
  }
// Both checks must come before the cast, because converting a NaN or an out-of-range float to an
// integer is undefined in C++. NaN is tested first to get its own message. A 32-bit result passes
// through uint32_t, so -1 is stored as 0x00000000FFFFFFFF and not sign-extended over the slot.
#define TRUNC(I, F, get)                                                           \
  {                                                                                \
    F f = get(sp[-1]);                                                             \
    if (std::isnan(f)) TRAP("invalid conversion to integer");                      \
    if (!TruncInRange<I, F>(f)) TRAP("integer overflow");                          \
    I v = static_cast<I>(f);                                                       \
    sp[-1] = sizeof(I) == 4 ? static_cast<uint32_t>(v) : static_cast<uint64_t>(v); \
    NEXT;                                                                          \
  }
// The form that cannot trap: TruncSat supplies a value for every input, and the result is widened
// as in TRUNC.
#define TRUNC_SAT(I, F, get)                                                       \
  {                                                                                \
    I v = TruncSat<I, F>(get(sp[-1]));                                             \
    sp[-1] = sizeof(I) == 4 ? static_cast<uint32_t>(v) : static_cast<uint64_t>(v); \
    NEXT;                                                                          \
  }

  DISPATCH;

op_0x00:
  TRAP("unreachable");
op_kOpBr : {
// Also the target of a taken kOpBrIf. The low half of pc->b is the number of slots the branch
// carries, the high half the height it unwinds to. With height 3, arity 1 and sp at fp + 6, the
// slot at fp + 5 moves to fp + 3 and sp becomes fp + 4. The ranges can overlap, hence memmove.
branch:
  uint32_t arity = static_cast<uint32_t>(pc->b);
  uint64_t* dst = fp + (pc->b >> 32);
  if (dst != sp - arity) std::memmove(dst, sp - arity, arity * sizeof(uint64_t));
  sp = dst + arity;
  pc = cf->code + pc->a;
  // The comma refills the budget before asking Interrupted, so the run goes on with a full budget
  // when the answer is no.
  if (--budget <= 0 && (budget = 1024, Interrupted(options)))
    return trap(fn, "context deadline exceeded", true);
  DISPATCH;
}
op_kOpBrIf:
  // The condition is popped first, so that the shared branch code finds the carried values on top
  // of the stack.
  if (static_cast<uint32_t>(*--sp) != 0) goto branch;
  NEXT;
op_kOpBrUnless:
  // Jumps when the condition is zero, and moves no operands, so the stack must already have the
  // height that the target expects.
  if (static_cast<uint32_t>(*--sp) == 0) {
    pc = cf->code + pc->a;
    DISPATCH;
  }
  NEXT;
op_kOpBrTable : {
  uint32_t i = static_cast<uint32_t>(*--sp);
  // The last entry is the default target. With 4 entries, index 9 becomes 3; a negative index is
  // huge once unsigned and lands there as well.
  if (i >= pc->b) i = static_cast<uint32_t>(pc->b - 1);
  // All branch tables of the function share one array, and pc->a is where this one begins. Each
  // entry has its own height and arity, since the targets may lie at different nesting levels.
  const BrTarget& t = cf->br_tables[pc->a + i];
  uint64_t* dst = fp + t.height;
  if (dst != sp - t.arity) std::memmove(dst, sp - t.arity, t.arity * sizeof(uint64_t));
  sp = dst + t.arity;
  pc = cf->code + t.pc;
  if (--budget <= 0 && (budget = 1024, Interrupted(options)))
    return trap(fn, "context deadline exceeded", true);
  DISPATCH;
}
// Moves the results down to fp, where the arguments began. For the caller this looks as if the
// call had popped its arguments and pushed its results, so the new sp is right for the caller
// without being saved.
op_kOpReturn : {
  uint32_t n = cf->num_results;
  if (fp != sp - n) std::memmove(fp, sp - n, n * sizeof(uint64_t));
  sp = fp + n;
  // Undoes the increment made by ENTER, for the entry function too, so it stands before the test
  // for the end of the run.
  --impl.depth;
  if (frames.empty()) return base::Ok();
  // f refers into the vector, so all its fields have to be read before pop_back destroys the
  // element.
  const Frame& f = frames.back();
  fn = f.fn;
  pc = f.pc;
  fp = f.fp;
  frames.pop_back();
  cf = static_cast<const CompiledFunc*>(fn->code_);
  inst = fn->instance_;
  // The caller may belong to another instance, and even in the same one the callee may have grown
  // the memory.
  RELOAD_MEMORY();
  DISPATCH;
}
op_0x10:
op_0x11 : {
  Function* callee;
  // Direct and indirect calls differ only in how they find the callee and share everything after
  // it. An indirect call pops its table index first, which leaves the arguments on top.
  if (pc->op == 0x10) {
    callee = inst->funcs_[pc->a];
  } else {
    Table* t = inst->tables_[pc->b];
    uint32_t i = static_cast<uint32_t>(*--sp);
    // The order of the checks matters: the index before the element is read, then null before the
    // callee's type is looked at.
    if (i >= t->elems_.size()) TRAP("undefined element");
    // Table slots hold function pointers as plain 64-bit integers, with 0 for null. The ref.func
    // handler produces the same form.
    callee = reinterpret_cast<Function*>(static_cast<uintptr_t>(t->elems_[i]));
    if (!callee) TRAP("uninitialized element");
    const FuncType& want = inst->module_->data().types[pc->a];
    // Equal addresses settle the usual case cheaply. A callee from another module has its type
    // object elsewhere, so the types are then compared by content.
    if (callee->type_ != &want && *callee->type_ != want) TRAP("indirect call type mismatch");
  }
  // Calls are charged as well, otherwise recursion without any branch would not notice a deadline.
  if (--budget <= 0 && (budget = 1024, Interrupted(options)))
    return trap(fn, "context deadline exceeded", true);
  // A function without compiled code is a host function. It gets no Frame and does not count
  // towards impl.depth here.
  if (!callee->code_) {
    auto slots = CallHost(impl, callee, inst, sp, options.context);
    if (!slots) {
      // A trap of a nested call passes through as it is.
      if (base::As<Trap>(slots.error())) {
        impl.depth = depth_at_entry;
        return base::Fail(slots.error());
      }
      // The host's error stays the cause: its typed payloads (an exit
      // request, say) remain recoverable.
      return trap(fn, slots.error().Message(), false, slots.error());
    }
    // Replaces the arguments by the results: with sp at slot 10, 3 parameter slots and 1 result
    // slot, sp ends at slot 8.
    sp = sp - callee->param_slots_ + *slots;
    // The host function may have grown the memory, which can move its bytes.
    RELOAD_MEMORY();
    NEXT;
  }
  // Saved before fn and fp are overwritten below.
  frames.push_back({fn, pc + 1, fp});
  fn = callee;
  // The callee's frame overlaps the caller's operands: the pushed arguments become its first
  // locals in place, with nothing copied.
  fp = sp - callee->param_slots_;
  if (!ENTER()) {
    frames.pop_back();
    TRAP("call stack exhausted");
  }
  RELOAD_MEMORY();
  DISPATCH;
}
op_0x1A:
  --sp;
  NEXT;
op_0x1B : {
  uint32_t c = static_cast<uint32_t>(sp[-1]);
  // After this sp[-1] is the first value and sp[0] the second, still intact above the new top. The
  // first one is kept if the condition is nonzero.
  sp -= 2;
  if (!c) sp[-1] = sp[0];
  NEXT;
}
op_0x20:
  *sp++ = fp[pc->a];
  NEXT;
op_0x21:
  fp[pc->a] = *--sp;
  NEXT;
op_0x22:
  fp[pc->a] = sp[-1];
  NEXT;
// One-slot globals use only lo_; the two-slot forms further down also move hi_.
op_0x23:
  *sp++ = inst->globals_[pc->a]->lo_;
  NEXT;
op_0x24:
  inst->globals_[pc->a]->lo_ = *--sp;
  NEXT;
op_0x25 : {
  Table* t = inst->tables_[pc->a];
  uint32_t i = static_cast<uint32_t>(sp[-1]);
  if (i >= t->elems_.size()) TRAP("out of bounds table access");
  // The index slot is reused for the element, so the height stays the same.
  sp[-1] = t->elems_[i];
  NEXT;
}
op_0x26 : {
  Table* t = inst->tables_[pc->a];
  uint32_t i = static_cast<uint32_t>(sp[-2]);
  uint64_t v = sp[-1];
  sp -= 2;
  // The operands are popped by now, but the element is written only once the index has passed.
  if (i >= t->elems_.size()) TRAP("out of bounds table access");
  t->elems_[i] = v;
  NEXT;
}
op_0x28:
  LOAD(uint32_t, v)
op_0x29:
  LOAD(uint64_t, v)
op_0x2A:
  // Float loads move the bits as an integer of the same size, so a NaN keeps its exact pattern.
  LOAD(uint32_t, v)
op_0x2B:
  LOAD(uint64_t, v)
op_0x2C:
  // Sign-extends to 32 bits only: byte 0xFF becomes 0x00000000FFFFFFFF, a valid i32 slot.
  LOAD(int8_t, static_cast<uint32_t>(static_cast<int32_t>(v)))
op_0x2D:
  LOAD(uint8_t, v)
op_0x2E:
  LOAD(int16_t, static_cast<uint32_t>(static_cast<int32_t>(v)))
op_0x2F:
  LOAD(uint16_t, v)
op_0x30:
  // The i64 form extends over the whole slot: byte 0xFF becomes 0xFFFFFFFFFFFFFFFF.
  LOAD(int8_t, static_cast<uint64_t>(static_cast<int64_t>(v)))
op_0x31:
  LOAD(uint8_t, v)
op_0x32:
  LOAD(int16_t, static_cast<uint64_t>(static_cast<int64_t>(v)))
op_0x33:
  LOAD(uint16_t, v)
op_0x34:
  LOAD(int32_t, static_cast<uint64_t>(static_cast<int64_t>(v)))
op_0x35:
  LOAD(uint32_t, v)
op_0x36:
  STORE(uint32_t)
op_0x37:
  STORE(uint64_t)
op_0x38:
  STORE(uint32_t)
op_0x39:
  STORE(uint64_t)
op_0x3A:
  // The same handler body serves the narrow stores of i32 and i64 values, because only the low
  // bits are written.
  STORE(uint8_t)
op_0x3B:
  STORE(uint16_t)
op_0x3C:
  STORE(uint8_t)
op_0x3D:
  STORE(uint16_t)
op_0x3E:
  STORE(uint32_t)
op_0x3F:
  *sp++ = inst->memories_[0]->pages();
  NEXT;
op_0x40 : {
  bool cap_hit = false;
  int64_t old =
      inst->memories_[0]->Grow(static_cast<uint32_t>(sp[-1]), config.max_memory_pages, &cap_hit);
  // Leaves a mark on the store that MakeTrap reads later, so a trap that follows from the refused
  // growth can name the limit.
  if (cap_hit) store.MarkMemoryExhausted();
  // A result of -1 from Grow becomes 0x00000000FFFFFFFF, which the wasm code reads as the i32
  // value -1.
  sp[-1] = static_cast<uint32_t>(static_cast<int32_t>(old));
  // Growing can move the bytes, and the cached size has to change with them.
  RELOAD_MEMORY();
  NEXT;
}
// The constant is stored in the instruction as a finished slot value, so one handler serves all
// one-slot types.
op_kOpConst:
  *sp++ = pc->b;
  NEXT;
// A two-slot value occupies locals a and a + 1, low half first, and lies on the stack in the same
// order.
op_kOpLocalGet2:
  sp[0] = fp[pc->a];
  sp[1] = fp[pc->a + 1];
  sp += 2;
  NEXT;
op_kOpLocalSet2:
  sp -= 2;
  fp[pc->a] = sp[0];
  fp[pc->a + 1] = sp[1];
  NEXT;
op_kOpLocalTee2:
  fp[pc->a] = sp[-2];
  fp[pc->a + 1] = sp[-1];
  NEXT;
op_kOpGlobalGet2:
  sp[0] = inst->globals_[pc->a]->lo_;
  sp[1] = inst->globals_[pc->a]->hi_;
  sp += 2;
  NEXT;
op_kOpGlobalSet2:
  sp -= 2;
  inst->globals_[pc->a]->lo_ = sp[0];
  inst->globals_[pc->a]->hi_ = sp[1];
  NEXT;
op_kOpDrop2:
  sp -= 2;
  NEXT;
op_kOpSelect2 : {
  // The stack holds the first value in two slots, the second in two slots and then the condition.
  // After sp -= 3 the second value starts at sp[0].
  uint32_t c = static_cast<uint32_t>(sp[-1]);
  sp -= 3;  // condition and the second value
  if (!c) {
    sp[-2] = sp[0];
    sp[-1] = sp[1];
  }
  NEXT;
}
op_simd : {
  uint64_t* s = sp;  // its own copy: `sp` must stay in a register
  // A null result means success; otherwise it is the trap message, and sp keeps its old value.
  const char* t = ExecSimd(*pc, s, mem, mem_size, cf->v128_consts);
  if (t) TRAP(t);
  sp = s;
  NEXT;
}
op_0x45:
  // Only the low half is compared, as fits an i32; the 64-bit form 0x50 tests the whole slot.
  UNARY(static_cast<uint32_t>(a) == 0)
  // The integer operators of the fused table, on the two values on top of
  // the stack: the same expressions as their fused forms below.
#define PLAIN_HANDLERS(k, opcode, T, expr) \
  op_##opcode : {                          \
    T b = static_cast<T>(sp[-1]);          \
    T a = static_cast<T>(sp[-2]);          \
    --sp;                                  \
    sp[-1] = static_cast<T>(expr);         \
    NEXT;                                  \
  }
  QB_WASM_FUSED_BINOPS(PLAIN_HANDLERS)
#undef PLAIN_HANDLERS
op_0x50:
  UNARY(a == 0)
op_0x5B:
  F32_CMP(a == b)
op_0x5C:
  F32_CMP(a != b)
op_0x5D:
  F32_CMP(a < b)
op_0x5E:
  F32_CMP(a > b)
op_0x5F:
  F32_CMP(a <= b)
op_0x60:
  F32_CMP(a >= b)
op_0x61:
  F64_CMP(a == b)
op_0x62:
  F64_CMP(a != b)
op_0x63:
  F64_CMP(a < b)
op_0x64:
  F64_CMP(a > b)
op_0x65:
  F64_CMP(a <= b)
op_0x66:
  F64_CMP(a >= b)
op_0x67:
  // The narrowing matters: counting on the 64-bit slot would add 32 leading zeros. An input of
  // zero gives 32.
  UNARY(static_cast<uint64_t>(std::countl_zero(static_cast<uint32_t>(a))))
op_0x68:
  UNARY(static_cast<uint64_t>(std::countr_zero(static_cast<uint32_t>(a))))
op_0x69:
  UNARY(static_cast<uint64_t>(std::popcount(static_cast<uint32_t>(a))))
op_0x6D : {
  int32_t b = static_cast<int32_t>(sp[-1]), a = static_cast<int32_t>(sp[-2]);
  if (b == 0) TRAP("integer divide by zero");
  // The quotient 2147483648 does not fit in an i32, and the division would be undefined in C++.
  // Both checks therefore come before it.
  if (a == INT32_MIN && b == -1) TRAP("integer overflow");
  --sp;
  sp[-1] = static_cast<uint32_t>(a / b);
  NEXT;
}
op_0x6E : {
  uint32_t b = static_cast<uint32_t>(sp[-1]), a = static_cast<uint32_t>(sp[-2]);
  if (b == 0) TRAP("integer divide by zero");
  --sp;
  sp[-1] = a / b;
  NEXT;
}
op_0x6F : {
  int32_t b = static_cast<int32_t>(sp[-1]), a = static_cast<int32_t>(sp[-2]);
  if (b == 0) TRAP("integer divide by zero");
  --sp;
  // INT32_MIN % -1 is undefined in C++ although the remainder is simply 0. Any number divided by
  // -1 leaves 0, so the case is answered without dividing.
  sp[-1] = (b == -1) ? 0 : static_cast<uint32_t>(a % b);
  NEXT;
}
op_0x70 : {
  uint32_t b = static_cast<uint32_t>(sp[-1]), a = static_cast<uint32_t>(sp[-2]);
  if (b == 0) TRAP("integer divide by zero");
  --sp;
  sp[-1] = a % b;
  NEXT;
}
op_0x77:
  // Rotation counts are taken modulo the width: 33 & 31 rotates by 1.
  I32_BIN(std::rotl(a, static_cast<int>(b & 31)))
op_0x78:
  I32_BIN(std::rotr(a, static_cast<int>(b & 31)))
op_0x79:
  UNARY(static_cast<uint64_t>(std::countl_zero(a)))
op_0x7A:
  UNARY(static_cast<uint64_t>(std::countr_zero(a)))
op_0x7B:
  UNARY(static_cast<uint64_t>(std::popcount(a)))
op_0x7F : {
  int64_t b = static_cast<int64_t>(sp[-1]), a = static_cast<int64_t>(sp[-2]);
  if (b == 0) TRAP("integer divide by zero");
  // The same overflow as in the 32-bit division, here for 2 to the power 63.
  if (a == INT64_MIN && b == -1) TRAP("integer overflow");
  --sp;
  sp[-1] = static_cast<uint64_t>(a / b);
  NEXT;
}
op_0x80 : {
  uint64_t b = sp[-1], a = sp[-2];
  if (b == 0) TRAP("integer divide by zero");
  --sp;
  sp[-1] = a / b;
  NEXT;
}
op_0x81 : {
  int64_t b = static_cast<int64_t>(sp[-1]), a = static_cast<int64_t>(sp[-2]);
  if (b == 0) TRAP("integer divide by zero");
  --sp;
  // As in the 32-bit remainder, -1 is answered without dividing, so INT64_MIN cannot overflow.
  sp[-1] = (b == -1) ? 0 : static_cast<uint64_t>(a % b);
  NEXT;
}
op_0x82 : {
  uint64_t b = sp[-1], a = sp[-2];
  if (b == 0) TRAP("integer divide by zero");
  --sp;
  sp[-1] = a % b;
  NEXT;
}
op_0x89:
  I64_BIN(std::rotl(a, static_cast<int>(b & 63)))
op_0x8A:
  I64_BIN(std::rotr(a, static_cast<int>(b & 63)))
op_0x8B:
  // Sign operations work on the bits and not through float arithmetic, so they also hold for -0.0
  // and leave a NaN's payload alone.
  UNARY(a & 0x7FFFFFFFu)
op_0x8C:
  UNARY(a ^ 0x80000000u)
op_0x8D:
  UNARY(Bits(Round<float>(std::ceil, F32(a))))
op_0x8E:
  UNARY(Bits(Round<float>(std::floor, F32(a))))
op_0x8F:
  UNARY(Bits(Round<float>(std::trunc, F32(a))))
op_0x90:
  // Rounds by the current floating-point mode. In the default mode ties go to the even neighbour:
  // 2.5 gives 2 and 3.5 gives 4.
  UNARY(Bits(Round<float>(std::nearbyint, F32(a))))
op_0x91:
  UNARY(Bits(Round<float>(std::sqrt, F32(a))))
op_0x92:
  F32_BIN(a + b)
op_0x93:
  F32_BIN(a - b)
op_0x94:
  F32_BIN(a * b)
op_0x95:
  F32_BIN(a / b)
op_0x96:
  F32_BIN(FMin(a, b))
op_0x97:
  F32_BIN(FMax(a, b))
op_0x98 : {
  uint64_t b = sp[-1], a = sp[-2];
  --sp;
  // The magnitude comes from a and the sign from b: a = 1.5 and b = -0.0 give -1.5.
  sp[-1] = (a & 0x7FFFFFFFu) | (b & 0x80000000u);
  NEXT;
}
op_0x99:
  UNARY(a & 0x7FFFFFFFFFFFFFFFull)
op_0x9A:
  UNARY(a ^ 0x8000000000000000ull)
op_0x9B:
  UNARY(Bits(Round<double>(std::ceil, F64(a))))
op_0x9C:
  UNARY(Bits(Round<double>(std::floor, F64(a))))
op_0x9D:
  UNARY(Bits(Round<double>(std::trunc, F64(a))))
op_0x9E:
  UNARY(Bits(Round<double>(std::nearbyint, F64(a))))
op_0x9F:
  UNARY(Bits(Round<double>(std::sqrt, F64(a))))
op_0xA0:
  F64_BIN(a + b)
op_0xA1:
  F64_BIN(a - b)
op_0xA2:
  F64_BIN(a * b)
op_0xA3:
  F64_BIN(a / b)
op_0xA4:
  F64_BIN(FMin(a, b))
op_0xA5:
  F64_BIN(FMax(a, b))
op_0xA6 : {
  uint64_t b = sp[-1], a = sp[-2];
  --sp;
  sp[-1] = (a & 0x7FFFFFFFFFFFFFFFull) | (b & 0x8000000000000000ull);
  NEXT;
}
op_0xA7:
  UNARY(static_cast<uint32_t>(a))
op_0xA8:
  TRUNC(int32_t, float, F32)
op_0xA9:
  TRUNC(uint32_t, float, F32)
op_0xAA:
  TRUNC(int32_t, double, F64)
op_0xAB:
  TRUNC(uint32_t, double, F64)
op_0xAC:
  // Spreads bit 31 over the high half: slot 0x00000000FFFFFFFF becomes all ones, which is -1 as an
  // i64. The unsigned form below leaves it at 4294967295.
  UNARY(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(a))))
op_0xAD:
  UNARY(static_cast<uint32_t>(a))
op_0xAE:
  TRUNC(int64_t, float, F32)
op_0xAF:
  TRUNC(uint64_t, float, F32)
op_0xB0:
  TRUNC(int64_t, double, F64)
op_0xB1:
  TRUNC(uint64_t, double, F64)
op_0xB2:
  // The cast to int32_t selects the signed reading: 0xFFFFFFFF converts to -1.0f here, but to
  // 4294967296.0f in the unsigned form, since 4294967295 has no exact float.
  UNARY(Bits(static_cast<float>(static_cast<int32_t>(a))))
op_0xB3:
  UNARY(Bits(static_cast<float>(static_cast<uint32_t>(a))))
op_0xB4:
  UNARY(Bits(static_cast<float>(static_cast<int64_t>(a))))
op_0xB5:
  UNARY(Bits(static_cast<float>(a)))
op_0xB6:
  UNARY(Bits(static_cast<float>(F64(a))))
op_0xB7:
  UNARY(Bits(static_cast<double>(static_cast<int32_t>(a))))
op_0xB8:
  UNARY(Bits(static_cast<double>(static_cast<uint32_t>(a))))
op_0xB9:
  UNARY(Bits(static_cast<double>(static_cast<int64_t>(a))))
op_0xBA:
  UNARY(Bits(static_cast<double>(a)))
op_0xBB:
  UNARY(Bits(static_cast<double>(F32(a))))
op_0xBC:
op_0xBD:
op_0xBE:
op_0xBF:
  NEXT;  // reinterpretations: the bits stay
op_0xC0:
  // Extends within 32 bits: 0x80 becomes 0xFFFFFF80 with the high half zero, whereas the i64 form
  // 0xC2 gives 0xFFFFFFFFFFFFFF80.
  UNARY(static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(a))))
op_0xC1:
  UNARY(static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(a))))
op_0xC2:
  UNARY(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(a))))
op_0xC3:
  UNARY(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(a))))
op_0xC4:
  UNARY(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(a))))
op_0xD1:
  // A null reference is the slot value 0, the same convention that the indirect call tests.
  sp[-1] = sp[-1] == 0;
  NEXT;
// Pushes the function's address as the reference, so it can go into a table slot and be cast back
// by an indirect call.
op_0xD2:
  *sp++ = reinterpret_cast<uintptr_t>(inst->funcs_[pc->a]);
  NEXT;
op_0x100:
  TRUNC_SAT(int32_t, float, F32)
op_0x101:
  TRUNC_SAT(uint32_t, float, F32)
op_0x102:
  TRUNC_SAT(int32_t, double, F64)
op_0x103:
  TRUNC_SAT(uint32_t, double, F64)
op_0x104:
  TRUNC_SAT(int64_t, float, F32)
op_0x105:
  TRUNC_SAT(uint64_t, float, F32)
op_0x106:
  TRUNC_SAT(int64_t, double, F64)
op_0x107:
  TRUNC_SAT(uint64_t, double, F64)
op_0x108 : {  // memory.init
  // The bulk operations take the count on top, then the source, then the destination. All three
  // are widened to 64 bits, so the sums in the range checks cannot wrap.
  uint64_t n = static_cast<uint32_t>(sp[-1]), s = static_cast<uint32_t>(sp[-2]),
           d = static_cast<uint32_t>(sp[-3]);
  sp -= 3;
  const ModuleData& md = inst->module_->data();
  const DataSegment& seg = md.data[pc->a];
  // A dropped segment counts as empty: a later init from it traps unless both the count and the
  // source offset are 0.
  uint64_t seg_size = inst->dropped_data_[pc->a] ? 0 : seg.size;
  if (s + n > seg_size || d + n > mem_size) TRAP("out of bounds memory access");
  // With n = 0 the range check passes even without a memory, and mem is then null, which memcpy
  // must not be given. The segment's bytes are read from the module's own bytes at seg.begin.
  if (n) std::memcpy(mem + d, md.bytes.data() + seg.begin + s, n);
  NEXT;
}
op_0x109:
  // Only a flag of this instance is set. The bytes belong to the module, and other instances of it
  // can still use the segment.
  inst->dropped_data_[pc->a] = 1;
  NEXT;
op_0x10A : {  // memory.copy
  uint64_t n = static_cast<uint32_t>(sp[-1]), s = static_cast<uint32_t>(sp[-2]),
           d = static_cast<uint32_t>(sp[-3]);
  sp -= 3;
  // Both ranges are checked before any byte moves, so a trap leaves the memory as it was.
  if (s + n > mem_size || d + n > mem_size) TRAP("out of bounds memory access");
  // Source and destination may overlap, which memcpy does not allow.
  if (n) std::memmove(mem + d, mem + s, n);
  NEXT;
}
op_0x10B : {  // memory.fill
  uint64_t n = static_cast<uint32_t>(sp[-1]), d = static_cast<uint32_t>(sp[-3]);
  // Only the low byte of the i32 operand is used: 0x1FF fills with 0xFF.
  uint8_t v = static_cast<uint8_t>(sp[-2]);
  sp -= 3;
  if (d + n > mem_size) TRAP("out of bounds memory access");
  if (n) std::memset(mem + d, v, n);
  NEXT;
}
op_0x10C : {  // table.init
  uint64_t n = static_cast<uint32_t>(sp[-1]), s = static_cast<uint32_t>(sp[-2]),
           d = static_cast<uint32_t>(sp[-3]);
  sp -= 3;
  Table* t = inst->tables_[pc->b];
  const auto& seg = inst->elem_values_[pc->a];
  uint64_t seg_size = inst->dropped_elems_[pc->a] ? 0 : seg.size();
  // Checked as a whole before the loop, so a failing init changes no element.
  if (s + n > seg_size || d + n > t->elems_.size()) TRAP("out of bounds table access");
  for (uint64_t i = 0; i < n; ++i) t->elems_[d + i] = seg[s + i];
  NEXT;
}
op_0x10D:
  inst->dropped_elems_[pc->a] = 1;
  NEXT;
op_0x10E : {  // table.copy
  uint64_t n = static_cast<uint32_t>(sp[-1]), s = static_cast<uint32_t>(sp[-2]),
           d = static_cast<uint32_t>(sp[-3]);
  sp -= 3;
  Table* dst = inst->tables_[pc->a];
  Table* src = inst->tables_[pc->b];
  if (s + n > src->elems_.size() || d + n > dst->elems_.size()) TRAP("out of bounds table access");
  // Both indexes may name the same table, so the ranges can overlap. The count is in elements and
  // has to be scaled to bytes.
  if (n) std::memmove(dst->elems_.data() + d, src->elems_.data() + s, n * sizeof(uint64_t));
  NEXT;
}
op_0x10F : {  // table.grow
  uint32_t n = static_cast<uint32_t>(sp[-1]);
  uint64_t init = sp[-2];
  --sp;
  // The count is on top and the initial element below it. Tables are not cached in locals and are
  // looked up again by each handler, so nothing is reloaded afterwards.
  int64_t old = inst->tables_[pc->a]->Grow(n, init, config.max_table_elements);
  sp[-1] = static_cast<uint32_t>(static_cast<int32_t>(old));
  NEXT;
}
op_0x110:
  *sp++ = inst->tables_[pc->a]->size();
  NEXT;
op_0x111 : {  // table.fill
  uint64_t n = static_cast<uint32_t>(sp[-1]), d = static_cast<uint32_t>(sp[-3]);
  uint64_t v = sp[-2];
  sp -= 3;
  Table* t = inst->tables_[pc->a];
  if (d + n > t->elems_.size()) TRAP("out of bounds table access");
  // Stores the same raw reference in each element; the range was checked above, so no write can
  // fail halfway.
  for (uint64_t i = 0; i < n; ++i) t->elems_[d + i] = v;
  NEXT;
}
op_kOpLocalGetGet:
  // Both slots are written before sp moves, so two pushes cost one dispatch and one update of sp.
  sp[0] = fp[pc->a];
  sp[1] = fp[pc->b];
  sp += 2;
  NEXT;
op_kOpLocalConst:
  sp[0] = fp[pc->a];
  sp[1] = pc->b;
  sp += 2;
  NEXT;
#define FUSED_HANDLERS(k, opcode, T, expr) \
  op_si_##k : {                            \
    T a = static_cast<T>(sp[-1]);          \
    T b = static_cast<T>(pc->b);           \
    sp[-1] = static_cast<T>(expr);         \
    NEXT;                                  \
  }                                        \
  op_sl_##k : {                            \
    T a = static_cast<T>(sp[-1]);          \
    T b = static_cast<T>(fp[pc->a]);       \
    sp[-1] = static_cast<T>(expr);         \
    NEXT;                                  \
  }                                        \
  op_ll_##k : {                            \
    T a = static_cast<T>(fp[pc->a]);       \
    T b = static_cast<T>(fp[pc->b]);       \
    *sp++ = static_cast<T>(expr);          \
    NEXT;                                  \
  }                                        \
  op_li_##k : {                            \
    T a = static_cast<T>(fp[pc->a]);       \
    T b = static_cast<T>(pc->b);           \
    *sp++ = static_cast<T>(expr);          \
    NEXT;                                  \
  }
  // The last letters tell where a and b come from: s the stack, l a local, i the immediate in
  // pc->b. The si and sl forms overwrite the top operand and leave sp alone; ll and li take
  // nothing from the stack and push. For a subtraction in li form with local value 10 and
  // immediate 3, 7 is pushed.
  QB_WASM_FUSED_BINOPS(FUSED_HANDLERS)
#undef FUSED_HANDLERS
  // A taken fused branch: nothing to move.
#define TAKE_BRANCH                                             \
  {                                                             \
    pc = cf->code + pc->a;                                      \
    if (--budget <= 0 && (budget = 1024, Interrupted(options))) \
      return trap(fn, "context deadline exceeded", true);       \
    DISPATCH;                                                   \
  }
op_kOpLocalTeeExtend:
  // The local must be written first: it gets the full 64-bit slot, while the stack keeps only the
  // low half. For 0x100000002 the local holds all of it and the stack 2.
  fp[pc->a] = sp[-1];
  sp[-1] = static_cast<uint32_t>(sp[-1]);
  NEXT;
op_kOpLocalCopy:
  // Copies from local a to local b without touching the operand stack.
  fp[pc->b] = fp[pc->a];
  NEXT;
// The address is the sum of two locals, whose indexes are packed into the halves of pc->b, and
// pc->a is the offset. The sum is cut to 32 bits before the offset is added in 64: locals
// 0xFFFFFFFF and 5 with offset 8 give address 4 + 8 = 12. Without the cut the load would trap.
#define LOAD_HANDLERS(op, T, conv)                                                                 \
  op_load_ll_##op : {                                                                              \
    uint64_t ea = static_cast<uint64_t>(                                                           \
                      static_cast<uint32_t>(fp[pc->b >> 32] + fp[static_cast<uint32_t>(pc->b)])) + \
                  pc->a;                                                                           \
    if (ea + sizeof(T) > mem_size) TRAP("out of bounds memory access");                            \
    T v;                                                                                           \
    std::memcpy(&v, mem + ea, sizeof(T));                                                          \
    *sp++ = conv;                                                                                  \
    NEXT;                                                                                          \
  }
  FUSED_LOADS(LOAD_HANDLERS)
#undef LOAD_HANDLERS
#define ADD_HANDLERS(k, T)                                                                       \
  op_add_set_si_##k : fp[pc->a] = static_cast<T>(static_cast<T>(*--sp) + static_cast<T>(pc->b)); \
  NEXT;                                                                                          \
  op_add_set_sl_##k : fp[pc->b] =                                                                \
                          static_cast<T>(static_cast<T>(*--sp) + static_cast<T>(fp[pc->a]));     \
  NEXT;                                                                                          \
  op_add_set_li_##k : fp[pc->x] =                                                                \
                          static_cast<T>(static_cast<T>(fp[pc->a]) + static_cast<T>(pc->b));     \
  NEXT;                                                                                          \
  op_add_tee_si_##k : {                                                                          \
    T v = static_cast<T>(static_cast<T>(sp[-1]) + static_cast<T>(pc->b));                        \
    sp[-1] = v;                                                                                  \
    fp[pc->a] = v;                                                                               \
    NEXT;                                                                                        \
  }                                                                                              \
  op_add_tee_sl_##k : {                                                                          \
    T v = static_cast<T>(static_cast<T>(sp[-1]) + static_cast<T>(fp[pc->a]));                    \
    sp[-1] = v;                                                                                  \
    fp[pc->b] = v;                                                                               \
    NEXT;                                                                                        \
  }                                                                                              \
  op_add_tee_li_##k : {                                                                          \
    T v = static_cast<T>(static_cast<T>(fp[pc->a]) + static_cast<T>(pc->b));                     \
    *sp++ = v;                                                                                   \
    fp[pc->x] = v;                                                                               \
    NEXT;                                                                                        \
  }
  ADD_HANDLERS(0, uint32_t)
  ADD_HANDLERS(6, uint64_t)
#undef ADD_HANDLERS
op_kOpBrIfNz:
  // TAKE_BRANCH ends in its own dispatch, so the NEXT below runs only when the branch is not
  // taken. Unlike kOpBrIf it carries no values, so the stack must already be at the target's
  // height.
  if (static_cast<uint32_t>(*--sp) != 0) TAKE_BRANCH
  NEXT;
op_kOpBrIfZero:
  if (static_cast<uint32_t>(*--sp) == 0) TAKE_BRANCH
  NEXT;
// A comparison or other operator joined with its branch; its result never reaches the stack.
// Operands are popped before the test, so both ways out leave the same height. The target takes
// pc->a, so local indexes go elsewhere: sl uses pc->b, ll packs two into pc->b, and li uses pc->x
// beside its immediate. The btsi form also stores the full popped slot in local pc->x before
// comparing.
#define FUSED_BRANCHES(k, opcode, T, expr)                  \
  op_bss_##k : {                                            \
    T b = static_cast<T>(sp[-1]);                           \
    T a = static_cast<T>(sp[-2]);                           \
    sp -= 2;                                                \
    if (static_cast<T>(expr) != 0) TAKE_BRANCH              \
    NEXT;                                                   \
  }                                                         \
  op_bsi_##k : {                                            \
    T a = static_cast<T>(*--sp);                            \
    T b = static_cast<T>(pc->b);                            \
    if (static_cast<T>(expr) != 0) TAKE_BRANCH              \
    NEXT;                                                   \
  }                                                         \
  op_bsl_##k : {                                            \
    T a = static_cast<T>(*--sp);                            \
    T b = static_cast<T>(fp[pc->b]);                        \
    if (static_cast<T>(expr) != 0) TAKE_BRANCH              \
    NEXT;                                                   \
  }                                                         \
  op_bll_##k : {                                            \
    T a = static_cast<T>(fp[pc->b >> 32]);                  \
    T b = static_cast<T>(fp[static_cast<uint32_t>(pc->b)]); \
    if (static_cast<T>(expr) != 0) TAKE_BRANCH              \
    NEXT;                                                   \
  }                                                         \
  op_bli_##k : {                                            \
    T a = static_cast<T>(fp[pc->x]);                        \
    T b = static_cast<T>(pc->b);                            \
    if (static_cast<T>(expr) != 0) TAKE_BRANCH              \
    NEXT;                                                   \
  }                                                         \
  op_btsi_##k : {                                           \
    uint64_t v = *--sp;                                     \
    fp[pc->x] = v;                                          \
    T a = static_cast<T>(v);                                \
    T b = static_cast<T>(pc->b);                            \
    if (static_cast<T>(expr) != 0) TAKE_BRANCH              \
    NEXT;                                                   \
  }
  // The test against zero suits every operator of the table: a comparison gives 0 or 1, and an
  // arithmetic result branches when it is nonzero.
  QB_WASM_FUSED_BINOPS(FUSED_BRANCHES)
#undef FUSED_BRANCHES
#undef TAKE_BRANCH
op_default:
  // Table entries that got no handler point here, so such an opcode ends the run as a trap with a
  // trace.
  TRAP(fmt::format("internal error: unknown instruction {:#x}", pc->op));
}
#undef PLAIN_OPS

}  // namespace wasm
