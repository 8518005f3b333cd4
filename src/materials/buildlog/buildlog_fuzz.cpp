// Reads arbitrary bytes as a build-log material: binary logs, console text,
// VCBuild HTML and archives of them, one level nested.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "materials/buildlog/buildlog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Small bounds keep a run fast; the code paths are those of the defaults.
  qb::materials::buildlog::Limits limits{.max_entries = 64,
                                         .max_bytes = 8 << 20,
                                         .max_nested = 1 << 20,
                                         .max_binlog = 8 << 20,
                                         .max_body = 1 << 20,
                                         .max_line = 1 << 20};
  if (auto r = qb::materials::buildlog::Parse(bytes, limits)) {
    (void)r->JSON().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  return 0;
}
