// Fuzzes the readers of Rego values: JSON text (the policy input and
// json.unmarshal) and YAML (yaml.unmarshal). What reads must also print and
// convert without trouble.
#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rego/json.h"
#include "rego/yaml_value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = rego::ParseJson(text)) {
    (void)v->ToString();
    (void)rego::ToJson(*v).dump();
  }
  try {
    rego::Value v = rego::YamlToValue(YAML::Load(std::string(text)));
    (void)rego::ValueToYaml(v);
  } catch (const YAML::Exception&) {
  }
  return 0;
}
