// Exact Rego numbers: a 64-bit integer fast path, otherwise an exact decimal
// (big coefficient times a power of ten), so big integers and long decimals
// from policies and JSON compare and print without loss.
//
//   auto n = rego::Number::Parse("0.1234567890123456789");
//   rego::Number sum = rego::Number::Add(*n, rego::Number(1));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rego/bigint.h"

namespace rego {

class Number {
 public:
  Number() = default;
  Number(int64_t v) : small_(v) {}  // NOLINT: numbers convert freely
  static Number FromDouble(double d);
  static Number FromBig(const BigInt& coef, int64_t exp = 0);
  // JSON/Rego number syntax ("-1.5e3"); nullopt when not a number.
  static std::optional<Number> Parse(std::string_view text);

  bool IsSmall() const { return !dec_; }
  int64_t Small() const { return small_; }
  bool IsInt() const { return !dec_ || dec_->exp >= 0; }
  bool IsZero() const { return !dec_ && small_ == 0; }
  int Sign() const;
  std::optional<int64_t> AsInt64() const;
  double ToDouble() const;
  std::string ToString() const;

  static int Compare(const Number& a, const Number& b);
  static Number Add(const Number& a, const Number& b);
  static Number Sub(const Number& a, const Number& b);
  static Number Mul(const Number& a, const Number& b);
  // nullopt on division by zero.
  static std::optional<Number> Div(const Number& a, const Number& b);
  // Remainder of integers (truncated); nullopt on zero or non-integers.
  static std::optional<Number> Rem(const Number& a, const Number& b);
  Number Neg() const;
  Number Abs() const { return Sign() < 0 ? Neg() : *this; }
  // Integer parts, exact.
  Number Floor() const;
  Number Ceil() const;
  Number Round() const;  // half away from zero
  size_t Hash() const;

  // Whether the text this number was parsed from had a fraction or an
  // exponent ("1e6", "2.0"). Such numbers reach Go's formatting as float64
  // even when their value is an integer, so sprintf's %v prints "1e+06".
  // Arithmetic results and comparisons ignore it.
  bool WrittenAsFloat() const { return written_as_float_; }

 private:
  struct Dec {
    BigInt coef;  // no trailing zeros, non-zero
    int64_t exp;
  };
  static std::optional<Number> ParseText(std::string_view text);
  static std::optional<Number> DivDecimal(const Number& a, const Number& b);
  void GetDec(BigInt* coef, int64_t* exp) const;
  int64_t small_ = 0;
  std::shared_ptr<const Dec> dec_;
  // Free in memory: glibc gives a number's value node the same 48-byte
  // block with the flag as without it.
  bool written_as_float_ = false;
};

}  // namespace rego
