// Redaction of arbitrary bytes with the embedded rules: a clear error or a
// result, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "materials/redaction/redactor.h"

using namespace qb::materials::redaction;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Redactor redactor = Redactor::New(*DefaultScanner(), {WithAllowMarkers()});
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = redactor.Redact(base::Context::Background(), in);
  if (r && r->report.Changed()) {
    // What comes out must read back as a document.
    if (!redactor.Redact(base::Context::Background(), r->document)) __builtin_trap();
  }
  (void)redactor.RedactText(base::Context::Background(), in);
  return 0;
}
