// A parser of GraphQL schema documents (the type-system part of the
// GraphQL schema definition language): schema, scalar, object, interface,
// union, enum and input object definitions, directive definitions and the
// extensions of each. It checks the syntax only: undefined types or
// repeated names pass. Executable definitions (operations, fragments) are
// refused.
//
//   auto doc = TRY(graphql::ParseSchema(text, "schema.graphql"));
//   for (const auto& d : doc.definitions) if (d.IsType()) ++types;
//
// Failures read "<source>:<line>:<column>: <reason>".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace graphql {

enum class DefinitionKind : uint8_t {
  kSchema,
  kScalar,
  kObject,
  kInterface,
  kUnion,
  kEnum,
  kInputObject,
  kDirective,
};

struct Definition {
  DefinitionKind kind;
  bool extension = false;  // "extend ..."
  std::string name;        // empty for a schema definition; no "@" for a directive
  std::string description;
  // Fields of objects, interfaces and input objects, values of enums,
  // member types of unions, argument names of directives, in order.
  std::vector<std::string> members;
  uint32_t line = 0, column = 0;

  // A type definition proper: scalar, object, interface, union, enum or
  // input object, and not an extension.
  bool IsType() const;
};

struct Document {
  std::vector<Definition> definitions;
};

struct Limits {
  // Nesting of list types and values; deeper input is refused.
  int max_depth = 200;
};

base::Result<Document> ParseSchema(std::string_view text, std::string_view source_name,
                                   Limits limits = {});

}  // namespace graphql
