/*
 * Merges a policy attachment's values with runtime inputs, renders the templates in them and
 * shapes the result for the policy engine. ArgumentsForEvaluation drives a run: RuntimeInputs::For
 * picks what applies to the policy, the matched scope names go to the ScopeTracker, and
 * ComputeArguments renders the merged map through ApplyBinding. GetInputArguments is a separate
 * last step that turns the rendered strings into JSON. Marks pile up in the tracker across
 * evaluations, so Unmatched is meaningful once those evaluations have run.
 */
#include "policies/verifier/arguments.h"

#include <algorithm>

#include <fmt/core.h>
#include <re2/re2.h>

#include "texttemplate/template.h"

namespace qb::policies {

namespace {

struct SplitRef {
  std::string name;
  std::string digest;
};

SplitRef SplitPolicyRef(const std::string& ref) {
  // The name part of the reference grammar keeps a "@sha256:" digest.
  std::string_view text = ref;
  std::string digest;
  if (auto p = text.find("@sha256:"); p != std::string_view::npos) {
    digest = std::string(text.substr(p + 1));
    text = text.substr(0, p);
  }
  if (auto p = text.find("://"); p != std::string_view::npos) text = text.substr(p + 3);
  if (auto p = text.find(':'); p != std::string_view::npos) text = text.substr(p + 1);
  if (auto p = text.find('/'); p != std::string_view::npos) text = text.substr(p + 1);
  std::string name(text);
  if (!digest.empty()) name += "@" + digest;
  auto at = name.find('@');
  if (at == std::string::npos) return {name, ""};
  return {name.substr(0, at), name.substr(at + 1)};
}

std::vector<std::string> MatchingScopes(const std::map<std::string, StringMap>& m,
                                        const std::string& policy, const std::string& ref) {
  std::vector<std::string> out;
  for (const auto& [scope, _] : m) {
    if (PolicyScopeMatches(scope, policy, ref)) out.push_back(scope);
  }
  // Least specific first, since RuntimeInputs::For applies the scopes in this order and a later
  // replacement wins.
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    int sa = ScopeSpecificity(a), sb = ScopeSpecificity(b);
    if (sa != sb) return sa < sb;
    return a < b;
  });
  return out;
}

void AddOnce(std::vector<std::string>& v, const std::string& s) {
  if (std::find(v.begin(), v.end(), s) == v.end()) v.push_back(s);
}

// GetInputArguments splits at newlines, so an appended value becomes a further list element: "low"
// and "high" end as ["low", "high"].
std::string JoinAppended(const std::string& existing, const std::string& added) {
  return existing.empty() ? added : existing + "\n" + added;
}

std::string Trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// Tries the literal name and reference first, then the split parts. A scope without a digest
// accepts whichever digest the reference has; a scope with one needs the same.
bool PolicyScopeMatches(const std::string& scope, const std::string& policy_name,
                        const std::string& ref) {
  if (scope.empty()) return false;
  if (scope == policy_name || scope == ref) return true;
  auto s = SplitPolicyRef(scope);
  auto r = SplitPolicyRef(ref);
  if (s.name.empty()) return false;
  if (s.name != r.name && s.name != policy_name) return false;
  return s.digest.empty() || s.digest == r.digest;
}

// A digest adds 2 and a ":" or "/" before it adds 1, so "p" is 0, "org/p" 1 and "p@sha256:aa" 2.
int ScopeSpecificity(const std::string& scope) {
  int n = 0;
  std::string_view cut = scope;
  if (!SplitPolicyRef(scope).digest.empty()) {
    n += 2;
    // The colon inside the digest must not count as a separator.
    cut = cut.substr(0, cut.find('@'));
  }
  if (cut.find_first_of(":/") != std::string_view::npos) n += 1;
  return n;
}

