// A linter for Rego modules: rules in categories (bugs, idiomatic, imports,
// style), each at level error, warning or ignore, configured by YAML:
//
//   rules:
//     style:
//       line-length:
//         level: warning
//         max-line-length: 100
//
//   auto cfg = rego::LintConfig::FromYaml(text);           // merged over the defaults
//   auto found = rego::Lint("policy.rego", source, *cfg);  // violations, or the parse error
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rego {

// Where a violation's documentation lives: kLintDocsBase + category + "/" + rule.
inline constexpr std::string_view kLintDocsBase = "https://docs.quillbeam.dev/policies/lint/";
// The advice of the formatting rule names the formatter this way; callers
// that offer formatting under another name replace it.
inline constexpr std::string_view kFormatAdvice = "`--format`";

struct LintRuleSetting {
  std::string level = "error";  // "error", "warning" or "ignore"
  std::map<std::string, int64_t> options;
};

struct LintConfig {
  // category -> rule -> setting
  std::map<std::string, std::map<std::string, LintRuleSetting>> rules;

  // Every rule at level error with its default options.
  static LintConfig Defaults();
  // A YAML document merged over `base`: levels and options it names replace
  // those of `base`; unknown rules and levels are errors.
  static base::Result<LintConfig> FromYaml(std::string_view text,
                                           const LintConfig& base = Defaults());

  const LintRuleSetting* Find(const std::string& category, const std::string& rule) const;
};

struct Violation {
  std::string title;  // the rule's name
  std::string description;
  std::string category;
  std::string level;  // "error" or "warning"
  int row = 0;
  int col = 0;
  std::vector<std::string> related_resources;
};

// Lints one module; the text must parse (as version 1, or as version 0 when
// it does not). Violations come sorted by position.
base::Result<std::vector<Violation>> Lint(const std::string& file, std::string_view text,
                                          const LintConfig& config);

}  // namespace rego
