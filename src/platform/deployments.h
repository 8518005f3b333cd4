// Deployment records: which artifact (a container image or a Helm chart,
// by digest) is deployed, decommissioned or superseded in which slot of an
// environment. A record given an OCI reference instead of a digest asks the
// registry for the digest first, with the caller's credentials (offered to
// their registry only) or the user's login files.
//
//   platform::DeploymentRecordRecord rec(opts, "prod", "", "nginx:1.25", "container_image",
//                                        "deployed", "web", "eu", std::nullopt);
//   auto r = TRY(rec.Run(ctx));   // r.deployment_record->artifact_version == "1.25"
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/v1/environments.pb.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "oci/keychain.h"
#include "oci/reference.h"
#include "platform/options.h"

namespace qb::platform {

struct RegistryCredentials {
  std::string server, username, password;  // the password is never logged
};

struct DeploymentRecordItem {
  std::string id, environment_id, environment_name;
  std::string logical_environment_id, logical_environment_name;  // empty: omitted
  std::string deployment_name, artifact_id;
  std::string artifact_kind, artifact_name, artifact_version, artifact_digest;  // empty: omitted
  std::string status, last_seen_at, created_at, updated_at;
};

struct DeploymentRecordRecordResult {
  std::optional<DeploymentRecordItem> deployment_record;
};
struct DeploymentRecordListResult {
  std::vector<DeploymentRecordItem> deployment_records;
  std::optional<PaginationInfo> pagination;
};

base::Json ToJson(const DeploymentRecordItem& v);
base::Json ToJson(const DeploymentRecordRecordResult& v);
base::Json ToJson(const DeploymentRecordListResult& v);

using ArtifactKind = backend::v1::EnvironmentsServiceRecordDeploymentRequest::ArtifactKind;
using DeploymentStatus = backend::v1::DeploymentRecord::DeploymentStatus;

// "CONTAINER_IMAGE" or "HELM_CHART" in any case.
base::Result<ArtifactKind> StringToArtifactKind(const std::string& text);
// "deployed", "decommissioned" or "superseded" in any case.
base::Result<DeploymentStatus> StringToDeploymentStatus(const std::string& text);
std::optional<DeploymentRecordItem> DeploymentRecordOf(const backend::v1::DeploymentRecord* r);

// What a registry said of a reference.
struct OCIRefResolution {
  std::string digest;
  std::string repo_name;           // "index.docker.io/library/nginx"
  std::optional<std::string> tag;  // none for a digest reference
};

// The resolution of a parsed reference whose manifest has `digest`: the
// registry-qualified repository and the tag of a tag reference.
OCIRefResolution ResolutionOf(const oci::Reference& ref, const std::string& digest);

// Answers with the credentials for `server` exactly, anonymously for every
// other registry.
class StaticKeychain : public oci::Keychain {
 public:
  StaticKeychain(std::string server, oci::AuthConfig auth)
      : server_(std::move(server)), auth_(std::move(auth)) {}
  base::Result<std::shared_ptr<const oci::Authenticator>> Resolve(
      std::string_view registry) const override;
  const std::string& server() const { return server_; }

 private:
  std::string server_;
  oci::AuthConfig auth_;
};

class DeploymentRecordRecord {
 public:
  DeploymentRecordRecord(const ActionOpts& cfg, std::string environment, std::string digest,
                         std::string oci_ref, std::string kind, std::string status,
                         std::string deployment_name, std::string logical_environment,
                         std::optional<RegistryCredentials> credentials)
      : cfg_(cfg),
        environment_(std::move(environment)),
        digest_(std::move(digest)),
        oci_ref_(std::move(oci_ref)),
        kind_(std::move(kind)),
        status_(std::move(status)),
        deployment_name_(std::move(deployment_name)),
        logical_environment_(std::move(logical_environment)),
        credentials_(std::move(credentials)) {}

  base::Result<DeploymentRecordRecordResult> Run(const base::Context& ctx) const;
  base::Result<OCIRefResolution> ResolveOCIRef(const base::Context& ctx) const;
  std::shared_ptr<const oci::Keychain> BuildKeychain() const;

 private:
  ActionOpts cfg_;
  std::string environment_, digest_, oci_ref_, kind_, status_, deployment_name_,
      logical_environment_;
  std::optional<RegistryCredentials> credentials_;
};

struct DeploymentListFilters {
  std::optional<std::string> environment, project, project_version, status, deployment_name,
      logical_environment;
  std::optional<bool> full_history;
};

class DeploymentRecordList {
 public:
  DeploymentRecordList(const ActionOpts& cfg, DeploymentListFilters filters)
      : cfg_(cfg), filters_(std::move(filters)) {}
  base::Result<DeploymentRecordListResult> Run(const base::Context& ctx, int32_t page,
                                               int32_t page_size) const;

 private:
  ActionOpts cfg_;
  DeploymentListFilters filters_;
};

}  // namespace qb::platform
