// `policy develop init`: writes a starting point for a new policy, a policy
// document and (unless embedded) a Rego file, from built-in templates.
//
//   TRY(Initialize({.directory = "policies", .name = "My Policy"}));
//   // policies/my-policy.yaml and policies/my-policy.rego, both 0600
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "cli/command.h"
#include "texttemplate/template.h"

namespace qb::policies::develop {

struct InitOptions {
  std::string directory;
  bool embedded = false;
  bool force = false;
  std::string name;
  std::string description;
};

// Trims blanks at both ends, turns every space into "-" and lower-cases.
std::string SanitizeName(std::string_view name);

// Renders a scaffolding template over `data` with the functions sanitize,
// trimSpace and indent ("{{ indent 8 .Text }}") besides the language's own.
base::Result<std::string> RenderTemplate(std::string_view text, const texttemplate::Value& data);

base::Status Initialize(const InitOptions& opts);

std::unique_ptr<cli::Command> NewPolicyDevelopInitCmd();

}  // namespace qb::policies::develop
