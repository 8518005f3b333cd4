// Top-down evaluation with backtracking. Every step takes a continuation
// that is called once per solution; returning false stops the search (an
// error, or a caller that has seen enough). Variable bindings live in
// per-rule frames of slots and are undone when a continuation returns.
//
//   Evaluator ev(policy, opts);
//   base::Status st = ev.Run(body, slots, vars, texts, &results);
#pragma once

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "rego/function_ref.h"
#include "rego/policy.h"

namespace rego {

class Evaluator {
 public:
  Evaluator(const Policy& p, const EvalOptions& o);
  base::Status Run(const Body& body, int num_slots,
                   const std::vector<std::pair<std::string, int>>& vars,
                   const std::vector<std::string>& texts, std::vector<QueryResult>* out);

 private:
  using K = FunctionRef<bool()>;
  using KV = FunctionRef<bool(const Value&)>;
  struct Frame {
    std::vector<Value> slots;
  };
  struct Override {
    std::vector<std::string> path;  // data path including "data"
    Value value;
  };
  struct Mock {
    Value value;                       // a constant result
    std::string func_path;             // or a user function
    const Builtin* builtin = nullptr;  // or a built-in
  };
  struct State {
    Value input, data;
    std::vector<Override> overrides;
    std::map<std::string, Mock> mocks;
  };

  bool EvalBody(const Body& b, size_t i, Frame& f, K k);
  bool EvalExpr(const Expr& e, Frame& f, K k);
  bool EvalExprCore(const Expr& e, Frame& f, K k);
  bool EvalWith(const Expr& e, Frame& f, K k);
  bool EvalTerm(const Term& t, Frame& f, KV k);
  bool EvalItems(const std::vector<TermPtr>& items, size_t i, size_t end, std::vector<Value>& acc,
                 Frame& f, FunctionRef<bool(std::vector<Value>&)> k);
  bool Unify(const Term& a, const Term& b, Frame& f, K k);
  bool UnifyValue(const Term& t, const Value& v, Frame& f, K k);
  bool UnifyItems(const std::vector<TermPtr>& ts, std::span<const Value> vs, size_t i, Frame& f,
                  K k);
  bool UnifyObject(const Term& t, const Value& v, size_t i, Frame& f, K k);
  bool IsPattern(const Term& t, const Frame& f) const;
  bool EvalRef(const Term& ref, Frame& f, KV k);
  // `data_doc`: `v` is part of a base document, whose keys are strings
  // only, so a number key names the string of its digits.
  bool WalkValue(const Value& v, const Term& ref, size_t i, Frame& f, KV k, bool data_doc = false);
  bool EvalData(const RuleNode* n, const Value& base, const Term& ref, size_t i, Frame& f, KV k);
  Value NodeValue(const RuleNode* n, const Value& base);
  Value RuleValue(const RuleNode* n);
  // Evaluates a rule and its else chain; `produced_value`, when given, is
  // what `k` sets once the head's value is defined.
  bool EvalChain(const Rule* r, FunctionRef<bool(const Rule*, Frame&)> k,
                 bool* produced_value = nullptr);
  // `statement`: the call is an expression of its own, whose value only
  // decides whether the body goes on.
  bool EvalCall(const Term& t, Frame& f, KV k, bool statement = false);
  bool CallBuiltin(const Builtin* b, const Term& t, std::vector<Value>& args, KV k,
                   bool result_used = true);
  bool CallFunction(const RuleNode* n, const Term& t, const std::vector<Value>& args, KV k);
  bool Walk(const Value& v, std::vector<Value>& path, KV k);
  bool EvalPrint(const Term& t, Frame& f);
  const RuleNode* FindFunc(const std::string& path) const;
  const Override* FindOverride(const std::vector<std::string>& path) const;
  bool Fail(base::Error e);
  bool Fail(const char* code, std::string msg, const Location& loc);
  bool Tick();

  const Policy& p_;
  const EvalOptions& o_;
  State st_;
  std::optional<base::Error> err_;
  BuiltinContext bctx_;
  std::vector<std::unordered_map<const RuleNode*, Value>> cache_;
  std::vector<const RuleNode*> in_progress_;
  uint32_t ticks_ = 0;
  // The query expression whose value is reported as is (false included).
  const Expr* top_expr_ = nullptr;
  Value top_value_;
};

}  // namespace rego
