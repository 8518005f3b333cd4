// `policy develop lint`: checks a policy document (schema), the Rego files it
// names or the Rego file given (parse, optional formatting in place, linter
// with a built-in configuration) and WebAssembly modules (magic bytes).
// Every finding is one issue; any issue fails the command.
//
//   auto r = TRY(PolicyLint{}.Run({.policy_path = "policy.yaml"}));
//   if (!r.valid) for (auto& e : r.errors) puts(e.c_str());
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "cli/command.h"
#include "policies/verifier/resource.h"

namespace qb::policies::develop {

struct File {
  std::string path;
  std::string content;
};

struct ValidationError {
  std::string path;
  int line = 0;
  std::string message;
  std::string Text() const;  // "path:line: message", or "path: message" without a line
};

class PolicyToLint {
 public:
  std::string path;
  std::vector<File> yaml_files, rego_files, wasm_files;
  bool format = false;
  std::string config;
  std::vector<ValidationError> errors;

  void AddError(std::string path, int line, std::string message);
  bool HasErrors() const { return !errors.empty(); }
  void Validate();

  // Keeps a fetched policy's temporary copy alive while it is linted.
  std::vector<std::shared_ptr<ResourcePath>> resources;
};

base::Result<PolicyToLint> Lookup(const std::string& policy_path, const std::string& config,
                                  bool format);

struct PolicyLintOptions {
  std::string policy_path = "policy.yaml";
  bool format = false;
  std::string config;
};

struct PolicyLintResult {
  bool valid = false;
  std::vector<std::string> errors;
};
base::Json ToJson(const PolicyLintResult& r);

struct PolicyLint {
  base::Result<PolicyLintResult> Run(const PolicyLintOptions& opts) const;
};

std::unique_ptr<cli::Command> NewPolicyDevelopLintCmd();

}  // namespace qb::policies::develop
