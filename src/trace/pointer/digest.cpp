#include "trace/pointer/digest.h"

#include <array>
#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "base/json.h"
#include "base/small_sha256.h"

namespace qb::trace::pointer {

std::string Digest(std::string_view bytes) {
  // Every hook names the spec files it reads by digest: for texts of that
  // size loading and initialising the crypto library costs the process
  // more than the hashing, so it is left for large contents.
  if (bytes.size() <= kSmallDigestBytes) return "sha256:" + base::SmallSha256Hex(bytes);
  return "sha256:" + base::Sha256Hex(bytes);
}

base::Result<std::string> DigestReader(std::istream& in) {
  base::Sha256 h;
  std::array<char, 1 << 16> buf;
  while (in) {
    in.read(buf.data(), buf.size());
    if (in.gcount() > 0) h.Update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  if (in.bad()) return base::Fail("read content for its digest: stream failed");
  return "sha256:" + h.HexDigest();
}

std::string New(std::string_view digest) {
  // A digest is plain ASCII; anything else still makes a valid JSON string
  // (bad UTF-8 as U+FFFD).
  std::string quoted = nlohmann::json(std::string(digest))
                           .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return R"({"type":"quillbeam.replaced","digest":)" + base::EscapeHTMLInJSON(std::move(quoted)) +
         "}";
}

}  // namespace qb::trace::pointer
