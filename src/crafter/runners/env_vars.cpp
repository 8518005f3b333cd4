#include "crafter/runners/env_vars.h"

#include <algorithm>
#include <memory>

#include "base/gotext.h"
#include "crafter/runners/factory.h"

namespace qb::crafter::runners {
namespace {

// Decodes one UTF-8 sequence at `s[i]`; invalid bytes decode as themselves
// and are never white space.
char32_t DecodeAt(std::string_view s, size_t i, size_t* len) {
  unsigned char c = s[i];
  auto cont = [&](size_t k) { return i + k < s.size() && (s[i + k] & 0xC0) == 0x80; };
  if (c < 0x80) {
    *len = 1;
    return c;
  }
  if ((c & 0xE0) == 0xC0 && cont(1)) {
    *len = 2;
    return (char32_t(c & 0x1F) << 6) | (s[i + 1] & 0x3F);
  }
  if ((c & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    *len = 3;
    return (char32_t(c & 0x0F) << 12) | (char32_t(s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
  }
  if ((c & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    *len = 4;
    return (char32_t(c & 0x07) << 18) | (char32_t(s[i + 1] & 0x3F) << 12) |
           (char32_t(s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
  }
  *len = 1;
  return 0xFFFD;
}

// The Unicode White_Space property.
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len = 1;
    if (!IsSpace(DecodeAt(s, start, &len))) break;
    start += len;
  }
  size_t end = start;
  size_t last_non_space_end = start;
  while (end < s.size()) {
    size_t len = 1;
    char32_t r = DecodeAt(s, end, &len);
    end += len;
    if (!IsSpace(r)) last_non_space_end = end;
  }
  return s.substr(start, last_non_space_end - start);
}

}  // namespace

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
    std::string_view trimmed = TrimSpace(name);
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
