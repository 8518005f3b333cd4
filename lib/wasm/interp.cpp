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

struct Frame {
  Function* fn;
  const Instr* pc;
  uint64_t* fp;
};

inline float F32(uint64_t s) { return std::bit_cast<float>(static_cast<uint32_t>(s)); }
inline double F64(uint64_t s) { return std::bit_cast<double>(s); }
inline uint64_t Bits(float f) { return std::bit_cast<uint32_t>(f); }
inline uint64_t Bits(double d) { return std::bit_cast<uint64_t>(d); }

}  // namespace

base::Error MakeTrap(Store& store, std::string message, std::vector<TrapFrame> frames,
                     bool deadline, std::optional<base::Error> cause) {
  Trap t;
  t.message = message;
  t.frames = std::move(frames);
  t.deadline = deadline;
  t.out_of_memory = store.memory_exhausted();
  std::string text = std::move(message);
  if (t.out_of_memory) {
    text += fmt::format(" (out of memory: memory.grow refused beyond {} pages)",
                        store.config().max_memory_pages);
  }
  return base::Error::WithPayload(std::move(t), std::move(text), std::move(cause));
}

namespace {

bool Interrupted(const CallOptions& options) {
  if (options.cancel && options.cancel->load(std::memory_order_relaxed)) return true;
  return options.deadline && std::chrono::steady_clock::now() >= *options.deadline;
}

// Runs host function `f` on the arguments that end at `sp`; its results
// replace them. Returns the value slots the results take.
base::Result<uint32_t> CallHost(Store::Impl& impl, Function* f, Instance* inst, uint64_t* sp,
                                void* context) {
  const FuncType& ft = *f->type_;
  size_t np = ft.params.size(), nr = ft.results.size();
  uint64_t* args = sp - f->param_slots_;
  // Most host functions take a few values: those stay off the heap.
  constexpr size_t kInline = 8;
  Value inline_values[kInline];
  std::vector<Value> heap_values;
  Value* values = inline_values;
  if (np + nr > kInline) {
    heap_values.resize(np + nr);
    values = heap_values.data();
  }
  std::span<Value> in(values, np), out(values + np, nr);
  const uint64_t* slot = args;
  for (size_t i = 0; i < np; ++i) {
    in[i] = {ft.params[i], *slot++, 0};
    if (ft.params[i] == ValType::kV128) in[i].hi = *slot++;
  }
  for (size_t i = 0; i < nr; ++i) out[i] = {ft.results[i], 0, 0};
  Caller caller(inst, context);
  uint64_t* saved_free = impl.stack_free;
  impl.stack_free = sp;
  auto st = f->host_->fn(caller, in, out);
  impl.stack_free = saved_free;
  if (!st) return base::Fail(st.error());
  uint64_t* dst = args;
  for (size_t i = 0; i < nr; ++i) {
    *dst++ = out[i].lo;
    if (ft.results[i] == ValType::kV128) *dst++ = out[i].hi;
  }
  return static_cast<uint32_t>(dst - args);
}

}  // namespace

