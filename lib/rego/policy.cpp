#include "rego/policy.h"

#include <fmt/format.h>

#include <optional>

#include "membudget/budget.h"
#include "rego/compiler.h"
#include "rego/eval.h"

namespace rego {

Value QueryResult::Binding(const std::string& name) const {
  for (const auto& [n, v] : bindings)
    if (n == name) return v;
  return {};
}

base::Result<std::shared_ptr<const Policy>> Policy::Compile(std::vector<Module> modules,
                                                            const CompileOptions& opts) {
  auto p = std::make_shared<Policy>();
  for (auto& m : modules) p->modules_.push_back(CloneModule(m));
  p->registry_ = opts.registry ? opts.registry : &BuiltinRegistry::Global();
  p->allowed_ = opts.allowed_builtins;
  Compiler c(p.get());
  if (auto st = c.Run(); !st) return std::unexpected(st.error());
  return std::shared_ptr<const Policy>(p);
}

const RuleNode* Policy::FindNode(const std::vector<std::string>& path) const {
  const RuleNode* n = &root_;
  for (const auto& k : path) {
    auto it = n->children.find(k);
    if (it == n->children.end()) return nullptr;
    n = it->second.get();
  }
  return n;
}

const RuleNode* Policy::FindFunction(const std::string& path_text) const {
  auto it = functions_.find(path_text);
  return it == functions_.end() ? nullptr : it->second;
}

std::shared_ptr<const Builtin> Policy::FindBuiltin(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = builtins_.find(name);
  if (it != builtins_.end()) return it->second;
  auto b = registry_->Find(name);
  if (!b) return nullptr;
  static const std::set<std::string> kAlways = {"eq",
                                                "assign",
                                                "equal",
                                                "neq",
                                                "lt",
                                                "lte",
                                                "gt",
                                                "gte",
                                                "plus",
                                                "minus",
                                                "mul",
                                                "div",
                                                "rem",
                                                "and",
                                                "or",
                                                "internal.member_2",
                                                "internal.member_3",
                                                "internal.print"};
  if (allowed_ && !allowed_->count(name) && !kAlways.count(name)) return nullptr;
  const_cast<Policy*>(this)->builtins_[name] = b;
  return b;
}

base::Result<PreparedQuery> Policy::Prepare(std::string_view query) const {
  auto body = ParseQuery(query);
  if (!body) return std::unexpected(body.error());
  PreparedQuery q;
  q.policy_ = shared_from_this();
  std::vector<std::string> texts;
  for (const auto& e : *body) texts.push_back(e.term ? TermString(*e.term) : "");
  q.body_ = std::make_shared<Body>(std::move(*body));
  Compiler c(const_cast<Policy*>(this));
  if (auto st = c.CompileQuery(q.body_.get(), &q.num_slots_, &q.vars_); !st)
    return std::unexpected(st.error());
  // The compiler may reorder; keep texts only when the order held.
  q.expr_texts_ = texts;
  return q;
}

base::Result<std::vector<QueryResult>> Policy::Query(std::string_view query,
                                                     const EvalOptions& opts) const {
  auto q = Prepare(query);
  if (!q) return std::unexpected(q.error());
  return q->Eval(opts);
}

base::Result<std::vector<QueryResult>> PreparedQuery::Eval(const EvalOptions& opts) const {
  std::optional<membudget::Budget> budget;
  if (opts.memory_limit) budget.emplace(opts.memory_limit, opts.memory_pool);
  base::Status st;
  std::vector<QueryResult> out;
  bool refused = false;
  // An allocation the budget or the system refuses ends the evaluation:
  // the evaluator and what it made are gone before the error is made.
  try {
    Evaluator ev(*policy_, opts);
    st = ev.Run(*body_, num_slots_, vars_, expr_texts_, &out);
  } catch (const std::bad_alloc&) {
    refused = true;
  }
  // A refusal that some code caught on its way ends the evaluation too.
  bool over = budget && budget->Exceeded();
  bool shared_short = over && budget->PoolShort();
  if (refused || over) {
    out.clear();
    st = base::Status();
  }
  budget.reset();  // what follows may allocate again
  if (shared_short)
    return base::Fail(base::Error::WithPayload(
        MemoryShortage{},
        fmt::format("memory of {} bytes shared with concurrent evaluations ran short",
                    opts.memory_pool->Limit())));
  if (over) return base::Fail(fmt::format("memory limit of {} bytes exceeded", opts.memory_limit));
  if (refused) return base::Fail("evaluation ran out of memory");
  if (!st) return std::unexpected(st.error());
  return out;
}

}  // namespace rego
