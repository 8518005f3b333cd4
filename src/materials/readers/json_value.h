// A JSON material read once, into the Rego values that policies evaluate,
// and the view of those values that the schema validators and document
// readers take. A big document is then parsed one time on its way from the
// crafter to the policies.
//
//   std::optional<rego::Value> doc = ReadJSONValue(bytes);
//   if (doc) TRY(schemavalidators::ValidateCycloneDX(InstanceOf(*doc), ""));
//   else     ... // jsonschema::Document::Parse(bytes) decides, with its errors
//
// ReadJSONValue gives nothing where the values could differ from what
// jsonschema::Document reads of the same text (text it refuses, a repeated
// member name), so a caller that falls back to the
// document keeps its verdicts and messages. Objects are seen with their
// members sorted by name, not in document order.
#pragma once

#include <optional>
#include <string_view>

#include "jsonschema/instance.h"
#include "rego/value.h"

namespace qb::materials {

std::optional<rego::Value> ReadJSONValue(std::string_view bytes);

// A value read from JSON (string keys, no sets); `v` must outlive the
// instance and every instance read from it.
jsonschema::Instance InstanceOf(const rego::Value& v);

// Hands a document to the end of the process: it is never destroyed, so a
// command about to exit does not spend its last moments freeing a big tree
// node by node. Only for a command's last use of the document.
void KeepUntilExit(rego::Value document);

}  // namespace qb::materials
