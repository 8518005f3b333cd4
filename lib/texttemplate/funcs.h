// The predefined functions of templates and the print functions' formatting.
//
//   Sprintf("%05.1f|%-4s|%q", args);    // printf's text of the values
//   auto r = CallBuiltin("index", args);   // the value, or why not
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "texttemplate/template.h"

namespace texttemplate {

struct BuiltinSpec {
  int min_args = 0;
  int max_args = -1;  // -1: any number more
  // The function takes values of any type: an absent value reaches it as
  // nil, where the comparison and indexing functions see it as absent.
  bool any_args = false;
};
const BuiltinSpec* FindBuiltin(std::string_view name);

// Calls a predefined function other than and/or, which the executor
// evaluates lazily. Failures are the function's own text; the executor
// adds "error calling NAME: ".
base::Result<Value> CallBuiltin(std::string_view name, std::span<const Value> args);

std::string Sprint(std::span<const Value> args);
std::string Sprintln(std::span<const Value> args);
std::string Sprintf(std::string_view format, std::span<const Value> args);

}  // namespace texttemplate
