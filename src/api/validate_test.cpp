#include "api/validate.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <memory>

#include "api/cel.h"
#include "attestation/v1/crafting_state.pb.h"
#include "controlplane/v1/org_metrics.pb.h"
#include "controlplane/v1/pagination.pb.h"
#include "controlplane/v1/shared_message.pb.h"
#include "controlplane/v1/workflow_run.pb.h"
#include "jsonfilter/v1/jsonfilter.pb.h"
#include "workflowcontract/v1/crafting_schema.pb.h"

namespace qb::api {
namespace {

// Keeps the schema files linked so their messages can be found by name.
[[maybe_unused]] const void* kLinked[] = {
    workflowcontract::v1::CraftingSchema::descriptor(),
    ::attestation::v1::CraftingState::descriptor(),
    jsonfilter::v1::JSONFilter::descriptor(),
    controlplane::v1::IdentityReference::descriptor(),
    controlplane::v1::CursorPaginationRequest::descriptor(),
    controlplane::v1::WorkflowRunEvent::descriptor(),
    controlplane::v1::TopWorkflowsByRunsCountRequest::descriptor()};

std::unique_ptr<google::protobuf::Message> Parse(const std::string& type, const std::string& text) {
  const auto* d = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
  EXPECT_NE(d, nullptr) << type;
  if (!d) return nullptr;
  std::unique_ptr<google::protobuf::Message> m(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
  google::protobuf::LogSilencer quiet;  // deprecated-field notes
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, m.get())) << text;
  return m;
}

// "path: message (id)" for each violation.
std::vector<std::string> Found(const google::protobuf::Message& m) {
  std::vector<std::string> out;
  for (const auto& v : Violations(m)) out.push_back(v.Text() + " (" + v.rule_id + ")");
  return out;
}

constexpr char kV2[] = "workflowcontract.v1.CraftingSchemaV2";
constexpr char kOkV2Head[] =
    "api_version: 'quillbeam.dev/v1' kind: 'Contract' metadata { name: 'c' } ";
constexpr char kDns[] = "must contain only lowercase letters, numbers, and hyphens.";

TEST(Validate, Rules) {
  const std::string name_rule = std::string(kDns) + " (name.dns-1123)";
  struct Case {
    std::string type;
    std::string text;
    std::vector<std::string> want;
  } const kCases[] = {
      {kV2, std::string(kOkV2Head) + "spec {}", {}},
      {kV2,
       "api_version: 'quillbeam.dev/v1' kind: 'contract' metadata { name: 'c' } spec {}",
       {"kind: value must equal `Contract` (string.const)"}},
      {kV2,
       "api_version: 'other.dev/v1' kind: 'Contract' metadata { name: 'c' } spec {}",
       {"api_version: value must equal `quillbeam.dev/v1` (string.const)"}},
      {kV2,
       "",
       {"api_version: value must equal `quillbeam.dev/v1` (string.const)",
        "kind: value must equal `Contract` (string.const)",
        "metadata: value is required (required)", "spec: value is required (required)"}},
      // Material kinds and names.
      {kV2,
       std::string(kOkV2Head) +
           "spec { materials { type: STRING name: 'build-image' } materials { type: ARTIFACT "
           "name: 'a' } materials { type: SARIF name: '0' group: '' } }",
       {}},
      {kV2,
       std::string(kOkV2Head) + "spec { materials { name: 'Build-Image' } }",
       {"spec.materials[0].type: value must not be in list [0] (enum.not_in)",
        "spec.materials[0].name: " + name_rule}},
      {kV2,
       std::string(kOkV2Head) + "spec { materials { type: 47 name: 'x' } }",
       {"spec.materials[0].type: value must be one of the defined enum values "
        "(enum.defined_only)"}},
      {kV2,
       std::string(kOkV2Head) + "spec { materials { type: STRING name: 'image_1' } }",
       {"spec.materials[0].name: " + name_rule}},
      {kV2,
       std::string(kOkV2Head) + "spec { materials { type: STRING name: '' } }",
       {"spec.materials[0].name: " + name_rule}},
      {kV2,
       std::string(kOkV2Head) + "spec { materials { type: STRING name: '" + std::string(100, 'a') +
           "' } }",
       {}},
      {kV2,
       std::string(kOkV2Head) + "spec { materials { type: STRING name: 'x' group: 'G 1' } }",
       {"spec.materials[0].group: " + std::string(kDns) + " (group.dns-1123)"}},
      // Runner and annotations.
      {kV2,
       std::string(kOkV2Head) + "spec { runner {} }",
       {"spec.runner.type: value must not be in list [0] (enum.not_in)"}},
      {kV2,
       std::string(kOkV2Head) +
           "spec { annotations { name: 'build_id' } annotations { name: 'BUILD-ID' } annotations "
           "{ name: 'x' } annotations { name: 'a.b' } annotations { name: '' } }",
       {"spec.annotations[3].name: value does not match regex pattern `^[\\w-]+$` (string.pattern)",
        "spec.annotations[4].name: value does not match regex pattern `^[\\w-]+$` "
        "(string.pattern)"}},
      {kV2,
       "api_version: 'quillbeam.dev/v1' kind: 'Contract' metadata { name: 'c' finding_type: 'sast' "
       "} spec {}",
       {"metadata.finding_type: value must be in list [VULNERABILITY, SAST, LICENSE_VIOLATION] "
        "(string.in)"}},
      {"workflowcontract.v1.CraftingSchema",
       "schema_version: 'v2'",
       {"schema_version: value must equal `v1` (string.const)"}},
      // Policy attachments.
      {"workflowcontract.v1.PolicyAttachment",
       "",
       {"policy: exactly one field is required in oneof (required)"}},
      {"workflowcontract.v1.PolicyAttachment",
       "ref: ''",
       {"ref: value length must be at least 1 characters (string.min_len)"}},
      {"workflowcontract.v1.PolicyAttachment",
       "ref: 'p' requirements: 'fw/req' requirements: 'org-1/fw/req' requirements: 'fw/req@v2' "
       "requirements: 'req' requirements: 'fw/re q' requirements: 'org/fw/req/x' requirements: "
       "'Org/fw/req'",
       {"requirements[3]: value does not match regex pattern "
        "`^([a-z0-9-]+\\/)?([^\\s\\/]+\\/)([^\\s@\\/]+)(@[^\\s@]+)?$` (string.pattern)",
        "requirements[4]: value does not match regex pattern "
        "`^([a-z0-9-]+\\/)?([^\\s\\/]+\\/)([^\\s@\\/]+)(@[^\\s@]+)?$` (string.pattern)",
        "requirements[5]: value does not match regex pattern "
        "`^([a-z0-9-]+\\/)?([^\\s\\/]+\\/)([^\\s@\\/]+)(@[^\\s@]+)?$` (string.pattern)",
        "requirements[6]: value does not match regex pattern "
        "`^([a-z0-9-]+\\/)?([^\\s\\/]+\\/)([^\\s@\\/]+)(@[^\\s@]+)?$` (string.pattern)"}},
      {"workflowcontract.v1.PolicyGroupAttachment",
       "ref: ''",
       {"ref: value length must be at least 1 characters (string.min_len)"}},
      // Policies.
      {"workflowcontract.v1.PolicySpec",
       "",
       {"either spec source or policies fields must be provided (policyspec)"}},
      {"workflowcontract.v1.PolicySpec", "policies { embedded: 'x' }", {}},
      {"workflowcontract.v1.PolicySpec",
       "policies { kind: ARTIFACT }",
       {"policies[0].kind: value must not be in list [3] (enum.not_in)",
        "policies[0].source: exactly one field is required in oneof (required)"}},
      {"workflowcontract.v1.PolicySpec",
       "path: 'p' type: EVIDENCE",
       {"type: value must not be in list [1, 3, 11] (enum.not_in)"}},
      {"workflowcontract.v1.PolicySpec", "embedded: 'p' type: MATERIAL_TYPE_UNSPECIFIED", {}},
      {"workflowcontract.v1.PolicyInput", "name: 'min_age'", {}},
      {"workflowcontract.v1.PolicyInput",
       "name: '2level'",
       {"name: must contain only letters, numbers, and underscores. (name.go_map_variable)"}},
      {"workflowcontract.v1.PolicyGroup.Material",
       "name: 'x'",
       {"if name is provided, type should have a valid value (group_material)"}},
      {"workflowcontract.v1.PolicyGroup.Material", "", {}},
      {"workflowcontract.v1.Policy",
       "api_version: 'workflowcontract.quillbeam.dev/v1' kind: 'Policy' metadata { name: 'p' } "
       "spec { embedded: 'x' }",
       {}},
      // Crafting state pieces.
      {"attestation.v1.Attestation",
       "initialized_at {} workflow { name: 'w' workflow_id: 'i' schema_revision: '1' "
       "organization: 'o' contract_name: 'c' } annotations { key: 'k' value: '' } "
       "cas_backend { cas_backend_id: 'nope' cas_backend_name: 'b' }",
       {"annotations[\"k\"]: value length must be at least 1 characters (string.min_len)",
        "cas_backend.cas_backend_id: value must be a valid UUID (string.uuid)"}},
      {"attestation.v1.PolicyVulnerabilityFinding",
       "message: 'm' external_id: 'CVE' package_purl: 'pkg:x' severity: 'HIGH' cvss_v3_score: 10.5",
       {"cvss_v3_score: value must be less than or equal to 10 (double.lte)"}},
      {"attestation.v1.PolicyEvaluation.Violation",
       "subject: 's'",
       {"message: value is required (required)"}},
      // Control-plane messages.
      {"jsonfilter.v1.JSONFilter",
       "operator: 7",
       {"field_path: value length must be at least 1 characters (string.min_len)",
        "operator: value must be one of the defined enum values (enum.defined_only)"}},
      {"jsonfilter.v1.JSONFilter", "field_path: 'a' operator: JSON_OPERATOR_UNSPECIFIED", {}},
      {"controlplane.v1.WorkflowRunServiceListRequest",
       "workflow_name: 'w'",
       {"project_name must be set if workflow_name is set (workflow_project_dependency)"}},
      {"controlplane.v1.WorkflowRunServiceListRequest",
       "project_version_name: 'v'",
       {"project_name must be set when project_version_name is set "
        "(list_project_version_name_requires_project_name)"}},
      {"controlplane.v1.WorkflowRunServiceListRequest", "", {}},
      {"controlplane.v1.WorkflowRunEvent.Progress",
       "current: 5 total: 3",
       {"current must not be greater than total (progress_current_lte_total)"}},
      {"controlplane.v1.WorkflowRunEvent.Progress",
       "current: -1 total: 0",
       {"current: value must be greater than or equal to 0 (int64.gte)",
        "total: value must be greater than 0 (int64.gt)"}},
      {"controlplane.v1.WorkflowRunEvent.MaterialAttributes",
       "step: 'build step'",
       {"step: value does not match regex pattern `^[\\w-]*$` (string.pattern)"}},
      {"controlplane.v1.IdentityReference",
       "id: '' name: ''",
       {"either id or name must be provided, but not both. (id_or_name_required)"}},
      {"controlplane.v1.IdentityReference", "name: 'p'", {}},
      {"controlplane.v1.IdentityReference",
       "id: 'x'",
       {"id: value must be a valid UUID (string.uuid)"}},
      {"controlplane.v1.CursorPaginationRequest", "limit: 0", {}},
      {"controlplane.v1.CursorPaginationRequest",
       "limit: 101",
       {"limit: value must be less than or equal to 100 (int32.lte)"}},
      {"controlplane.v1.OffsetPaginationRequest",
       "page: 0 page_size: 0",
       {"page: value must be greater than or equal to 1 (int32.gte)",
        "page_size: value must be greater than 0 (int32.gt)"}},
      {"controlplane.v1.TopWorkflowsByRunsCountRequest",
       "num_workflows: 21 time_window: 1",
       {"num_workflows: value must be less than or equal to 20 (int32.lte)"}},
      {"controlplane.v1.DailyRunsCountRequest", "time_window: 1", {}},
      {"controlplane.v1.DailyRunsCountRequest",
       "workflow_id: 'x' time_window: 0",
       {"workflow_id: value must be a valid UUID (string.uuid)",
        "time_window: value must not be in list [0] (enum.not_in)"}},
  };
  for (const auto& c : kCases) {
    auto m = Parse(c.type, c.text);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(Found(*m), c.want) << c.type << " { " << c.text << " }";
  }
}

TEST(Validate, FailureText) {
  workflowcontract::v1::PolicyInput one;
  one.set_name("-");
  auto st = Validate(one);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "validation error: name: must contain only letters, numbers, and underscores.");
  ASSERT_NE(base::As<ValidationError>(st.error()), nullptr);
  EXPECT_EQ(base::As<ValidationError>(st.error())->violations.size(), 1u);

