// The execution of the 128-bit SIMD instructions for the interpreter: the
// lanes of a v128 as arrays of their type, and one case an instruction.
#include "wasm/simd.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "wasm/numeric.h"

namespace wasm {
namespace {

struct V128 {
  uint64_t lo, hi;
};

template <class T>
using Arr = std::array<T, 16 / sizeof(T)>;

template <class T>
Arr<T> As(const V128& v) {
  Arr<T> a;
  std::memcpy(&a, &v, 16);
  return a;
}
template <class T>
V128 From(const Arr<T>& a) {
  V128 v;
  std::memcpy(&v, &a, 16);
  return v;
}

template <class T, class F>
V128 Map(const V128& a, F f) {
  auto x = As<T>(a);
  for (auto& e : x) e = static_cast<T>(f(e));
  return From<T>(x);
}
template <class T, class F>
V128 Zip(const V128& a, const V128& b, F f) {
  auto x = As<T>(a);
  auto y = As<T>(b);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<T>(f(x[i], y[i]));
  return From<T>(x);
}
// Lane-wise comparison of T lanes into masks of M lanes of the same width.
template <class T, class M, class F>
V128 Cmp(const V128& a, const V128& b, F f) {
  auto x = As<T>(a);
  auto y = As<T>(b);
  Arr<M> r;
  for (size_t i = 0; i < x.size(); ++i) r[i] = f(x[i], y[i]) ? static_cast<M>(-1) : 0;
  return From<M>(r);
}

template <class T>
T Sat(int64_t v) {
  if (std::cmp_less(v, std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (std::cmp_greater(v, std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

template <class T>
T Abs(T a) {
  using U = std::make_unsigned_t<T>;
  return a < 0 ? static_cast<T>(U(0) - static_cast<U>(a)) : a;
}

template <class T>
uint32_t Bitmask(const V128& v) {
  auto x = As<T>(v);
  uint32_t m = 0;
  for (size_t i = 0; i < x.size(); ++i)
    if (x[i] < 0) m |= 1u << i;
  return m;
}
template <class T>
uint32_t AllTrue(const V128& v) {
  for (T e : As<T>(v))
    if (e == 0) return 0;
  return 1;
}

// Narrowing: lanes of a then b, saturated into the half-width type N.
template <class W, class N>
V128 Narrow(const V128& a, const V128& b) {
  auto x = As<W>(a);
  auto y = As<W>(b);
  Arr<N> r;
  for (size_t i = 0; i < x.size(); ++i) {
    r[i] = Sat<N>(x[i]);
    r[i + x.size()] = Sat<N>(y[i]);
  }
  return From<N>(r);
}

// Widening of the low or high half of N lanes into W lanes.
template <class N, class W>
V128 Extend(const V128& a, bool high) {
  auto x = As<N>(a);
  Arr<W> r;
  size_t base = high ? r.size() : 0;
  for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<W>(x[base + i]);
  return From<W>(r);
}
template <class N, class W>
V128 ExtMul(const V128& a, const V128& b, bool high) {
  auto x = As<N>(a);
  auto y = As<N>(b);
  Arr<W> r;
  size_t base = high ? r.size() : 0;
  for (size_t i = 0; i < r.size(); ++i)
    r[i] = static_cast<W>(static_cast<W>(x[base + i]) * static_cast<W>(y[base + i]));
  return From<W>(r);
}
template <class N, class W>
V128 ExtAddPairwise(const V128& a) {
  auto x = As<N>(a);
  Arr<W> r;
  for (size_t i = 0; i < r.size(); ++i)
    r[i] = static_cast<W>(static_cast<W>(x[2 * i]) + static_cast<W>(x[2 * i + 1]));
  return From<W>(r);
}

template <class T>
V128 Shl(const V128& a, uint32_t s) {
  using U = std::make_unsigned_t<T>;
  s &= sizeof(T) * 8 - 1;
  return Map<U>(a, [s](U e) { return static_cast<U>(e << s); });
}
template <class T>
V128 Shr(const V128& a, uint32_t s) {
  s &= sizeof(T) * 8 - 1;
  return Map<T>(a, [s](T e) { return static_cast<T>(e >> s); });
}

template <class T>
V128 Splat(uint64_t bits) {
  Arr<T> r;
  T v;
  std::memcpy(&v, &bits, sizeof(T));
  r.fill(v);
  return From<T>(r);
}

// Add, sub and mul wrap: computed on unsigned lanes.
template <class T>
V128 Add(const V128& a, const V128& b) {
  using U = std::make_unsigned_t<T>;
  return Zip<U>(a, b, [](U x, U y) { return static_cast<U>(x + y); });
}
template <class T>
V128 Sub(const V128& a, const V128& b) {
  using U = std::make_unsigned_t<T>;
  return Zip<U>(a, b, [](U x, U y) { return static_cast<U>(x - y); });
}
template <class T>
V128 Mul(const V128& a, const V128& b) {
  using U = std::make_unsigned_t<T>;
  using P = std::conditional_t<(sizeof(U) < 4), uint32_t, U>;
  return Zip<U>(a, b,
                [](U x, U y) { return static_cast<U>(static_cast<P>(x) * static_cast<P>(y)); });
}

// One bit pattern per integer lane width, for comparisons.
template <class T>
V128 IntCmp(const V128& a, const V128& b, int which) {
  using U = std::make_unsigned_t<T>;
  switch (which) {
    case 0:
      return Cmp<T, T>(a, b, [](T x, T y) { return x == y; });
    case 1:
      return Cmp<T, T>(a, b, [](T x, T y) { return x != y; });
    case 2:
      return Cmp<T, T>(a, b, [](T x, T y) { return x < y; });
    case 3:
      return Cmp<U, U>(a, b, [](U x, U y) { return x < y; });
    case 4:
      return Cmp<T, T>(a, b, [](T x, T y) { return x > y; });
    case 5:
      return Cmp<U, U>(a, b, [](U x, U y) { return x > y; });
    case 6:
      return Cmp<T, T>(a, b, [](T x, T y) { return x <= y; });
    case 7:
      return Cmp<U, U>(a, b, [](U x, U y) { return x <= y; });
    case 8:
      return Cmp<T, T>(a, b, [](T x, T y) { return x >= y; });
    default:
      return Cmp<U, U>(a, b, [](U x, U y) { return x >= y; });
  }
}
template <class F, class M>
V128 FloatCmp(const V128& a, const V128& b, int which) {
  switch (which) {
    case 0:
      return Cmp<F, M>(a, b, [](F x, F y) { return x == y; });
    case 1:
      return Cmp<F, M>(a, b, [](F x, F y) { return x != y; });
    case 2:
      return Cmp<F, M>(a, b, [](F x, F y) { return x < y; });
    case 3:
      return Cmp<F, M>(a, b, [](F x, F y) { return x > y; });
    case 4:
      return Cmp<F, M>(a, b, [](F x, F y) { return x <= y; });
    default:
      return Cmp<F, M>(a, b, [](F x, F y) { return x >= y; });
  }
}

template <class F>
V128 FloatUnary(const V128& a, int which) {
  using M = std::conditional_t<sizeof(F) == 4, uint32_t, uint64_t>;
  constexpr M sign = M(1) << (sizeof(F) * 8 - 1);
  switch (which) {
    case 0:
      return Map<M>(a, [](M e) { return e & ~sign; });  // abs
    case 1:
      return Map<M>(a, [](M e) { return e ^ sign; });  // neg
    case 2:
      return Map<F>(a, [](F e) { return Round<F>(std::sqrt, e); });
    case 3:
      return Map<F>(a, [](F e) { return Round<F>(std::ceil, e); });
    case 4:
      return Map<F>(a, [](F e) { return Round<F>(std::floor, e); });
    case 5:
      return Map<F>(a, [](F e) { return Round<F>(std::trunc, e); });
    default:
      return Map<F>(a, [](F e) { return Round<F>(std::nearbyint, e); });
  }
}
template <class F>
V128 FloatBinary(const V128& a, const V128& b, int which) {
  switch (which) {
    case 0:
      return Zip<F>(a, b, [](F x, F y) { return x + y; });
    case 1:
      return Zip<F>(a, b, [](F x, F y) { return x - y; });
    case 2:
      return Zip<F>(a, b, [](F x, F y) { return x * y; });
    case 3:
      return Zip<F>(a, b, [](F x, F y) { return x / y; });
    case 4:
      return Zip<F>(a, b, [](F x, F y) { return FMin(x, y); });
    case 5:
      return Zip<F>(a, b, [](F x, F y) { return FMax(x, y); });
    case 6:
      return Zip<F>(a, b, [](F x, F y) { return y < x ? y : x; });  // pmin
    default:
      return Zip<F>(a, b, [](F x, F y) { return x < y ? y : x; });  // pmax
  }
}

// Integer lane operations shared by the i8/i16/i32/i64 rows.
template <class T>
V128 IntBinary(const V128& a, const V128& b, int which) {
  using U = std::make_unsigned_t<T>;
  switch (which) {
    case 0:
      return Add<T>(a, b);
    case 1:
      return Sub<T>(a, b);
    case 2:
      return Mul<T>(a, b);
    case 3:
      return Zip<T>(a, b, [](T x, T y) { return Sat<T>(int64_t(x) + y); });
    case 4:
      return Zip<U>(a, b, [](U x, U y) { return Sat<U>(int64_t(x) + y); });
    case 5:
      return Zip<T>(a, b, [](T x, T y) { return Sat<T>(int64_t(x) - y); });
    case 6:
      return Zip<U>(a, b, [](U x, U y) { return Sat<U>(int64_t(x) - y); });
    case 7:
      return Zip<T>(a, b, [](T x, T y) { return x < y ? x : y; });
    case 8:
      return Zip<U>(a, b, [](U x, U y) { return x < y ? x : y; });
    case 9:
      return Zip<T>(a, b, [](T x, T y) { return x > y ? x : y; });
    case 10:
      return Zip<U>(a, b, [](U x, U y) { return x > y ? x : y; });
    default:
      return Zip<U>(a, b, [](U x, U y) { return (uint64_t(x) + y + 1) / 2; });  // avgr_u
  }
}

}  // namespace

const char* ExecSimd(const Instr& in, uint64_t*& sp, uint8_t* mem, uint64_t mem_size,
                     const uint64_t* consts) {
  uint32_t op = in.op - kOpSimd;
  auto pop = [&] {
    sp -= 2;
    return V128{sp[0], sp[1]};
  };
  auto push = [&](V128 v) {
    sp[0] = v.lo;
    sp[1] = v.hi;
    sp += 2;
  };
  auto pop_scalar = [&] { return *--sp; };
  auto push_scalar = [&](uint64_t v) { *sp++ = v; };
  auto address = [&](uint64_t base, size_t n, uint64_t* ea) {
    *ea = static_cast<uint32_t>(base) + static_cast<uint64_t>(in.a);
    return *ea + n <= mem_size;
  };
  constexpr const char* kOob = "out of bounds memory access";

  switch (op) {
    case 0x00:
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x06:
    case 0x07:
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0x5C:
    case 0x5D: {
      static constexpr uint8_t kBytes[] = {16, 8, 8, 8, 8, 8, 8, 1, 2, 4, 8};
      size_t n = op <= 0x0A ? kBytes[op] : (op == 0x5C ? 4 : 8);
      uint64_t ea;
      if (!address(pop_scalar(), n, &ea)) return kOob;
      uint8_t buf[16] = {};
      std::memcpy(buf, mem + ea, n);
      V128 raw;
      std::memcpy(&raw, buf, 16);
      switch (op) {
        case 0x01:
          push(Extend<int8_t, int16_t>(raw, false));
          break;
        case 0x02:
          push(Extend<uint8_t, uint16_t>(raw, false));
          break;
        case 0x03:
          push(Extend<int16_t, int32_t>(raw, false));
          break;
        case 0x04:
          push(Extend<uint16_t, uint32_t>(raw, false));
          break;
        case 0x05:
          push(Extend<int32_t, int64_t>(raw, false));
          break;
        case 0x06:
          push(Extend<uint32_t, uint64_t>(raw, false));
          break;
        case 0x07:
          push(Splat<uint8_t>(raw.lo));
          break;
        case 0x08:
          push(Splat<uint16_t>(raw.lo));
          break;
        case 0x09:
          push(Splat<uint32_t>(raw.lo));
          break;
        case 0x0A:
          push(Splat<uint64_t>(raw.lo));
          break;
        default:
          push(raw);
          break;  // v128.load, load32_zero, load64_zero
      }
      return nullptr;
    }
    case 0x0B: {
      V128 v = pop();
      uint64_t ea;
      if (!address(pop_scalar(), 16, &ea)) return kOob;
      std::memcpy(mem + ea, &v, 16);
      return nullptr;
    }
    case 0x54:
    case 0x55:
    case 0x56:
    case 0x57: {
      size_t n = size_t(1) << (op - 0x54);
      V128 v = pop();
      uint64_t ea;
      if (!address(pop_scalar(), n, &ea)) return kOob;
      uint8_t buf[16];
      std::memcpy(buf, &v, 16);
      std::memcpy(buf + in.x * n, mem + ea, n);
      std::memcpy(&v, buf, 16);
      push(v);
      return nullptr;
    }
    case 0x58:
    case 0x59:
    case 0x5A:
    case 0x5B: {
      size_t n = size_t(1) << (op - 0x58);
      V128 v = pop();
      uint64_t ea;
      if (!address(pop_scalar(), n, &ea)) return kOob;
      uint8_t buf[16];
      std::memcpy(buf, &v, 16);
      std::memcpy(mem + ea, buf + in.x * n, n);
      return nullptr;
    }
    case 0x0C:
      push({consts[in.a], consts[in.a + 1]});
      return nullptr;
    case 0x0D: {
      V128 b = pop(), a = pop();
      auto x = As<uint8_t>(a), y = As<uint8_t>(b);
      auto idx = As<uint8_t>({consts[in.a], consts[in.a + 1]});
      Arr<uint8_t> r;
      for (size_t i = 0; i < 16; ++i) r[i] = idx[i] < 16 ? x[idx[i]] : y[idx[i] - 16];
      push(From<uint8_t>(r));
      return nullptr;
    }
    case 0x0E: {
      V128 b = pop(), a = pop();
      auto x = As<uint8_t>(a), idx = As<uint8_t>(b);
      Arr<uint8_t> r;
      for (size_t i = 0; i < 16; ++i) r[i] = idx[i] < 16 ? x[idx[i]] : 0;
      push(From<uint8_t>(r));
      return nullptr;
    }
    case 0x0F:
      push(Splat<uint8_t>(pop_scalar()));
      return nullptr;
    case 0x10:
      push(Splat<uint16_t>(pop_scalar()));
      return nullptr;
    case 0x11:
    case 0x13:
      push(Splat<uint32_t>(pop_scalar()));
      return nullptr;
    case 0x12:
    case 0x14:
      push(Splat<uint64_t>(pop_scalar()));
      return nullptr;
    case 0x15:
      push_scalar(static_cast<uint32_t>(int32_t(As<int8_t>(pop())[in.x])));
      return nullptr;
    case 0x16:
      push_scalar(As<uint8_t>(pop())[in.x]);
      return nullptr;
    case 0x18:
      push_scalar(static_cast<uint32_t>(int32_t(As<int16_t>(pop())[in.x])));
      return nullptr;
    case 0x19:
      push_scalar(As<uint16_t>(pop())[in.x]);
      return nullptr;
    case 0x1B:
    case 0x1F:
      push_scalar(As<uint32_t>(pop())[in.x]);
      return nullptr;
    case 0x1D:
    case 0x21:
      push_scalar(As<uint64_t>(pop())[in.x]);
      return nullptr;
    case 0x17:
    case 0x1A:
    case 0x1C:
    case 0x20:
    case 0x1E:
    case 0x22: {
      uint64_t s = pop_scalar();
      V128 v = pop();
      uint8_t buf[16];
      std::memcpy(buf, &v, 16);
      size_t n = op == 0x17 ? 1 : op == 0x1A ? 2 : (op == 0x1C || op == 0x20) ? 4 : 8;
      std::memcpy(buf + in.x * n, &s, n);
      std::memcpy(&v, buf, 16);
      push(v);
      return nullptr;
    }
    case 0x4D: {
      V128 a = pop();
      push({~a.lo, ~a.hi});
      return nullptr;
    }
    case 0x4E:
    case 0x4F:
    case 0x50:
    case 0x51: {
      V128 b = pop(), a = pop();
      switch (op) {
        case 0x4E:
          push({a.lo & b.lo, a.hi & b.hi});
          break;
        case 0x4F:
          push({a.lo & ~b.lo, a.hi & ~b.hi});
          break;
        case 0x50:
          push({a.lo | b.lo, a.hi | b.hi});
          break;
        default:
          push({a.lo ^ b.lo, a.hi ^ b.hi});
          break;
      }
      return nullptr;
    }
    case 0x52: {
      V128 c = pop(), b = pop(), a = pop();
      push({(a.lo & c.lo) | (b.lo & ~c.lo), (a.hi & c.hi) | (b.hi & ~c.hi)});
      return nullptr;
    }
    case 0x53: {
      V128 a = pop();
      push_scalar((a.lo | a.hi) != 0);
      return nullptr;
    }
  }
  if (op >= 0x23 && op <= 0x4C) {
    V128 b = pop(), a = pop();
    if (op <= 0x2C)
      push(IntCmp<int8_t>(a, b, op - 0x23));
    else if (op <= 0x36)
      push(IntCmp<int16_t>(a, b, op - 0x2D));
    else if (op <= 0x40)
      push(IntCmp<int32_t>(a, b, op - 0x37));
    else if (op <= 0x46)
      push(FloatCmp<float, int32_t>(a, b, op - 0x41));
    else
      push(FloatCmp<double, int64_t>(a, b, op - 0x47));
    return nullptr;
  }
  // Shifts take an i32 count above the vector.
  switch (op) {
    case 0x6B:
    case 0x6C:
    case 0x6D:
    case 0x8B:
    case 0x8C:
    case 0x8D:
    case 0xAB:
    case 0xAC:
    case 0xAD:
    case 0xCB:
    case 0xCC:
    case 0xCD: {
      uint32_t s = static_cast<uint32_t>(pop_scalar());
      V128 a = pop();
      switch (op) {
        case 0x6B:
          push(Shl<int8_t>(a, s));
          break;
        case 0x6C:
          push(Shr<int8_t>(a, s));
          break;
        case 0x6D:
          push(Shr<uint8_t>(a, s));
          break;
        case 0x8B:
          push(Shl<int16_t>(a, s));
          break;
        case 0x8C:
          push(Shr<int16_t>(a, s));
          break;
        case 0x8D:
          push(Shr<uint16_t>(a, s));
          break;
        case 0xAB:
          push(Shl<int32_t>(a, s));
          break;
        case 0xAC:
          push(Shr<int32_t>(a, s));
          break;
        case 0xAD:
          push(Shr<uint32_t>(a, s));
          break;
        case 0xCB:
          push(Shl<int64_t>(a, s));
          break;
        case 0xCC:
          push(Shr<int64_t>(a, s));
          break;
        default:
          push(Shr<uint64_t>(a, s));
          break;
      }
      return nullptr;
    }
    case 0x63:
      push_scalar(AllTrue<int8_t>(pop()));
      return nullptr;
    case 0x64:
      push_scalar(Bitmask<int8_t>(pop()));
      return nullptr;
    case 0x83:
      push_scalar(AllTrue<int16_t>(pop()));
      return nullptr;
    case 0x84:
      push_scalar(Bitmask<int16_t>(pop()));
      return nullptr;
    case 0xA3:
      push_scalar(AllTrue<int32_t>(pop()));
      return nullptr;
    case 0xA4:
      push_scalar(Bitmask<int32_t>(pop()));
      return nullptr;
    case 0xC3:
      push_scalar(AllTrue<int64_t>(pop()));
      return nullptr;
    case 0xC4:
      push_scalar(Bitmask<int64_t>(pop()));
      return nullptr;
  }
  SimdSig sig = SimdSignature(op);
  if (sig.kind != SimdKind::kPlain) return "internal error: SIMD instruction";
  if (sig.in[1] == 0) {
    V128 a = pop();
    V128 r;
    switch (op) {
      case 0x5E: {
        auto x = As<double>(a);
        Arr<float> o = {static_cast<float>(x[0]), static_cast<float>(x[1]), 0, 0};
        r = From<float>(o);
        break;
      }
      case 0x5F: {
        auto x = As<float>(a);
        r = From<double>({static_cast<double>(x[0]), static_cast<double>(x[1])});
        break;
      }
      case 0x60:
        r = Map<int8_t>(a, Abs<int8_t>);
        break;
      case 0x61:
        r = Map<uint8_t>(a, [](uint8_t e) { return uint8_t(0u - e); });
        break;
      case 0x62:
        r = Map<uint8_t>(a, [](uint8_t e) { return std::popcount(e); });
        break;
      case 0x67:
        r = FloatUnary<float>(a, 3);
        break;
      case 0x68:
        r = FloatUnary<float>(a, 4);
        break;
      case 0x69:
        r = FloatUnary<float>(a, 5);
        break;
      case 0x6A:
        r = FloatUnary<float>(a, 6);
        break;
      case 0x74:
        r = FloatUnary<double>(a, 3);
        break;
      case 0x75:
        r = FloatUnary<double>(a, 4);
        break;
      case 0x7A:
        r = FloatUnary<double>(a, 5);
        break;
      case 0x94:
        r = FloatUnary<double>(a, 6);
        break;
      case 0x7C:
        r = ExtAddPairwise<int8_t, int16_t>(a);
        break;
      case 0x7D:
        r = ExtAddPairwise<uint8_t, uint16_t>(a);
        break;
      case 0x7E:
        r = ExtAddPairwise<int16_t, int32_t>(a);
        break;
      case 0x7F:
        r = ExtAddPairwise<uint16_t, uint32_t>(a);
        break;
      case 0x80:
        r = Map<int16_t>(a, Abs<int16_t>);
        break;
      case 0x81:
        r = Map<uint16_t>(a, [](uint16_t e) { return uint16_t(0u - e); });
        break;
      case 0x87:
        r = Extend<int8_t, int16_t>(a, false);
        break;
      case 0x88:
        r = Extend<int8_t, int16_t>(a, true);
        break;
      case 0x89:
        r = Extend<uint8_t, uint16_t>(a, false);
        break;
      case 0x8A:
        r = Extend<uint8_t, uint16_t>(a, true);
        break;
      case 0xA0:
        r = Map<int32_t>(a, Abs<int32_t>);
        break;
      case 0xA1:
        r = Map<uint32_t>(a, [](uint32_t e) { return 0u - e; });
        break;
      case 0xA7:
        r = Extend<int16_t, int32_t>(a, false);
        break;
      case 0xA8:
        r = Extend<int16_t, int32_t>(a, true);
        break;
      case 0xA9:
        r = Extend<uint16_t, uint32_t>(a, false);
        break;
      case 0xAA:
        r = Extend<uint16_t, uint32_t>(a, true);
        break;
      case 0xC0:
        r = Map<int64_t>(a, Abs<int64_t>);
        break;
      case 0xC1:
        r = Map<uint64_t>(a, [](uint64_t e) { return 0ull - e; });
        break;
      case 0xC7:
        r = Extend<int32_t, int64_t>(a, false);
        break;
      case 0xC8:
        r = Extend<int32_t, int64_t>(a, true);
        break;
      case 0xC9:
        r = Extend<uint32_t, uint64_t>(a, false);
        break;
      case 0xCA:
        r = Extend<uint32_t, uint64_t>(a, true);
        break;
      case 0xE0:
        r = FloatUnary<float>(a, 0);
        break;
      case 0xE1:
        r = FloatUnary<float>(a, 1);
        break;
      case 0xE3:
        r = FloatUnary<float>(a, 2);
        break;
      case 0xEC:
        r = FloatUnary<double>(a, 0);
        break;
      case 0xED:
        r = FloatUnary<double>(a, 1);
        break;
      case 0xEF:
        r = FloatUnary<double>(a, 2);
        break;
      case 0xF8: {
        auto x = As<float>(a);
        Arr<int32_t> o;
        for (size_t i = 0; i < 4; ++i) o[i] = TruncSat<int32_t, float>(x[i]);
        r = From<int32_t>(o);
        break;
      }
      case 0xF9: {
        auto x = As<float>(a);
        Arr<uint32_t> o;
        for (size_t i = 0; i < 4; ++i) o[i] = TruncSat<uint32_t, float>(x[i]);
        r = From<uint32_t>(o);
        break;
      }
      case 0xFA: {
        auto x = As<int32_t>(a);
        Arr<float> o;
        for (size_t i = 0; i < 4; ++i) o[i] = static_cast<float>(x[i]);
        r = From<float>(o);
        break;
      }
      case 0xFB: {
        auto x = As<uint32_t>(a);
        Arr<float> o;
        for (size_t i = 0; i < 4; ++i) o[i] = static_cast<float>(x[i]);
        r = From<float>(o);
        break;
      }
      case 0xFC: {
        auto x = As<double>(a);
        r = From<int32_t>({TruncSat<int32_t, double>(x[0]), TruncSat<int32_t, double>(x[1]), 0, 0});
        break;
      }
      case 0xFD: {
        auto x = As<double>(a);
        r = From<uint32_t>(
            {TruncSat<uint32_t, double>(x[0]), TruncSat<uint32_t, double>(x[1]), 0, 0});
        break;
      }
      case 0xFE: {
        auto x = As<int32_t>(a);
        r = From<double>({static_cast<double>(x[0]), static_cast<double>(x[1])});
        break;
      }
      default: {  // 0xFF
        auto x = As<uint32_t>(a);
        r = From<double>({static_cast<double>(x[0]), static_cast<double>(x[1])});
        break;
      }
    }
    push(r);
    return nullptr;
  }
  V128 b = pop(), a = pop();
  V128 r;
  switch (op) {
    case 0x65:
      r = Narrow<int16_t, int8_t>(a, b);
      break;
    case 0x66:
      r = Narrow<int16_t, uint8_t>(a, b);
      break;
    case 0x85:
      r = Narrow<int32_t, int16_t>(a, b);
      break;
    case 0x86:
      r = Narrow<int32_t, uint16_t>(a, b);
      break;
    case 0x6E:
      r = IntBinary<int8_t>(a, b, 0);
      break;
    case 0x6F:
      r = IntBinary<int8_t>(a, b, 3);
      break;
    case 0x70:
      r = IntBinary<int8_t>(a, b, 4);
      break;
    case 0x71:
      r = IntBinary<int8_t>(a, b, 1);
      break;
    case 0x72:
      r = IntBinary<int8_t>(a, b, 5);
      break;
    case 0x73:
      r = IntBinary<int8_t>(a, b, 6);
      break;
    case 0x76:
      r = IntBinary<int8_t>(a, b, 7);
      break;
    case 0x77:
      r = IntBinary<int8_t>(a, b, 8);
      break;
    case 0x78:
      r = IntBinary<int8_t>(a, b, 9);
      break;
    case 0x79:
      r = IntBinary<int8_t>(a, b, 10);
      break;
    case 0x7B:
      r = IntBinary<int8_t>(a, b, 11);
      break;
    case 0x82:
      r = Zip<int16_t>(
          a, b, [](int16_t x, int16_t y) { return Sat<int16_t>((int32_t(x) * y + 0x4000) >> 15); });
      break;
    case 0x8E:
      r = IntBinary<int16_t>(a, b, 0);
      break;
    case 0x8F:
      r = IntBinary<int16_t>(a, b, 3);
      break;
    case 0x90:
      r = IntBinary<int16_t>(a, b, 4);
      break;
    case 0x91:
      r = IntBinary<int16_t>(a, b, 1);
      break;
    case 0x92:
      r = IntBinary<int16_t>(a, b, 5);
      break;
    case 0x93:
      r = IntBinary<int16_t>(a, b, 6);
      break;
    case 0x95:
      r = IntBinary<int16_t>(a, b, 2);
      break;
    case 0x96:
      r = IntBinary<int16_t>(a, b, 7);
      break;
    case 0x97:
      r = IntBinary<int16_t>(a, b, 8);
      break;
    case 0x98:
      r = IntBinary<int16_t>(a, b, 9);
      break;
    case 0x99:
      r = IntBinary<int16_t>(a, b, 10);
      break;
    case 0x9B:
      r = IntBinary<int16_t>(a, b, 11);
      break;
    case 0x9C:
      r = ExtMul<int8_t, int16_t>(a, b, false);
      break;
    case 0x9D:
      r = ExtMul<int8_t, int16_t>(a, b, true);
      break;
    case 0x9E:
      r = ExtMul<uint8_t, uint16_t>(a, b, false);
      break;
    case 0x9F:
      r = ExtMul<uint8_t, uint16_t>(a, b, true);
      break;
    case 0xAE:
      r = IntBinary<int32_t>(a, b, 0);
      break;
    case 0xB1:
      r = IntBinary<int32_t>(a, b, 1);
      break;
    case 0xB5:
      r = IntBinary<int32_t>(a, b, 2);
      break;
    case 0xB6:
      r = IntBinary<int32_t>(a, b, 7);
      break;
    case 0xB7:
      r = IntBinary<int32_t>(a, b, 8);
      break;
    case 0xB8:
      r = IntBinary<int32_t>(a, b, 9);
      break;
    case 0xB9:
      r = IntBinary<int32_t>(a, b, 10);
      break;
    case 0xBA: {
      auto x = As<int16_t>(a), y = As<int16_t>(b);
      Arr<uint32_t> o;
      for (size_t i = 0; i < 4; ++i)
        o[i] = static_cast<uint32_t>(int64_t(x[2 * i]) * y[2 * i] +
                                     int64_t(x[2 * i + 1]) * y[2 * i + 1]);
      r = From<uint32_t>(o);
      break;
    }
    case 0xBC:
      r = ExtMul<int16_t, int32_t>(a, b, false);
      break;
    case 0xBD:
      r = ExtMul<int16_t, int32_t>(a, b, true);
      break;
    case 0xBE:
      r = ExtMul<uint16_t, uint32_t>(a, b, false);
      break;
    case 0xBF:
      r = ExtMul<uint16_t, uint32_t>(a, b, true);
      break;
    case 0xCE:
      r = IntBinary<int64_t>(a, b, 0);
      break;
    case 0xD1:
      r = IntBinary<int64_t>(a, b, 1);
      break;
    case 0xD5:
      r = IntBinary<int64_t>(a, b, 2);
      break;
    case 0xD6:
      r = IntCmp<int64_t>(a, b, 0);
      break;
    case 0xD7:
      r = IntCmp<int64_t>(a, b, 1);
      break;
    case 0xD8:
      r = IntCmp<int64_t>(a, b, 2);
      break;
    case 0xD9:
      r = IntCmp<int64_t>(a, b, 4);
      break;
    case 0xDA:
      r = IntCmp<int64_t>(a, b, 6);
      break;
    case 0xDB:
      r = IntCmp<int64_t>(a, b, 8);
      break;
    case 0xDC:
      r = ExtMul<int32_t, int64_t>(a, b, false);
      break;
    case 0xDD:
      r = ExtMul<int32_t, int64_t>(a, b, true);
      break;
    case 0xDE:
      r = ExtMul<uint32_t, uint64_t>(a, b, false);
      break;
    case 0xDF:
      r = ExtMul<uint32_t, uint64_t>(a, b, true);
      break;
    default:
      if (op >= 0xE4 && op <= 0xEB)
        r = FloatBinary<float>(a, b, op - 0xE4);
      else if (op >= 0xF0 && op <= 0xF7)
        r = FloatBinary<double>(a, b, op - 0xF0);
      else
        return "internal error: SIMD instruction";
  }
  push(r);
  return nullptr;
}

}  // namespace wasm
