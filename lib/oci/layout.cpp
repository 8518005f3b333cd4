#include "oci/layout.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include "oci/reference.h"

namespace oci {
namespace {

base::Result<std::string> ReadCapped(const std::filesystem::path& p, size_t max) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec)) {
    return base::Failf("open {}: no such regular file", p.string());
  }
  auto size = std::filesystem::file_size(p, ec);
  if (ec) return base::Failf("stat {}: {}", p.string(), ec.message());
  if (size > max) return base::Failf("{}: {} bytes exceed the limit of {}", p.string(), size, max);
  std::ifstream in(p, std::ios::binary);
  if (!in) return base::Failf("open {}: cannot read", p.string());
  std::string out(size, '\0');
  in.read(out.data(), std::streamsize(size));
  out.resize(size_t(in.gcount()));
  return out;
}

}  // namespace

base::Result<Layout> Layout::Open(const std::filesystem::path& dir) {
  auto marker = ReadCapped(dir / "oci-layout", 4096);
  if (!marker) return base::Fail(marker.error());
  auto doc = nlohmann::json::parse(*marker, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return base::Failf("{}: not a JSON object", (dir / "oci-layout").string());
  auto v = doc.find("imageLayoutVersion");
  if (v == doc.end() || !v->is_string() || *v != "1.0.0") {
    return base::Failf("{}: unsupported image layout version", (dir / "oci-layout").string());
  }
  return Layout(dir);
}

base::Result<Manifest> Layout::Index() const {
  auto bytes = TRY(ReadCapped(dir_ / "index.json", kMaxIndexBytes));
  return ParseManifest(bytes);
}

base::Result<std::string> Layout::Blob(std::string_view digest, size_t max) const {
  const Digest d = TRY(Digest::Parse(digest));
  auto bytes = TRY(ReadCapped(dir_ / "blobs" / d.algorithm() / d.hex(), max));
  if (!(Digest::Of(bytes, d.algorithm()) == d)) {
    return base::Failf("blob {}: content does not match its digest", d.String());
  }
  return bytes;
}

}  // namespace oci
