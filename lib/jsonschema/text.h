// JSON text of an instance, numbers as written.
//
//   std::string s = jsonschema::ToJsonText(doc->Root());   // compact
#pragma once

#include <string>

#include "jsonschema/instance.h"

namespace jsonschema {

std::string ToJsonText(Instance v);

}  // namespace jsonschema
