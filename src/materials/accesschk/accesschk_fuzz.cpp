// Parses arbitrary bytes as an AccessChk report and projects it; refusals
// only, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "materials/accesschk/accesschk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto report = qb::materials::accesschk::Parse(bytes);
  if (!report) return 0;
  (void)report->LooksLikeAccessChk();
  (void)report->JSON();
  if (auto p = report->Project()) (void)p->JSON();
  return 0;
}
