// Arbitrary-precision signed integers for exact Rego arithmetic.
//
// Only what numbers need: decimal text in and out, compare, + - * and
// truncating division. Limbs are base 1e9 so printing is cheap.
//
//   rego::BigInt a = *rego::BigInt::Parse("123456789012345678901234");
//   std::string s = (a * a).ToString();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rego {

class BigInt {
 public:
  BigInt() = default;
  explicit BigInt(int64_t v);
  // Decimal digits with an optional leading '-'.
  static std::optional<BigInt> Parse(std::string_view digits);

  bool IsZero() const { return limbs_.empty(); }
  bool Negative() const { return neg_; }
  bool FitsInt64() const;
  int64_t ToInt64() const;  // only when FitsInt64()
  double ToDouble() const;
  std::string ToString() const;

  static int Compare(const BigInt& a, const BigInt& b);
  BigInt operator-() const;
  friend BigInt operator+(const BigInt& a, const BigInt& b);
  friend BigInt operator-(const BigInt& a, const BigInt& b);
  friend BigInt operator*(const BigInt& a, const BigInt& b);
  // Truncating division like Go's big.Int.Quo/Rem; divisor must not be zero.
  static void DivMod(const BigInt& a, const BigInt& b, BigInt* q, BigInt* r);
  // Multiply by 10^n (n >= 0).
  BigInt MulPow10(int64_t n) const;
  // Number of decimal digits of the magnitude (0 for zero).
  int64_t DigitCount() const;
  // True when divisible by 10.
  bool EndsWithZero() const { return !limbs_.empty() && limbs_[0] % 10 == 0; }
  BigInt DivSmall(uint32_t d, uint32_t* rem) const;

 private:
  static int CompareMag(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b);
  static std::vector<uint32_t> AddMag(const std::vector<uint32_t>& a,
                                      const std::vector<uint32_t>& b);
  static std::vector<uint32_t> SubMag(const std::vector<uint32_t>& a,
                                      const std::vector<uint32_t>& b);  // a >= b
  void Trim();
  bool neg_ = false;
  std::vector<uint32_t> limbs_;  // little-endian, base 1e9
};

}  // namespace rego
