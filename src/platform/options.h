// What every platform action shares: the platform action options (the
// global options plus an owned client set), the getters that hand out one
// service client each or the typed missing-client error, the offset-paging
// record, the two forms of points in time, and the product and
// product-version lookups by exact name.
//
//   platform::ActionOpts opts = TRY(platform::NewActionOpts());
//   auto products = TRY_WRAP("create client", opts.GetProductsClient());
//   std::string id = TRY(platform::ResolveProductByName(ctx, *products, "shop"));
#pragma once

#include <google/protobuf/timestamp.pb.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/v1/pagination.pb.h"
#include "base/context.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/json.h"
#include "base/log.h"
#include "frame/root.h"
#include "platform/client.h"

namespace qb::platform {

// A failure with an HTTP-like code, a reason, a message, metadata and a
// cause, as the backend's middleware writes them:
// "error: code = 401 reason = UNAUTHORIZED message = ... metadata = map[] cause = <nil>".
struct ReasonError {
  int code = 0;
  std::string reason;
  std::string message;
  std::map<std::string, std::string> metadata;
  std::optional<base::Error> cause;

  std::string Text() const;
};

// The one missing-client error (code 401, reason UNAUTHORIZED, "JWT token
// is missing"); base::Is finds it through wrapping, As<ReasonError> reads it.
const base::Error& ErrMissingClient();

struct ActionOpts {
  // The global options: shared, never changed here.
  const frame::ActionsOpts* global = nullptr;
  // Owned by these options (and the copies made of them).
  std::shared_ptr<const PlatformClient> client;

  const base::Logger& Logger() const;

  base::Result<const platformapi::ProjectsServiceClient*> GetProjectsClient() const;
  base::Result<const platformapi::EnvironmentsServiceClient*> GetEnvironmentsClient() const;
  base::Result<const platformapi::LogicalEnvironmentsServiceClient*> GetLogicalEnvironmentsClient()
      const;
  base::Result<const platformapi::ProductsServiceClient*> GetProductsClient() const;
  base::Result<const platformapi::WorkflowTemplateServiceClient*> GetWorkflowTemplateClient() const;
  base::Result<const platformapi::WorkflowServiceClient*> GetWorkflowClient() const;
  base::Result<const platformapi::PolicyServiceClient*> GetPolicyClient() const;
  base::Result<const platformapi::EvidenceServiceClient*> GetEvidenceClient() const;
  base::Result<const platformapi::FrameworksServiceClient*> GetFrameworksClient() const;
  base::Result<const platformapi::RequirementsServiceClient*> GetRequirementsClient() const;
  base::Result<const platformapi::AssessmentServiceClient*> GetAssessmentsClient() const;
  base::Result<const platformapi::KnowledgeBaseServiceClient*> GetKnowledgeBaseClient() const;
  base::Result<const platformapi::ComplianceServiceClient*> GetComplianceClient() const;
  base::Result<const platformapi::FindingServiceClient*> GetFindingsClient() const;
  base::Result<const platformapi::AgentsServiceClient*> GetAgentsClient() const;
  base::Result<const platformapi::AsyncOperationsServiceClient*> GetAsyncOperationsClient() const;
  base::Result<const platformapi::OrganizationSettingsServiceClient*>
  GetOrganizationSettingsClient() const;
  base::Result<const platformapi::InstanceAPITokenServiceClient*> GetInstanceAPITokenClient() const;
  base::Result<const platformapi::ProductAPITokenServiceClient*> GetProductAPITokenClient() const;
  base::Result<const platformapi::IntegrationsServiceClient*> GetIntegrationsClient() const;
  base::Result<const platformapi::SAMLIDPServiceClient*> GetSAMLIDPClient() const;
  base::Result<const platformapi::FeatureFlagServiceClient*> GetFeatureFlagClient() const;
};

// From the process-wide global options ("base action options are
// required" without them) and the "organization" setting; a client set that
// cannot be built gives "failed to create platform client: %w".
base::Result<ActionOpts> NewActionOpts();
// The same over given global options and client settings.
base::Result<ActionOpts> NewActionOpts(const frame::ActionsOpts* global,
                                       const ClientSettings& settings, const std::string& org);

struct PaginationInfo {
  int32_t page = 0;
  int32_t page_size = 0;
  int32_t total_count = 0;
  int32_t total_pages = 0;
};
base::Json ToJson(const PaginationInfo& p);
// None when the answer carried no paging block.
std::optional<PaginationInfo> PaginationOf(bool has,
                                           const backend::v1::OffsetPaginationResponse& p);
backend::v1::OffsetPaginationRequest PageRequest(int32_t page, int32_t page_size);

// Table text of a time ("05 Mar 24 14:07 UTC"); empty when absent.
std::string ToTimestamp(const google::protobuf::Timestamp* t);
// A time value; none when absent. Times outside what a TimePoint holds are
// clamped to its range, so hostile answers never overflow.
std::optional<base::TimePoint> TimeValue(const google::protobuf::Timestamp* t);
// The RFC 3339 text of a time value ("2024-03-05T14:07:59.9Z").
std::string TimeText(base::TimePoint t);

// The identifier of the product named exactly `name`, through pages of 100
// ("product %q not found"; "list products: %w").
base::Result<std::string> ResolveProductByName(const base::Context& ctx,
                                               const platformapi::ProductsServiceClient& products,
                                               const std::string& name);
// Likewise for a version of the product ("product version %q not found";
// "list product versions: %w").
base::Result<std::string> ResolveProductVersionByName(
    const base::Context& ctx, const platformapi::ProductsServiceClient& products,
    const std::string& product_id, const std::string& name);

// A backend's NotFound answer that does not name what it looked for ("framework
// not found") made to name it: `framework "x" not found`. Any other failure
// is returned as it is; the status code and details stay.
base::Error NamedNotFound(base::Error err, std::string_view what, std::string_view name);

namespace detail {

// A JSON array of the records, in order; `[]` when there are none.
template <class T>
base::Json ListJson(const std::vector<T>& items) {
  base::Json a = base::Json::array();
  for (const auto& i : items) a.push_back(ToJson(i));
  return a;
}

// Keys written only when the value is not empty (absent for times).
inline void PutText(base::Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
inline void PutStrings(base::Json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}
void PutTime(base::Json& j, const char* key, const std::optional<base::TimePoint>& t);
template <class T>
void PutList(base::Json& j, const char* key, const std::vector<T>& items) {
  if (!items.empty()) j[key] = ListJson(items);
}

// The record, or null when absent.
template <class T>
base::Json OrNull(const std::optional<T>& v) {
  return v ? ToJson(*v) : base::Json(nullptr);
}

}  // namespace detail

}  // namespace qb::platform