base::Status Execute(Store& store, Function* entry, uint64_t* base, const CallOptions& options) {
  Store::Impl& impl = *store.impl();
  const StoreConfig& config = store.config();
  std::vector<Frame> frames;
  const uint32_t depth_at_entry = impl.depth;

  // Every handler ends in its own indirect jump to the next one (threaded
  // code): one shared jump predicts the next instruction far worse. The
  // state of the loop stays in locals whose address is never taken, so the
  // compiler keeps it in registers.
  static const std::array<const void*, kOpEnd> kHandlers = ({
    std::array<const void*, kOpEnd> t;
    t.fill(&&op_default);
    for (int i = 0; i < 0x100; ++i) t[kOpSimd + i] = &&op_simd;
    t[0x00] = &&op_0x00;
    t[kOpBr] = &&op_kOpBr;
    t[kOpBrIf] = &&op_kOpBrIf;
    t[kOpBrUnless] = &&op_kOpBrUnless;
    t[kOpBrTable] = &&op_kOpBrTable;
    t[kOpReturn] = &&op_kOpReturn;
    t[0x10] = &&op_0x10;
    t[0x11] = &&op_0x11;
    t[0x1A] = &&op_0x1A;
    t[0x1B] = &&op_0x1B;
    t[0x20] = &&op_0x20;
    t[0x21] = &&op_0x21;
    t[0x22] = &&op_0x22;
    t[0x23] = &&op_0x23;
    t[0x24] = &&op_0x24;
    t[0x25] = &&op_0x25;
    t[0x26] = &&op_0x26;
    t[0x28] = &&op_0x28;
    t[0x29] = &&op_0x29;
    t[0x2A] = &&op_0x2A;
    t[0x2B] = &&op_0x2B;
    t[0x2C] = &&op_0x2C;
    t[0x2D] = &&op_0x2D;
    t[0x2E] = &&op_0x2E;
    t[0x2F] = &&op_0x2F;
    t[0x30] = &&op_0x30;
    t[0x31] = &&op_0x31;
    t[0x32] = &&op_0x32;
    t[0x33] = &&op_0x33;
    t[0x34] = &&op_0x34;
    t[0x35] = &&op_0x35;
    t[0x36] = &&op_0x36;
    t[0x37] = &&op_0x37;
    t[0x38] = &&op_0x38;
    t[0x39] = &&op_0x39;
    t[0x3A] = &&op_0x3A;
    t[0x3B] = &&op_0x3B;
    t[0x3C] = &&op_0x3C;
    t[0x3D] = &&op_0x3D;
    t[0x3E] = &&op_0x3E;
    t[0x3F] = &&op_0x3F;
    t[0x40] = &&op_0x40;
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
    t[0x45] = &&op_0x45;
    t[0x46] = &&op_0x46;
    t[0x47] = &&op_0x47;
    t[0x48] = &&op_0x48;
    t[0x49] = &&op_0x49;
    t[0x4A] = &&op_0x4A;
    t[0x4B] = &&op_0x4B;
    t[0x4C] = &&op_0x4C;
    t[0x4D] = &&op_0x4D;
    t[0x4E] = &&op_0x4E;
    t[0x4F] = &&op_0x4F;
    t[0x50] = &&op_0x50;
    t[0x51] = &&op_0x51;
    t[0x52] = &&op_0x52;
    t[0x53] = &&op_0x53;
    t[0x54] = &&op_0x54;
    t[0x55] = &&op_0x55;
    t[0x56] = &&op_0x56;
    t[0x57] = &&op_0x57;
    t[0x58] = &&op_0x58;
    t[0x59] = &&op_0x59;
    t[0x5A] = &&op_0x5A;
    t[0x5B] = &&op_0x5B;
    t[0x5C] = &&op_0x5C;
    t[0x5D] = &&op_0x5D;
    t[0x5E] = &&op_0x5E;
    t[0x5F] = &&op_0x5F;
    t[0x60] = &&op_0x60;
    t[0x61] = &&op_0x61;
    t[0x62] = &&op_0x62;
    t[0x63] = &&op_0x63;
    t[0x64] = &&op_0x64;
    t[0x65] = &&op_0x65;
    t[0x66] = &&op_0x66;
    t[0x67] = &&op_0x67;
    t[0x68] = &&op_0x68;
    t[0x69] = &&op_0x69;
    t[0x6A] = &&op_0x6A;
    t[0x6B] = &&op_0x6B;
    t[0x6C] = &&op_0x6C;
    t[0x6D] = &&op_0x6D;
    t[0x6E] = &&op_0x6E;
    t[0x6F] = &&op_0x6F;
    t[0x70] = &&op_0x70;
    t[0x71] = &&op_0x71;
    t[0x72] = &&op_0x72;
    t[0x73] = &&op_0x73;
    t[0x74] = &&op_0x74;
    t[0x75] = &&op_0x75;
    t[0x76] = &&op_0x76;
    t[0x77] = &&op_0x77;
    t[0x78] = &&op_0x78;
    t[0x79] = &&op_0x79;
    t[0x7A] = &&op_0x7A;
    t[0x7B] = &&op_0x7B;
    t[0x7C] = &&op_0x7C;
    t[0x7D] = &&op_0x7D;
    t[0x7E] = &&op_0x7E;
    t[0x7F] = &&op_0x7F;
    t[0x80] = &&op_0x80;
    t[0x81] = &&op_0x81;
    t[0x82] = &&op_0x82;
    t[0x83] = &&op_0x83;
    t[0x84] = &&op_0x84;
    t[0x85] = &&op_0x85;
    t[0x86] = &&op_0x86;
    t[0x87] = &&op_0x87;
    t[0x88] = &&op_0x88;
    t[0x89] = &&op_0x89;
    t[0x8A] = &&op_0x8A;
    t[0x8B] = &&op_0x8B;
    t[0x8C] = &&op_0x8C;
    t[0x8D] = &&op_0x8D;
    t[0x8E] = &&op_0x8E;
    t[0x8F] = &&op_0x8F;
    t[0x90] = &&op_0x90;
    t[0x91] = &&op_0x91;
    t[0x92] = &&op_0x92;
    t[0x93] = &&op_0x93;
    t[0x94] = &&op_0x94;
    t[0x95] = &&op_0x95;
    t[0x96] = &&op_0x96;
    t[0x97] = &&op_0x97;
    t[0x98] = &&op_0x98;
    t[0x99] = &&op_0x99;
    t[0x9A] = &&op_0x9A;
    t[0x9B] = &&op_0x9B;
    t[0x9C] = &&op_0x9C;
    t[0x9D] = &&op_0x9D;
    t[0x9E] = &&op_0x9E;
    t[0x9F] = &&op_0x9F;
    t[0xA0] = &&op_0xA0;
    t[0xA1] = &&op_0xA1;
    t[0xA2] = &&op_0xA2;
    t[0xA3] = &&op_0xA3;
    t[0xA4] = &&op_0xA4;
    t[0xA5] = &&op_0xA5;
    t[0xA6] = &&op_0xA6;
    t[0xA7] = &&op_0xA7;
    t[0xA8] = &&op_0xA8;
    t[0xA9] = &&op_0xA9;
    t[0xAA] = &&op_0xAA;
    t[0xAB] = &&op_0xAB;
    t[0xAC] = &&op_0xAC;
    t[0xAD] = &&op_0xAD;
    t[0xAE] = &&op_0xAE;
    t[0xAF] = &&op_0xAF;
    t[0xB0] = &&op_0xB0;
    t[0xB1] = &&op_0xB1;
    t[0xB2] = &&op_0xB2;
    t[0xB3] = &&op_0xB3;
    t[0xB4] = &&op_0xB4;
    t[0xB5] = &&op_0xB5;
    t[0xB6] = &&op_0xB6;
    t[0xB7] = &&op_0xB7;
    t[0xB8] = &&op_0xB8;
    t[0xB9] = &&op_0xB9;
    t[0xBA] = &&op_0xBA;
    t[0xBB] = &&op_0xBB;
    t[0xBC] = &&op_0xBC;
    t[0xBD] = &&op_0xBD;
    t[0xBE] = &&op_0xBE;
    t[0xBF] = &&op_0xBF;
    t[0xC0] = &&op_0xC0;
    t[0xC1] = &&op_0xC1;
    t[0xC2] = &&op_0xC2;
    t[0xC3] = &&op_0xC3;
    t[0xC4] = &&op_0xC4;
    t[0xD1] = &&op_0xD1;
    t[0xD2] = &&op_0xD2;
    t[0x100] = &&op_0x100;
    t[0x101] = &&op_0x101;
    t[0x102] = &&op_0x102;
    t[0x103] = &&op_0x103;
    t[0x104] = &&op_0x104;
    t[0x105] = &&op_0x105;
    t[0x106] = &&op_0x106;
    t[0x107] = &&op_0x107;
    t[0x108] = &&op_0x108;
    t[0x109] = &&op_0x109;
    t[0x10A] = &&op_0x10A;
    t[0x10B] = &&op_0x10B;
    t[0x10C] = &&op_0x10C;
    t[0x10D] = &&op_0x10D;
    t[0x10E] = &&op_0x10E;
    t[0x10F] = &&op_0x10F;
    t[0x110] = &&op_0x110;
    t[0x111] = &&op_0x111;
    t;
  });

  Function* fn = entry;
  const CompiledFunc* cf = static_cast<const CompiledFunc*>(fn->code_);
  Instance* inst = fn->instance_;
  uint64_t* fp = base;
  uint64_t* sp;
  const Instr* pc;
  uint8_t* mem = nullptr;
  uint64_t mem_size = 0;
  int budget = 1024;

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

  auto trap = [&](Function* at, std::string message, bool deadline = false,
                  std::optional<base::Error> cause = std::nullopt) -> base::Status {
    std::vector<TrapFrame> trace;
    auto add = [&](Function* f) {
      const ModuleData& md = f->instance_->module_->data();
      trace.push_back(
          {f->index_, f->index_ < md.func_names.size() ? md.func_names[f->index_] : ""});
    };
    add(at);
    for (size_t i = frames.size(); i-- > 0;) add(frames[i].fn);
    impl.depth = depth_at_entry;
    return base::Fail(
        MakeTrap(store, std::move(message), std::move(trace), deadline, std::move(cause)));
  };

  if (!ENTER()) return trap(fn, "call stack exhausted");
  RELOAD_MEMORY();

#define DISPATCH goto* kHandlers[pc->op]
#define NEXT  \
  do {        \
    ++pc;     \
    DISPATCH; \
  } while (0)
#define TRAP(msg) return trap(fn, msg)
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
#define I64_CMP(expr)                     \
  {                                       \
    uint64_t b = sp[-1];                  \
    uint64_t a = sp[-2];                  \
    --sp;                                 \
    sp[-1] = static_cast<uint32_t>(expr); \
    NEXT;                                 \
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
#define UNARY(expr)      \
  {                      \
    uint64_t a = sp[-1]; \
    sp[-1] = (expr);     \
    NEXT;                \
  }
#define LOAD(T, conv)                                                           \
  {                                                                             \
    uint64_t ea = static_cast<uint64_t>(static_cast<uint32_t>(sp[-1])) + pc->a; \
    if (ea + sizeof(T) > mem_size) TRAP("out of bounds memory access");         \
    T v;                                                                        \
    std::memcpy(&v, mem + ea, sizeof(T));                                       \
    sp[-1] = conv;                                                              \
    NEXT;                                                                       \
  }
#define STORE(T)                                                                \
  {                                                                             \
    uint64_t ea = static_cast<uint64_t>(static_cast<uint32_t>(sp[-2])) + pc->a; \
    T v = static_cast<T>(sp[-1]);                                               \
    sp -= 2;                                                                    \
    if (ea + sizeof(T) > mem_size) TRAP("out of bounds memory access");         \
    std::memcpy(mem + ea, &v, sizeof(T));                                       \
    NEXT;                                                                       \
  }
#define TRUNC(I, F, get)                                                           \
  {                                                                                \
    F f = get(sp[-1]);                                                             \
    if (std::isnan(f)) TRAP("invalid conversion to integer");                      \
    if (!TruncInRange<I, F>(f)) TRAP("integer overflow");                          \
    I v = static_cast<I>(f);                                                       \
    sp[-1] = sizeof(I) == 4 ? static_cast<uint32_t>(v) : static_cast<uint64_t>(v); \
    NEXT;                                                                          \
  }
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
branch:
  uint32_t arity = static_cast<uint32_t>(pc->b);
  uint64_t* dst = fp + (pc->b >> 32);
  if (dst != sp - arity) std::memmove(dst, sp - arity, arity * sizeof(uint64_t));
  sp = dst + arity;
  pc = cf->code + pc->a;
  if (--budget <= 0 && (budget = 1024, Interrupted(options)))
    return trap(fn, "context deadline exceeded", true);
  DISPATCH;
}
op_kOpBrIf:
  if (static_cast<uint32_t>(*--sp) != 0) goto branch;
  NEXT;
op_kOpBrUnless:
  if (static_cast<uint32_t>(*--sp) == 0) {
    pc = cf->code + pc->a;
    DISPATCH;
  }
  NEXT;
op_kOpBrTable : {
  uint32_t i = static_cast<uint32_t>(*--sp);
  if (i >= pc->b) i = static_cast<uint32_t>(pc->b - 1);
  const BrTarget& t = cf->br_tables[pc->a + i];
  uint64_t* dst = fp + t.height;
  if (dst != sp - t.arity) std::memmove(dst, sp - t.arity, t.arity * sizeof(uint64_t));
  sp = dst + t.arity;
  pc = cf->code + t.pc;
  if (--budget <= 0 && (budget = 1024, Interrupted(options)))
    return trap(fn, "context deadline exceeded", true);
  DISPATCH;
}
op_kOpReturn : {
  uint32_t n = cf->num_results;
  if (fp != sp - n) std::memmove(fp, sp - n, n * sizeof(uint64_t));
  sp = fp + n;
  --impl.depth;
  if (frames.empty()) return base::Ok();
  const Frame& f = frames.back();
  fn = f.fn;
  pc = f.pc;
  fp = f.fp;
  frames.pop_back();
  cf = static_cast<const CompiledFunc*>(fn->code_);
  inst = fn->instance_;
  RELOAD_MEMORY();
  DISPATCH;
}
op_0x10:
op_0x11 : {
  Function* callee;
  if (pc->op == 0x10) {
    callee = inst->funcs_[pc->a];
  } else {
    Table* t = inst->tables_[pc->b];
    uint32_t i = static_cast<uint32_t>(*--sp);
    if (i >= t->elems_.size()) TRAP("undefined element");
    callee = reinterpret_cast<Function*>(static_cast<uintptr_t>(t->elems_[i]));
    if (!callee) TRAP("uninitialized element");
    const FuncType& want = inst->module_->data().types[pc->a];
    if (callee->type_ != &want && *callee->type_ != want) TRAP("indirect call type mismatch");
  }
  if (--budget <= 0 && (budget = 1024, Interrupted(options)))
    return trap(fn, "context deadline exceeded", true);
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
    sp = sp - callee->param_slots_ + *slots;
    RELOAD_MEMORY();
    NEXT;
  }
  frames.push_back({fn, pc + 1, fp});
  fn = callee;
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
  sp[-1] = t->elems_[i];
  NEXT;
}
op_0x26 : {
  Table* t = inst->tables_[pc->a];
  uint32_t i = static_cast<uint32_t>(sp[-2]);
  uint64_t v = sp[-1];
  sp -= 2;
  if (i >= t->elems_.size()) TRAP("out of bounds table access");
  t->elems_[i] = v;
  NEXT;
}
op_0x28:
  LOAD(uint32_t, v)
