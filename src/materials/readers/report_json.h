// Typed reading of tool reports: one JSON value per file, members found by
// exact name first and otherwise regardless of case, members nobody asks for
// ignored, a null leaving a field empty and a value of the wrong JSON type
// failing the read.
//
//   auto doc = TRY(ParseReport(bytes));
//   auto schema = TRY(TextMember(doc, "$schema"));        // std::optional<std::string>
//   const Json* runs = TRY(ArrayMember(doc, "runs"));     // null when absent or null
//
// Errors read "cannot decode <got> into \"<member>\": want <type>".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace qb::materials {

using Json = base::Json;

// Exactly one JSON value; anything after it but white space fails.
base::Result<Json> ParseReport(std::string_view bytes);

// The member of `object` named `name`: the last one spelled exactly so, else
// the last one equal to it regardless of ASCII case; null when absent or when
// `object` is not an object.
const Json* FindMember(const Json& object, std::string_view name);

// Typed members. Absent and null give an empty value.
base::Result<std::optional<std::string>> TextMember(const Json& object, std::string_view name);
base::Result<std::optional<int64_t>> IntegerMember(const Json& object, std::string_view name);
base::Result<std::optional<double>> NumberMember(const Json& object, std::string_view name);
base::Result<std::optional<bool>> BoolMember(const Json& object, std::string_view name);
base::Result<const Json*> ObjectMember(const Json& object, std::string_view name);
base::Result<const Json*> ArrayMember(const Json& object, std::string_view name);
// A member kept as raw JSON: present (null included, as "null") or absent.
std::optional<std::string> RawMember(const Json& object, std::string_view name);

// The same checks on a value itself (an array element, the top level);
// `what` names it in the error.
base::Result<std::optional<std::string>> AsText(const Json& value, std::string_view what);
base::Status WantObject(const Json& value, std::string_view what);
base::Status WantArray(const Json& value, std::string_view what);

// Whether two member names are equal regardless of ASCII case.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// "object", "array", "string", "number", "bool" or "null".
std::string_view JSONTypeName(const Json& value);

}  // namespace qb::materials
