// SHA-256 over bytes, files and streams, in the "sha256:<hex>" digest form.
//
//   Sha256 h; h.Update(chunk); std::string hex = h.HexDigest();
//   std::string d = TRY(Sha256File(path));   // 64 lower-case hex digits
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/hex16.h"

namespace base {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view data);
  // Raw 32 bytes; the object must not be updated afterwards.
  std::string Digest();
  std::string HexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string Sha256Hex(std::string_view data);
// Streams the file in fixed-size blocks.
Result<std::string> Sha256FileHex(const std::filesystem::path& path);
std::string HexEncode(std::string_view bytes);

// A fast non-cryptographic hash of bytes, eight a step (std::hash takes a
// byte at a time past its first word): for in-memory tables only, never
// stored.
inline uint64_t HashWords(std::string_view s) {
  uint64_t h = s.size() * 0x9E3779B97F4A7C15ULL;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 29;
  }
  if (i < s.size()) {
    uint64_t w = 0;
    std::memcpy(&w, s.data() + i, s.size() - i);
    h = (h ^ w) * 0x94D049BB133111EBULL;
  }
  return h ^ (h >> 31);
}

}  // namespace base
