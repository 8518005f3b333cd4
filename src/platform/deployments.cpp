#include "platform/deployments.h"

#include <stop_token>
#include <thread>

#include "base/gotext.h"
#include "oci/client.h"
#include "oci/reference.h"

namespace qb::platform {

namespace pb = backend::v1;

base::Result<ArtifactKind> StringToArtifactKind(const std::string& text) {
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "CONTAINER_IMAGE")
    return pb::EnvironmentsServiceRecordDeploymentRequest::CONTAINER_IMAGE;
  if (upper == "HELM_CHART") return pb::EnvironmentsServiceRecordDeploymentRequest::HELM_CHART;
  return base::Failf("unknown artifact kind: {} (valid: CONTAINER_IMAGE, HELM_CHART)", text);
}

base::Result<DeploymentStatus> StringToDeploymentStatus(const std::string& text) {
  std::string lower = base::AsciiLower(text);
  if (lower == "deployed") return pb::DeploymentRecord::DEPLOYED;
  if (lower == "decommissioned") return pb::DeploymentRecord::DECOMMISSIONED;
  if (lower == "superseded") return pb::DeploymentRecord::SUPERSEDED;
  return base::Failf("unknown deployment status: {} (valid: deployed, decommissioned, superseded)",
                     text);
}

std::optional<DeploymentRecordItem> DeploymentRecordOf(const pb::DeploymentRecord* r) {
  if (!r) return std::nullopt;
  DeploymentRecordItem out;
  out.id = r->id();
  out.environment_id = r->environment_id();
  out.environment_name = r->environment_name();
  out.deployment_name = r->deployment_name();
  out.artifact_id = r->artifact_id();
  switch (r->status()) {
    case pb::DeploymentRecord::DEPLOYED:
      out.status = "deployed";
      break;
    case pb::DeploymentRecord::DECOMMISSIONED:
      out.status = "decommissioned";
      break;
    case pb::DeploymentRecord::SUPERSEDED:
      out.status = "superseded";
      break;
    default:
      out.status = "unknown";
  }
  out.last_seen_at = ToTimestamp(r->has_last_seen_at() ? &r->last_seen_at() : nullptr);
  out.created_at = ToTimestamp(r->has_created_at() ? &r->created_at() : nullptr);
  out.updated_at = ToTimestamp(r->has_updated_at() ? &r->updated_at() : nullptr);
  if (r->has_logical_environment_id()) out.logical_environment_id = r->logical_environment_id();
  if (r->has_logical_environment_name())
    out.logical_environment_name = r->logical_environment_name();
  if (r->has_artifact()) {
    out.artifact_kind = r->artifact().kind();
    out.artifact_name = r->artifact().name();
    out.artifact_version = r->artifact().version();
    out.artifact_digest = r->artifact().digest();
  }
  return out;
}

base::Json ToJson(const DeploymentRecordItem& v) {
  base::Json j = {
      {"id", v.id}, {"environmentId", v.environment_id}, {"environmentName", v.environment_name}};
  auto opt = [&](const char* key, const std::string& s) {
    if (!s.empty()) j[key] = s;
  };
  opt("logicalEnvironmentId", v.logical_environment_id);
  opt("logicalEnvironmentName", v.logical_environment_name);
  j["deploymentName"] = v.deployment_name;
  j["artifactId"] = v.artifact_id;
  opt("artifactKind", v.artifact_kind);
  opt("artifactName", v.artifact_name);
  opt("artifactVersion", v.artifact_version);
  opt("artifactDigest", v.artifact_digest);
  j["status"] = v.status;
  j["lastSeenAt"] = v.last_seen_at;
  j["createdAt"] = v.created_at;
  j["updatedAt"] = v.updated_at;
  return j;
}

base::Json ToJson(const DeploymentRecordRecordResult& v) {
  return {{"deploymentRecord",
           v.deployment_record ? ToJson(*v.deployment_record) : base::Json(nullptr)}};
}

base::Json ToJson(const DeploymentRecordListResult& v) {
  base::Json list = base::Json::array();
  for (const auto& r : v.deployment_records) list.push_back(ToJson(r));
  base::Json j = {{"deploymentRecords", std::move(list)}};
  if (v.pagination) j["pagination"] = ToJson(*v.pagination);
  return j;
}

namespace {

class BasicAuth : public oci::Authenticator {
 public:
  explicit BasicAuth(oci::AuthConfig c) : c_(std::move(c)) {}
  base::Result<oci::AuthConfig> Authorization() const override { return c_; }

 private:
  oci::AuthConfig c_;
};

}  // namespace

