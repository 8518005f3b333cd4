#include "rego/go_verbs.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace rego {

std::string GoIntegerVerb(const Number& n, char verb, std::string_view flags) {
  uint32_t base = verb == 'b' ? 2 : (verb == 'o' || verb == 'O') ? 8 : 16;
  const char* digits = verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string rev;
  bool neg = n.Sign() < 0;
  if (auto small = n.AsInt64()) {
    uint64_t u = neg ? uint64_t(0) - uint64_t(*small) : uint64_t(*small);
    do {
      rev += digits[u % base];
      u /= base;
    } while (u);
  } else {
    auto big = BigInt::Parse(n.Abs().ToString());
    BigInt x = big ? *big : BigInt();
    do {
      uint32_t rem = 0;
      x = x.DivSmall(base, &rem);
      rev += digits[rem];
    } while (!x.IsZero());
  }
  std::string out(rev.rbegin(), rev.rend());
  bool sharp = flags.find('#') != std::string_view::npos;
  if (verb == 'O')
    out = "0o" + out;
  else if (sharp && verb == 'b')
    out = "0b" + out;
  else if (sharp && verb == 'o' && out[0] != '0')
    out = "0" + out;
  else if (sharp && verb == 'x')
    out = "0x" + out;
  else if (sharp && verb == 'X')
    out = "0X" + out;
  if (neg)
    out = "-" + out;
  else if (flags.find('+') != std::string_view::npos)
    out = "+" + out;
  else if (flags.find(' ') != std::string_view::npos)
    out = " " + out;
  return out;
}

namespace {

// The sign, mantissa and binary exponent of a finite float: d == m * 2^e,
// as Go's strconv takes them apart (subnormals keep their small mantissa).
void Decompose(double d, bool* neg, uint64_t* m, int* e) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  *neg = bits >> 63;
  int exp = int((bits >> 52) & 0x7FF);
  *m = bits & ((uint64_t(1) << 52) - 1);
  if (exp == 0)
    exp = 1;
  else
    *m |= uint64_t(1) << 52;
  *e = exp - 1075;
}

}  // namespace

std::string GoFloatVerb(double d, char verb, int prec) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-Inf" : "+Inf";
  bool neg;
  uint64_t m;
  int e;
  Decompose(d, &neg, &m, &e);
  std::string sign = neg ? "-" : "";
  if (verb == 'b') return fmt::format("{}{}p{}{}", sign, m, e < 0 ? '-' : '+', std::abs(e));
  bool upper = verb == 'X';
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Normalise to 1.xxx (a mantissa of 61 bits whose top bit is 1 << 60).
  if (m == 0) {
    e = 0;
  } else {
    int shift = 60 - (63 - __builtin_clzll(m));
    m <<= shift;
    e -= shift;
    e += 60;
  }
  if (prec >= 0 && prec < 15) {
    // Round half to even at 4 * prec bits after the point.
    int drop = 60 - 4 * prec;
    uint64_t half = uint64_t(1) << (drop - 1), mask = (uint64_t(1) << drop) - 1;
    uint64_t rest = m & mask;
    m &= ~mask;
    if (rest > half || (rest == half && (m >> drop) & 1)) m += uint64_t(1) << drop;
    if (m >> 61) {
      m >>= 1;
      ++e;
    }
  }
  std::string frac;
  uint64_t f = m & ((uint64_t(1) << 60) - 1);
  for (int i = 0; i < 15; ++i) frac += digits[(f >> (56 - 4 * i)) & 15];
  if (prec < 0) {
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
  } else {
    frac.resize(size_t(prec), '0');
  }
  std::string out = sign + (upper ? "0X" : "0x") + (m ? "1" : "0");
  if (!frac.empty()) out += "." + frac;
  out += fmt::format("{}{}{:02}", upper ? 'P' : 'p', e < 0 ? '-' : '+', std::abs(e));
  return out;
}

}  // namespace rego
