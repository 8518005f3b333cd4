// Reads arbitrary bytes as a radamsa -M report (plain, gzip or archived)
// and writes its records as policies see them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "materials/radamsa/radamsa.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Small bounds keep a run fast; the code paths are those of the defaults.
  // A report may hold twice its size plus 4 KiB, so that a compressed one
  // that unpacks far also takes the road of one read to its end unheld.
  qb::materials::radamsa::Limits limits{.max_line = 4096,
                                        .max_entries = 64,
                                        .max_archive_bytes = 1 << 20,
                                        .max_gzip_bytes = 1 << 20,
                                        .max_records = 10000,
                                        .held_per_byte = 2,
                                        .held_floor = 4096};
  if (auto r = qb::materials::radamsa::ParseReportBytes(bytes, limits)) (void)r->JSON();
  return 0;
}