op_0x29:
  LOAD(uint64_t, v)
op_0x2A:
  LOAD(uint32_t, v)
op_0x2B:
  LOAD(uint64_t, v)
op_0x2C:
  LOAD(int8_t, static_cast<uint32_t>(static_cast<int32_t>(v)))
op_0x2D:
  LOAD(uint8_t, v)
op_0x2E:
  LOAD(int16_t, static_cast<uint32_t>(static_cast<int32_t>(v)))
op_0x2F:
  LOAD(uint16_t, v)
op_0x30:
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
  if (cap_hit) store.MarkMemoryExhausted();
  sp[-1] = static_cast<uint32_t>(static_cast<int32_t>(old));
  RELOAD_MEMORY();
  NEXT;
}
op_kOpConst:
  *sp++ = pc->b;
  NEXT;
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
  const char* t = ExecSimd(*pc, s, mem, mem_size, cf->v128_consts);
  if (t) TRAP(t);
  sp = s;
  NEXT;
}
op_0x45:
  UNARY(static_cast<uint32_t>(a) == 0)
op_0x46:
  I32_BIN(a == b)
op_0x47:
  I32_BIN(a != b)
op_0x48:
  I32_BIN(static_cast<int32_t>(a) < static_cast<int32_t>(b))
op_0x49:
  I32_BIN(a < b)
