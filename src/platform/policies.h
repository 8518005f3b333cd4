// The organisation's policies and policy groups on the platform: create and
// update from a local file (or an address the policy loaders take), delete,
// describe and list. A policy goes as Base64 of its protobuf JSON with its
// sources embedded; a group as the bytes of its file, exactly.
//
//   TRY(platform::PolicyCreate(opts).Run(ctx, "./policies/sbom.yaml"));
//   auto list = TRY(platform::PolicyList(opts, /*only_builtin=*/false, true).Run(ctx));
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "backend/v1/policies.pb.h"
#include "base/context.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/json.h"
#include "platform/options.h"
#include "workflowcontract/v1/crafting_schema.pb.h"

namespace qb::platform {

struct PolicyItem {
  std::string name, description, id;
  bool builtin = false;
  std::string organization_id, organization, digest;
  bool latest = false;
  std::optional<base::TimePoint> updated_at;
};
using PolicyGroupItem = PolicyItem;  // id always empty, no updatedAt

struct PolicyListResult {
  std::vector<PolicyItem> policies;
};
struct PolicyGroupListResult {
  std::vector<PolicyGroupItem> policy_groups;
};

struct PolicyVersionRef {
  std::string digest;
  base::TimePoint created_at{};  // the epoch start when the backend sent none
};

struct PolicyDescribeResult {
  std::string name, description, category;
  bool builtin = false, latest = false;
  std::string organization, organization_id, digest;
  std::string raw_content;  // custom ones only
  std::vector<PolicyVersionRef> version_refs;
  std::string inputs_schema;  // empty for groups
};
using PolicyGroupDescribeResult = PolicyDescribeResult;

base::Json ToJson(const PolicyItem& v);
base::Json ToJson(const PolicyListResult& v);
base::Json ToJson(const PolicyGroupListResult& v);
base::Json ToJson(const PolicyVersionRef& v);
base::Json ToJson(const PolicyDescribeResult& v);

// "could not extract policy name from metadata" unless the name is set.
base::Result<std::string> GetPolicyName(const backend::v1::Policy* policy);
// "could not extract policy group name from metadata" likewise.
base::Result<std::string> GetPolicyGroupName(const workflowcontract::v1::PolicyGroup* group);

// Base64 of the policy's protobuf JSON ("marshalling policy: %w").
base::Result<std::string> EncodePolicy(const backend::v1::Policy& policy);

class PolicyCreate {
 public:
  explicit PolicyCreate(ActionOpts cfg) : cfg_(std::move(cfg)) {}
  base::Status Run(const base::Context& ctx, const std::string& path) const;

 private:
  ActionOpts cfg_;
};

class PolicyUpdate {
 public:
  explicit PolicyUpdate(ActionOpts cfg) : cfg_(std::move(cfg)) {}
  base::Status Run(const base::Context& ctx, const std::string& path) const;

 private:
  ActionOpts cfg_;
};

class PolicyDelete {
 public:
  explicit PolicyDelete(ActionOpts cfg) : cfg_(std::move(cfg)) {}
  base::Status Run(const base::Context& ctx, const std::string& name) const;

 private:
  ActionOpts cfg_;
};

class PolicyDescribe {
 public:
  explicit PolicyDescribe(ActionOpts cfg) : cfg_(std::move(cfg)) {}
  base::Result<PolicyDescribeResult> Run(const base::Context& ctx, const std::string& name,
                                         const std::string& digest, const std::string& org) const;

 private:
  ActionOpts cfg_;
};

class PolicyList {
 public:
  // With both flags the built-in one wins.
  PolicyList(ActionOpts cfg, bool only_builtin, bool only_custom)
      : cfg_(std::move(cfg)), only_builtin_(only_builtin), only_custom_(only_custom) {}
  base::Result<PolicyListResult> Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
  bool only_builtin_, only_custom_;
};

class PolicyGroupCreate {
 public:
  explicit PolicyGroupCreate(ActionOpts cfg) : cfg_(std::move(cfg)) {}
  base::Status Run(const base::Context& ctx, const std::string& path) const;

 private:
  ActionOpts cfg_;
};

class PolicyGroupUpdate {
 public:
  explicit PolicyGroupUpdate(ActionOpts cfg) : cfg_(std::move(cfg)) {}
  base::Status Run(const base::Context& ctx, const std::string& path) const;

 private:
  ActionOpts cfg_;
};

class PolicyGroupDelete {
 public:
  explicit PolicyGroupDelete(ActionOpts cfg) : cfg_(std::move(cfg)) {}
  base::Status Run(const base::Context& ctx, const std::string& name) const;

 private:
  ActionOpts cfg_;
};

class PolicyGroupDescribe {
 public:
  explicit PolicyGroupDescribe(ActionOpts cfg) : cfg_(std::move(cfg)) {}
  base::Result<PolicyGroupDescribeResult> Run(const base::Context& ctx, const std::string& name,
                                              const std::string& digest,
                                              const std::string& org) const;

 private:
  ActionOpts cfg_;
};

class PolicyGroupList {
 public:
  PolicyGroupList(ActionOpts cfg, bool only_builtin, bool only_custom)
      : cfg_(std::move(cfg)), only_builtin_(only_builtin), only_custom_(only_custom) {}
  base::Result<PolicyGroupListResult> Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
  bool only_builtin_, only_custom_;
};

}  // namespace qb::platform
