// Fuzz target over every message of the backend.v1 package: the first two
// bytes pick the message (in the package's file and declaration order), the
// rest is decoded as it in the wire form and, apart, as JSON. Whatever
// decodes is validated, encoded again, read back and printed as JSON.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "api/validate.h"
#include "backend/v1/agents.pb.h"
#include "backend/v1/ai_coding_sessions.pb.h"
#include "backend/v1/artifacts.pb.h"
#include "backend/v1/assessment.pb.h"
#include "backend/v1/async_operations.pb.h"
#include "backend/v1/attestations.pb.h"
#include "backend/v1/audit.pb.h"
#include "backend/v1/auth.pb.h"
#include "backend/v1/business_units.pb.h"
#include "backend/v1/comments.pb.h"
#include "backend/v1/compliance.pb.h"
#include "backend/v1/components.pb.h"
#include "backend/v1/environments.pb.h"
#include "backend/v1/evidence.pb.h"
#include "backend/v1/exceptions.pb.h"
#include "backend/v1/feature_flag.pb.h"
#include "backend/v1/files.pb.h"
#include "backend/v1/finding.pb.h"
#include "backend/v1/frameworks.pb.h"
#include "backend/v1/groups.pb.h"
#include "backend/v1/instanceapitoken.pb.h"
#include "backend/v1/integrations.pb.h"
#include "backend/v1/knowledge_base.pb.h"
#include "backend/v1/linear.pb.h"
#include "backend/v1/logical_environments.pb.h"
#include "backend/v1/machineidenity.pb.h"
#include "backend/v1/mcp.pb.h"
#include "backend/v1/metrics.pb.h"
#include "backend/v1/openapi_metadata.pb.h"
#include "backend/v1/operation_authorization.pb.h"
#include "backend/v1/organization_settings.pb.h"
#include "backend/v1/pagination.pb.h"
#include "backend/v1/policies.pb.h"
#include "backend/v1/product_api_token.pb.h"
#include "backend/v1/products.pb.h"
#include "backend/v1/projects.pb.h"
#include "backend/v1/report.pb.h"
#include "backend/v1/repositories.pb.h"
#include "backend/v1/requirements.pb.h"
#include "backend/v1/saml_idp.pb.h"
#include "backend/v1/security_context.pb.h"
#include "backend/v1/shared.pb.h"
#include "backend/v1/shared_messages.pb.h"
#include "backend/v1/slack.pb.h"
#include "backend/v1/status.pb.h"
#include "backend/v1/users.pb.h"
#include "backend/v1/wiz.pb.h"
#include "backend/v1/workflow_templates.pb.h"
#include "backend/v1/workflows.pb.h"

namespace {

namespace pb = ::backend::v1;
using google::protobuf::Descriptor;

void AddWithNested(const Descriptor* d, std::vector<const Descriptor*>& out) {
  if (d->options().map_entry()) return;
  out.push_back(d);
  for (int i = 0; i < d->nested_type_count(); i++) AddWithNested(d->nested_type(i), out);
}

// One message of each file keeps that file linked; its file gives the rest.
const std::vector<const Descriptor*>& Messages() {
  static const std::vector<const Descriptor*> kAll = [] {
    const Descriptor* anchors[] = {
        pb::AgentsServiceEvaluateEvidenceRequest::descriptor(),
        pb::AICodingSessionServiceListRequest::descriptor(),
        pb::ArtifactServiceDescribeRequest::descriptor(),
        pb::AssessmentCreator::descriptor(),
        pb::AsyncOperationResult::descriptor(),
        pb::AttestationsServiceCreateRequest::descriptor(),
        pb::AuditLogsFilters::descriptor(),
        pb::AuthServiceExchangeHandoffRequest::descriptor(),
        pb::BusinessUnitsServiceCreateRequest::descriptor(),
        pb::CreateCommentRequest::descriptor(),
        pb::RequirementPolicyEvaluations::descriptor(),
        pb::ComponentServiceListRequest::descriptor(),
        pb::EnvironmentsServiceCreateRequest::descriptor(),
        pb::EvidenceServiceListRequest::descriptor(),
        pb::Exception::descriptor(),
        pb::FeatureFlagItem::descriptor(),
        pb::FilesServiceUploadRequest::descriptor(),
        pb::FindingListItem::descriptor(),
        pb::FrameworkListItem::descriptor(),
        pb::GroupServiceListProductsRequest::descriptor(),
        pb::InstanceAPITokenServiceCreateRequest::descriptor(),
        pb::Integration::descriptor(),
        pb::KnowledgeBaseTargetRef::descriptor(),
        pb::FindingExternalLinkItem::descriptor(),
        pb::LogicalEnvironmentsServiceCreateRequest::descriptor(),
        pb::VerifyTokenRequest::descriptor(),
        pb::DescribeAccountResponse::descriptor(),
        pb::MetricsServiceWorkflowPolicyStatusRequest::descriptor(),
        pb::BadRequestResponse::descriptor(),
        pb::OperationAuthorizationServiceCheckRequest::descriptor(),
        pb::OrganizationSettingsServiceGetRequest::descriptor(),
        pb::OffsetPaginationRequest::descriptor(),
        pb::Policy::descriptor(),
        pb::ProductAPITokenServiceCreateRequest::descriptor(),
        pb::ProductsServiceCreateVersionRequest::descriptor(),
        pb::ProjectsServiceUnlistProjectVersionRequest::descriptor(),
        pb::GenerateVulnerabilityReportRequest::descriptor(),
        pb::RepositoriesServiceAdoptRequest::descriptor(),
        pb::RequirementVersion::descriptor(),
        pb::SAMLIDPServiceCreateRequest::descriptor(),
        pb::SecurityContextServiceSummaryRequest::descriptor(),
        pb::ProjectVersionReference::descriptor(),
        pb::Organization::descriptor(),
        pb::SlackChannel::descriptor(),
        pb::InfozRequest::descriptor(),
        pb::UserServiceInfoRequest::descriptor(),
        pb::WizCloudAccount::descriptor(),
        pb::WorkflowTemplateServiceListRequest::descriptor(),
        pb::GetPullRequestForRunRequest::descriptor(),
    };
    std::vector<const Descriptor*> out;
    for (const Descriptor* a : anchors) {
      const auto* f = a->file();
      for (int i = 0; i < f->message_type_count(); i++) AddWithNested(f->message_type(i), out);
    }
    return out;
  }();
  return kAll;
}

void Exercise(const google::protobuf::Message& m) {
  (void)qb::api::Validate(m);
  std::string wire = m.SerializeAsString();
  std::unique_ptr<google::protobuf::Message> back(m.New());
  if (!back->ParseFromString(wire)) std::abort();  // our own encoding must read back
  std::string json;
  (void)google::protobuf::util::MessageToJsonString(*back, &json);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const auto& all = Messages();
  const Descriptor* d = all[(size_t{data[0]} << 8 | data[1]) % all.size()];
  const google::protobuf::Message* proto =
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(d);
  std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::unique_ptr<google::protobuf::Message> m(proto->New());
  if (m->ParseFromString(body)) Exercise(*m);
  m.reset(proto->New());
  if (google::protobuf::util::JsonStringToMessage(body, m.get()).ok()) Exercise(*m);
  return 0;
}
