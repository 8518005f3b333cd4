// Decodes arbitrary bytes as a Checkmarx results export; refusals only.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "materials/sarif/sarif_crafter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  base::Logger logger;
  (void)qb::materials::checkmarx::DecodeEngines(bytes, logger);
  return 0;
}
