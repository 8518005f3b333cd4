// Test support: a small writer of MSBuild binary logs (gzip, header, 7-bit
// integers, string records, event flags and arguments).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "materials/archive/archive_fixture_test.h"

namespace qb::materials::buildlog::testing {

inline std::string Varint(int64_t v) {
  auto u = static_cast<uint32_t>(v);
  std::string out;
  while (u >= 0x80) {
    out += static_cast<char>((u & 0x7f) | 0x80);
    u >>= 7;
  }
  out += static_cast<char>(u);
  return out;
}

inline std::string Int32(int32_t v) {
  std::string out(4, '\0');
  std::memcpy(out.data(), &v, 4);
  return out;
}

class BinlogWriter {
 public:
  explicit BinlogWriter(int32_t version = 18, int32_t min_reader = 18)
      : body_(Int32(version) + Int32(min_reader)) {}

  // Adds a string record; returns its reference.
  int64_t String(const std::string& s) {
    Record(24, s);
    return 10 + strings_++;
  }
  BinlogWriter& Record(int64_t kind, const std::string& body) {
    body_ += Varint(kind) + Varint(static_cast<int64_t>(body.size())) + body;
    return *this;
  }
  // Event fields with a message (0x4) and, when given, arguments (0x4000).
  static std::string Fields(int64_t message, const std::vector<int64_t>& args = {},
                            bool with_args = false) {
    int64_t flags = 0x4 | (with_args ? 0x4000 : 0);
    std::string out = Varint(flags) + Varint(message);
    if (with_args) {
      out += Varint(static_cast<int64_t>(args.size()));
      for (int64_t a : args) out += Varint(a);
    }
    return out;
  }
  BinlogWriter& Diagnostic(bool error, int64_t message, int64_t code, int64_t file, int64_t project,
                           int64_t line, int64_t column, const std::vector<int64_t>& args = {},
                           const std::string& extra = "") {
    std::string b = Fields(message, args, !args.empty());
    b += Varint(0) + Varint(code) + Varint(file) + Varint(project) + Varint(line) + Varint(column) +
         Varint(0) + Varint(0) + extra;
    return Record(error ? 9 : 10, b);
  }
  BinlogWriter& ProjectStarted(int64_t project) {
    return Record(3, Varint(0) + std::string(1, '\1') + std::string(7, '\0') + Varint(project));
  }
  BinlogWriter& BuildFinished(bool ok) {
    return Record(2, Varint(0) + std::string(1, ok ? '\1' : '\0'));
  }
  std::string Raw(bool end = true) const { return body_ + (end ? std::string(1, '\0') : ""); }
  std::string Bytes(bool end = true) const { return materials::testing::Gzip(Raw(end)); }

 private:
  std::string body_;
  int64_t strings_ = 0;
};

}  // namespace qb::materials::buildlog::testing
