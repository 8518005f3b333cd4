/*
 * Decimal arithmetic on values held either as an int64 in small_ or, when dec_ is set, as a big
 * coefficient times a power of ten. FromBig chooses between the two and gives equal values one
 * form, which Sign, AsInt64 and Hash rely on. The operations try int64 first; on overflow or with
 * a Dec operand they fetch coefficients and exponents through GetDec, compute on BigInt and hand
 * the result back to FromBig. Among them only Div can fall back to double.
 */
#include "rego/number.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>

namespace rego {

// Yields the single form of coef * 10^exp: 1200 * 10^0 is stripped to 12 * 10^2 and stored as the
// int64 1200, while 15 * 10^-1 stays a Dec. A Dec is therefore never zero, and never an integer
// that fits int64.
Number Number::FromBig(const BigInt& coef_in, int64_t exp) {
  if (coef_in.IsZero()) return Number(0);
  BigInt coef = coef_in;
  // Strip trailing zeros into the exponent so equal values share one form.
  while (coef.EndsWithZero()) {
    uint32_t rem;
    // Tries nine zeros at once; if fewer are left, `coef` is still intact because the quotient
    // went to `q`, and a single zero is removed instead.
    BigInt q = coef.DivSmall(1000000000u, &rem);
    if (rem == 0) {
      coef = q;
      exp += 9;
      continue;
    }
    coef = coef.DivSmall(10, nullptr);
    ++exp;
  }
  // 10^19 already exceeds int64, so larger exponents are not worth scaling.
  if (exp >= 0 && exp < 19) {
    BigInt scaled = coef.MulPow10(exp);
    if (scaled.FitsInt64()) return Number(scaled.ToInt64());
  }
  Number n;
  n.dec_ = std::make_shared<const Dec>(Dec{std::move(coef), exp});
  return n;
}

std::optional<Number> Number::Parse(std::string_view s) {
  std::optional<Number> n = ParseText(s);
  // `1.0` is stored as the integer 1, so only this flag remembers that it was spelled as a float.
  if (n) n->written_as_float_ = s.find_first_of(".eE") != std::string_view::npos;
  return n;
}

std::optional<Number> Number::ParseText(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  std::string digits;
  int64_t exp = 0;
  bool any = false;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') digits += s[i++], any = true;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') digits += s[i++], --exp, any = true;
  }
  if (!any) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) eneg = s[i++] == '-';
    if (i >= s.size()) return std::nullopt;
    int64_t e = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Keeps `e` below 10^9 so that a long exponent cannot overflow; further digits are still
      // consumed for the end-of-text check.
      if (e < 100000000) e = e * 10 + (s[i] - '0');
      ++i;
    }
    exp += eneg ? -e : e;
  }
  if (i != s.size()) return std::nullopt;
  // Fast path: short integers.
  if (exp == 0 && digits.size() < 19) {
    int64_t v = std::strtoll(digits.c_str(), nullptr, 10);
    return Number(neg ? -v : v);
  }
  size_t nz = digits.find_first_not_of('0');
  if (nz == std::string::npos) return Number(0);
  auto b = BigInt::Parse(std::string_view(digits).substr(nz));
  if (!b) return std::nullopt;
  return FromBig(neg ? -*b : *b, exp);
}

