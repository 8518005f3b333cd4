// The schema texts compiled into the executable, by file name
// ("cyclonedx-bom-1.6.json", "runner-context-0.1.json").
//
//   std::string_view text = EmbeddedSchema("cyclonedx-bom-1.6.json");
//   if (text.empty()) ...  // not embedded
#pragma once

#include <string_view>

namespace qb::materials::schemavalidators {

std::string_view EmbeddedSchema(std::string_view name);

}  // namespace qb::materials::schemavalidators
