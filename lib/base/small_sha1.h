// SHA-1 without the crypto library, for the short-lived hooks that name a
// few small files as git names its objects: loading and initialising
// OpenSSL costs them more than their hashing. Not for anything a digest
// must protect: SHA-1 here only matches git's object names.
//
//   base::SmallSha1 h;
//   h.Update("blob 3");  h.Update(std::string_view("\0abc", 4));
//   std::array<unsigned char, 20> id = h.Digest();   // git's id of "abc"
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace base {

class SmallSha1 {
 public:
  void Update(std::string_view data) {
    length_ += data.size();
    if (filled_ > 0) {
      size_t n = std::min(data.size(), sizeof block_ - filled_);
      std::memcpy(block_ + filled_, data.data(), n);
      filled_ += n;
      data.remove_prefix(n);
      if (filled_ < sizeof block_) return;
      Compress(block_);
      filled_ = 0;
    }
    for (; data.size() >= sizeof block_; data.remove_prefix(sizeof block_))
      Compress(reinterpret_cast<const unsigned char*>(data.data()));
    std::memcpy(block_, data.data(), data.size());
    filled_ = data.size();
  }

  std::array<unsigned char, 20> Digest() {
    uint64_t bits = length_ * 8;
    unsigned char pad[72] = {0x80};
    size_t n = (filled_ < 56 ? 56 : 120) - filled_;
    for (int i = 0; i < 8; ++i) pad[n + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    Update(std::string_view(reinterpret_cast<const char*>(pad), n + 8));
    std::array<unsigned char, 20> out;
    for (int i = 0; i < 20; ++i)
      out[i] = static_cast<unsigned char>(h_[i / 4] >> (24 - 8 * (i % 4)));
    return out;
  }

 private:
  static uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

  void Compress(const unsigned char* p) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i)
      w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 | uint32_t(p[4 * i + 2]) << 8 |
             p[4 * i + 3];
    for (int i = 16; i < 80; ++i) w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
    for (int i = 0; i < 80; ++i) {
      uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d), k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d, k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d, k = 0xCA62C1D6;
      }
      uint32_t t = Rotl(a, 5) + f + e + k + w[i];
      e = d, d = c, c = Rotl(b, 30), b = a, a = t;
    }
    h_[0] += a, h_[1] += b, h_[2] += c, h_[3] += d, h_[4] += e;
  }

  uint32_t h_[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  unsigned char block_[64];
  size_t filled_ = 0;
  uint64_t length_ = 0;
};

}  // namespace base
