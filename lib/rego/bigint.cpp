#include "rego/bigint.h"

#include <algorithm>
#include <cmath>

namespace rego {

namespace {
constexpr uint32_t kBase = 1000000000u;
}

BigInt::BigInt(int64_t v) {
  neg_ = v < 0;
  uint64_t m = neg_ ? uint64_t(0) - uint64_t(v) : uint64_t(v);
  while (m) {
    limbs_.push_back(uint32_t(m % kBase));
    m /= kBase;
  }
}

std::optional<BigInt> BigInt::Parse(std::string_view s) {
  BigInt r;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    r.neg_ = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  for (size_t end = s.size(); end > 0;) {
    size_t start = end >= 9 ? end - 9 : 0;
    uint32_t limb = 0;
    for (size_t i = start; i < end; ++i) limb = limb * 10 + uint32_t(s[i] - '0');
    r.limbs_.push_back(limb);
    end = start;
  }
  r.Trim();
  return r;
}

void BigInt::Trim() {
  while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
  if (limbs_.empty()) neg_ = false;
}

bool BigInt::FitsInt64() const {
  if (limbs_.size() > 3) return false;
  unsigned __int128 m = 0;
  for (size_t i = limbs_.size(); i-- > 0;) m = m * kBase + limbs_[i];
  if (neg_) return m <= (unsigned __int128)(uint64_t(1) << 63);
  return m <= (unsigned __int128)INT64_MAX;
}

int64_t BigInt::ToInt64() const {
  unsigned __int128 m = 0;
  for (size_t i = limbs_.size(); i-- > 0;) m = m * kBase + limbs_[i];
  uint64_t u = uint64_t(m);
  return neg_ ? int64_t(uint64_t(0) - u) : int64_t(u);
}

double BigInt::ToDouble() const { return std::strtod(ToString().c_str(), nullptr); }

std::string BigInt::ToString() const {
  if (limbs_.empty()) return "0";
  std::string s = neg_ ? "-" : "";
  s += std::to_string(limbs_.back());
  char buf[16];
  for (size_t i = limbs_.size() - 1; i-- > 0;) {
    snprintf(buf, sizeof buf, "%09u", limbs_[i]);
    s += buf;
  }
  return s;
}

int64_t BigInt::DigitCount() const {
  if (limbs_.empty()) return 0;
  return int64_t(limbs_.size() - 1) * 9 + int64_t(std::to_string(limbs_.back()).size());
}

int BigInt::CompareMag(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = a.size(); i-- > 0;)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

int BigInt::Compare(const BigInt& a, const BigInt& b) {
  if (a.neg_ != b.neg_) return a.neg_ ? -1 : 1;
  int c = CompareMag(a.limbs_, b.limbs_);
  return a.neg_ ? -c : c;
}

std::vector<uint32_t> BigInt::AddMag(const std::vector<uint32_t>& a,
                                     const std::vector<uint32_t>& b) {
  std::vector<uint32_t> r(std::max(a.size(), b.size()) + 1, 0);
  uint64_t carry = 0;
  for (size_t i = 0; i < r.size(); ++i) {
    uint64_t s = carry;
    if (i < a.size()) s += a[i];
    if (i < b.size()) s += b[i];
    r[i] = uint32_t(s % kBase);
    carry = s / kBase;
  }
  return r;
}

std::vector<uint32_t> BigInt::SubMag(const std::vector<uint32_t>& a,
                                     const std::vector<uint32_t>& b) {
  std::vector<uint32_t> r(a.size(), 0);
  int64_t borrow = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    int64_t d = int64_t(a[i]) - borrow - (i < b.size() ? int64_t(b[i]) : 0);
    borrow = d < 0;
    if (d < 0) d += kBase;
    r[i] = uint32_t(d);
  }
  return r;
}

BigInt BigInt::operator-() const {
  BigInt r = *this;
  if (!r.limbs_.empty()) r.neg_ = !r.neg_;
  return r;
}

