// Workflow contracts: reading a contract document from a file or an http(s)
// address, choosing its name, the contract and revision records, the six
// contract actions and their outputs.
//
//   const frame::ActionsOpts& opts = *frame::GlobalActionOpts();
//   std::string name = TRY(admin::ValidateAndExtractName(/*flag=*/"", "./c.yaml"));
//   admin::WorkflowContractItem c =
//       TRY(admin::WorkflowContractCreate(opts, name, std::nullopt, "./c.yaml", ""));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/gotext.h"
#include "base/json.h"
#include "frame/root.h"

namespace controlplane::v1 {
class WorkflowContractItem;
class WorkflowContractVersionItem;
}  // namespace controlplane::v1

namespace qb::admin {

// Largest contract document read from a web address, and how long the read
// may take.
inline constexpr size_t kMaxContractDownload = 8u << 20;
inline constexpr int kContractDownloadSeconds = 30;

// The bytes of a local file or of an "http://" / "https://" address. A
// non-2xx answer fails: an error page is never taken for a contract.
base::Result<std::string> LoadFileOrURL(const std::string& path);

// The contract name: `name`, or the document's "metadata.name".
base::Result<std::string> ValidateAndExtractName(const std::string& name, const std::string& path);

struct ScopedEntity {
  std::string type, id, name;
};
// "global" for no entity, else "type/name".
std::string ScopeText(const std::optional<ScopedEntity>& e);

struct WorkflowRef {
  std::string id, name, project_name;
};

struct WorkflowContractItem {
  std::string name;
  std::string description;
  std::string id;
  int32_t latest_revision = 0;
  base::TimePoint latest_revision_created_at{};
  base::TimePoint created_at{};
  std::vector<std::string> workflows;
  std::vector<WorkflowRef> workflow_refs;
  std::optional<ScopedEntity> scoped_entity;
  std::string scope;
};

struct ContractRawBody {
  std::string body;
  std::string format = "FORMAT_UNSPECIFIED";
};

struct WorkflowContractVersionItem {
  std::string id;
  int32_t revision = 0;
  std::string contract_name;
  std::string description;
  base::TimePoint created_at{};
  // The version-1 contract as JSON (snake-case names), null when absent.
  base::Json body_v1;
  ContractRawBody raw_body;
};

struct WorkflowContractWithVersionItem {
  WorkflowContractItem contract;
  WorkflowContractVersionItem revision;
};

struct WorkflowContractUpdateScope {
  std::string project_name;
  bool organization = false;
};

base::Json ToJson(const ScopedEntity& v);
base::Json ToJson(const WorkflowRef& v);
base::Json ToJson(const WorkflowContractItem& v);
base::Json ToJson(const WorkflowContractVersionItem& v);
base::Json ToJson(const WorkflowContractWithVersionItem& v);

WorkflowContractItem WorkflowContractItemOf(const controlplane::v1::WorkflowContractItem& msg);
WorkflowContractVersionItem WorkflowContractVersionItemOf(
    const controlplane::v1::WorkflowContractVersionItem& msg);

base::Result<std::vector<WorkflowContractItem>> WorkflowContractList(
    const frame::ActionsOpts& opts);

base::Result<WorkflowContractItem> WorkflowContractCreate(
    const frame::ActionsOpts& opts, const std::string& name,
    const std::optional<std::string>& description, const std::string& path,
    const std::string& project);

struct ContractApplyResult {
  WorkflowContractItem contract;
  bool changed = false;
};

base::Result<ContractApplyResult> WorkflowContractApply(
    const frame::ActionsOpts& opts, const std::string& name, const std::string& path,
    const std::optional<std::string>& description, const std::string& project);

base::Result<WorkflowContractWithVersionItem> WorkflowContractDescribe(
    const frame::ActionsOpts& opts, const std::string& name, int32_t revision);

base::Result<WorkflowContractWithVersionItem> WorkflowContractUpdate(
    const frame::ActionsOpts& opts, const std::string& name,
    const std::optional<std::string>& description, const std::string& path,
    const WorkflowContractUpdateScope& scope);

base::Status WorkflowContractDelete(const frame::ActionsOpts& opts, const std::string& name);

// Outputs of the contract commands.
base::Status ContractListTableOutput(const std::vector<WorkflowContractItem>& list);
base::Status ContractDescribeTableOutput(const WorkflowContractWithVersionItem& item);
// Describe's output by format: "schema" prints the stored document alone.
base::Status EncodeContractOutput(const std::string& format,
                                  const WorkflowContractWithVersionItem& item);

}  // namespace qb::admin
