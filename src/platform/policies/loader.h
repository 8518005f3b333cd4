// The platform's policy and policy-group file loaders: a YAML file (or an
// "env://" variable, or an http(s) address) read, validated by the schema's
// rules and, for policies, every source file embedded so that the policy
// travels to the platform as one self-contained document.
//
//   auto loaded = TRY(policies::LoadPolicyFromFilesystem("./policies/sbom.yaml"));
//   if (loaded) send(loaded->policy);   // none: a name the loaders do not take
//
// Source paths are read only inside the policy file's own folder (links
// followed): a policy document is outside input, and whatever it names would
// be sent to the platform, dry runs too.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend/v1/policies.pb.h"
#include "base/error.h"
#include "workflowcontract/v1/crafting_schema.pb.h"

namespace qb::platform::policies {

struct LoadedPolicy {
  backend::v1::Policy policy;
  std::string raw;  // the bytes read
};

struct LoadedPolicyGroup {
  workflowcontract::v1::PolicyGroup group;
  std::string raw;  // the bytes read, unchanged
};

// Only ".yaml", ".yml" and ".json", in lower case, as the extension of the last
// element of `ref`.
bool HasPolicyFileExtension(std::string_view ref);

// The bytes `ref` names: an http(s) address (2xx only, 30 s, 8 MiB), an
// "env://" variable ("loading URL: env var $X not found"), or a file;
// another scheme fails with "loading URL: unrecognized scheme: x://".
base::Result<std::string> LoadFileOrURL(const std::string& ref);

// None (and no failure) for a reference without an accepted extension.
base::Result<std::optional<LoadedPolicy>> LoadPolicyFromFilesystem(const std::string& ref);

// `yaml` came from `path`, against whose folder source paths resolve; a
// path that is a web address or an "env://" reference allows no source paths.
base::Result<backend::v1::Policy> LoadPolicySpec(std::string_view yaml, const std::string& path);

base::Result<std::optional<LoadedPolicyGroup>> LoadPolicyGroupFromFilesystem(
    const std::string& ref);

// The rules of the policy's schema: "validating policy spec: <violations>".
base::Status ValidatePolicy(const backend::v1::Policy& policy);

}  // namespace qb::platform::policies
