/*
 * Adapts callback-style implementations to the value-returning functions of the Rego table, counts
 * registrations, and finds the caller's context again from inside a built-in call.
 */
#include "policies/engine/builtins/registry.h"

#include <any>
#include <atomic>

namespace qb::policies::engine::builtins {

namespace {
std::atomic<uint64_t> g_generation{0};
}  // namespace

uint64_t Generation() { return g_generation.load(); }
void BumpGeneration() { g_generation.fetch_add(1); }

base::Status Register(::rego::BuiltinDecl decl, Implementation impl) {
  ::rego::BuiltinFn fn = [impl = std::move(impl)](
                             ::rego::BuiltinContext& bctx,
                             std::span<const ::rego::Value> ops) -> base::Result<::rego::Value> {
    ::rego::Value out;
    // The callback only stores the value: a second call overwrites the first, and without a call
    // the default Value is returned.
    ResultCallback keep = [&out](::rego::Value v) -> base::Status {
      out = std::move(v);
      return base::Ok();
    };
    // The evaluator prefixes the built-in's name to a failure.
    if (auto st = impl(bctx, ops, keep); !st) return std::unexpected(st.error());
    return out;
  };
  ::rego::BuiltinRegistry::Global().Register(std::move(decl), std::move(fn));
  // Counted after the table has the new function, so whoever sees the new count also finds it
  // there.
  BumpGeneration();
  return base::Ok();
}

const EvalContext* EvalContextOf(const ::rego::BuiltinContext& bctx) {
  if (!bctx.host || !bctx.host->has_value()) return nullptr;
  // The pointer form of any_cast gives null for another stored type instead of throwing.
  return std::any_cast<EvalContext>(bctx.host);
}

Context ContextOf(const ::rego::BuiltinContext& bctx) {
  Context c = Context::Background();
  if (const EvalContext* e = EvalContextOf(bctx)) c = e->context;
  return c.WithDeadline(bctx.deadline);
}

}  // namespace qb::policies::engine::builtins
