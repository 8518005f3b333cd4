// SHA-256 without the crypto library, for short-lived processes that hash
// a few short texts (the trace hooks name files and lines by digest):
// loading and initialising OpenSSL costs them more than all their hashing.
// Use base/hash.h for anything large or where the crypto library is loaded
// anyway.
//
//   std::string hex = SmallSha256Hex("abc");   // "ba7816bf..."
//   std::array<uint8_t, 32> d = SmallSha256("abc");
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

std::array<uint8_t, 32> SmallSha256(std::string_view data);
std::string SmallSha256Hex(std::string_view data);

}  // namespace base
