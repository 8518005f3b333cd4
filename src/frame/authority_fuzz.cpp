// Fuzzes the reading of an extra certificate authority: the bytes as the
// inline PEM text (or its base64 form) of a connection's authority, which
// are parsed when the connection is made. No call is made, so no channel.
#include <cstddef>
#include <cstdint>
#include <string>

#include "frame/connection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (text.empty()) return 0;  // no authority at all: nothing is read
  (void)qb::frame::New("127.0.0.1:1", "", {qb::frame::WithCAContent(text)});
  return 0;
}
