// The process-wide store of parsed and compiled policies: a policy text is
// parsed once and compiled once per capability set, then shared by every
// evaluation (compiled policies are immutable and safe to evaluate from
// several threads at once).
//
//   auto entry = TRY(CompiledPolicies().Parsed(name, source));   // parse error: as the parser gave
//   it auto compiled = TRY(entry->Compiled(caps));                  // compile error: idem
#pragma once

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "policies/engine/rego/engine.h"
#include "rego/ast.h"
#include "rego/policy.h"

namespace qb::policies::engine::rego {

struct CompiledPolicy {
  std::shared_ptr<const ::rego::Policy> policy;
  std::string package_path;  // data.a.b
  ::rego::PreparedQuery package_query;
  ::rego::PreparedQuery result_query;
  ::rego::PreparedQuery matches_parameters_query;
  ::rego::PreparedQuery matches_evaluation_query;
};

class ParsedPolicy {
 public:
  explicit ParsedPolicy(::rego::Module m) : module_(std::move(m)) {}
  const ::rego::Module& module() const { return module_; }
  base::Result<std::shared_ptr<const CompiledPolicy>> Compiled(const Capabilities& caps) const;

 private:
  ::rego::Module module_;
  mutable std::mutex mu_;
  mutable std::map<std::string, std::shared_ptr<const CompiledPolicy>> compiled_;
  mutable std::map<std::string, base::Error> failed_;
};

class PolicyStore {
 public:
  explicit PolicyStore(size_t capacity) : capacity_(capacity) {}
  // Parses in Rego version 0 syntax (version 1 with `import rego.v1`).
  base::Result<std::shared_ptr<const ParsedPolicy>> Parsed(const std::string& name,
                                                           std::string_view source);
  void Clear();
  size_t Size() const;

 private:
  struct Slot {
    std::shared_ptr<const ParsedPolicy> parsed;
    std::optional<base::Error> error;
    std::list<std::string>::iterator age;
  };
  size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Slot> slots_;
  std::list<std::string> ages_;  // most recent first
};

PolicyStore& CompiledPolicies();

}  // namespace qb::policies::engine::rego
