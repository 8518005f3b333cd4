// Bytes as one gzip stream, the compression the Connect protocol names
// "gzip": what servers write for callers that accept it, and the gzip form
// of schema descriptors.
//
//   std::string z = connectproto::Gzip(body);
#pragma once

#include <string>
#include <string_view>

namespace connectproto {

std::string Gzip(std::string_view bytes);

}  // namespace connectproto
