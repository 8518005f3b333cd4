// Float semantics shared by the scalar and the SIMD instructions: NaN
// propagation of min/max, quieting of rounding results, range checks of
// float-to-integer truncation.
//
//   float m = wasm::FMin(a, b);                  // -0 below +0, NaN if either is
//   if (!wasm::TruncInRange<int32_t>(f)) trap;   // before static_cast<int32_t>(f)
#pragma once

#include <cmath>
#include <limits>
#include <type_traits>

namespace wasm {

template <class F>
F FMin(F a, F b) {
  if (std::isnan(a) || std::isnan(b)) return a + b;
  if (a == b) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}
template <class F>
F FMax(F a, F b) {
  if (std::isnan(a) || std::isnan(b)) return a + b;
  if (a == b) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}

// Rounding functions pass a signalling NaN through; arithmetic must quiet it.
template <class F>
F Round(F (*fn)(F), F x) {
  if (std::isnan(x)) return x + x;
  return fn(x);
}

// Whether truncating `f` gives a value of I: it must lie strictly between
// the neighbours of I's range (all exactly representable in F).
template <class I, class F>
bool TruncInRange(F f) {
  if constexpr (std::is_signed_v<I>) {
    constexpr F lo = static_cast<F>(std::numeric_limits<I>::min());
    constexpr F hi = -lo;
    if constexpr (sizeof(F) > sizeof(I)) return f > lo - 1 && f < hi;
    return f >= lo && f < hi;
  } else {
    constexpr F hi = static_cast<F>(std::numeric_limits<I>::max() / 2 + 1) * 2;
    return f > -1 && f < hi;
  }
}

// Saturating conversion; NaN gives zero.
template <class I, class F>
I TruncSat(F f) {
  if (std::isnan(f)) return 0;
  if (!TruncInRange<I, F>(f))
    return f < 0 ? std::numeric_limits<I>::min() : std::numeric_limits<I>::max();
  return static_cast<I>(f);
}

}  // namespace wasm
