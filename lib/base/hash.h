// SHA-256 over bytes, files and streams, in the "sha256:<hex>" digest form.
//
//   Sha256 h; h.Update(chunk); std::string hex = h.HexDigest();
//   std::string d = TRY(Sha256File(path));   // 64 lower-case hex digits
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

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

}  // namespace base
