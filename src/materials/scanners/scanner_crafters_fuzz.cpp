// Checks arbitrary bytes as every scanner report kind and as the report
// entry of a ZAP archive; refusals only.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "materials/scanners/scanner_crafters.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Kind = workflowcontract::v1::CraftingSchema::Material;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  base::Logger logger;
  for (auto kind : {Kind::GITLEAKS_JSON, Kind::BLACKDUCK_SCA_JSON, Kind::TWISTCLI_SCAN_JSON,
                    Kind::YELP_DETECT_SECRETS_BASELINE, Kind::OVERSECURED_JSON,
                    Kind::GHAS_CODE_SCAN, Kind::GHAS_SECRET_SCAN, Kind::GHAS_DEPENDENCY_SCAN,
                    Kind::GITLAB_SECURITY_REPORT, Kind::OSSF_SCORECARD_JSON}) {
    (void)qb::materials::CheckScannerReport(kind, bytes, logger);
  }
  (void)qb::materials::CheckZAPReport(bytes);
  return 0;
}
