// Stored documents of any shape through the YAML form: bounded, no crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platformcmd/resource_cmd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)qb::platformcmd::ConvertJSONToYAML(in);
  return 0;
}