  workflowcontract::v1::CraftingSchemaV2 empty;
  EXPECT_EQ(Validate(empty).error().Message(),
            "validation errors:\n - api_version: value must equal `quillbeam.dev/v1`\n - kind: "
            "value must equal `Contract`\n - metadata: value is required\n - spec: value is "
            "required");

  Violation bare{{}, "some.rule", ""};
  EXPECT_EQ(bare.Text(), "[some.rule]");
  EXPECT_EQ(Violation{}.Text(), "[unknown]");
  EXPECT_TRUE(Validate(workflowcontract::v1::PolicyGroup::Material()));
}

TEST(Cel, Expressions) {
  controlplane::v1::WorkflowRunServiceListRequest req;
  req.set_workflow_name("a");
  req.set_project_name("p");
  struct Case {
    const char* expr;
    bool want;
  } const kCases[] = {
      {"this.workflow_name == 'a' && this.project_name != ''", true},
      {"!(this.workflow_name != '' && this.project_name == '')", true},
      {"has(this.pagination) || size(this.workflow_name) > 0", true},
      {"has(this.pagination)", false},
      {"this.workflow_name.matches('^[a-z]$')", true},
      {"this.project_name.matches('x')", false},
      {"this.project_name.contains('p') && this.project_name.startsWith('p')", true},
      {"this.status == 0 && this.status < 1 && -1 < this.status", true},
      {"size(this.project_name) == 1u", true},
      {"(1 + 2) >= 3 || false", true},
      {"''", true},
      {"'not empty'", false},
  };
  for (const auto& c : kCases) {
    auto got = cel::EvalMessage(c.expr, req);
    ASSERT_TRUE(got) << c.expr << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.expr;
  }
  for (const char* bad :
       {"this.nope", "this.workflow_name >", "size(1)", "this.project_name.matches('(')",
        "1 == 'a'", "unknown", "'unterminated"}) {
    EXPECT_FALSE(cel::EvalMessage(bad, req)) << bad;
  }
}

}  // namespace
}  // namespace qb::api
