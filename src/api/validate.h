// The validator of the declarative field rules that the schemas carry
// (proto/validate/rules.proto), read through reflection, so any generated
// message can be checked without generated validation code.
//
//   if (auto st = qb::api::Validate(contract); !st) return Fail(Wrap("invalid contract",
//   st.error())); for (const auto& v : qb::api::Violations(state)) log(v.Text());
//
// A failure from Validate carries a ValidationError payload with every
// violation; its text is "validation error: <violation>" for one violation,
// or "validation errors:" followed by "\n - <violation>" for each.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace qb::api {

// One step of a field path: a field by its schema name, optionally followed
// by a list index or a map key (already printed: text keys in double quotes).
struct FieldStep {
  std::string field;
  std::optional<size_t> index;
  std::optional<std::string> key;
};

struct Violation {
  std::vector<FieldStep> path;
  std::string rule_id;
  std::string message;

  // "spec.materials[0].name", "annotations[\"k\"]"; empty for the root.
  std::string FieldPath() const;
  // "<path>: <message>", with "[<rule_id>]" or "[unknown]" standing in for a
  // missing message and the path left out when it is empty.
  std::string Text() const;
};

// The payload of a failed Validate.
struct ValidationError {
  std::vector<Violation> violations;
};

// Every rule violation of `msg` and of the messages it holds, in field order.
std::vector<Violation> Violations(const google::protobuf::Message& msg);

// No failure when `msg` keeps every rule; otherwise the failure described above.
base::Status Validate(const google::protobuf::Message& msg);

// The failure text of a list of violations (empty list: empty text).
std::string ViolationsText(const std::vector<Violation>& violations);

// Prints a path of steps as FieldPath does.
std::string FormatFieldPath(const std::vector<FieldStep>& path);

}  // namespace qb::api