RuntimeInputs::ForPolicy RuntimeInputs::For(const std::string& policy_name, const std::string& ref,
                                            const std::set<std::string>* declared) const {
  ForPolicy out;
  if (Empty()) return out;
  // A null set means no filter, while an empty set keeps nothing.
  auto unscoped = [&](const StringMap& m) {
    if (!declared) return m;
    StringMap kept;
    for (const auto& [k, v] : m)
      if (declared->contains(k)) kept.emplace(k, v);
    return kept;
  };
  out.appended = unscoped(global);
  for (const auto& scope : MatchingScopes(scoped, policy_name, ref)) {
    AddOnce(out.matched, scope);
    for (const auto& [k, v] : scoped.at(scope)) {
      auto it = out.appended.find(k);
      // Scoped values are joined behind the unscoped ones already there.
      out.appended[k] = it != out.appended.end() ? JoinAppended(it->second, v) : v;
    }
  }
  out.replacing = unscoped(global_override);
  for (const auto& scope : MatchingScopes(scoped_override, policy_name, ref)) {
    AddOnce(out.matched, scope);
    for (const auto& [k, v] : scoped_override.at(scope)) out.replacing[k] = v;
  }
  return out;
}

// Repeated names collapse in the set, and the lock lets concurrent evaluations share a tracker.
void ScopeTracker::Mark(const std::vector<std::string>& names) {
  std::lock_guard l(mu_);
  marked_.insert(names.begin(), names.end());
}

// Collecting in a set reports a scope used in both maps once and returns the names sorted.
std::vector<std::string> ScopeTracker::Unmatched(const RuntimeInputs* inputs) const {
  if (!inputs) return {};
  std::lock_guard l(mu_);
  std::set<std::string> out;
  for (const auto* m : {&inputs->scoped, &inputs->scoped_override}) {
    for (const auto& [scope, _] : *m) {
      if (!marked_.count(scope)) out.insert(scope);
    }
  }
  return {out.begin(), out.end()};
}

base::Result<std::string> ApplyBinding(const std::string& text, const StringMap* bindings,
                                       std::chrono::steady_clock::time_point deadline) {
  if (text.empty()) return std::string();
  // "{{inputs.x}}" and "{{ inputs.x }}" both address the binding x.
  static const RE2 kInputs(R"re(\{\{\s*(inputs.))re");
  std::string t = text;
  // Adds the leading dot the template syntax needs: "sbom-{{inputs.comp}}" becomes "sbom-{{
  // .inputs.comp}}". A reference deeper in an action, as after "if", must bring its own dot.
  RE2::GlobalReplace(&t, kInputs, "{{ .inputs.");
  texttemplate::Options options;
  // ComputeArguments relies on a missing binding rendering empty to fall back to the default.
  options.missing_key = texttemplate::MissingKey::kZero;
  options.max_memory_bytes = kBindingMemoryLimit;
  options.deadline = deadline;
  auto tmpl = TRY(texttemplate::Template::Parse("quillbeam", t, options));
  static const StringMap kNone;
  auto data = texttemplate::Value::Object(
      {{"inputs", texttemplate::Value::StringMap(bindings ? *bindings : kNone)}});
  return tmpl.Execute(data);
}

