// Fuzzes the splitting of `apply` files and the reading of their documents:
// any input gives documents or an error, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "admin/apply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  (void)qb::admin::SplitYAMLOnDocumentMarkers(raw);
  (void)qb::admin::SplitYAMLDocuments(raw);
  return 0;
}