op_0x4A:
  I32_BIN(static_cast<int32_t>(a) > static_cast<int32_t>(b))
op_0x4B:
  I32_BIN(a > b)
op_0x4C:
  I32_BIN(static_cast<int32_t>(a) <= static_cast<int32_t>(b))
op_0x4D:
  I32_BIN(a <= b)
op_0x4E:
  I32_BIN(static_cast<int32_t>(a) >= static_cast<int32_t>(b))
op_0x4F:
  I32_BIN(a >= b)
op_0x50:
  UNARY(a == 0)
op_0x51:
  I64_CMP(a == b)
op_0x52:
  I64_CMP(a != b)
op_0x53:
  I64_CMP(static_cast<int64_t>(a) < static_cast<int64_t>(b))
op_0x54:
  I64_CMP(a < b)
op_0x55:
  I64_CMP(static_cast<int64_t>(a) > static_cast<int64_t>(b))
op_0x56:
  I64_CMP(a > b)
op_0x57:
  I64_CMP(static_cast<int64_t>(a) <= static_cast<int64_t>(b))
op_0x58:
  I64_CMP(a <= b)
op_0x59:
  I64_CMP(static_cast<int64_t>(a) >= static_cast<int64_t>(b))
op_0x5A:
  I64_CMP(a >= b)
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
  UNARY(static_cast<uint64_t>(std::countl_zero(static_cast<uint32_t>(a))))
