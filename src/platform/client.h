// The platform client: one Connect client per backend service over one
// shared HTTP client (one connection pool), every one but the status client
// carrying the caller's identity (bearer token, organisation, CLI version).
//
//   auto set = TRY(platform::NewPlatformClient(token, org));   // settings: platform.API, ...
//   auto products = set->products->List(ctx, req);
//
// The base address follows frame::update::PlatformURL. A token is never sent
// over plain http to a host outside this machine unless the insecure setting
// says so: such calls fail before anything is sent. Tokens never reach a log.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "connect/http_client.h"
#include "connect/unary.h"
#include "platformapi/agents_client.h"
#include "platformapi/assessment_client.h"
#include "platformapi/async_operations_client.h"
#include "platformapi/compliance_client.h"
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

namespace qb::platform {

// How long a platform call may take: a connection attempt fails after
// 10 s (as the control plane's does), a call whose context has no deadline
// gets one of 2 minutes (sent to the server as Connect-Timeout-Ms), and a
// server that sends nothing for 60 s, before its answer or in the middle of
// it, fails the call.
inline constexpr std::chrono::milliseconds kPlatformConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kPlatformCallTimeout{120'000};
inline constexpr std::chrono::milliseconds kPlatformStallTimeout{60'000};

// What a client set is built from; FromSettings reads "platform.API",
// "platform.api-ca" and "api-insecure".
struct ClientSettings {
  std::string platform_api;
  std::string platform_ca;  // a CA file path or PEM text; empty: system roots only
  bool insecure = false;    // allows credentials over plain http to any host
  std::chrono::milliseconds connect_timeout = kPlatformConnectTimeout;
  std::chrono::milliseconds call_timeout = kPlatformCallTimeout;
  std::chrono::milliseconds stall_timeout = kPlatformStallTimeout;
  static ClientSettings FromSettings();
};

// The backend services' clients, all sharing one HTTP client. Fields are
// never null once NewPlatformClient returned.
struct PlatformClient {
  std::shared_ptr<const platformapi::PolicyServiceClient> policy;
  std::shared_ptr<const platformapi::StatusServiceClient> status;
  std::shared_ptr<const platformapi::ProjectsServiceClient> projects;
  std::shared_ptr<const platformapi::EvidenceServiceClient> evidence;
  std::shared_ptr<const platformapi::OrganizationSettingsServiceClient> organization_settings;
  std::shared_ptr<const platformapi::InstanceAPITokenServiceClient> instance_api_token;
  std::shared_ptr<const platformapi::ProductAPITokenServiceClient> product_api_token;
  std::shared_ptr<const platformapi::AgentsServiceClient> agents;
  std::shared_ptr<const platformapi::AsyncOperationsServiceClient> async_operations;
  std::shared_ptr<const platformapi::IntegrationsServiceClient> integrations;
  std::shared_ptr<const platformapi::FrameworksServiceClient> frameworks;
  std::shared_ptr<const platformapi::RequirementsServiceClient> requirements;
  std::shared_ptr<const platformapi::EnvironmentsServiceClient> environments;
  std::shared_ptr<const platformapi::LogicalEnvironmentsServiceClient> logical_environments;
  std::shared_ptr<const platformapi::ProductsServiceClient> products;
  std::shared_ptr<const platformapi::SAMLIDPServiceClient> saml_idp;
  std::shared_ptr<const platformapi::FeatureFlagServiceClient> feature_flag;
  std::shared_ptr<const platformapi::AssessmentServiceClient> assessments;
  std::shared_ptr<const platformapi::WorkflowTemplateServiceClient> workflow_template;
  std::shared_ptr<const platformapi::WorkflowServiceClient> workflow;
  std::shared_ptr<const platformapi::KnowledgeBaseServiceClient> knowledge_base;
  std::shared_ptr<const platformapi::ComplianceServiceClient> compliance;
  std::shared_ptr<const platformapi::FindingServiceClient> findings;
};

// The base URL of the settings: "platform API endpoint is required" when unset.
base::Result<std::string> PlatformURL(const ClientSettings& s);

// The HTTP client of the settings: system roots, plus the CA of
// "platform.api-ca" ("failed to load CA certificate: %w",
// "failed to append custom CA certificate"), and the settings' time-outs.
base::Result<connectproto::HttpClient> CreateHTTPClient(const ClientSettings& s);

// The CA bytes of the setting: the file's content when the path exists,
// else the text itself as PEM.
base::Result<std::string> LoadCAContent(const std::string& setting);

// Sets Authorization (when the token is set), Quillbeam-Organization (when
// the organisation is set) and Quillbeam-Cli-Version; with a token over
// plain http to a non-loopback `base_url` (and not `insecure`), every call
// fails with "refusing to send credentials over plain http to <url>".
connectproto::Interceptor NewRequestInterceptor(std::string token, std::string org,
                                                const std::string& base_url, bool insecure);

base::Result<std::shared_ptr<const PlatformClient>> NewPlatformClient(const ClientSettings& s,
                                                                      const std::string& token,
                                                                      const std::string& org);
// From the process settings.
base::Result<std::shared_ptr<const PlatformClient>> NewPlatformClient(const std::string& token,
                                                                      const std::string& org);

// A lone status client without identity headers.
base::Result<std::unique_ptr<platformapi::StatusServiceClient>> NewStatusClient(
    const ClientSettings& s);
base::Result<std::unique_ptr<platformapi::StatusServiceClient>> NewStatusClient();

}  // namespace qb::platform
