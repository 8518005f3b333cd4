// Fuzzes the login callback's request reading: the bytes as a request head.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "frame/auth_cmd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view head(reinterpret_cast<const char*>(data), size);
  (void)qb::frame::ParseCallbackRequest(head);
  return 0;
}
