#include "platform/options.h"

#include <fmt/format.h>

#include "base/rpc_status.h"
#include "frame/settings.h"

namespace qb::platform {

namespace pb = backend::v1;

std::string ReasonError::Text() const {
  std::string meta = "map[";
  bool first = true;
  for (const auto& [k, v] : metadata) {
    if (!first) meta += " ";
    meta += k + ":" + v;
    first = false;
  }
  meta += "]";
  return fmt::format("error: code = {} reason = {} message = {} metadata = {} cause = {}", code,
                     reason, message, meta, cause ? cause->Message() : "<nil>");
}

const base::Error& ErrMissingClient() {
  static const base::Error kErr = [] {
    ReasonError e{.code = 401, .reason = "UNAUTHORIZED", .message = "JWT token is missing"};
    std::string text = e.Text();
    return base::Error::WithPayload(std::move(e), std::move(text));
  }();
  return kErr;
}

const base::Logger& ActionOpts::Logger() const {
  static const base::Logger kSilent;
  return global ? global->logger : kSilent;
}

namespace {

// A name lookup reads at most this many pages of 100, whatever page count
// the server claims.
constexpr int32_t kMaxLookupPages = 1000;

template <class C>
base::Result<const C*> Get(const std::shared_ptr<const PlatformClient>& set,
                           std::shared_ptr<const C> PlatformClient::*field) {
  if (!set || !((*set).*field)) return base::Fail(ErrMissingClient());
  return ((*set).*field).get();
}

}  // namespace

base::Result<const platformapi::ProjectsServiceClient*> ActionOpts::GetProjectsClient() const {
  return Get(client, &PlatformClient::projects);
}
base::Result<const platformapi::EnvironmentsServiceClient*> ActionOpts::GetEnvironmentsClient()
    const {
  return Get(client, &PlatformClient::environments);
}
base::Result<const platformapi::LogicalEnvironmentsServiceClient*>
ActionOpts::GetLogicalEnvironmentsClient() const {
  return Get(client, &PlatformClient::logical_environments);
}
base::Result<const platformapi::ProductsServiceClient*> ActionOpts::GetProductsClient() const {
  return Get(client, &PlatformClient::products);
}
base::Result<const platformapi::WorkflowTemplateServiceClient*>
ActionOpts::GetWorkflowTemplateClient() const {
  return Get(client, &PlatformClient::workflow_template);
}
base::Result<const platformapi::WorkflowServiceClient*> ActionOpts::GetWorkflowClient() const {
  return Get(client, &PlatformClient::workflow);
}

base::Result<const platformapi::PolicyServiceClient*> ActionOpts::GetPolicyClient() const {
  return Get(client, &PlatformClient::policy);
}
base::Result<const platformapi::EvidenceServiceClient*> ActionOpts::GetEvidenceClient() const {
  return Get(client, &PlatformClient::evidence);
}
base::Result<const platformapi::FrameworksServiceClient*> ActionOpts::GetFrameworksClient() const {
  return Get(client, &PlatformClient::frameworks);
}
base::Result<const platformapi::RequirementsServiceClient*> ActionOpts::GetRequirementsClient()
    const {
  return Get(client, &PlatformClient::requirements);
}
base::Result<const platformapi::AssessmentServiceClient*> ActionOpts::GetAssessmentsClient() const {
  return Get(client, &PlatformClient::assessments);
}
base::Result<const platformapi::KnowledgeBaseServiceClient*> ActionOpts::GetKnowledgeBaseClient()
    const {
  return Get(client, &PlatformClient::knowledge_base);
}
base::Result<const platformapi::ComplianceServiceClient*> ActionOpts::GetComplianceClient() const {
  return Get(client, &PlatformClient::compliance);
}
base::Result<const platformapi::FindingServiceClient*> ActionOpts::GetFindingsClient() const {
  return Get(client, &PlatformClient::findings);
}
base::Result<const platformapi::AgentsServiceClient*> ActionOpts::GetAgentsClient() const {
  return Get(client, &PlatformClient::agents);
}
base::Result<const platformapi::AsyncOperationsServiceClient*>
ActionOpts::GetAsyncOperationsClient() const {
  return Get(client, &PlatformClient::async_operations);
}
base::Result<const platformapi::OrganizationSettingsServiceClient*>
ActionOpts::GetOrganizationSettingsClient() const {
  return Get(client, &PlatformClient::organization_settings);
}
base::Result<const platformapi::InstanceAPITokenServiceClient*>
ActionOpts::GetInstanceAPITokenClient() const {
  return Get(client, &PlatformClient::instance_api_token);
}
base::Result<const platformapi::ProductAPITokenServiceClient*>
ActionOpts::GetProductAPITokenClient() const {
  return Get(client, &PlatformClient::product_api_token);
}
base::Result<const platformapi::IntegrationsServiceClient*> ActionOpts::GetIntegrationsClient()
    const {
  return Get(client, &PlatformClient::integrations);
}
base::Result<const platformapi::SAMLIDPServiceClient*> ActionOpts::GetSAMLIDPClient() const {
  return Get(client, &PlatformClient::saml_idp);
}
base::Result<const platformapi::FeatureFlagServiceClient*> ActionOpts::GetFeatureFlagClient()
    const {
  return Get(client, &PlatformClient::feature_flag);
}

base::Result<ActionOpts> NewActionOpts(const frame::ActionsOpts* global,
                                       const ClientSettings& settings, const std::string& org) {
  if (!global) return base::Fail("base action options are required");
  auto set = NewPlatformClient(settings, global->auth_token_raw, org);
  if (!set) return base::Fail(base::Wrap("failed to create platform client", set.error()));
  return ActionOpts{.global = global, .client = *set};
}

base::Result<ActionOpts> NewActionOpts() {
  const frame::ActionsOpts* global = frame::GlobalActionOpts();
  if (!global) return base::Fail("base action options are required");
  return NewActionOpts(global, ClientSettings::FromSettings(),
                       frame::Settings::Global().GetString("organization"));
}

base::Json ToJson(const PaginationInfo& p) {
  return {{"page", p.page},
          {"pageSize", p.page_size},
          {"totalCount", p.total_count},
          {"totalPages", p.total_pages}};
}

std::optional<PaginationInfo> PaginationOf(bool has, const pb::OffsetPaginationResponse& p) {
  if (!has) return std::nullopt;
  return PaginationInfo{.page = p.page(),
                        .page_size = p.page_size(),
                        .total_count = p.total_count(),
                        .total_pages = p.total_pages()};
}

pb::OffsetPaginationRequest PageRequest(int32_t page, int32_t page_size) {
  pb::OffsetPaginationRequest r;
  r.set_page(page);
  r.set_page_size(page_size);
  return r;
}

std::optional<base::TimePoint> TimeValue(const google::protobuf::Timestamp* t) {
  if (!t) return std::nullopt;
  // A nanosecond time point spans about 292 years either side of 1970.
  constexpr int64_t kMaxSeconds = INT64_MAX / 1'000'000'000 - 1;
  int64_t secs = std::clamp<int64_t>(t->seconds(), -kMaxSeconds, kMaxSeconds);
  int64_t nanos = std::clamp<int64_t>(t->nanos(), 0, 999'999'999);
  return base::TimePoint(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos));
}

