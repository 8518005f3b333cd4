// Fuzzes integration option schemas: the input is a schema, a blank line,
// then one key=value option per line. The schema is compiled and
// flattened (cyclic and deep "$ref" chains included) and the options read
// and validated; any input gives a result or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "admin/schema.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string raw(reinterpret_cast<const char*>(data), size);
  size_t cut = raw.find("\n\n");
  std::string schema_text = raw.substr(0, cut);
  std::vector<std::string> opts;
  if (cut != std::string::npos) {
    size_t pos = cut + 2;
    while (pos <= raw.size()) {
      size_t nl = raw.find('\n', pos);
      opts.push_back(raw.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
  }
  qb::admin::JSONSchema s;
  s.raw = schema_text;
  auto compiled = qb::admin::CompileJSONSchema(s.raw);
  if (!compiled) {
    (void)qb::admin::ParseKeyValOpts(opts, {});
    return 0;
  }
  s.parsed = std::move(*compiled);
  if (!qb::admin::CalculatePropertiesMap(*s.parsed, &s.properties)) return 0;
  (void)qb::admin::ParseAndValidateOpts(opts, s);
  return 0;
}
