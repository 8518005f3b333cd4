// SHA-256 over bytes, files and streams, in the "sha256:<hex>" digest form.
//
//   Sha256 h; h.Update(chunk); std::string hex = h.HexDigest();
//   std::string d = TRY(Sha256File(path));   // 64 lower-case hex digits
#pragma once

#include <array>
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

// A keyed hash for telling texts apart in memory when whoever wrote them may
// have chosen them to collide: GMAC (GHASH, a polynomial hash over
// GF(2^128), under an AES-128 key drawn from the kernel's generator when the
// object is made). Whatever the texts, two different ones of at most n bytes
// get equal tags with probability at most about n / 2^132, as long as the
// key and the tags stay in the process: never store, log or show a tag. Tags
// compare only under the object that made them. Four times SHA-256's speed
// where the processor multiplies carry-less (PCLMULQDQ); Tag may be called
// from several threads at once.
//
//   auto h = TRY(KeyedHash::New());
//   bool same = TRY(h.Tag(a)) == TRY(h.Tag(b));
class KeyedHash {
 public:
  using Value = std::array<uint8_t, 16>;
  static Result<KeyedHash> New();
  KeyedHash(KeyedHash&& other) noexcept;
  KeyedHash& operator=(KeyedHash&& other) noexcept;
  ~KeyedHash();
  Result<Value> Tag(std::string_view data) const;

 private:
  KeyedHash() = default;
  void* cipher_ = nullptr;  // EVP_CIPHER, fetched once
  std::array<uint8_t, 16> key_{};
};

}  // namespace base