BigInt operator+(const BigInt& a, const BigInt& b) {
  BigInt r;
  if (a.neg_ == b.neg_) {
    r.limbs_ = BigInt::AddMag(a.limbs_, b.limbs_);
    r.neg_ = a.neg_;
  } else if (BigInt::CompareMag(a.limbs_, b.limbs_) >= 0) {
    r.limbs_ = BigInt::SubMag(a.limbs_, b.limbs_);
    r.neg_ = a.neg_;
  } else {
    r.limbs_ = BigInt::SubMag(b.limbs_, a.limbs_);
    r.neg_ = b.neg_;
  }
  r.Trim();
  return r;
}

BigInt operator-(const BigInt& a, const BigInt& b) { return a + (-b); }

BigInt operator*(const BigInt& a, const BigInt& b) {
  BigInt r;
  if (a.IsZero() || b.IsZero()) return r;
  std::vector<uint64_t> acc(a.limbs_.size() + b.limbs_.size() + 1, 0);
  for (size_t i = 0; i < a.limbs_.size(); ++i) {
    uint64_t carry = 0;
    for (size_t j = 0; j < b.limbs_.size() || carry; ++j) {
      uint64_t cur =
          acc[i + j] + carry + (j < b.limbs_.size() ? uint64_t(a.limbs_[i]) * b.limbs_[j] : 0);
      acc[i + j] = cur % kBase;
      carry = cur / kBase;
    }
  }
  r.limbs_.assign(acc.begin(), acc.end());
  r.neg_ = a.neg_ != b.neg_;
  r.Trim();
  return r;
}

BigInt BigInt::DivSmall(uint32_t d, uint32_t* rem) const {
  BigInt q;
  q.limbs_.resize(limbs_.size());
  uint64_t r = 0;
  for (size_t i = limbs_.size(); i-- > 0;) {
    uint64_t cur = limbs_[i] + r * kBase;
    q.limbs_[i] = uint32_t(cur / d);
    r = cur % d;
  }
  q.neg_ = neg_;
  q.Trim();
  if (rem) *rem = uint32_t(r);
  return q;
}

void BigInt::DivMod(const BigInt& a, const BigInt& b, BigInt* q, BigInt* r) {
  BigInt quot, rem;
  if (CompareMag(a.limbs_, b.limbs_) < 0) {
    rem = a;
  } else if (b.limbs_.size() == 1) {
    uint32_t rr;
    quot = a.DivSmall(b.limbs_[0], &rr);
    quot.neg_ = false;
    rem = BigInt(int64_t(rr));
  } else {
    BigInt bm = b;
    bm.neg_ = false;
    quot.limbs_.assign(a.limbs_.size(), 0);
    for (size_t i = a.limbs_.size(); i-- > 0;) {
      // rem = rem * base + limb
      rem.limbs_.insert(rem.limbs_.begin(), a.limbs_[i]);
      rem.Trim();
      uint32_t lo = 0, hi = kBase - 1;
      while (lo < hi) {
        uint32_t mid = lo + (hi - lo + 1) / 2;
        BigInt t = bm * BigInt(int64_t(mid));
        if (CompareMag(t.limbs_, rem.limbs_) <= 0)
          lo = mid;
        else
          hi = mid - 1;
      }
      quot.limbs_[i] = lo;
      if (lo) rem = rem - bm * BigInt(int64_t(lo));
    }
  }
  quot.neg_ = a.neg_ != b.neg_;
  quot.Trim();
  rem.neg_ = a.neg_;
  rem.Trim();
  if (q) *q = quot;
  if (r) *r = rem;
}

BigInt BigInt::MulPow10(int64_t n) const {
  BigInt r = *this;
  if (r.IsZero()) return r;
  int64_t limbs = n / 9, rest = n % 9;
  if (rest) {
    uint32_t m = 1;
    for (int i = 0; i < rest; ++i) m *= 10;
    r = r * BigInt(int64_t(m));
  }
  if (limbs) r.limbs_.insert(r.limbs_.begin(), size_t(limbs), 0u);
  return r;
}

}  // namespace rego
