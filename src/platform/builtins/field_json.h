// A message as the JSON of its schema's field names, the form the evidence
// and compliance built-ins hand to policies: fields in declaration order,
// empty and zero values left out (a field with explicit presence only when
// unset), enumerations as numbers, times as {"seconds", "nanos"}, 64-bit
// integers as numbers, bytes as standard Base64, maps as objects.
//
//   nlohmann::ordered_json j = FieldTagJSON(response);
#pragma once

#include <google/protobuf/message.h>

#include <nlohmann/json.hpp>

namespace qb::platform::builtins {

nlohmann::ordered_json FieldTagJSON(const google::protobuf::Message& msg);

}  // namespace qb::platform::builtins