// Works in two passes: the first checks the declared inputs and fills in defaults, the second
// writes the supplied values over them.
base::Result<StringMap> ComputeArguments(
    const std::string& name,
    const google::protobuf::RepeatedPtrField<workflowcontract::v1::PolicyInput>& declared,
    const StringMap& supplied, const StringMap* bindings, const base::Logger& logger,
    std::chrono::nanoseconds timeout) {
  // With nothing declared, the values come back unrendered, placeholders included.
  if (declared.empty()) return supplied;
  // One absolute deadline covers all renderings below, so more inputs do not add up to more time.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  StringMap out;
  for (const auto& in : declared) {
    if (in.required() && !in.default_().empty()) {
      return base::Failf("input {} can not be required and have a default at the same time",
                         in.name());
    }
    std::string value;
    if (auto it = supplied.find(in.name()); it != supplied.end() && !it->second.empty()) {
      // This rendering just decides whether the value counts as empty; the second pass stores it.
      value = TRY(ApplyBinding(it->second, bindings, deadline));
    }
    if (value.empty()) {
      if (in.required()) return base::Failf("missing required input \"{}\"", in.name());
      if (!in.default_().empty())
        out[in.name()] = TRY(ApplyBinding(in.default_(), bindings, deadline));
    }
  }
  for (const auto& [k, v] : supplied) {
    bool known = std::any_of(declared.begin(), declared.end(),
                             [&](const auto& in) { return in.name() == k; });
    if (!known) {
      logger.Warn(
          fmt::format("argument \"{}\" not defined in policy \"{}\" spec, ignoring it", k, name));
      continue;
    }
    auto rendered = TRY(ApplyBinding(v, bindings, deadline));
    // An empty rendering must not wipe a default set above; without a default the key is stored
    // with an empty string.
    if (rendered.empty() && out.count(k)) continue;
    out[k] = rendered;
  }
  return out;
}

base::Result<EvaluationArguments> ArgumentsForEvaluation(
    const std::string& policy_name, const std::string& ref,
    const google::protobuf::RepeatedPtrField<workflowcontract::v1::PolicyInput>& declared,
    const google::protobuf::Map<std::string, std::string>& with, const StringMap* bindings,
    const RuntimeInputs* runtime, ScopeTracker* tracker, const base::Logger& logger,
    std::chrono::nanoseconds timeout) {
  RuntimeInputs::ForPolicy rt;
  std::set<std::string> declared_names;
  for (const auto& in : declared) declared_names.insert(in.name());
  if (runtime) rt = runtime->For(policy_name, ref, &declared_names);
  // Marked before the arguments are computed, so a scope counts as matched even when that fails.
  if (tracker && !rt.matched.empty()) tracker->Mark(rt.matched);
  StringMap supplied(with.begin(), with.end());
  for (const auto& [k, v] : rt.appended) {
    auto it = supplied.find(k);
    supplied[k] = it != supplied.end() ? JoinAppended(it->second, v) : v;
  }
  // Applied after the appended values, so a name in both maps ends with the replacing value alone.
  for (const auto& [k, v] : rt.replacing) supplied[k] = v;
  EvaluationArguments out;
  out.args = TRY(ComputeArguments(policy_name, declared, supplied, bindings, logger, timeout));
  if (!rt.appended.empty() || !rt.replacing.empty()) {
    std::set<std::string> names;
    for (const auto* m : {&rt.appended, &rt.replacing}) {
      for (const auto& [k, _] : *m) {
        // Names that ComputeArguments dropped as undeclared had no effect and are left out.
        if (out.args.count(k)) names.insert(k);
      }
    }
    out.overrides.assign(names.begin(), names.end());
  }
  return out;
}

nlohmann::json GetInputArguments(const StringMap& args) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, raw] : args) {
    std::string v = raw;
    while (!v.empty() && v.back() == '\n') v.pop_back();
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= v.size()) {
      auto nl = v.find('\n', start);
      std::string line = v.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      std::string cur;
      for (size_t i = 0; i < line.size(); ++i) {
        // A backslash is an escape only right before a comma; elsewhere it stays in the value.
        if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == ',') {
          cur += ',';
          ++i;
        } else if (line[i] == ',') {
          if (auto t = Trim(cur); !t.empty()) pieces.push_back(t);
          cur.clear();
        } else {
          cur += line[i];
        }
      }
      if (auto t = Trim(cur); !t.empty()) pieces.push_back(t);
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    if (pieces.empty()) continue;
    // A single piece stays a plain string: "one" gives "one", but "a,b" gives ["a", "b"].
    if (pieces.size() == 1) {
      out[k] = pieces[0];
    } else {
      out[k] = pieces;
    }
  }
  return out;
}

}  // namespace qb::policies
