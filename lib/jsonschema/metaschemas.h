// The meta-schemas of drafts 4, 7, 2019-09 and 2020-12 (with their
// vocabulary meta-schemas), embedded at build time. A compiler loads one
// only when a schema refers to it and the caller registered none under its
// URI.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

namespace jsonschema {

// (URI, text) pairs.
const std::vector<std::pair<std::string_view, std::string_view>>& BuiltinMetaschemas();

}  // namespace jsonschema
