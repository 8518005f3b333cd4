// The interpreter: a loop over pre-decoded instructions with an explicit
// frame stack, so wasm recursion never deepens the host stack. Values are
// 64-bit slots; i32 and f32 live in the low half with the high half zero.
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "wasm/numeric.h"
#include "wasm/simd.h"
#include "wasm/store_impl.h"

namespace wasm {
namespace {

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

base::Status Execute(Store& store, Function* entry, uint64_t* base, const CallOptions& options) {
  Store::Impl& impl = *store.impl();
  const StoreConfig& config = store.config();
  std::vector<Frame> frames;
  const uint32_t depth_at_entry = impl.depth;

  Function* fn = entry;
  const CompiledFunc* cf = static_cast<const CompiledFunc*>(fn->code_);
  Instance* inst = fn->instance_;
  uint64_t* fp = base;
  uint64_t* sp;
  const Instr* pc;
  uint8_t* mem = nullptr;
  uint64_t mem_size = 0;
  int budget = 1024;

  auto reload_memory = [&] {
    if (!inst->memories_.empty()) {
      Memory* m = inst->memories_[0];
      mem = m->bytes_.data();
      mem_size = m->bytes_.size();
    } else {
      mem = nullptr;
      mem_size = 0;
    }
  };
  auto trap = [&](std::string message, bool deadline = false,
                  std::optional<base::Error> cause = std::nullopt) -> base::Status {
    std::vector<TrapFrame> trace;
    auto add = [&](Function* f) {
      const ModuleData& md = f->instance_->module_->data();
      trace.push_back(
          {f->index_, f->index_ < md.func_names.size() ? md.func_names[f->index_] : ""});
    };
    add(fn);
    for (size_t i = frames.size(); i-- > 0;) add(frames[i].fn);
    impl.depth = depth_at_entry;
    return base::Fail(
        MakeTrap(store, std::move(message), std::move(trace), deadline, std::move(cause)));
  };
  auto check_interrupt = [&]() -> bool {
    budget = 1024;
    if (options.cancel && options.cancel->load(std::memory_order_relaxed)) return true;
    return options.deadline && std::chrono::steady_clock::now() >= *options.deadline;
  };

  // Enters `fn` (already set) with its arguments at `fp`.
  auto enter = [&]() -> bool {
    cf = static_cast<const CompiledFunc*>(fn->code_);
    if (impl.depth >= config.max_call_depth || fp + cf->max_height > impl.stack_end) return false;
    ++impl.depth;
    std::memset(fp + cf->num_params, 0, (cf->num_locals - cf->num_params) * sizeof(uint64_t));
    sp = fp + cf->num_locals;
    pc = cf->code;
    inst = fn->instance_;
    reload_memory();
    return true;
  };

  // Calls a host function whose arguments end at `sp`.
  auto call_host = [&](Function* f) -> base::Status {
    const FuncType& ft = *f->type_;
    size_t np = ft.params.size(), nr = ft.results.size();
    uint64_t* args = sp - f->param_slots_;
    std::vector<Value> in(np), out(nr);
    const uint64_t* slot = args;
    for (size_t i = 0; i < np; ++i) {
      in[i] = {ft.params[i], *slot++, 0};
      if (ft.params[i] == ValType::kV128) in[i].hi = *slot++;
    }
    for (size_t i = 0; i < nr; ++i) out[i] = {ft.results[i], 0, 0};
    Caller caller(inst, options.context);
    uint64_t* saved_free = impl.stack_free;
    impl.stack_free = sp;
    auto st = f->host_->fn(caller, in, out);
    impl.stack_free = saved_free;
    if (!st) {
      if (base::As<Trap>(st.error())) {
        // A trap of a nested call passes through as it is.
        impl.depth = depth_at_entry;
        return base::Fail(st.error());
      }
      // The host's error stays the cause: its typed payloads (an exit
      // request, say) remain recoverable.
      return trap(st.error().Message(), false, st.error());
    }
    uint64_t* dst = args;
    for (size_t i = 0; i < nr; ++i) {
      *dst++ = out[i].lo;
      if (ft.results[i] == ValType::kV128) *dst++ = out[i].hi;
    }
    sp = dst;
    reload_memory();
    return base::Ok();
  };

  if (!enter()) return trap("call stack exhausted");

#define TRAP(msg) return trap(msg)
#define I32_BIN(expr)                           \
  {                                             \
    uint32_t b = static_cast<uint32_t>(sp[-1]); \
    uint32_t a = static_cast<uint32_t>(sp[-2]); \
    --sp;                                       \
    sp[-1] = static_cast<uint32_t>(expr);       \
    break;                                      \
  }
#define I64_BIN(expr)    \
  {                      \
    uint64_t b = sp[-1]; \
    uint64_t a = sp[-2]; \
    --sp;                \
    sp[-1] = (expr);     \
    break;               \
  }
#define I64_CMP(expr)                     \
  {                                       \
    uint64_t b = sp[-1];                  \
    uint64_t a = sp[-2];                  \
    --sp;                                 \
    sp[-1] = static_cast<uint32_t>(expr); \
    break;                                \
  }
#define F32_BIN(expr)      \
  {                        \
    float b = F32(sp[-1]); \
    float a = F32(sp[-2]); \
    --sp;                  \
    sp[-1] = Bits((expr)); \
    break;                 \
  }
#define F64_BIN(expr)       \
  {                         \
    double b = F64(sp[-1]); \
    double a = F64(sp[-2]); \
    --sp;                   \
    sp[-1] = Bits((expr));  \
    break;                  \
  }
#define F32_CMP(expr)                     \
  {                                       \
    float b = F32(sp[-1]);                \
    float a = F32(sp[-2]);                \
    --sp;                                 \
    sp[-1] = static_cast<uint32_t>(expr); \
    break;                                \
  }
#define F64_CMP(expr)                     \
  {                                       \
    double b = F64(sp[-1]);               \
    double a = F64(sp[-2]);               \
    --sp;                                 \
    sp[-1] = static_cast<uint32_t>(expr); \
    break;                                \
  }
#define UNARY(expr)      \
  {                      \
    uint64_t a = sp[-1]; \
    sp[-1] = (expr);     \
    break;               \
  }
#define LOAD(T, conv)                                                           \
  {                                                                             \
    uint64_t ea = static_cast<uint64_t>(static_cast<uint32_t>(sp[-1])) + pc->a; \
    if (ea + sizeof(T) > mem_size) TRAP("out of bounds memory access");         \
    T v;                                                                        \
    std::memcpy(&v, mem + ea, sizeof(T));                                       \
    sp[-1] = conv;                                                              \
    break;                                                                      \
  }
#define STORE(T)                                                                \
  {                                                                             \
    uint64_t ea = static_cast<uint64_t>(static_cast<uint32_t>(sp[-2])) + pc->a; \
    T v = static_cast<T>(sp[-1]);                                               \
    sp -= 2;                                                                    \
    if (ea + sizeof(T) > mem_size) TRAP("out of bounds memory access");         \
    std::memcpy(mem + ea, &v, sizeof(T));                                       \
    break;                                                                      \
  }
#define TRUNC(I, F, get)                                                           \
  {                                                                                \
    F f = get(sp[-1]);                                                             \
    if (std::isnan(f)) TRAP("invalid conversion to integer");                      \
    if (!TruncInRange<I, F>(f)) TRAP("integer overflow");                          \
    I v = static_cast<I>(f);                                                       \
    sp[-1] = sizeof(I) == 4 ? static_cast<uint32_t>(v) : static_cast<uint64_t>(v); \
    break;                                                                         \
  }
#define TRUNC_SAT(I, F, get)                                                       \
  {                                                                                \
    I v = TruncSat<I, F>(get(sp[-1]));                                             \
    sp[-1] = sizeof(I) == 4 ? static_cast<uint32_t>(v) : static_cast<uint64_t>(v); \
    break;                                                                         \
  }

  for (;;) {
    const Instr& in = *pc;
    switch (in.op) {
      case 0x00:
        TRAP("unreachable");
      case kOpBr: {
      branch:
        uint32_t arity = static_cast<uint32_t>(in.b);
        uint64_t* dst = fp + (in.b >> 32);
        if (dst != sp - arity) std::memmove(dst, sp - arity, arity * sizeof(uint64_t));
        sp = dst + arity;
        pc = cf->code + in.a;
        if (--budget <= 0 && check_interrupt()) return trap("context deadline exceeded", true);
        continue;
      }
      case kOpBrIf:
        if (static_cast<uint32_t>(*--sp) != 0) goto branch;
        break;
      case kOpBrUnless:
        if (static_cast<uint32_t>(*--sp) == 0) {
          pc = cf->code + in.a;
          continue;
        }
        break;
      case kOpBrTable: {
        uint32_t i = static_cast<uint32_t>(*--sp);
        if (i >= in.b) i = static_cast<uint32_t>(in.b - 1);
        const BrTarget& t = cf->br_tables[in.a + i];
        uint64_t* dst = fp + t.height;
        if (dst != sp - t.arity) std::memmove(dst, sp - t.arity, t.arity * sizeof(uint64_t));
        sp = dst + t.arity;
        pc = cf->code + t.pc;
        if (--budget <= 0 && check_interrupt()) return trap("context deadline exceeded", true);
        continue;
      }
      case kOpReturn: {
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
        reload_memory();
        continue;
      }
      case 0x10:
      case 0x11: {
        Function* callee;
        if (in.op == 0x10) {
          callee = inst->funcs_[in.a];
        } else {
          Table* t = inst->tables_[in.b];
          uint32_t i = static_cast<uint32_t>(*--sp);
          if (i >= t->elems_.size()) TRAP("undefined element");
          callee = reinterpret_cast<Function*>(static_cast<uintptr_t>(t->elems_[i]));
          if (!callee) TRAP("uninitialized element");
          const FuncType& want = inst->module_->data().types[in.a];
          if (callee->type_ != &want && *callee->type_ != want) TRAP("indirect call type mismatch");
        }
        if (--budget <= 0 && check_interrupt()) return trap("context deadline exceeded", true);
        if (!callee->code_) {
          TRY(call_host(callee));
          break;
        }
        frames.push_back({fn, pc + 1, fp});
        fn = callee;
        fp = sp - callee->param_slots_;
        if (!enter()) {
          frames.pop_back();
          TRAP("call stack exhausted");
        }
        continue;
      }
      case 0x1A:
        --sp;
        break;
      case 0x1B: {
        uint32_t c = static_cast<uint32_t>(sp[-1]);
        sp -= 2;
        if (!c) sp[-1] = sp[0];
        break;
      }
      case 0x20:
        *sp++ = fp[in.a];
        break;
      case 0x21:
        fp[in.a] = *--sp;
        break;
      case 0x22:
        fp[in.a] = sp[-1];
        break;
      case 0x23:
        *sp++ = inst->globals_[in.a]->lo_;
        break;
      case 0x24:
        inst->globals_[in.a]->lo_ = *--sp;
        break;
      case 0x25: {
        Table* t = inst->tables_[in.a];
        uint32_t i = static_cast<uint32_t>(sp[-1]);
        if (i >= t->elems_.size()) TRAP("out of bounds table access");
        sp[-1] = t->elems_[i];
        break;
      }
      case 0x26: {
        Table* t = inst->tables_[in.a];
        uint32_t i = static_cast<uint32_t>(sp[-2]);
        uint64_t v = sp[-1];
        sp -= 2;
        if (i >= t->elems_.size()) TRAP("out of bounds table access");
        t->elems_[i] = v;
        break;
      }
      case 0x28:
        LOAD(uint32_t, v)
      case 0x29:
        LOAD(uint64_t, v)
      case 0x2A:
        LOAD(uint32_t, v)
      case 0x2B:
        LOAD(uint64_t, v)
      case 0x2C:
        LOAD(int8_t, static_cast<uint32_t>(static_cast<int32_t>(v)))
      case 0x2D:
        LOAD(uint8_t, v)
      case 0x2E:
        LOAD(int16_t, static_cast<uint32_t>(static_cast<int32_t>(v)))
      case 0x2F:
        LOAD(uint16_t, v)
      case 0x30:
        LOAD(int8_t, static_cast<uint64_t>(static_cast<int64_t>(v)))
      case 0x31:
        LOAD(uint8_t, v)
      case 0x32:
        LOAD(int16_t, static_cast<uint64_t>(static_cast<int64_t>(v)))
      case 0x33:
        LOAD(uint16_t, v)
      case 0x34:
        LOAD(int32_t, static_cast<uint64_t>(static_cast<int64_t>(v)))
      case 0x35:
        LOAD(uint32_t, v)
      case 0x36:
        STORE(uint32_t)
      case 0x37:
        STORE(uint64_t)
      case 0x38:
        STORE(uint32_t)
      case 0x39:
        STORE(uint64_t)
      case 0x3A:
        STORE(uint8_t)
      case 0x3B:
        STORE(uint16_t)
      case 0x3C:
        STORE(uint8_t)
      case 0x3D:
        STORE(uint16_t)
      case 0x3E:
        STORE(uint32_t)
      case 0x3F:
        *sp++ = inst->memories_[0]->pages();
        break;
      case 0x40: {
        bool cap_hit = false;
        int64_t old = inst->memories_[0]->Grow(static_cast<uint32_t>(sp[-1]),
                                               config.max_memory_pages, &cap_hit);
        if (cap_hit) store.MarkMemoryExhausted();
        sp[-1] = static_cast<uint32_t>(static_cast<int32_t>(old));
        reload_memory();
        break;
      }
      case kOpConst:
        *sp++ = in.b;
        break;
      case kOpLocalGet2:
        sp[0] = fp[in.a];
        sp[1] = fp[in.a + 1];
        sp += 2;
        break;
      case kOpLocalSet2:
        sp -= 2;
        fp[in.a] = sp[0];
        fp[in.a + 1] = sp[1];
        break;
      case kOpLocalTee2:
        fp[in.a] = sp[-2];
        fp[in.a + 1] = sp[-1];
        break;
      case kOpGlobalGet2:
        sp[0] = inst->globals_[in.a]->lo_;
        sp[1] = inst->globals_[in.a]->hi_;
        sp += 2;
        break;
      case kOpGlobalSet2:
        sp -= 2;
        inst->globals_[in.a]->lo_ = sp[0];
        inst->globals_[in.a]->hi_ = sp[1];
        break;
      case kOpDrop2:
        sp -= 2;
        break;
      case kOpSelect2: {
        uint32_t c = static_cast<uint32_t>(sp[-1]);
        sp -= 3;  // condition and the second value
        if (!c) {
          sp[-2] = sp[0];
          sp[-1] = sp[1];
        }
        break;
      }
      case kOpSimd ... kOpSimd + 0xFF: {
        const char* t = ExecSimd(in, sp, mem, mem_size, cf->v128_consts);
        if (t) TRAP(t);
        break;
      }
      case 0x45:
        UNARY(static_cast<uint32_t>(a) == 0)
      case 0x46:
        I32_BIN(a == b)
      case 0x47:
        I32_BIN(a != b)
      case 0x48:
        I32_BIN(static_cast<int32_t>(a) < static_cast<int32_t>(b))
      case 0x49:
        I32_BIN(a < b)
      case 0x4A:
        I32_BIN(static_cast<int32_t>(a) > static_cast<int32_t>(b))
      case 0x4B:
        I32_BIN(a > b)
      case 0x4C:
        I32_BIN(static_cast<int32_t>(a) <= static_cast<int32_t>(b))
      case 0x4D:
        I32_BIN(a <= b)
      case 0x4E:
        I32_BIN(static_cast<int32_t>(a) >= static_cast<int32_t>(b))
      case 0x4F:
        I32_BIN(a >= b)
      case 0x50:
        UNARY(a == 0)
      case 0x51:
        I64_CMP(a == b)
      case 0x52:
        I64_CMP(a != b)
      case 0x53:
        I64_CMP(static_cast<int64_t>(a) < static_cast<int64_t>(b))
      case 0x54:
        I64_CMP(a < b)
      case 0x55:
        I64_CMP(static_cast<int64_t>(a) > static_cast<int64_t>(b))
      case 0x56:
        I64_CMP(a > b)
      case 0x57:
        I64_CMP(static_cast<int64_t>(a) <= static_cast<int64_t>(b))
      case 0x58:
        I64_CMP(a <= b)
      case 0x59:
        I64_CMP(static_cast<int64_t>(a) >= static_cast<int64_t>(b))
      case 0x5A:
        I64_CMP(a >= b)
      case 0x5B:
        F32_CMP(a == b)
      case 0x5C:
        F32_CMP(a != b)
      case 0x5D:
        F32_CMP(a < b)
      case 0x5E:
        F32_CMP(a > b)
      case 0x5F:
        F32_CMP(a <= b)
      case 0x60:
        F32_CMP(a >= b)
      case 0x61:
        F64_CMP(a == b)
      case 0x62:
        F64_CMP(a != b)
      case 0x63:
        F64_CMP(a < b)
      case 0x64:
        F64_CMP(a > b)
      case 0x65:
        F64_CMP(a <= b)
      case 0x66:
        F64_CMP(a >= b)
      case 0x67:
        UNARY(static_cast<uint64_t>(std::countl_zero(static_cast<uint32_t>(a))))
      case 0x68:
        UNARY(static_cast<uint64_t>(std::countr_zero(static_cast<uint32_t>(a))))
      case 0x69:
        UNARY(static_cast<uint64_t>(std::popcount(static_cast<uint32_t>(a))))
      case 0x6A:
        I32_BIN(a + b)
      case 0x6B:
        I32_BIN(a - b)
      case 0x6C:
        I32_BIN(a * b)
      case 0x6D: {
        int32_t b = static_cast<int32_t>(sp[-1]), a = static_cast<int32_t>(sp[-2]);
        if (b == 0) TRAP("integer divide by zero");
        if (a == INT32_MIN && b == -1) TRAP("integer overflow");
        --sp;
        sp[-1] = static_cast<uint32_t>(a / b);
        break;
      }
      case 0x6E: {
        uint32_t b = static_cast<uint32_t>(sp[-1]), a = static_cast<uint32_t>(sp[-2]);
        if (b == 0) TRAP("integer divide by zero");
        --sp;
        sp[-1] = a / b;
        break;
      }
      case 0x6F: {
        int32_t b = static_cast<int32_t>(sp[-1]), a = static_cast<int32_t>(sp[-2]);
        if (b == 0) TRAP("integer divide by zero");
        --sp;
        sp[-1] = (b == -1) ? 0 : static_cast<uint32_t>(a % b);
        break;
      }
      case 0x70: {
        uint32_t b = static_cast<uint32_t>(sp[-1]), a = static_cast<uint32_t>(sp[-2]);
        if (b == 0) TRAP("integer divide by zero");
        --sp;
        sp[-1] = a % b;
        break;
      }
      case 0x71:
        I32_BIN(a & b)
      case 0x72:
        I32_BIN(a | b)
      case 0x73:
        I32_BIN(a ^ b)
      case 0x74:
        I32_BIN(a << (b & 31))
      case 0x75:
        I32_BIN(static_cast<int32_t>(a) >> (b & 31))
      case 0x76:
        I32_BIN(a >> (b & 31))
      case 0x77:
        I32_BIN(std::rotl(a, static_cast<int>(b & 31)))
      case 0x78:
        I32_BIN(std::rotr(a, static_cast<int>(b & 31)))
      case 0x79:
        UNARY(static_cast<uint64_t>(std::countl_zero(a)))
      case 0x7A:
        UNARY(static_cast<uint64_t>(std::countr_zero(a)))
      case 0x7B:
        UNARY(static_cast<uint64_t>(std::popcount(a)))
      case 0x7C:
        I64_BIN(a + b)
      case 0x7D:
        I64_BIN(a - b)
      case 0x7E:
        I64_BIN(a * b)
      case 0x7F: {
        int64_t b = static_cast<int64_t>(sp[-1]), a = static_cast<int64_t>(sp[-2]);
        if (b == 0) TRAP("integer divide by zero");
        if (a == INT64_MIN && b == -1) TRAP("integer overflow");
        --sp;
        sp[-1] = static_cast<uint64_t>(a / b);
        break;
      }
      case 0x80: {
        uint64_t b = sp[-1], a = sp[-2];
        if (b == 0) TRAP("integer divide by zero");
        --sp;
        sp[-1] = a / b;
        break;
      }
      case 0x81: {
        int64_t b = static_cast<int64_t>(sp[-1]), a = static_cast<int64_t>(sp[-2]);
        if (b == 0) TRAP("integer divide by zero");
        --sp;
        sp[-1] = (b == -1) ? 0 : static_cast<uint64_t>(a % b);
        break;
      }
      case 0x82: {
        uint64_t b = sp[-1], a = sp[-2];
        if (b == 0) TRAP("integer divide by zero");
        --sp;
        sp[-1] = a % b;
        break;
      }
      case 0x83:
        I64_BIN(a & b)
      case 0x84:
        I64_BIN(a | b)
      case 0x85:
        I64_BIN(a ^ b)
      case 0x86:
        I64_BIN(a << (b & 63))
      case 0x87:
        I64_BIN(static_cast<uint64_t>(static_cast<int64_t>(a) >> (b & 63)))
      case 0x88:
        I64_BIN(a >> (b & 63))
      case 0x89:
        I64_BIN(std::rotl(a, static_cast<int>(b & 63)))
      case 0x8A:
        I64_BIN(std::rotr(a, static_cast<int>(b & 63)))
      case 0x8B:
        UNARY(a & 0x7FFFFFFFu)
      case 0x8C:
        UNARY(a ^ 0x80000000u)
      case 0x8D:
        UNARY(Bits(Round<float>(std::ceil, F32(a))))
      case 0x8E:
        UNARY(Bits(Round<float>(std::floor, F32(a))))
      case 0x8F:
        UNARY(Bits(Round<float>(std::trunc, F32(a))))
      case 0x90:
        UNARY(Bits(Round<float>(std::nearbyint, F32(a))))
      case 0x91:
        UNARY(Bits(Round<float>(std::sqrt, F32(a))))
      case 0x92:
        F32_BIN(a + b)
      case 0x93:
        F32_BIN(a - b)
      case 0x94:
        F32_BIN(a * b)
      case 0x95:
        F32_BIN(a / b)
      case 0x96:
        F32_BIN(FMin(a, b))
      case 0x97:
        F32_BIN(FMax(a, b))
      case 0x98: {
        uint64_t b = sp[-1], a = sp[-2];
        --sp;
        sp[-1] = (a & 0x7FFFFFFFu) | (b & 0x80000000u);
        break;
      }
      case 0x99:
        UNARY(a & 0x7FFFFFFFFFFFFFFFull)
      case 0x9A:
        UNARY(a ^ 0x8000000000000000ull)
      case 0x9B:
        UNARY(Bits(Round<double>(std::ceil, F64(a))))
      case 0x9C:
        UNARY(Bits(Round<double>(std::floor, F64(a))))
      case 0x9D:
        UNARY(Bits(Round<double>(std::trunc, F64(a))))
      case 0x9E:
        UNARY(Bits(Round<double>(std::nearbyint, F64(a))))
      case 0x9F:
        UNARY(Bits(Round<double>(std::sqrt, F64(a))))
      case 0xA0:
        F64_BIN(a + b)
      case 0xA1:
        F64_BIN(a - b)
      case 0xA2:
        F64_BIN(a * b)
      case 0xA3:
        F64_BIN(a / b)
      case 0xA4:
        F64_BIN(FMin(a, b))
      case 0xA5:
        F64_BIN(FMax(a, b))
      case 0xA6: {
        uint64_t b = sp[-1], a = sp[-2];
        --sp;
        sp[-1] = (a & 0x7FFFFFFFFFFFFFFFull) | (b & 0x8000000000000000ull);
        break;
      }
      case 0xA7:
        UNARY(static_cast<uint32_t>(a))
      case 0xA8:
        TRUNC(int32_t, float, F32)
      case 0xA9:
        TRUNC(uint32_t, float, F32)
      case 0xAA:
        TRUNC(int32_t, double, F64)
      case 0xAB:
        TRUNC(uint32_t, double, F64)
      case 0xAC:
        UNARY(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(a))))
      case 0xAD:
        UNARY(static_cast<uint32_t>(a))
      case 0xAE:
        TRUNC(int64_t, float, F32)
      case 0xAF:
        TRUNC(uint64_t, float, F32)
      case 0xB0:
        TRUNC(int64_t, double, F64)
      case 0xB1:
        TRUNC(uint64_t, double, F64)
      case 0xB2:
        UNARY(Bits(static_cast<float>(static_cast<int32_t>(a))))
      case 0xB3:
        UNARY(Bits(static_cast<float>(static_cast<uint32_t>(a))))
      case 0xB4:
        UNARY(Bits(static_cast<float>(static_cast<int64_t>(a))))
      case 0xB5:
        UNARY(Bits(static_cast<float>(a)))
      case 0xB6:
        UNARY(Bits(static_cast<float>(F64(a))))
      case 0xB7:
        UNARY(Bits(static_cast<double>(static_cast<int32_t>(a))))
      case 0xB8:
        UNARY(Bits(static_cast<double>(static_cast<uint32_t>(a))))
      case 0xB9:
        UNARY(Bits(static_cast<double>(static_cast<int64_t>(a))))
      case 0xBA:
        UNARY(Bits(static_cast<double>(a)))
      case 0xBB:
        UNARY(Bits(static_cast<double>(F32(a))))
      case 0xBC:
      case 0xBD:
      case 0xBE:
      case 0xBF:
        break;  // reinterpretations: the bits stay
      case 0xC0:
        UNARY(static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(a))))
      case 0xC1:
        UNARY(static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(a))))
      case 0xC2:
        UNARY(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(a))))
      case 0xC3:
        UNARY(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(a))))
      case 0xC4:
        UNARY(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(a))))
      case 0xD1:
        sp[-1] = sp[-1] == 0;
        break;
      case 0xD2:
        *sp++ = reinterpret_cast<uintptr_t>(inst->funcs_[in.a]);
        break;
      case 0x100:
        TRUNC_SAT(int32_t, float, F32)
      case 0x101:
        TRUNC_SAT(uint32_t, float, F32)
      case 0x102:
        TRUNC_SAT(int32_t, double, F64)
      case 0x103:
        TRUNC_SAT(uint32_t, double, F64)
      case 0x104:
        TRUNC_SAT(int64_t, float, F32)
      case 0x105:
        TRUNC_SAT(uint64_t, float, F32)
      case 0x106:
        TRUNC_SAT(int64_t, double, F64)
      case 0x107:
        TRUNC_SAT(uint64_t, double, F64)
      case 0x108: {  // memory.init
        uint64_t n = static_cast<uint32_t>(sp[-1]), s = static_cast<uint32_t>(sp[-2]),
                 d = static_cast<uint32_t>(sp[-3]);
        sp -= 3;
        const ModuleData& md = inst->module_->data();
        const DataSegment& seg = md.data[in.a];
        uint64_t seg_size = inst->dropped_data_[in.a] ? 0 : seg.size;
        if (s + n > seg_size || d + n > mem_size) TRAP("out of bounds memory access");
        if (n) std::memcpy(mem + d, md.bytes.data() + seg.begin + s, n);
        break;
      }
      case 0x109:
        inst->dropped_data_[in.a] = 1;
        break;
      case 0x10A: {  // memory.copy
        uint64_t n = static_cast<uint32_t>(sp[-1]), s = static_cast<uint32_t>(sp[-2]),
                 d = static_cast<uint32_t>(sp[-3]);
        sp -= 3;
        if (s + n > mem_size || d + n > mem_size) TRAP("out of bounds memory access");
        if (n) std::memmove(mem + d, mem + s, n);
        break;
      }
      case 0x10B: {  // memory.fill
        uint64_t n = static_cast<uint32_t>(sp[-1]), d = static_cast<uint32_t>(sp[-3]);
        uint8_t v = static_cast<uint8_t>(sp[-2]);
        sp -= 3;
        if (d + n > mem_size) TRAP("out of bounds memory access");
        if (n) std::memset(mem + d, v, n);
        break;
      }
      case 0x10C: {  // table.init
        uint64_t n = static_cast<uint32_t>(sp[-1]), s = static_cast<uint32_t>(sp[-2]),
                 d = static_cast<uint32_t>(sp[-3]);
        sp -= 3;
        Table* t = inst->tables_[in.b];
        const auto& seg = inst->elem_values_[in.a];
        uint64_t seg_size = inst->dropped_elems_[in.a] ? 0 : seg.size();
        if (s + n > seg_size || d + n > t->elems_.size()) TRAP("out of bounds table access");
        for (uint64_t i = 0; i < n; ++i) t->elems_[d + i] = seg[s + i];
        break;
      }
      case 0x10D:
        inst->dropped_elems_[in.a] = 1;
        break;
      case 0x10E: {  // table.copy
        uint64_t n = static_cast<uint32_t>(sp[-1]), s = static_cast<uint32_t>(sp[-2]),
                 d = static_cast<uint32_t>(sp[-3]);
        sp -= 3;
        Table* dst = inst->tables_[in.a];
        Table* src = inst->tables_[in.b];
        if (s + n > src->elems_.size() || d + n > dst->elems_.size())
          TRAP("out of bounds table access");
        if (n) std::memmove(dst->elems_.data() + d, src->elems_.data() + s, n * sizeof(uint64_t));
        break;
      }
      case 0x10F: {  // table.grow
        uint32_t n = static_cast<uint32_t>(sp[-1]);
        uint64_t init = sp[-2];
        --sp;
        int64_t old = inst->tables_[in.a]->Grow(n, init, config.max_table_elements);
        sp[-1] = static_cast<uint32_t>(static_cast<int32_t>(old));
        break;
      }
      case 0x110:
        *sp++ = inst->tables_[in.a]->size();
        break;
      case 0x111: {  // table.fill
        uint64_t n = static_cast<uint32_t>(sp[-1]), d = static_cast<uint32_t>(sp[-3]);
        uint64_t v = sp[-2];
        sp -= 3;
        Table* t = inst->tables_[in.a];
        if (d + n > t->elems_.size()) TRAP("out of bounds table access");
        for (uint64_t i = 0; i < n; ++i) t->elems_[d + i] = v;
        break;
      }
      default:
        TRAP(fmt::format("internal error: unknown instruction {:#x}", in.op));
    }
    ++pc;
  }
}

}  // namespace wasm
