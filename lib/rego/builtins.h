// The built-in function registry: declarations (name, types, categories,
// determinism) and implementations. Hosts add or replace functions before
// evaluations start; evaluations only read the table.
//
//   rego::BuiltinRegistry::Global().Register(
//       {.name = "acme.hello", .args = {"string"}, .result = "string"},
//       [](rego::BuiltinContext&, std::span<const rego::Value> a) -> base::Result<rego::Value> {
//         return rego::Value::Str("hello " + a[0].AsString());
//       });
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "rego/value.h"

namespace rego {

struct BuiltinDecl {
  std::string name;
  std::vector<std::string> args;  // type names, e.g. "string", "any", "array[number]"
  std::string result = "any";
  std::vector<std::string> arg_names;
  std::vector<std::string> arg_descriptions;  // by position; empty: none
  std::string result_name;
  std::string result_description;
  std::string description;
  std::vector<std::string> categories;
  bool nondeterministic = false;
  bool variadic = false;  // print-style: any number of operands
  // Deprecated: Rego v0 modules may call it, v1 modules may not.
  bool v0_only = false;
};

// The declaration's notes on its operands, one line each after a tab, for
// the errors that show it: "\n\tdigest: SHA256 digest ...", "\n\tresult
// content: the downloaded ...". Empty when it describes none.
std::string DeclarationNotes(const BuiltinDecl& d);

// What an implementation may see of the evaluation calling it.
struct BuiltinContext {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  const std::atomic<bool>* cancel = nullptr;
  int64_t now_ns = 0;              // one clock reading per query
  const std::any* host = nullptr;  // the host's own evaluation context
  bool strict = false;
  // False while a call used as a statement runs: nothing receives its value
  // beyond the body's going on.
  bool result_used = true;
  // Results that must repeat within one evaluation (rand.intn, uuid.rfc4122),
  // by built-in and operands.
  std::map<std::string, Value> memo;
};

// Failures of a built-in: a type error always stops the evaluation
// (eval_type_error); a plain failure only in strict mode (eval_builtin_error),
// otherwise the call is undefined.
struct BuiltinFailure {
  bool type_error = false;
};
base::Error TypeError(std::string message);  // "operand 1 must be string but got number"
base::Error OperandTypeError(int pos, const Value& got, std::string_view want);

// Implementations return an undefined Value for "no result".
using BuiltinFn = std::function<base::Result<Value>(BuiltinContext&, std::span<const Value>)>;

struct Builtin {
  BuiltinDecl decl;
  BuiltinFn fn;
};

class BuiltinRegistry {
 public:
  // The process-wide table, filled with the standard built-ins on first use.
  static BuiltinRegistry& Global();
  BuiltinRegistry();  // an empty table

  // Adds or replaces (same name) a built-in.
  void Register(BuiltinDecl decl, BuiltinFn fn);
  // Replaces only the implementation; false when the name is unknown.
  bool ReplaceImplementation(const std::string& name, BuiltinFn fn);
  std::shared_ptr<const Builtin> Find(const std::string& name) const;
  std::vector<BuiltinDecl> Declarations() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Builtin>> table_;
};

// Fills a registry with the standard built-ins (called by Global()).
void RegisterStandardBuiltins(BuiltinRegistry* r);

}  // namespace rego
