// The compiled form of a rule set, shared by the parser and the engine.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string>
#include <vector>

#include "secrets/secrets.h"

namespace secrets {

struct CompiledAllowlist {
  std::string description;
  std::vector<std::string> rule_ids;  // global lists only; empty: every rule
  bool target_match = false;          // false: tested against the secret
  std::vector<std::shared_ptr<const re2::RE2>> regexes;
  std::vector<std::string> stop_words;  // lower case
  // When one matches the rule's whole match, the list does not apply.
  std::vector<std::shared_ptr<const re2::RE2>> unless_match;
};

struct CompiledComponent {
  std::string id;
  std::string regex_text;
  std::shared_ptr<const re2::RE2> regex;
  int secret_group = 0;
  int within_lines = -1;  // -1: anywhere in the fragment
  bool optional = false;
};

struct CompiledRule {
  std::string id;
  std::string description;
  std::string regex_text;
  std::shared_ptr<const re2::RE2> regex;
  int secret_group = 0;
  double min_entropy = 0;
  std::vector<std::string> keywords;  // lower case
  std::vector<CompiledAllowlist> allowlists;
  std::vector<CompiledComponent> components;
};

struct RuleSet::Impl {
  std::vector<CompiledRule> rules;
  std::vector<CompiledAllowlist> allowlists;
};

// RE2 options of every expression of a rule set.
re2::RE2::Options RegexOptions();

}  // namespace secrets
