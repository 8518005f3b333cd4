// Integration option schemas: compiling a registration or attachment
// schema, flattening its properties into named inputs, reading repeated
// key=value options typed by those inputs, validating them against the
// schema, and printing the inputs or the schema itself.
//
//   admin::JSONSchema s;
//   s.raw = raw_text;
//   s.parsed = TRY(admin::CompileJSONSchema(s.raw));
//   TRY(admin::CalculatePropertiesMap(*s.parsed, &s.properties));
//   base::Json opts = TRY(admin::ParseAndValidateOpts({"instanceURI=https://dt"}, s));
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "jsonschema/jsonschema.h"

namespace qb::admin {

struct SchemaProperty {
  std::string name;
  std::string description;
  std::string type;
  bool required = false;
  std::string format;
  std::string default_value;
};

using SchemaPropertiesMap = std::map<std::string, SchemaProperty>;

struct JSONSchema {
  std::string raw;                           // "schema" in JSON
  std::optional<jsonschema::Schema> parsed;  // not written
  SchemaPropertiesMap properties;            // not written
};

base::Json ToJson(const JSONSchema& v);

// Draft 2020-12 unless the schema names another; formats asserted.
base::Result<jsonschema::Schema> CompileJSONSchema(const std::string& raw);
// A cyclic "$ref" ends its branch; nesting deeper than the compiler's limit
// fails.
base::Status CalculatePropertiesMap(const jsonschema::Schema& schema, SchemaPropertiesMap* props);
// The options as a JSON object: text, numbers (single precision, held as
// doubles), integers and booleans by the inputs' types.
base::Result<base::Json> ParseKeyValOpts(const std::vector<std::string>& opts,
                                         const SchemaPropertiesMap& props);
// Parsed and checked against the compiled schema; a validation failure's
// text is the message of the last entry of the Basic output.
base::Result<base::Json> ParseAndValidateOpts(const std::vector<std::string>& opts,
                                              const JSONSchema& schema);

base::Status RenderSchemaTable(const std::string& title, const SchemaPropertiesMap& props);
base::Status RenderSchemaRaw(const std::string& title, const std::string& raw);

}  // namespace qb::admin
