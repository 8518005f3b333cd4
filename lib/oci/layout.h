// An OCI image layout directory: the "oci-layout" marker, index.json, and
// blobs addressed by their checked digests.
//
//   auto layout = TRY(oci::Layout::Open("/tmp/image"));
//   oci::Manifest index = TRY(layout.Index());
//   std::string blob = TRY(layout.Blob(index.manifests[0].digest));
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "oci/manifest.h"

namespace oci {

inline constexpr size_t kMaxIndexBytes = 4 << 20;

class Layout {
 public:
  // Fails unless `dir` holds an "oci-layout" file of version "1.0.0".
  static base::Result<Layout> Open(const std::filesystem::path& dir);

  const std::filesystem::path& path() const { return dir_; }
  // index.json, at most kMaxIndexBytes.
  base::Result<Manifest> Index() const;
  // The blob of a digest (a valid sha256 or sha512 digest only, so the text
  // cannot step out of blobs/), at most `max` bytes, checked against it.
  base::Result<std::string> Blob(std::string_view digest, size_t max = kMaxIndexBytes) const;

 private:
  explicit Layout(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

}  // namespace oci
