// Standard base64 (RFC 4648, padded) for the images inside transcripts:
// decoding is strict (no white space, no missing or stray padding), so a
// text that is not an image payload is never taken for one.
//
//   std::optional<std::string> bytes = adapters::DecodeBase64Strict(text);
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qb::trace::adapters {

std::optional<std::string> DecodeBase64Strict(std::string_view text);
std::string EncodeBase64(std::string_view bytes);

}  // namespace qb::trace::adapters
