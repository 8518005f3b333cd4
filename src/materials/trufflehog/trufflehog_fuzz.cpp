// Parses arbitrary bytes as TruffleHog output and writes what reads. Where
// the one-pass reader reads a report, the tree reader must read the same
// findings from it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "materials/trufflehog/finding_scanner.h"
#include "materials/trufflehog/trufflehog.h"

namespace {

bool Same(const qb::materials::trufflehog::Finding& a,
          const qb::materials::trufflehog::Finding& b) {
  return a.source_metadata_data == b.source_metadata_data && a.source_id == b.source_id &&
         a.source_type == b.source_type && a.source_name == b.source_name &&
         a.detector_type == b.detector_type && a.detector_name == b.detector_name &&
         a.decoder_name == b.decoder_name && a.verified == b.verified && a.raw == b.raw &&
         a.redacted == b.redacted;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace th = qb::materials::trufflehog;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto f = th::Parse(bytes)) {
    (void)th::FindingsJSON(*f).dump();
  }
  if (auto scanned = th::ScanFindings(bytes)) {
    auto tree = th::ParseWithTrees(bytes);
    if (!tree || tree->size() != scanned->size()) std::abort();
    for (size_t i = 0; i < tree->size(); ++i) {
      if (!Same((*tree)[i], (*scanned)[i])) std::abort();
    }
  }
  return 0;
}