base::Result<std::shared_ptr<const oci::Authenticator>> StaticKeychain::Resolve(
    std::string_view registry) const {
  if (registry == server_)
    return std::shared_ptr<const oci::Authenticator>(std::make_shared<BasicAuth>(auth_));
  return oci::Anonymous();
}

std::shared_ptr<const oci::Keychain> DeploymentRecordRecord::BuildKeychain() const {
  if (!credentials_) return oci::DefaultKeychain(cfg_.Logger());
  // A server that is no registry name is kept as given: no registry then
  // matches it, and every registry is reached anonymously.
  auto normal = oci::NormalizeRegistryName(credentials_->server);
  return std::make_shared<StaticKeychain>(
      normal ? *normal : credentials_->server,
      oci::AuthConfig{.username = credentials_->username, .password = credentials_->password});
}

base::Result<OCIRefResolution> DeploymentRecordRecord::ResolveOCIRef(
    const base::Context& ctx) const {
  auto ref = oci::Reference::Parse(oci_ref_);
  if (!ref)
    return base::Fail(
        base::Wrapf(ref.error(), "parse OCI reference {}: {}", base::Quote(oci_ref_)));
  oci::Client client({.keychain = BuildKeychain(), .logger = cfg_.Logger()});
  // The registry client stops on a stop token; the caller's context ends it.
  std::stop_source stop;
  std::jthread watch([&ctx, &stop](std::stop_token done) {
    while (!done.stop_requested()) {
      if (ctx.Done()) {
        stop.request_stop();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto desc = client.Head(*ref, stop.get_token());
  watch.request_stop();
  if (!desc)
    return base::Fail(
        base::Wrapf(desc.error(), "resolve OCI reference {}: {}", base::Quote(oci_ref_)));
  return ResolutionOf(*ref, desc->digest);
}

OCIRefResolution ResolutionOf(const oci::Reference& ref, const std::string& digest) {
  OCIRefResolution out;
  auto parsed = oci::Digest::Parse(digest);
  out.digest = parsed ? parsed->algorithm() + ":" + parsed->hex() : digest;
  out.repo_name = ref.FullName();
  if (!ref.is_digest()) out.tag = ref.tag();
  return out;
}

base::Result<DeploymentRecordRecordResult> DeploymentRecordRecord::Run(
    const base::Context& ctx) const {
  ArtifactKind kind = TRY(StringToArtifactKind(kind_));
  DeploymentStatus status = TRY(StringToDeploymentStatus(status_));
  std::string digest = digest_;
  std::optional<OCIRefResolution> resolved;
  if (!oci_ref_.empty()) {
    resolved = TRY(ResolveOCIRef(ctx));
    digest = resolved->digest;
  }
  auto envs = TRY_WRAP("create client", cfg_.GetEnvironmentsClient());
  pb::EnvironmentsServiceRecordDeploymentRequest req;
  req.set_environment_name(environment_);
  req.set_artifact_digest(digest);
  req.set_kind(kind);
  req.set_status(status);
  req.set_deployment_name(deployment_name_);
  req.set_logical_environment_name(logical_environment_);
  if (resolved) {
    req.set_artifact_name(resolved->repo_name);
    if (resolved->tag) req.set_artifact_version(*resolved->tag);
  }
  auto resp = TRY_WRAP("record deployment", envs->RecordDeployment(ctx, req));
  return DeploymentRecordRecordResult{
      DeploymentRecordOf(resp.has_deployment_record() ? &resp.deployment_record() : nullptr)};
}

base::Result<DeploymentRecordListResult> DeploymentRecordList::Run(const base::Context& ctx,
                                                                   int32_t page,
                                                                   int32_t page_size) const {
  auto envs = TRY_WRAP("create client", cfg_.GetEnvironmentsClient());
  pb::EnvironmentsServiceListDeploymentRecordsRequest req;
  *req.mutable_pagination() = PageRequest(page, page_size);
  const DeploymentListFilters& f = filters_;
  if (f.environment) req.set_environment_name(*f.environment);
  if (f.project) req.set_project_name(*f.project);
  if (f.project_version) req.set_project_version_name(*f.project_version);
  if (f.deployment_name) req.set_deployment_name(*f.deployment_name);
  if (f.logical_environment) req.set_logical_environment_name(*f.logical_environment);
  if (f.full_history) req.set_full_history(*f.full_history);
  if (f.status) req.set_status(TRY(StringToDeploymentStatus(*f.status)));
  auto resp = TRY_WRAP("list deployment records", envs->ListDeploymentRecords(ctx, req));
  DeploymentRecordListResult out;
  for (const auto& r : resp.deployment_records())
    out.deployment_records.push_back(*DeploymentRecordOf(&r));
  out.pagination = PaginationOf(resp.has_pagination(), resp.pagination());
  return out;
}

}  // namespace qb::platform
