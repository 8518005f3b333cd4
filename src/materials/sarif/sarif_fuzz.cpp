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
    (void)qb::materials::sarif::IsCheckmarxRun(log->first_run);
  }
  return 0;
}
