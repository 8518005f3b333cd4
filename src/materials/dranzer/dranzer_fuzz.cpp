// Reads arbitrary bytes as a Dranzer material (one report or an archive of
// reports) and writes the bundle as policies see it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "materials/dranzer/dranzer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto b = qb::materials::dranzer::ParseBundle(bytes)) {
    (void)b->JSON().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  return 0;
}
