#include "platformapi/service_client.h"

#include <google/protobuf/descriptor.h>

#include "platformapi/agents_client.h"
#include "platformapi/assessment_client.h"
#include "platformapi/async_operations_client.h"
#include "platformapi/compliance_client.h"
#include "platformapi/descriptors.h"
#include "platformapi/environments_client.h"
#include "platformapi/evidence_client.h"
#include "platformapi/feature_flag_client.h"
#include "platformapi/finding_client.h"
#include "platformapi/frameworks_client.h"
#include "platformapi/instance_api_token_client.h"
#include "platformapi/integrations_client.h"
#include "platformapi/knowledge_base_client.h"
#include "platformapi/logical_environments_client.h"
#include "platformapi/organization_settings_client.h"
#include "platformapi/policies_client.h"
#include "platformapi/product_api_token_client.h"
#include "platformapi/products_client.h"
#include "platformapi/projects_client.h"
#include "platformapi/requirements_client.h"
#include "platformapi/saml_idp_client.h"
#include "platformapi/status_client.h"
#include "platformapi/workflow_templates_client.h"
#include "platformapi/workflows_client.h"

namespace qb::platformapi {

const std::vector<const ServiceTable*>& ClientServices() {
  // The order of the client table: by constructor name.
  static const std::vector<const ServiceTable*> kServices = {
      &AgentsServiceTable(),
      &AssessmentServiceTable(),
      &AsyncOperationsServiceTable(),
      &ComplianceServiceTable(),
      &EnvironmentsServiceTable(),
      &EvidenceServiceTable(),
      &FeatureFlagServiceTable(),
      &FindingServiceTable(),
      &FrameworksServiceTable(),
      &InstanceAPITokenServiceTable(),
      &IntegrationsServiceTable(),
      &KnowledgeBaseServiceTable(),
      &LogicalEnvironmentsServiceTable(),
      &OrganizationSettingsServiceTable(),
      &PolicyServiceTable(),
      &ProductAPITokenServiceTable(),
      &ProductsServiceTable(),
      &ProjectsServiceTable(),
      &RequirementsServiceTable(),
      &SAMLIDPServiceTable(),
      &StatusServiceTable(),
      &WorkflowTemplateServiceTable(),
      &WorkflowServiceTable(),
  };
  return kServices;
}

std::string StripTrailingSlashes(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url);
}

ServiceMethods::ServiceMethods(const connectproto::HttpClient& http, std::string_view base_url,
                               const ServiceTable& table,
                               std::vector<connectproto::ClientOption> options) {
  std::string base = StripTrailingSlashes(base_url);
  std::string full_name = table.FullName();
  const google::protobuf::FileDescriptor* file = table.file();
  // The caller's options go in as one option after the schema, so each
  // method client applies them in their order, after its descriptor.
  connectproto::ClientOption callers = connectproto::WithOptions(std::move(options));
  methods_.reserve(table.methods.size());
  for (std::string_view name : table.methods) {
    const google::protobuf::MethodDescriptor* desc = Procedure(file, table.name, name);
    methods_.emplace_back(
        http, base + ProcedurePath(full_name, name),
        std::vector<connectproto::ClientOption>{connectproto::WithSchema(desc), callers});
  }
}

}  // namespace qb::platformapi
