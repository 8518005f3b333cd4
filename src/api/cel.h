// A small evaluator for the CEL expressions that schema rules carry.
//
// It covers what the rules use: field access on messages (`this.name`),
// `has()`, `size()`, the string functions `matches` (an unanchored RE2 match),
// `contains`, `startsWith` and `endsWith`, comparisons, `&& || !`, literals
// and parentheses. Expressions are compiled once and cached process-wide.
//
//   auto ok = qb::api::cel::EvalMessage("this.current <= this.total", progress);
//   auto ok = qb::api::cel::EvalField("this == '' || this.matches('^a')", msg, field);
#pragma once

#include <string_view>

#include "base/error.h"

namespace google::protobuf {
class FieldDescriptor;
class Message;
}  // namespace google::protobuf

namespace qb::api::cel {

// Evaluates `expr` with `this` bound to `msg`. The result is true when the
// expression gives true or an empty text (the rule convention), false when
// it gives false or a non-empty text; a failure for a malformed expression
// or a type error.
base::Result<bool> EvalMessage(std::string_view expr, const google::protobuf::Message& msg);

// The same with `this` bound to the value of `field` in `msg` (a list for a
// repeated field). With `index` >= 0, `this` is that element of the list.
base::Result<bool> EvalField(std::string_view expr, const google::protobuf::Message& msg,
                             const google::protobuf::FieldDescriptor* field, int index = -1);

// Whether `pattern` finds a match anywhere in `text` (RE2 syntax, compiled
// patterns cached). A pattern that does not compile is a failure.
base::Result<bool> Matches(std::string_view text, std::string_view pattern);

}  // namespace qb::api::cel
