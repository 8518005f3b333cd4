// Scans arbitrary bytes as MSBuild console text and as a VCBuild HTML log,
// whatever the sniffer would say of them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "materials/buildlog/text.h"
#include "materials/readers/byte_streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace bl = qb::materials::buildlog;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)bl::SniffText(bytes);
  bl::Limits limits{.max_line = 1 << 16};
  for (bl::TextKind kind : {bl::TextKind::kMSBuild, bl::TextKind::kVCBuild}) {
    qb::materials::MemoryStream in(bytes);
    (void)bl::ParseText(in, bytes, kind, limits);
  }
  return 0;
}
