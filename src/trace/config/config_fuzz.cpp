// The settings-file key update on arbitrary bytes: it either fails or gives a
// text that parses as a mapping holding the key with the value set.
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "trace/config/update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  using qb::trace::config::FieldValue;
  const std::pair<const char*, FieldValue> updates[] = {
      {"traceStorage", FieldValue(std::string("LOCAL"))},
      {"organization", FieldValue(std::string("true"))},
      {"traceRequired", FieldValue(true)},
  };
  for (const auto& [key, value] : updates) {
    auto out = qb::trace::config::UpdateYAMLText(text, key, value, ".quillbeam.yml");
    if (!out) continue;
    YAML::Node doc;
    try {
      doc = YAML::Load(*out);
    } catch (const YAML::Exception&) {
      std::abort();  // a text that does not parse would have been written
    }
    if (!doc.IsMap() || !doc[key].IsScalar()) std::abort();
    const std::string want =
        std::holds_alternative<bool>(value) ? "true" : std::get<std::string>(value);
    if (doc[key].Scalar() != want) std::abort();
    (void)qb::trace::config::YAMLIndent(text);
  }
  return 0;
}
