// Fuzzes the byte-size reader of `--max-bytes` and the size printer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "admin/cas_backend.h"
#include "base/gotext.h"
#include "frame/table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string raw(reinterpret_cast<const char*>(data), size);
  auto n = qb::admin::ParseMaxBytesOption(raw);
  if (n && *n && **n >= 0) (void)base::FormatHumanBytes(static_cast<uint64_t>(**n));
  (void)qb::frame::HardWrap(raw, 35);
  return 0;
}
