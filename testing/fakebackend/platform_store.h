// What the local platform server keeps of the compliance resources that
// users apply: policies and policy groups (with revisions by content),
// requirements and workflow templates.
// Built-in resources belong to no organisation and are seen by every one.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend/v1/policies.pb.h"
#include "backend/v1/shared_messages.pb.h"
#include "backend/v1/workflow_templates.pb.h"

namespace qb::fakebackend {

struct FakeRevision {
  std::string body;    // what was applied (policy JSON, group YAML, ...)
  std::string digest;  // "sha256:<hex>" of the body
  google::protobuf::Timestamp created_at;
};

// A policy, a policy group or a requirement: the same life cycle.
struct FakeResource {
  std::string org_id;  // empty: built in
  std::string id, name, description;
  bool listed = true;
  std::vector<FakeRevision> revisions;
  backend::v1::Policy policy;  // policies: the latest, decoded
};

struct FakeTemplate {
  std::string org_id;
  backend::v1::WorkflowTemplateItem item;
  std::string contract_ref;
  std::string body;
};

struct PlatformStore {
  std::vector<FakeResource> policies, groups, requirements;
  std::vector<FakeTemplate> templates;
  bool seeded = false;

  // The organisation's own, or a built-in one; listed ones only unless `all`.
  FakeResource* Find(std::vector<FakeResource>& in, const std::string& org_id,
                     const std::string& name, bool all = false);
};

}  // namespace qb::fakebackend