std::string ToTimestamp(const google::protobuf::Timestamp* t) {
  auto v = TimeValue(t);
  return v ? base::FormatTableDate(*v) : "";
}

std::string TimeText(base::TimePoint t) { return base::FormatRFC3339Nano(t); }

void detail::PutTime(base::Json& j, const char* key, const std::optional<base::TimePoint>& t) {
  if (t) j[key] = TimeText(*t);
}

base::Result<std::string> ResolveProductByName(const base::Context& ctx,
                                               const platformapi::ProductsServiceClient& products,
                                               const std::string& name) {
  for (int32_t page = 1;; page++) {
    pb::ProductsServiceListRequest req;
    req.set_name(name);
    *req.mutable_pagination() = PageRequest(page, 100);
    auto resp = TRY_WRAP("list products", products.List(ctx, req));
    for (const auto& p : resp.products())
      if (p.name() == name) return p.id();
    // An empty page ends the search whatever page count the server claims.
    if (resp.products().empty() || page >= kMaxLookupPages) break;
    if (!resp.has_pagination() || resp.pagination().total_pages() <= page) break;
  }
  return base::Failf("product {} not found", base::Quote(name));
}

base::Result<std::string> ResolveProductVersionByName(
    const base::Context& ctx, const platformapi::ProductsServiceClient& products,
    const std::string& product_id, const std::string& name) {
  for (int32_t page = 1;; page++) {
    pb::ProductsServiceListVersionsRequest req;
    req.set_product_id(product_id);
    req.set_version_name(name);
    *req.mutable_pagination() = PageRequest(page, 100);
    auto resp = TRY_WRAP("list product versions", products.ListVersions(ctx, req));
    for (const auto& v : resp.versions())
      if (v.name() == name) return v.id();
    if (resp.versions().empty() || page >= kMaxLookupPages) break;
    if (!resp.has_pagination() || resp.pagination().total_pages() <= page) break;
  }
  return base::Failf("product version {} not found", base::Quote(name));
}

base::Error NamedNotFound(base::Error err, std::string_view what, std::string_view name) {
  const base::RpcStatus* st = base::RpcStatusOf(err);
  if (!st || st->code != 5 || name.empty() || st->message.find(name) != std::string::npos)
    return err;
  base::RpcStatus named = *st;
  named.message = fmt::format("{} \"{}\" not found", what, name);
  std::string text = named.Text();
  return base::Error::WithPayload(std::move(named), std::move(text), std::move(err));
}

}  // namespace qb::platform
