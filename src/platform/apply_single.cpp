#include "platform/apply_single.h"

#include <google/protobuf/util/json_util.h>

#include "api/call_channel.h"
#include "api/document.h"
#include "base/files.h"
#include "controlplane/v1/workflow_contract.grpc.pb.h"
#include "frame/connection.h"
#include "platform/policies.h"
#include "platform/policies/loader.h"

namespace qb::platform {

namespace pb = backend::v1;

namespace {

ApplyResultItem Row(std::string_view kind, std::string name, int status, bool changed,
                    int32_t revision) {
  return {std::string(kind), std::move(name), ApplyStatusToResult(status, changed), "", revision};
}

// The policy, its sources embedded, as protobuf JSON, sent for applying.
base::Result<ApplyResultItem> ApplyLoadedPolicy(const base::Context& ctx, const ActionOpts& cfg,
                                                const pb::Policy* policy, bool dry_run) {
  std::string name = TRY_WRAP("extracting policy name from file", GetPolicyName(policy));
  std::string json;
  if (auto st = google::protobuf::util::MessageToJsonString(*policy, &json); !st.ok())
    return base::Fail(
        base::Wrap("marshalling policy", base::Error::New(std::string(st.message()))));
  auto client = TRY_WRAP("create client", cfg.GetPolicyClient());
  pb::PolicyServiceApplyRequest req;
  req.set_raw_schema(std::move(json));
  req.set_dry_run(dry_run);
  auto resp = TRY_WRAP("apply policy", client->Apply(ctx, req));
  return Row("Policy", name, resp.status(), resp.changed(), resp.current_revision());
}

base::Result<ApplyResultItem> ApplyGroup(const base::Context& ctx, const ActionOpts& cfg,
                                         const std::string& name, const std::string& raw,
                                         bool dry_run, const std::vector<std::string>& reqs,
                                         const std::vector<std::string>& pols) {
  auto client = TRY_WRAP("create client", cfg.GetPolicyClient());
  pb::PolicyServiceApplyGroupRequest req;
  req.set_raw_group(raw);
  req.set_dry_run(dry_run);
  for (const auto& r : reqs) req.add_batch_requirement_names(r);
  for (const auto& p : pols) req.add_batch_policy_names(p);
  auto resp = TRY_WRAP("apply policy group", client->ApplyGroup(ctx, req));
  return Row("PolicyGroup", name, resp.status(), resp.changed(), resp.current_revision());
}

// The caller's deadline for a gRPC call.
api::CallContext CallContextOf(const base::Context& ctx) {
  if (!ctx.HasDeadline()) return {};
  auto left = ctx.Deadline() - base::Context::Clock::now();
  return {std::chrono::system_clock::now() +
          std::chrono::duration_cast<std::chrono::system_clock::duration>(left)};
}

}  // namespace

base::Result<ApplyResultItem> PolicyApply::RunFromRawData(const base::Context& ctx,
                                                          const std::string& raw,
                                                          const std::string& file,
                                                          bool dry_run) const {
  auto policy = TRY_WRAP("loading and embedding policy", policies::LoadPolicySpec(raw, file));
  return ApplyLoadedPolicy(ctx, cfg_, &policy, dry_run);
}

base::Result<AppliedFile> PolicyApply::Run(const base::Context& ctx,
                                           const std::string& path) const {
  if (path.empty()) return base::Fail("policy file path is required");
  auto loaded = TRY_WRAP("loading and embedding policy", policies::LoadPolicyFromFilesystem(path));
  auto row = TRY(ApplyLoadedPolicy(ctx, cfg_, loaded ? &loaded->policy : nullptr, false));
  return AppliedFile{row.name, row.status != kStatusUnchanged};
}

base::Result<ApplyResultItem> RequirementApply::RunFromRawData(const base::Context& ctx,
                                                               const std::string& raw,
                                                               bool dry_run) const {
  auto client = TRY_WRAP("create client", cfg_.GetRequirementsClient());
  pb::RequirementsServiceApplyRequest req;
  req.set_raw_schema(raw);
  req.set_dry_run(dry_run);
  auto resp = TRY_WRAP("apply requirement", client->Apply(ctx, req));
  return Row("Requirement", resp.requirement().name(), resp.status(), resp.changed(),
             resp.current_revision());
}

base::Result<AppliedFile> RequirementApply::Run(const base::Context& ctx,
                                                const std::string& path) const {
  if (path.empty()) return base::Fail("requirement file path is required");
  std::string raw = TRY_WRAP("reading requirement file", base::ReadFile(path));
  auto row = TRY(RunFromRawData(ctx, raw, false));
  return AppliedFile{row.name, row.status != kStatusUnchanged};
}

base::Result<ApplyResultItem> FrameworkApply::RunFromRawData(const base::Context& ctx,
                                                             const std::string& raw,
                                                             bool dry_run) const {
  auto client = TRY_WRAP("create client", cfg_.GetFrameworksClient());
  pb::FrameworksServiceApplyRequest req;
  req.set_raw_schema(raw);
  req.set_dry_run(dry_run);
  auto resp = TRY_WRAP("apply framework", client->Apply(ctx, req));
  return Row("Framework", resp.framework().name(), resp.status(), resp.changed(),
             resp.current_revision());
}

base::Result<std::pair<std::optional<FrameworkDescribeResult>, bool>> FrameworkApply::Run(
    const base::Context& ctx, const std::string& path) const {
  if (path.empty()) return base::Fail("framework file path is required");
  std::string raw = TRY_WRAP("reading framework file", base::ReadFile(path));
  auto client = TRY_WRAP("create client", cfg_.GetFrameworksClient());
  pb::FrameworksServiceApplyRequest req;
  req.set_raw_schema(raw);
  auto resp = TRY_WRAP("apply framework", client->Apply(ctx, req));
  bool changed = ApplyStatusToResult(resp.status(), resp.changed()) != kStatusUnchanged;
  if (!resp.has_framework()) return std::pair{std::optional<FrameworkDescribeResult>(), changed};
  // Only the record itself: the answer's requirements are not resolved here.
  pb::Framework bare = resp.framework();
  bare.clear_requirements();
  bare.clear_sections();
  return std::pair{std::optional<FrameworkDescribeResult>(FrameworkDescribeOf(bare)), changed};
}

base::Result<ApplyResultItem> PolicyGroupApply::RunFromRawData(
    const base::Context& ctx, const std::string& raw, bool dry_run,
    const std::vector<std::string>& batch_requirements,
    const std::vector<std::string>& batch_policies) const {
  std::string json = TRY_WRAP("converting policy group YAML", api::LoadJSONBytes(raw, ".yaml"));
  workflowcontract::v1::PolicyGroup group;
  google::protobuf::util::JsonParseOptions opts;
  opts.ignore_unknown_fields = true;
  if (auto st = google::protobuf::util::JsonStringToMessage(json, &group, opts); !st.ok())
    return base::Fail(
        base::Wrap("unmarshalling policy group", base::Error::New(std::string(st.message()))));
  std::string name = TRY(GetPolicyGroupName(&group));
  return ApplyGroup(ctx, cfg_, name, raw, dry_run, batch_requirements, batch_policies);
}

base::Result<AppliedFile> PolicyGroupApply::Run(const base::Context& ctx,
                                                const std::string& path) const {
  if (path.empty()) return base::Fail("policy group file path is required");
  auto loaded = TRY_WRAP("loading and validating policy group",
                         policies::LoadPolicyGroupFromFilesystem(path));
  std::string name = TRY_WRAP("extracting policy group name from file",
                              GetPolicyGroupName(loaded ? &loaded->group : nullptr));
  auto row = TRY(ApplyGroup(ctx, cfg_, name, loaded->raw, false, {}, {}));
  return AppliedFile{row.name, row.status != kStatusUnchanged};
}

base::Result<ApplyResultItem> WorkflowTemplateApply::RunFromRawData(
    const base::Context& ctx, const std::string& raw, const std::string& name, bool dry_run,
    const std::vector<std::string>& batch_contracts) const {
  auto client = TRY_WRAP("create client", cfg_.GetWorkflowTemplateClient());
  pb::WorkflowTemplateServiceApplyRequest req;
  req.set_raw_schema(raw);
  req.set_dry_run(dry_run);
  for (const auto& c : batch_contracts) req.add_batch_contract_names(c);
  auto resp = TRY_WRAP("apply workflow template", client->Apply(ctx, req));
  return Row("WorkflowTemplate", name, resp.status(), resp.changed(), 0);
}

base::Result<ApplyResultItem> ApplyContract(const base::Context& ctx, const ActionOpts& cfg,
                                            const std::string& raw, const std::string& name,
                                            bool dry_run,
                                            const std::vector<std::string>& batch_policies,
                                            const std::vector<std::string>& batch_groups) {
  if (!cfg.global || !cfg.global->cp_connection)
    return base::Fail(
        base::Wrap("apply contract", base::Error::New("no connection to the control plane: run "
                                                      "quillbeam auth login")));
  namespace cp = controlplane::v1;
  cp::WorkflowContractServiceApplyRequest req;
  req.set_raw_schema(raw);
  req.set_dry_run(dry_run);
  for (const auto& p : batch_policies) req.add_batch_policy_names(p);
  for (const auto& g : batch_groups) req.add_batch_policy_group_names(g);
  auto resp = TRY_WRAP("apply contract", api::Call(*cfg.global->cp_connection,
                                                   &cp::WorkflowContractService::Stub::Apply, req,
                                                   CallContextOf(ctx)));
  return Row("Contract", name, resp.status(), resp.changed(), resp.current_revision());
}

}  // namespace qb::platform
