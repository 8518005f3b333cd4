// Policy documents decoded, validated and embedded from a folder that holds
// no source files: every input must end in a policy or an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/policies/loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qb::platform::policies::LoadPolicySpec(text, "/nonexistent-qb-fuzz/p.yaml");
  (void)qb::platform::policies::LoadPolicySpec(text, "https://example.invalid/p.yaml");
  (void)qb::platform::policies::HasPolicyFileExtension(text);
  return 0;
}
