// Test tokens built from a small template language, so fixtures read like
// the format they stand for without carrying real credentials:
// "ghp_{A36}" is ghp_ and 36 pseudo-random letters and digits. Classes:
// A [A-Za-z0-9], a [a-z0-9], h [0-9a-f], d [0-9], U [A-Z2-7], L [A-Za-z],
// w [A-Za-z0-9_-], b [A-Za-z0-9+/], X [A-Z0-9], B (bech32 characters).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace secrets::testing {

inline std::string Tok(std::string_view pattern, uint32_t seed = 1) {
  auto chars = [](char c) -> std::string_view {
    switch (c) {
      case 'A':
        return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
      case 'a':
        return "abcdefghijklmnopqrstuvwxyz0123456789";
      case 'h':
        return "0123456789abcdef";
      case 'd':
        return "0123456789";
      case 'U':
        return "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
      case 'L':
        return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
      case 'w':
        return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
      case 'b':
        return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      case 'X':
        return "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
      case 'B':
        return "QPZRY9X8GF2TVDW0S3JN54KHCE6MUA7L";
    }
    return "?";
  };
  uint32_t state = seed * 2654435761u + 12345;
  for (char c : pattern) state = state * 31 + static_cast<unsigned char>(c);
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '{') {
      out.push_back(pattern[i]);
      continue;
    }
    size_t close = pattern.find('}', i);
    std::string_view set = chars(pattern[i + 1]);
    int n = std::stoi(std::string(pattern.substr(i + 2, close - i - 2)));
    for (int k = 0; k < n; ++k) {
      state = state * 1103515245u + 12345u;
      out.push_back(set[(state >> 16) % set.size()]);
    }
    i = close;
  }
  return out;
}

}  // namespace secrets::testing
