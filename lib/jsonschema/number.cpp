#include "jsonschema/number.h"

#include <cmath>
#include <cstdlib>

namespace jsonschema {

std::optional<Decimal> Decimal::Parse(std::string_view t) {
  Decimal d;
  size_t i = 0;
  if (i < t.size() && t[i] == '-') {
    d.neg_ = true;
    ++i;
  }
  std::string digits;
  int64_t point = -1;  // digits before the point
  size_t start = i;
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (c >= '0' && c <= '9') {
      digits += c;
    } else if (c == '.' && point < 0) {
      point = static_cast<int64_t>(digits.size());
    } else {
      break;
    }
  }
  if (digits.empty() || i == start) return std::nullopt;
  if (point < 0) point = static_cast<int64_t>(digits.size());
  int64_t e = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) eneg = t[i++] == '-';
    if (i >= t.size()) return std::nullopt;
    for (; i < t.size(); ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      // Exponents this large only say "huge" or "tiny"; clamp them.
      if (e < 1'000'000'000) e = e * 10 + (t[i] - '0');
    }
    if (eneg) e = -e;
  }
  if (i != t.size()) return std::nullopt;
  size_t lead = digits.find_first_not_of('0');
  if (lead == std::string::npos) {
    d.neg_ = false;
    return d;
  }
  size_t trail = digits.find_last_not_of('0');
  d.digits_ = digits.substr(lead, trail - lead + 1);
  d.exp_ = point - static_cast<int64_t>(lead) + e;
  return d;
}

bool Decimal::IsInteger() const {
  return digits_.empty() || exp_ >= static_cast<int64_t>(digits_.size());
}

int Decimal::Compare(const Decimal& a, const Decimal& b) {
  if (a.IsZero() && b.IsZero()) return 0;
  int sa = a.IsZero() ? 0 : (a.neg_ ? -1 : 1);
  int sb = b.IsZero() ? 0 : (b.neg_ ? -1 : 1);
  if (sa != sb) return sa < sb ? -1 : 1;
  // Same sign, both non-zero.
  int mag;
  if (a.exp_ != b.exp_) {
    mag = a.exp_ < b.exp_ ? -1 : 1;
  } else {
    int c = a.digits_.compare(b.digits_);
    mag = c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return sa < 0 ? -mag : mag;
}

bool Decimal::IsMultipleOf(const Decimal& m) const {
  if (m.IsZero()) return false;
  if (IsZero()) return true;
  // this = A × 10^(exp - len(A)), m = M × 10^(m.exp - len(M)) with A, M
  // integers. Scale both to the smaller power of ten and test A' mod M' == 0.
  int64_t ea = exp_ - static_cast<int64_t>(digits_.size());
  int64_t em = m.exp_ - static_cast<int64_t>(m.digits_.size());
  int64_t e = std::min(ea, em);
  int64_t za = ea - e, zm = em - e;  // zeros appended
  // M' must fit 64 bits for the exact path.
  if (m.digits_.size() + zm <= 18 && za < 100000) {
    uint64_t mm = std::strtoull(m.digits_.c_str(), nullptr, 10);
    for (int64_t i = 0; i < zm; ++i) mm *= 10;
    unsigned __int128 r = 0;
    for (char c : digits_) r = (r * 10 + (c - '0')) % mm;
    for (int64_t i = 0; i < za; ++i) r = (r * 10) % mm;
    return r == 0;
  }
  // A divisor with more than 18 significant digits: fall back to floating
  // point, which is what any peer does there.
  long double a = std::strtold(Canonical().c_str(), nullptr);
  long double b = std::strtold(m.Canonical().c_str(), nullptr);
  if (!std::isfinite(a) || !std::isfinite(b)) return false;
  long double q = a / b;
  return std::isfinite(q) && q == std::floor(q);
}

std::string Decimal::Canonical() const {
  if (digits_.empty()) return "0";
  std::string s = neg_ ? "-" : "";
  s += "0.";
  s += digits_;
  s += 'e';
  s += std::to_string(exp_);
  return s;
}

}  // namespace jsonschema