Number Number::FromDouble(double d) {
  if (std::isnan(d) || std::isinf(d)) return Number(0);
  // The bound lies under 2^53, so the conversion of a whole double is exact.
  if (d == std::floor(d) && std::fabs(d) < 9e15) return Number(int64_t(d));
  char buf[64];
  // Takes the fewest digits that read back as the same double, so 0.1 becomes `0.1` and not its
  // long binary expansion. 17 digits suffice for an IEEE double.
  for (int prec = 1; prec <= 17; ++prec) {
    snprintf(buf, sizeof buf, "%.*g", prec, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  return *Parse(buf);
}

void Number::GetDec(BigInt* coef, int64_t* exp) const {
  if (dec_) {
    *coef = dec_->coef;
    *exp = dec_->exp;
  } else {
    *coef = BigInt(small_);
    *exp = 0;
  }
}

int Number::Sign() const {
  if (!dec_) return small_ < 0 ? -1 : small_ > 0 ? 1 : 0;
  return dec_->coef.Negative() ? -1 : 1;
}

std::optional<int64_t> Number::AsInt64() const {
  if (!dec_) return small_;
  // A Dec is either fractional or outside the int64 range.
  return std::nullopt;
}

double Number::ToDouble() const {
  if (!dec_) return double(small_);
  return std::strtod(ToString().c_str(), nullptr);
}

std::string Number::ToString() const {
  if (!dec_) return std::to_string(small_);
  std::string digits = dec_->coef.ToString();
  bool neg = false;
  if (digits[0] == '-') {
    neg = true;
    digits.erase(0, 1);
  }
  int64_t exp = dec_->exp;
  int64_t n = int64_t(digits.size());
  // 12345 * 10^-2 has point 3 and prints 123.45; 5 * 10^-3 has point -2 and prints 0.005; 15 *
  // 10^-9 has point -7 and prints 1.5e-8.
  int64_t point = n + exp;  // position of the decimal point
  std::string out = neg ? "-" : "";
  if (exp >= 0 && point <= 400) {
    out += digits + std::string(size_t(exp), '0');
  } else if (exp < 0 && point > -6 && point <= 21) {
    if (point <= 0) {
      out += "0." + std::string(size_t(-point), '0') + digits;
    } else {
      out += digits.substr(0, size_t(point)) + "." + digits.substr(size_t(point));
    }
  } else {
    out += digits.substr(0, 1);
    if (n > 1) out += "." + digits.substr(1);
    int64_t e = point - 1;
    out += e < 0 ? "e-" : "e+";
    out += std::to_string(e < 0 ? -e : e);
  }
  return out;
}

int Number::Compare(const Number& a, const Number& b) {
  if (!a.dec_ && !b.dec_) return a.small_ < b.small_ ? -1 : a.small_ > b.small_ ? 1 : 0;
  int sa = a.Sign(), sb = b.Sign();
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  BigInt ca, cb;
  int64_t ea, eb;
  a.GetDec(&ca, &ea);
  b.GetDec(&cb, &eb);
  // Digit count plus exponent gives the magnitude: 99.5 is 995 * 10^-1, so 2, against 3 for 100.
  // Multiplying by `sa` reverses the order for negatives. When magnitudes tie, the exponents
  // differ only by the difference in digit counts, which keeps the scaling below small.
  int64_t ma = ca.DigitCount() + ea, mb = cb.DigitCount() + eb;
  if (ma != mb) return (ma < mb ? -1 : 1) * sa;
  if (ea > eb)
    ca = ca.MulPow10(ea - eb);
  else if (eb > ea)
    cb = cb.MulPow10(eb - ea);
  return BigInt::Compare(ca, cb);
}

Number Number::Add(const Number& a, const Number& b) {
  if (!a.dec_ && !b.dec_) {
    int64_t r;
    if (!__builtin_add_overflow(a.small_, b.small_, &r)) return Number(r);
  }
  BigInt ca, cb;
  int64_t ea, eb;
  a.GetDec(&ca, &ea);
  b.GetDec(&cb, &eb);
  // Both sides are scaled to the smaller exponent: 1.5 + 0.25 becomes 150 + 25 at 10^-2, which is
  // 1.75.
  int64_t e = std::min(ea, eb);
  return FromBig(ca.MulPow10(ea - e) + cb.MulPow10(eb - e), e);
}

Number Number::Neg() const {
  // INT64_MIN has no int64 counterpart, so it is negated as a BigInt.
  if (!dec_ && small_ != INT64_MIN) return Number(-small_);
  BigInt c;
  int64_t e;
  GetDec(&c, &e);
  return FromBig(-c, e);
}

Number Number::Sub(const Number& a, const Number& b) {
  if (!a.dec_ && !b.dec_) {
    int64_t r;
    if (!__builtin_sub_overflow(a.small_, b.small_, &r)) return Number(r);
  }
  return Add(a, b.Neg());
}

Number Number::Mul(const Number& a, const Number& b) {
  if (!a.dec_ && !b.dec_) {
    int64_t r;
    if (!__builtin_mul_overflow(a.small_, b.small_, &r)) return Number(r);
  }
  BigInt ca, cb;
  int64_t ea, eb;
  a.GetDec(&ca, &ea);
  b.GetDec(&cb, &eb);
  return FromBig(ca * cb, ea + eb);
}

std::optional<Number> Number::Div(const Number& a, const Number& b) {
  if (b.IsZero()) return std::nullopt;
  if (!a.dec_ && !b.dec_) {
    // -1 is kept out because INT64_MIN % -1 overflows; Neg handles that divisor.
    if (b.small_ != -1 && a.small_ % b.small_ == 0) return Number(a.small_ / b.small_);
    if (b.small_ == -1) return a.Neg();
  }
  if (a.IsInt() && b.IsInt()) {
    BigInt ca, cb, q, r;
    int64_t ea, eb;
    a.GetDec(&ca, &ea);
    b.GetDec(&cb, &eb);
    ca = ca.MulPow10(ea);
    cb = cb.MulPow10(eb);
    BigInt::DivMod(ca, cb, &q, &r);
    if (r.IsZero()) return FromBig(q, 0);
  }
  if (auto exact = DivDecimal(a, b)) return exact;
  return FromDouble(a.ToDouble() / b.ToDouble());
}

// A quotient whose decimal digits end is computed exactly (0.3 / 0.1 is
// 3, as the reference's big decimals give), for coefficients within 64 bits.
std::optional<Number> Number::DivDecimal(const Number& a, const Number& b) {
  BigInt ca, cb;
  int64_t ea, eb;
  a.GetDec(&ca, &ea);
  b.GetDec(&cb, &eb);
  // INT64_MIN is excluded as well, since its absolute value, needed below, does not fit.
  if (!ca.FitsInt64() || !cb.FitsInt64() || ca.ToInt64() == INT64_MIN || cb.ToInt64() == INT64_MIN)
    return std::nullopt;
  int64_t x = ca.ToInt64(), y = cb.ToInt64();
  int64_t g = std::gcd(x < 0 ? -x : x, y < 0 ? -y : y);
  y /= g;
  int64_t rest = y < 0 ? -y : y;
  int twos = 0, fives = 0;
  while (rest % 2 == 0) rest /= 2, ++twos;
  while (rest % 5 == 0) rest /= 5, ++fives;
  // A reduced fraction has finitely many decimals only if its denominator consists of twos and
  // fives. 1/8 has three twos, so k = 3 and 1000 / 8 = 125 at 10^-3 gives 0.125; 1/3 leaves 3
  // here.
  if (rest != 1) return std::nullopt;  // the digits go on
  int k = std::max(twos, fives);
  BigInt q, r;
  BigInt::DivMod(BigInt(x / g).MulPow10(k), BigInt(y), &q, &r);
  return FromBig(q, ea - eb - k);
}

std::optional<Number> Number::Rem(const Number& a, const Number& b) {
  if (!a.IsInt() || !b.IsInt() || b.IsZero()) return std::nullopt;
  if (!a.dec_ && !b.dec_) {
    // The remainder is 0 for any integer, and computing it for INT64_MIN would overflow.
    if (b.small_ == -1) return Number(0);
    return Number(a.small_ % b.small_);
  }
  BigInt ca, cb, r;
  int64_t ea, eb;
  a.GetDec(&ca, &ea);
  b.GetDec(&cb, &eb);
  BigInt::DivMod(ca.MulPow10(ea), cb.MulPow10(eb), nullptr, &r);
  return FromBig(r, 0);
}

Number Number::Floor() const {
  if (IsInt()) return *this;
  BigInt c, q;
  int64_t e;
  GetDec(&c, &e);
  BigInt::DivMod(c, BigInt(1).MulPow10(-e), &q, nullptr);
  Number n = FromBig(q, 0);
  // Relies on DivMod truncating toward zero: -2.5 is -25 / 10, giving -2, and one less is the
  // floor. Whole numbers have returned above, so something was always cut off.
  if (Sign() < 0) n = Sub(n, Number(1));
  return n;
}

Number Number::Ceil() const {
  if (IsInt()) return *this;
  Number f = Floor();
  return Add(f, Number(1));
}

Number Number::Round() const {
  if (IsInt()) return *this;
  // Half away from zero: floor(|x| + 0.5) with the sign put back.
  Number half = *Parse("0.5");
  // -2.5 goes through 2.5 + 0.5 = 3 and comes back as -3.
  Number r = Add(Abs(), half).Floor();
  return Sign() < 0 ? r.Neg() : r;
}

size_t Number::Hash() const {
  // Equal values must hash alike, which holds because FromBig leaves them one representation;
  // written_as_float_ takes no part.
  if (!dec_) return std::hash<int64_t>()(small_);
  return std::hash<std::string>()(dec_->coef.ToString()) ^ std::hash<int64_t>()(dec_->exp);
}

}  // namespace rego
