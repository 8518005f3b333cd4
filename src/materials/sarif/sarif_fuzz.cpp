// Decodes arbitrary bytes as a SARIF log; it may refuse, never crash. The
// Checkmarx export has a target of its own (checkmarx_fuzz.cpp).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "materials/sarif/sarif_crafter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  base::Logger logger;
  if (auto log = qb::materials::sarif::Decode(bytes)) {
    (void)qb::materials::sarif::CheckmarxScanTypes(*log, logger);
    for (const auto& run : log->runs) {
      if (!run) continue;
      for (const auto& r : run->results) {
        if (r && r->rule_id) (void)qb::materials::sarif::RuleIDEngineSuffix(*r->rule_id);
      }
    }
  }
  return 0;
}
