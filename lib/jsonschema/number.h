// Exact JSON numbers for the validator: comparison, integer test and
// multipleOf on the decimal text, so 1 equals 1.0, 19.99 is a multiple of
// 0.01 and integers past 64 bits compare exactly.
//
//   Decimal a = *Decimal::Parse("19.99"), b = *Decimal::Parse("0.01");
//   a.IsMultipleOf(b);   // true
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace jsonschema {

class Decimal {
 public:
  // JSON number text; nullopt when it is not one.
  static std::optional<Decimal> Parse(std::string_view text);

  bool IsZero() const { return digits_.empty(); }
  bool IsInteger() const;
  // -1, 0, 1.
  static int Compare(const Decimal& a, const Decimal& b);
  bool IsMultipleOf(const Decimal& m) const;
  // Canonical text: equal numbers give equal texts ("1", "1.0", "10e-1" → "1").
  std::string Canonical() const;

 private:
  bool neg_ = false;
  std::string digits_;  // no leading or trailing zeros; empty for zero
  int64_t exp_ = 0;     // value = 0.digits × 10^exp
};

}  // namespace jsonschema
