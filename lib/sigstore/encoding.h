// Byte encodings shared by the Sigstore formats: standard base64 (the
// alphabet with "+/" and "=" padding, as DSSE and protobuf JSON write it),
// lower-case hex and SHA-2 digests.
//
//   std::string b64 = sigstore::Base64Encode(bytes);
//   TRY(auto raw, sigstore::Base64Decode(b64));   // fails on any stray byte
#pragma once

#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/error.h"

namespace sigstore {

inline std::string Base64Encode(std::string_view bytes) { return base::Base64Encode(bytes); }
// Appends the encoding to `out`.
inline void Base64EncodeTo(std::string_view bytes, std::string& out) {
  base::Base64EncodeTo(bytes, out);
}

// Standard alphabet with padding; line breaks are skipped, anything else
// outside the alphabet fails.
inline base::Result<std::string> Base64Decode(std::string_view text) {
  return base::Base64Decode(text, {.skip_line_breaks = true});
}

std::string HexEncode(std::string_view bytes);

// Raw digests.
std::string Sha256(std::string_view bytes);
std::string Sha384(std::string_view bytes);
std::string Sha512(std::string_view bytes);

inline std::string Sha256Hex(std::string_view bytes) { return HexEncode(Sha256(bytes)); }

}  // namespace sigstore
