// Typed reading of members of a decoded JSON document, the way reports and
// bills are decoded into records: a member matches by exact name first,
// then without regard to case; a null or absent member leaves the field
// empty; a value of the wrong JSON type fails.
//
//   std::string name;
//   TRY(json_members::Text(obj, "name", name));
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "jsonschema/instance.h"

namespace qb::materials::json_members {

// The member `key` of an object; invalid when absent or `obj` is no object.
jsonschema::Instance Member(jsonschema::Instance obj, std::string_view key);
// Absent or null.
bool Absent(jsonschema::Instance v);
base::Status Text(jsonschema::Instance obj, std::string_view key, std::string& out);
base::Status Texts(jsonschema::Instance obj, std::string_view key, std::vector<std::string>& out);
// An object, absent or null; `what` names the record in the failure.
base::Status ObjectOrAbsent(jsonschema::Instance v, std::string_view what);

}  // namespace qb::materials::json_members
