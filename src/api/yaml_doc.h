// YAML documents for the document reader: parsing with positions, YAML 1.1
// typing of plain scalars, conversion to JSON, and decoding into a protobuf
// message by the target fields' types with problems reported by line and
// column. Depth and alias expansion are capped so that hostile documents
// fail with an error instead of exhausting the stack or memory.
//
//   auto json = qb::api::yaml::ToJson("name: no");                 // {"name":false}
//   auto st = qb::api::yaml::Decode(text, &contract, /*validate=*/true);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace qb::api::yaml {

// Nesting deeper than this fails the conversion.
inline constexpr int kMaxDepth = 100;
// Nodes visited after alias expansion, at most.
inline constexpr int64_t kMaxNodes = 200000;

// A plain scalar typed by the YAML 1.1 rules.
struct Null {};
using Scalar = std::variant<Null, bool, int64_t, uint64_t, double, std::string>;
Scalar ResolvePlain(std::string_view text);

// Whether `text` parses as YAML (the first document). The failure carries
// the parser's line and column.
base::Status Parse(std::string_view text);

// The first document as compact JSON; plain scalars typed by YAML 1.1,
// quoted ones kept as text, mapping keys as texts.
base::Result<std::string> ToJson(std::string_view text);

// Decodes the first document into `out` (see the reader's rules: keys by
// JSON name, schema name or number; unknown keys ignored; undeclared enum
// names and second oneof members refused). With `validate`, rule violations
// are reported at the closest document node. All problems are reported
// together, each as ":<line>:<col> <problem>" with the document line and a
// marker below it.
base::Status Decode(std::string_view text, google::protobuf::Message* out, bool validate);

}  // namespace qb::api::yaml
