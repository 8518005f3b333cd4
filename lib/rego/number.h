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

 private:
  struct Dec {
    BigInt coef;  // no trailing zeros, non-zero
    int64_t exp;
  };
  void GetDec(BigInt* coef, int64_t* exp) const;
  int64_t small_ = 0;
  std::shared_ptr<const Dec> dec_;
};

}  // namespace rego
