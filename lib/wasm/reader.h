// Bounded reading of the binary format: LEB128 integers with the format's
// malformation checks, bytes, names.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "base/error.h"

namespace wasm {

class Reader {
 public:
  Reader(std::span<const uint8_t> bytes, size_t pos, size_t end)
      : data_(bytes.data()), pos_(pos), end_(end) {}

  size_t pos() const { return pos_; }
  size_t end() const { return end_; }
  bool AtEnd() const { return pos_ >= end_; }
  size_t remaining() const { return end_ - pos_; }
  const uint8_t* data() const { return data_; }

  base::Result<uint8_t> Byte() {
    if (pos_ >= end_) return base::Fail("unexpected end");
    return data_[pos_++];
  }
  base::Result<uint32_t> U32() {
    auto v = Unsigned(32);
    if (!v) return base::Fail(v.error());
    return static_cast<uint32_t>(*v);
  }
  base::Result<uint64_t> U64() { return Unsigned(64); }
  base::Result<int32_t> S32() {
    auto v = Signed(32);
    if (!v) return base::Fail(v.error());
    return static_cast<int32_t>(*v);
  }
  base::Result<int64_t> S33() { return Signed(33); }
  base::Result<int64_t> S64() { return Signed(64); }
  base::Result<uint32_t> Fixed32() {
    if (remaining() < 4) return base::Fail("unexpected end");
    uint32_t v;
    std::memcpy(&v, data_ + pos_, 4);
    pos_ += 4;
    return v;
  }
  base::Result<uint64_t> Fixed64() {
    if (remaining() < 8) return base::Fail("unexpected end");
    uint64_t v;
    std::memcpy(&v, data_ + pos_, 8);
    pos_ += 8;
    return v;
  }
  base::Status Skip(size_t n) {
    if (remaining() < n) return base::Fail("unexpected end");
    pos_ += n;
    return base::Ok();
  }
  // A length-prefixed UTF-8 name.
  base::Result<std::string> Name();

 private:
  base::Result<uint64_t> Unsigned(int bits);
  base::Result<int64_t> Signed(int bits);

  const uint8_t* data_;
  size_t pos_;
  size_t end_;
};

bool ValidUtf8(std::string_view s);

}  // namespace wasm
