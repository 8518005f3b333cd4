#include "policies/engine/rego/compiled_cache.h"

#include "base/hash.h"

namespace qb::policies::engine::rego {

namespace {

std::string QueryText(const std::string& package, const char* rule) {
  return rule ? package + "." + rule + "\n" : package + "\n";
}

}  // namespace

base::Result<std::shared_ptr<const CompiledPolicy>> ParsedPolicy::Compiled(
    const Capabilities& caps) const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = compiled_.find(caps.key); it != compiled_.end()) return it->second;
    if (auto it = failed_.find(caps.key); it != failed_.end()) return base::Fail(it->second);
  }
  ::rego::CompileOptions co;
  if (caps.builtins)
    co.allowed_builtins = std::set<std::string>(caps.builtins->begin(), caps.builtins->end());
  auto compile = [&]() -> base::Result<std::shared_ptr<const CompiledPolicy>> {
    auto c = std::make_shared<CompiledPolicy>();
    c->policy = TRY(::rego::Policy::Compile({::rego::CloneModule(module_)}, co));
    c->package_path = module_.PackagePath();
    // Preparing compiles into the policy, so it happens here, before the
    // policy is shared between threads.
    c->package_query = TRY(c->policy->Prepare(QueryText(c->package_path, nullptr)));
    c->result_query = TRY(c->policy->Prepare(QueryText(c->package_path, "result")));
    c->matches_parameters_query =
        TRY(c->policy->Prepare(QueryText(c->package_path, "matches_parameters")));
    c->matches_evaluation_query =
        TRY(c->policy->Prepare(QueryText(c->package_path, "matches_evaluation")));
    return std::shared_ptr<const CompiledPolicy>(c);
  };
  auto res = compile();
  std::lock_guard<std::mutex> lock(mu_);
  if (!res) {
    failed_.emplace(caps.key, res.error());
    return res;
  }
  auto [it, inserted] = compiled_.emplace(caps.key, *res);
  return it->second;
}

base::Result<std::shared_ptr<const ParsedPolicy>> PolicyStore::Parsed(const std::string& name,
                                                                      std::string_view source) {
  base::Sha256 h;
  h.Update(name);
  h.Update(std::string_view("\0", 1));
  h.Update(source);
  std::string key = h.HexDigest();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = slots_.find(key); it != slots_.end()) {
      ages_.splice(ages_.begin(), ages_, it->second.age);
      if (it->second.error) return base::Fail(*it->second.error);
      return it->second.parsed;
    }
  }
  ::rego::ParseOptions po;
  po.version = ::rego::RegoVersion::kV0;
  auto mod = ::rego::ParseModule(name, source, po);
  Slot slot;
  if (mod)
    slot.parsed = std::make_shared<const ParsedPolicy>(std::move(*mod));
  else
    slot.error = mod.error();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = slots_.find(key);
  if (it == slots_.end()) {
    ages_.push_front(key);
    slot.age = ages_.begin();
    it = slots_.emplace(key, std::move(slot)).first;
    while (slots_.size() > capacity_) {
      slots_.erase(ages_.back());
      ages_.pop_back();
    }
  }
  if (it->second.error) return base::Fail(*it->second.error);
  return it->second.parsed;
}

void PolicyStore::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  slots_.clear();
  ages_.clear();
}

size_t PolicyStore::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return slots_.size();
}

PolicyStore& CompiledPolicies() {
  static PolicyStore* store = new PolicyStore(256);
  return *store;
}

}  // namespace qb::policies::engine::rego
