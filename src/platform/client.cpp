#include "platform/client.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/gotext.h"
#include "frame/build_info.h"
#include "frame/root.h"
#include "frame/settings.h"
#include "frame/update_notice.h"

namespace qb::platform {

ClientSettings ClientSettings::FromSettings() {
  const frame::Settings& s = frame::Settings::Global();
  return {.platform_api = s.GetString("platform.API"),
          .platform_ca = s.GetString("platform.api-ca"),
          .insecure = frame::InsecureSetting()};
}

base::Result<std::string> PlatformURL(const ClientSettings& s) {
  return frame::update::PlatformURL(s.platform_api);
}

base::Result<std::string> LoadCAContent(const std::string& setting) {
  struct stat st;
  if (::stat(setting.c_str(), &st) != 0) return setting;
  auto bytes = base::ReadFile(setting);
  if (!bytes)
    return base::Fail(base::Wrapf(bytes.error(), "failed to read CA file {}: {}", setting));
  return *bytes;
}

namespace {

// How many certificates of the PEM text OpenSSL can read.
int CountCertificates(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return 0;
  int n = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    n++;
  }
  BIO_free(bio);
  return n;
}

// Setting a header replaces every value it had.
void SetHeader(http::Headers& headers, const std::string& name, std::string value) {
  std::string lower = base::AsciiLower(name);
  std::erase_if(headers, [&](const auto& h) { return base::AsciiLower(h.first) == lower; });
  headers.emplace_back(name, std::move(value));
}

}  // namespace

base::Result<connectproto::HttpClient> CreateHTTPClient(const ClientSettings& s) {
  connectproto::HttpOptions o{.connect_timeout = s.connect_timeout,
                              .call_timeout = s.call_timeout,
                              .stall_timeout = s.stall_timeout};
  if (s.platform_ca.empty()) return connectproto::HttpClient(o);
  auto pem = LoadCAContent(s.platform_ca);
  if (!pem) return base::Fail(base::Wrap("failed to load CA certificate", pem.error()));
  if (CountCertificates(*pem) == 0) return base::Fail("failed to append custom CA certificate");
  o.ca_pem = *pem;
  return connectproto::HttpClient(o);
}

connectproto::Interceptor NewRequestInterceptor(std::string token, std::string org,
                                                const std::string& base_url, bool insecure) {
  std::optional<base::Error> refused;
  if (!token.empty() && !insecure) {
    if (auto st = frame::update::RefuseCredentialsOverPlainHTTP(base_url); !st)
      refused = st.error();
  }
  std::string version = frame::CLIVersion();
  return [token = std::move(token), org = std::move(org), version, refused](
             const google::protobuf::MethodDescriptor*, http::Headers& headers) -> base::Status {
    if (refused) return base::Fail(*refused);
    if (!token.empty()) SetHeader(headers, "Authorization", "Bearer " + token);
    if (!org.empty()) SetHeader(headers, "Quillbeam-Organization", org);
    SetHeader(headers, "Quillbeam-Cli-Version", version);
    return base::Ok();
  };
}

base::Result<std::shared_ptr<const PlatformClient>> NewPlatformClient(const ClientSettings& s,
                                                                      const std::string& token,
                                                                      const std::string& org) {
  std::string url = TRY(PlatformURL(s));
  connectproto::HttpClient http = TRY(CreateHTTPClient(s));
  std::vector<connectproto::ClientOption> opts = {
      connectproto::WithInterceptor(NewRequestInterceptor(token, org, url, s.insecure))};
  auto set = std::make_shared<PlatformClient>();
  set->policy = platformapi::NewPolicyServiceClient(http, url, opts);
  set->status = platformapi::NewStatusServiceClient(http, url);
  set->evidence = platformapi::NewEvidenceServiceClient(http, url, opts);
  set->organization_settings = platformapi::NewOrganizationSettingsServiceClient(http, url, opts);
  set->instance_api_token = platformapi::NewInstanceAPITokenServiceClient(http, url, opts);
  set->product_api_token = platformapi::NewProductAPITokenServiceClient(http, url, opts);
  set->agents = platformapi::NewAgentsServiceClient(http, url, opts);
  set->async_operations = platformapi::NewAsyncOperationsServiceClient(http, url, opts);
  set->integrations = platformapi::NewIntegrationsServiceClient(http, url, opts);
  set->frameworks = platformapi::NewFrameworksServiceClient(http, url, opts);
  set->requirements = platformapi::NewRequirementsServiceClient(http, url, opts);
  set->assessments = platformapi::NewAssessmentServiceClient(http, url, opts);
  set->knowledge_base = platformapi::NewKnowledgeBaseServiceClient(http, url, opts);
  set->compliance = platformapi::NewComplianceServiceClient(http, url, opts);
  set->findings = platformapi::NewFindingServiceClient(http, url, opts);
  set->projects = platformapi::NewProjectsServiceClient(http, url, opts);
  set->environments = platformapi::NewEnvironmentsServiceClient(http, url, opts);
  set->logical_environments = platformapi::NewLogicalEnvironmentsServiceClient(http, url, opts);
  set->products = platformapi::NewProductsServiceClient(http, url, opts);
  set->saml_idp = platformapi::NewSAMLIDPServiceClient(http, url, opts);
  set->feature_flag = platformapi::NewFeatureFlagServiceClient(http, url, opts);
  set->workflow_template = platformapi::NewWorkflowTemplateServiceClient(http, url, opts);
  set->workflow = platformapi::NewWorkflowServiceClient(http, url, opts);
  return std::shared_ptr<const PlatformClient>(std::move(set));
}

base::Result<std::shared_ptr<const PlatformClient>> NewPlatformClient(const std::string& token,
                                                                      const std::string& org) {
  return NewPlatformClient(ClientSettings::FromSettings(), token, org);
}

base::Result<std::unique_ptr<platformapi::StatusServiceClient>> NewStatusClient(
    const ClientSettings& s) {
  std::string url = TRY(PlatformURL(s));
  connectproto::HttpClient http = TRY(CreateHTTPClient(s));
  return platformapi::NewStatusServiceClient(http, url);
}

base::Result<std::unique_ptr<platformapi::StatusServiceClient>> NewStatusClient() {
  return NewStatusClient(ClientSettings::FromSettings());
}

}  // namespace qb::platform
