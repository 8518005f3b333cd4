// Reads arbitrary bytes as an SPDX document. Nothing may crash or hang.
#include <cstddef>
#include <cstdint>
#include <string>

#include "materials/spdx/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)qb::materials::spdx::ReadDocument(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
