// Reads arbitrary bytes as a chart's Chart.yaml and values.yaml: the check
// may refuse, never crash, and never takes long, however deep the nesting.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "materials/helm/crafter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qb::materials::ValidateYamlFile(text, true);
  (void)qb::materials::ValidateYamlFile(text, false);
  return 0;
}
