// What the local platform server keeps of the compliance resources that
// users apply: policies and policy groups (with revisions by content) and
// workflow templates. Applied requirements and frameworks join the model's
// catalogue (fakebackend/model.h).
// Built-in resources belong to no organisation and are seen by every one.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend/v1/knowledge_base.pb.h"
#include "backend/v1/policies.pb.h"
#include "backend/v1/shared_messages.pb.h"
#include "backend/v1/workflow_templates.pb.h"

namespace qb::fakebackend {

struct FakeRevision {
  std::string body;    // what was applied (policy JSON, group YAML, ...)
  std::string digest;  // "sha256:<hex>" of the body
  google::protobuf::Timestamp created_at;
};

// A policy or a policy group: the same life cycle.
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
  std::string contract;  // the embedded contract, when no contract_ref names one
  std::string body;
};

// An asynchronous evaluation of the AI agent.
struct FakeOperation {
  std::string org_id, id;
  std::string output;  // answered once completed
  int polls = 0;
  bool stay_queued = false;  // tests: never completes
};

// A knowledge-base item with its uploads and the file name each was made
// under.
struct FakeKBItem {
  std::string org_id;
  backend::v1::KnowledgeBaseItem item;
  std::vector<backend::v1::KnowledgeBaseUpload> uploads;
  std::map<std::string, std::string> file_names;  // by digest
  std::string representation;
};

struct KnowledgeBaseStore {
  std::vector<FakeKBItem> items;
  // The fake CAS's blob by hex digest; none: not stored.
  std::function<std::optional<std::string>(const std::string& hex)> cas_blob;
  // The signed blob server's address (empty: none runs) and its key.
  std::string download_base;
  std::string signing_key = "fake-signing-key";
  // Test modes: other bytes than the digest names, a file name of the
  // backend's choosing, a representation that replaces the real one.
  bool wrong_bytes = false;
  std::optional<std::string> hostile_name;
  std::optional<std::string> representation_override;
};

struct PlatformStore {
  std::vector<FakeResource> policies, groups;
  std::vector<FakeTemplate> templates;
  bool seeded = false;
  // The AI agent's evaluations; with `operations_stay_queued` none completes.
  std::vector<FakeOperation> operations;
  bool operations_stay_queued = false;

  // The organisation's own, or a built-in one; listed ones only unless `all`.
  FakeResource* Find(std::vector<FakeResource>& in, const std::string& org_id,
                     const std::string& name, bool all = false);
};

}  // namespace qb::fakebackend
