// Registration of the functions that the system adds to Rego policies, and
// what an implementation sees of the evaluation that calls it.
//
//   builtins::Register({.name = "quillbeam.hello", .args = {"string"}, .result = "string"},
//                      [](const ::rego::BuiltinContext&, auto ops, const auto& result) {
//                        return result(::rego::Value::Str("hello " + ops[0].AsString()));
//                      });
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "policies/engine/context.h"
#include "rego/builtins.h"
#include "rego/value.h"

namespace qb::policies::engine::builtins {

// Delivers the built-in's value to the evaluation.
using ResultCallback = std::function<base::Status(::rego::Value)>;
// Called with the evaluation's built-in context, the operands and the result
// callback; a returned failure is reported as an error of that built-in
// ("<name>: <text>", code eval_builtin_error), which stops a restrictive
// evaluation.
using Implementation = std::function<base::Status(
    const ::rego::BuiltinContext&, std::span<const ::rego::Value>, const ResultCallback&)>;

// Adds (or, under the same name, replaces) a built-in in the process-wide
// table, so that every later evaluation can call it, in restrictive mode too
// unless it declares the category "non-restrictive". Never fails. Safe to
// call from any thread, but meant to run before the evaluations that use it.
base::Status Register(::rego::BuiltinDecl decl, Implementation impl);

// Counts registrations; compiled policies are reused only within one count,
// so a policy never keeps calling a replaced implementation.
uint64_t Generation();
// For registrations that go to the Rego table directly (http.send).
void BumpGeneration();

// What the Rego engine hands every built-in about the evaluation: the
// caller's context and the marks that the http.send guard reads.
struct EvalContext {
  Context context;
  bool permissive = false;
  bool public_targets_only = false;
  // The capability set's host allow-list; none means every host.
  std::optional<std::vector<std::string>> allowed_hosts;
};

// The evaluation's EvalContext, or null outside the Rego engine.
const EvalContext* EvalContextOf(const ::rego::BuiltinContext& bctx);
// The caller's context (with the evaluation's deadline) for outgoing calls.
Context ContextOf(const ::rego::BuiltinContext& bctx);

}  // namespace qb::policies::engine::builtins
