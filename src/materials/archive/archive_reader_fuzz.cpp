// Feeds arbitrary bytes to the detector and to every walker under small
// limits, reading each entry fully: no input may crash, hang or grow memory
// past the limits.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "materials/archive/archive_reader.h"

using qb::materials::EntryStream;
using qb::materials::Format;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)qb::materials::DetectBytes(bytes);
  const qb::materials::Limits limits{.max_entries = 64, .max_total_size = 1 << 20};
  auto drain = [](std::string_view, EntryStream& in) -> base::Status {
    char buf[4096];
    for (;;) {
      auto n = in.Read(buf);
      if (!n) return base::Fail(n.error());
      if (*n == 0) return base::Ok();
    }
  };
  for (Format f : {Format::kZip, Format::kTar, Format::kTarGz}) {
    (void)qb::materials::WalkBytes(bytes, f, limits, drain);
  }
  return 0;
}