op_0x68:
  UNARY(static_cast<uint64_t>(std::countr_zero(static_cast<uint32_t>(a))))
op_0x69:
  UNARY(static_cast<uint64_t>(std::popcount(static_cast<uint32_t>(a))))
op_0x6A:
  I32_BIN(a + b)
op_0x6B:
  I32_BIN(a - b)
op_0x6C:
  I32_BIN(a * b)
op_0x6D : {
  int32_t b = static_cast<int32_t>(sp[-1]), a = static_cast<int32_t>(sp[-2]);
  if (b == 0) TRAP("integer divide by zero");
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
op_0x71:
  I32_BIN(a & b)
op_0x72:
  I32_BIN(a | b)
op_0x73:
  I32_BIN(a ^ b)
op_0x74:
  I32_BIN(a << (b & 31))
op_0x75:
  I32_BIN(static_cast<int32_t>(a) >> (b & 31))
op_0x76:
  I32_BIN(a >> (b & 31))
op_0x77:
  I32_BIN(std::rotl(a, static_cast<int>(b & 31)))
op_0x78:
  I32_BIN(std::rotr(a, static_cast<int>(b & 31)))
op_0x79:
  UNARY(static_cast<uint64_t>(std::countl_zero(a)))
op_0x7A:
  UNARY(static_cast<uint64_t>(std::countr_zero(a)))
op_0x7B:
  UNARY(static_cast<uint64_t>(std::popcount(a)))
op_0x7C:
  I64_BIN(a + b)
op_0x7D:
  I64_BIN(a - b)
op_0x7E:
  I64_BIN(a * b)
op_0x7F : {
  int64_t b = static_cast<int64_t>(sp[-1]), a = static_cast<int64_t>(sp[-2]);
  if (b == 0) TRAP("integer divide by zero");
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
op_0x83:
  I64_BIN(a & b)
op_0x84:
  I64_BIN(a | b)
op_0x85:
  I64_BIN(a ^ b)
op_0x86:
  I64_BIN(a << (b & 63))
op_0x87:
  I64_BIN(static_cast<uint64_t>(static_cast<int64_t>(a) >> (b & 63)))
op_0x88:
  I64_BIN(a >> (b & 63))
op_0x89:
  I64_BIN(std::rotl(a, static_cast<int>(b & 63)))
op_0x8A:
  I64_BIN(std::rotr(a, static_cast<int>(b & 63)))
op_0x8B:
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
  sp[-1] = sp[-1] == 0;
  NEXT;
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
  uint64_t n = static_cast<uint32_t>(sp[-1]), s = static_cast<uint32_t>(sp[-2]),
           d = static_cast<uint32_t>(sp[-3]);
  sp -= 3;
  const ModuleData& md = inst->module_->data();
  const DataSegment& seg = md.data[pc->a];
  uint64_t seg_size = inst->dropped_data_[pc->a] ? 0 : seg.size;
  if (s + n > seg_size || d + n > mem_size) TRAP("out of bounds memory access");
  if (n) std::memcpy(mem + d, md.bytes.data() + seg.begin + s, n);
  NEXT;
}
op_0x109:
  inst->dropped_data_[pc->a] = 1;
  NEXT;
op_0x10A : {  // memory.copy
  uint64_t n = static_cast<uint32_t>(sp[-1]), s = static_cast<uint32_t>(sp[-2]),
           d = static_cast<uint32_t>(sp[-3]);
  sp -= 3;
  if (s + n > mem_size || d + n > mem_size) TRAP("out of bounds memory access");
  if (n) std::memmove(mem + d, mem + s, n);
  NEXT;
}
op_0x10B : {  // memory.fill
  uint64_t n = static_cast<uint32_t>(sp[-1]), d = static_cast<uint32_t>(sp[-3]);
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
  if (n) std::memmove(dst->elems_.data() + d, src->elems_.data() + s, n * sizeof(uint64_t));
  NEXT;
}
op_0x10F : {  // table.grow
  uint32_t n = static_cast<uint32_t>(sp[-1]);
  uint64_t init = sp[-2];
  --sp;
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
  for (uint64_t i = 0; i < n; ++i) t->elems_[d + i] = v;
  NEXT;
}
op_kOpLocalGetGet:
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
  fp[pc->a] = sp[-1];
  sp[-1] = static_cast<uint32_t>(sp[-1]);
  NEXT;
op_kOpLocalCopy:
  fp[pc->b] = fp[pc->a];
  NEXT;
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
  if (static_cast<uint32_t>(*--sp) != 0) TAKE_BRANCH
  NEXT;
op_kOpBrIfZero:
  if (static_cast<uint32_t>(*--sp) == 0) TAKE_BRANCH
  NEXT;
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
  QB_WASM_FUSED_BINOPS(FUSED_BRANCHES)
#undef FUSED_BRANCHES
#undef TAKE_BRANCH
op_default:
  TRAP(fmt::format("internal error: unknown instruction {:#x}", pc->op));
}

}  // namespace wasm
