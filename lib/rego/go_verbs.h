// The integer and float verbs of Go's fmt, as sprintf's operands reach it:
// integers as int or *big.Int, other numbers as float64.
//
//   rego::GoIntegerVerb(rego::Number(255), 'x', "#");   // "0xff"
//   rego::GoFloatVerb(1.5, 'x', -1);                    // "0x1.8p+00"
#pragma once

#include <string>
#include <string_view>

#include "rego/number.h"

namespace rego {

// %b %o %O %x %X of an integer, with the '#', '+' and ' ' flags.
std::string GoIntegerVerb(const Number& n, char verb, std::string_view flags);
// %b (decimal mantissa, power of two), %x and %X (hexadecimal mantissa) of
// a float64; `prec` is the precision of %x, -1 for the shortest exact form.
std::string GoFloatVerb(double d, char verb, int prec);

}  // namespace rego
