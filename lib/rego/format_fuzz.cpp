// libFuzzer target: whatever parses formats to text that parses again and
// formats to itself; the linter runs over it without crashing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rego/format.h"
#include "rego/lint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  rego::ParseOptions po;
  po.max_depth = 200;
  auto m = rego::ParseModule("fuzz.rego", text, po);
  if (m) {
    std::string once = rego::FormatModule(*m, text);
    auto again = rego::ParseModule("fuzz.rego", once, po);
    if (!again) abort();
    if (rego::FormatModule(*again, once) != once) abort();
  }
  auto issues = rego::Lint("fuzz.rego", text, rego::LintConfig::Defaults());
  (void)issues;
  return 0;
}
