#include "crafter/runners/env_vars.h"

#include <algorithm>
#include <memory>

#include "base/gotext.h"
#include "crafter/runners/factory.h"
#include "materials/readers/report_text.h"

namespace qb::crafter::runners {

ResolvedEnvVars ResolveEnvVars(const std::vector<EnvVarDefinition>& definitions,
                               const EnvLookup& env) {
  std::map<std::string, std::string> vars;
  std::vector<base::Error> errors;
  for (const EnvVarDefinition& def : definitions) {
    std::string value = env(def.name);
    if (!value.empty()) {
      vars[def.name] = std::move(value);
      continue;
    }
    if (!def.optional) {
      errors.push_back(base::Errorf("environment variable {} cannot be resolved", def.name));
    }
  }
  if (!errors.empty()) return ResolvedEnvVars{.vars = std::nullopt, .errors = std::move(errors)};
  return ResolvedEnvVars{.vars = std::move(vars), .errors = {}};
}

std::vector<std::string> KnownIdentityEnvVars() {
  std::vector<std::string> names;
  for (const auto& runner : PlainRunners()) {
    for (const EnvVarDefinition& def : runner->ListEnvVars()) {
      if (def.identity) names.push_back(def.name);
    }
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

base::Result<std::vector<std::string>> Names(std::string_view mode,
                                             const std::vector<std::string>& custom_names) {
  if (mode.empty() || mode == kRedactionNone) return std::vector<std::string>{};
  if (mode == kRedactionKnownIdentity) return KnownIdentityEnvVars();
  if (mode != kRedactionCustom) {
    return base::Failf("invalid env var redaction mode {}, valid values are: {}, {}, {}",
                       base::Quote(mode), kRedactionNone, kRedactionKnownIdentity,
                       kRedactionCustom);
  }
  if (custom_names.empty()) {
    return base::Fail("custom env var redaction requires at least one variable name");
  }
  for (const std::string& name : custom_names) {
    std::string_view trimmed = materials::TrimSpace(name);
    if (trimmed.empty()) {
      return base::Fail("custom env var redaction contains an empty variable name");
    }
    if (trimmed.size() != name.size()) {
      return base::Failf("custom env var redaction name {} has leading or trailing whitespace",
                         base::Quote(name));
    }
  }
  return custom_names;
}

}  // namespace qb::crafter::runners
