// Rule files are outside input: the first byte chooses between parsing the
// rest as a rule set (then scanning a sample with it) and scanning the rest
// with the built-in rules.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "secrets/secrets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    auto rules = secrets::RuleSet::Parse(in);
    if (!rules) return 0;
    auto engine = secrets::Engine::New(*rules, {});
    if (engine) (void)engine->Scan({.bytes = in}, [](secrets::Finding) {});
    return 0;
  }
  static const secrets::Engine engine = *secrets::Engine::New(*secrets::RuleSet::Defaults(), {});
  (void)engine.Scan({.bytes = in}, [](secrets::Finding) {});
  return 0;
}
