// Standard base64 (RFC 4648: the alphabet with "+/" and "=" padding).
//
//   std::string b64 = base::Base64Encode(bytes);
//   auto raw = TRY(base::Base64Decode(b64));                     // fails on any stray byte
//   auto img = base::Base64Decode(text, {.canonical = true});   // one encoding per bytes
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

std::string Base64Encode(std::string_view bytes);
// Appends the encoding to `out`.
void Base64EncodeTo(std::string_view bytes, std::string& out);

struct Base64Options {
  // Carriage returns and line feeds anywhere are passed over, as the
  // writers of wrapped base64 put them.
  bool skip_line_breaks = false;
  // The bits under the padding must be zero, so that a text decodes only
  // when it is the encoding of its bytes.
  bool canonical = false;
};

// Padding is required and only at the end; anything outside the alphabet
// fails with "illegal base64 data at input byte N", a length that is not a
// multiple of 4 with "illegal base64 data: length is not a multiple of 4".
Result<std::string> Base64Decode(std::string_view text, const Base64Options& options);
inline Result<std::string> Base64Decode(std::string_view text) {
  return Base64Decode(text, Base64Options{});
}

}  // namespace base
