// A compiled set of Rego modules and the queries evaluated against it.
//
// Compile once, evaluate many times: a `Policy` is immutable after
// `Compile`, so threads may evaluate one policy concurrently, each call with
// its own input, data and options.
//
//   auto m = rego::ParseModule("p.rego", "package p\nallow if input.x > 1\n");
//   auto pol = rego::Policy::Compile({*m});
//   rego::EvalOptions o;  o.input = *rego::ParseJson(R"({"x": 2})");
//   auto rows = (*pol)->Query("data.p.allow", o);   // rows->at(0).expressions[0] is true
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "rego/ast.h"
#include "rego/builtins.h"

namespace membudget {
class Pool;
}

namespace rego {

struct CompileOptions {
  // Built-ins a policy may call; none given means all of the registry.
  std::optional<std::set<std::string>> allowed_builtins;
  const BuiltinRegistry* registry = nullptr;  // default: the global one
};

struct EvalOptions {
  Value input;  // undefined when not given
  Value data;   // base documents; undefined means {}
  bool strict_builtin_errors = false;
  std::function<void(const std::string&)> print_hook;  // print() is a no-op without it
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  const std::atomic<bool>* cancel = nullptr;
  // Bytes the evaluation may hold at once on its thread, beyond the input
  // and data it is given; past them it fails with "memory limit of N bytes
  // exceeded". 0: no bound.
  size_t memory_limit = 0;
  // Room the evaluation shares with those on other threads (with a
  // memory_limit only); when it runs short the evaluation fails with an
  // error marked MemoryShortage.
  membudget::Pool* memory_pool = nullptr;
  std::any host;  // handed to built-ins as BuiltinContext::host
};

// The mark of an evaluation that stopped because the memory it shared with
// evaluations on other threads ran short, within its own limit: run once
// the others are done, it may well pass.
struct MemoryShortage {};

struct ExpressionValue {
  std::string text;
  Value value;
};

struct QueryResult {
  std::vector<std::pair<std::string, Value>> bindings;  // query variables, in order of appearance
  std::vector<ExpressionValue> expressions;
  Value Binding(const std::string& name) const;
};

// One node of the data tree: a package, a prefix of rule heads, or rules.
struct RuleNode {
  std::string path_text;  // data.a.b
  std::vector<std::string> path;
  std::map<std::string, std::unique_ptr<RuleNode>> children;
  std::vector<std::shared_ptr<Rule>> rules;  // without the default
  std::shared_ptr<Rule> default_rule;
  // `default p[1] := v`: defaults of an object's members, each at its own
  // constant key.
  std::vector<std::shared_ptr<Rule>> keyed_defaults;
  RuleKind kind = RuleKind::kComplete;
  int arity = -1;  // functions
  bool HasRules() const { return !rules.empty() || default_rule || !keyed_defaults.empty(); }
};

class PreparedQuery;

class Policy : public std::enable_shared_from_this<Policy> {
 public:
  static base::Result<std::shared_ptr<const Policy>> Compile(std::vector<Module> modules,
                                                             const CompileOptions& opts = {});

  base::Result<std::vector<QueryResult>> Query(std::string_view query,
                                               const EvalOptions& opts) const;
  base::Result<PreparedQuery> Prepare(std::string_view query) const;

  const std::vector<Module>& Modules() const { return modules_; }
  const RuleNode& Root() const { return root_; }
  const RuleNode* FindNode(const std::vector<std::string>& path) const;
  // The function whose node's path_text is `path_text` ("data.a[\"b-c\"].f").
  const RuleNode* FindFunction(const std::string& path_text) const;
  const BuiltinRegistry& Registry() const { return *registry_; }
  std::shared_ptr<const Builtin> FindBuiltin(const std::string& name) const;

 private:
  friend class Compiler;
  std::vector<Module> modules_;
  RuleNode root_;
  std::unordered_map<std::string, const RuleNode*> functions_;  // by path_text
  const BuiltinRegistry* registry_ = nullptr;
  std::optional<std::set<std::string>> allowed_;
  // Built-ins resolved at compile time, kept alive for the policy's life.
  std::map<std::string, std::shared_ptr<const Builtin>> builtins_;
  mutable std::mutex mu_;
};

class PreparedQuery {
 public:
  base::Result<std::vector<QueryResult>> Eval(const EvalOptions& opts) const;

 private:
  friend class Policy;
  std::shared_ptr<const Policy> policy_;
  std::shared_ptr<Body> body_;
  int num_slots_ = 0;
  std::vector<std::pair<std::string, int>> vars_;
  std::vector<std::string> expr_texts_;
};

}  // namespace rego
