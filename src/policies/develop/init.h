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

// A small text-template engine: "{{ .Field }}", function calls with
// arguments ("{{ indent 8 .Text }}"), pipes ("{{ .Name | sanitize }}"),
// "{{ if .Flag }}…{{ else }}…{{ end }}" and "{{-"/"-}}" trimming. Functions
// available: sanitize, trimSpace, indent.
base::Result<std::string> RenderTemplate(std::string_view text,
                                         const std::map<std::string, std::string>& values);

base::Status Initialize(const InitOptions& opts);

std::unique_ptr<cli::Command> NewPolicyDevelopInitCmd();

}  // namespace qb::policies::develop
