// The evidence envelope of the AI documents, and the typed decoding of
// their payloads, checked against a table that names
// each member and its JSON type: members match by exact name first and
// otherwise regardless of case, unknown members are ignored, a null leaves
// a field empty and a value of the wrong JSON type fails.
//
//   static const Shape kName{Type::kString};
//   static const Field kAgentFields[] = {{"name", &kName}};
//   static const Shape kAgent{Type::kObject, nullptr, kAgentFields};
//   TRY(CheckShape(data, kAgent, "agent"));
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "jsonschema/instance.h"

namespace qb::materials::ai {

// {"quillbeam.material.evidence.id": id, "schema": schema, "data": data},
// compact.
std::string EncodeEnvelope(std::string_view id, std::string_view schema, base::Json data);

enum class Type { kString, kInteger, kNumber, kBool, kObject, kArray, kMap, kAny };

struct Field;

struct Shape {
  Type type;
  const Shape* element = nullptr;   // of an array, or the values of a map
  std::span<const Field> fields{};  // of an object
};

struct Field {
  std::string_view name;
  const Shape* shape;
};

// Fails with "cannot unmarshal <kind> into field <path> of type <type>".
base::Status CheckShape(jsonschema::Instance value, const Shape& shape, std::string_view path);

// Shapes every payload uses.
extern const Shape kStringShape;
extern const Shape kIntegerShape;
extern const Shape kNumberShape;
extern const Shape kBoolShape;
extern const Shape kAnyShape;
extern const Shape kStringsShape;

// Whether `text`, a JSON number, is an integer that fits 64 bits.
bool IsInteger64(std::string_view text);

}  // namespace qb::materials::ai
