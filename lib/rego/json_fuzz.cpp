// Fuzzes the readers of Rego values: JSON text (the policy input and
// json.unmarshal) and YAML (yaml.unmarshal). What reads must also print and
// convert without trouble, and a big text's reading on several threads must
// give the one-thread reader's value or error.
#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rego/json.h"
#include "rego/yaml_value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto strict = rego::ParseJson(text, {.strict = true});
  if (strict) {
    (void)strict->ToString();
    (void)rego::ToJson(*strict).dump();
  }
  const auto spread = rego::detail::ParseJsonSpread(text, {.strict = true}, 2 + int(size % 5));
  if (spread.has_value() != strict.has_value()) std::abort();
  if (strict ? spread->ToString() != strict->ToString()
             : spread.error().Message() != strict.error().Message()) {
    std::abort();
  }
  if (auto lenient = rego::ParseJson(text)) {
    (void)lenient->ToString();
    (void)rego::ToJson(*lenient).dump();
  }
  try {
    rego::Value v = rego::YamlToValue(YAML::Load(std::string(text)));
    (void)rego::ValueToYaml(v);
  } catch (const YAML::Exception&) {
  }
  return 0;
}
