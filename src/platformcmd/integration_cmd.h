// The pieces of the integration commands that read outside input on their
// own: configurations as table lines and `--opt` values without a schema.
//
//   ConfigLines(json::parse(R"({"b":"x","a":{"c":1}})"), "")   // {"a", "  c: 1", "b: x"}
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qb::platformcmd {

// Keys in byte order; nulls and empty texts give no line, a nested map its
// own lines two blanks deeper under its key (none when it gives nothing),
// other values their plain form (numbers as Go's %v writes a double).
std::vector<std::string> ConfigLines(const base::Json& config, const std::string& indent);
// The lines joined by line breaks; an absent or empty map is empty.
std::string RenderConfig(const base::Json& config);

// "key=value" split at the first "=", the value kept as text; a later key
// replaces an earlier one. Without "=": "invalid option %q, expected key=value".
base::Result<std::map<std::string, base::Json>> ParseRawKVOpts(
    const std::vector<std::string>& values);

}  // namespace qb::platformcmd
