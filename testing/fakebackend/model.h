// The local platform server's model: what the backend keeps (products,
// projects, environments, deployments and the rest of the catalogue) beside
// the fake control plane's model, whose users, organisations, tokens and
// lock it shares, so one token and organisation serve both servers and every
// handler locks the same `mu`.
//
//   auto cp_model = std::make_shared<fakecp::Model>();
//   auto model = std::make_shared<fakebackend::Model>(cp_model);
//   std::lock_guard l(model->mu());
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend/v1/assessment.pb.h"
#include "backend/v1/environments.pb.h"
#include "backend/v1/feature_flag.pb.h"
#include "backend/v1/finding.pb.h"
#include "backend/v1/instanceapitoken.pb.h"
#include "backend/v1/integrations.pb.h"
#include "backend/v1/logical_environments.pb.h"
#include "backend/v1/pagination.pb.h"
#include "backend/v1/product_api_token.pb.h"
#include "backend/v1/products.pb.h"
#include "backend/v1/projects.pb.h"
#include "backend/v1/requirements.pb.h"
#include "backend/v1/saml_idp.pb.h"
#include "fakebackend/platform_store.h"
#include "fakecp/model.h"

namespace qb::fakebackend {

struct FakeProductVersion {
  backend::v1::ProductVersion item;
  std::vector<backend::v1::ProductApplicability> product_applicability;
  std::vector<backend::v1::ProjectApplicability> projects_applicability;
};

struct FakeProduct {
  std::string org_id;
  backend::v1::Product item;  // without latest_version: answered from `versions`
  std::vector<FakeProductVersion> versions;
};

struct FakeProject {
  std::string org_id;
  backend::v1::Project item;  // without versions: answered from `versions`
  std::vector<backend::v1::ProjectVersion> versions;
  std::vector<std::string> unlisted;  // ids of versions taken out of lists
};

struct FakeEnvironment {
  std::string org_id;
  backend::v1::Environment item;
};

struct FakeLogicalEnvironment {
  std::string org_id;
  backend::v1::LogicalEnvironment item;
};

struct FakeDeployment {
  std::string org_id;
  backend::v1::DeploymentRecord item;
};

struct FakeFramework {
  std::string org_id;  // empty: built in, seen by every organisation
  backend::v1::Framework item;
};

struct FakeRequirement {
  std::string org_id;  // empty: built in
  // Without version_references: answered from `versions`.
  backend::v1::Requirement item;
  std::vector<backend::v1::RequirementVersion> versions;
};

struct FakeFinding {
  std::string org_id;
  backend::v1::FindingDetail item;
};

struct FakeEvidence {
  std::string org_id;
  backend::v1::EvidenceListItem item;
};

struct FakeAssessment {
  std::string org_id;
  backend::v1::AssessmentItem item;
};

// A token the backend issued: the control plane's token of the same id
// authenticates its calls until it is revoked.
struct FakeInstanceToken {
  backend::v1::InstanceAPITokenItem item;
};
struct FakeProductToken {
  std::string org_id;
  backend::v1::ProductAPITokenItem item;
};

struct FakeFeatureFlag {
  backend::v1::FeatureFlagItem item;  // org_id empty: the global value
};

struct FakeSAMLIDP {
  backend::v1::SAMLIDPItem item;
  std::string metadata_url;
};

// The backend's integration records; `config` holds every setting given,
// writeOnly ones included, and is answered without them.
struct FakeIntegration {
  backend::v1::Integration item;
};
struct FakeIntegrationRegistration {
  std::string org_id;
  backend::v1::IntegrationRegistration item;
};
struct FakeIntegrationAttachment {
  std::string org_id;
  backend::v1::IntegrationAttachment item;
};

class Model {
 public:
  explicit Model(std::shared_ptr<fakecp::Model> cp = std::make_shared<fakecp::Model>())
      : cp_(std::move(cp)) {}

  std::mutex& mu() const { return cp_->mu; }
  fakecp::Model& cp() const { return *cp_; }
  const std::shared_ptr<fakecp::Model>& shared_cp() const { return cp_; }

  // ---- The catalogue (hold mu).
  std::vector<FakeProduct> products;
  std::vector<FakeProject> projects;
  std::vector<FakeEnvironment> environments;
  std::vector<FakeLogicalEnvironment> logical_environments;
  std::vector<FakeDeployment> deployments;
  // Frameworks: built-in ones (no organisation) and the organisations' own.
  std::vector<FakeFramework> frameworks;
  // Policies, groups, requirements and templates that users apply.
  PlatformStore store;
  // The onboarding of workflows made from templates, by workflow id.
  std::map<std::string, backend::v1::WorkflowOnboarding> onboardings;
  KnowledgeBaseStore kb;
  std::vector<FakeRequirement> requirements;
  // Compliance data of the organisations.
  std::vector<FakeFinding> findings;
  std::vector<FakeEvidence> evidence;
  std::vector<FakeAssessment> assessments;
  // Instance administration: what only the instance administrator sees.
  std::string instance_admin = "u-1";
  std::vector<FakeInstanceToken> instance_tokens;
  std::vector<FakeProductToken> product_tokens;
  std::vector<FakeFeatureFlag> feature_flags;
  std::vector<FakeSAMLIDP> saml_idps;
  // The integrations on offer and the organisations' registrations and
  // attachments.
  std::vector<FakeIntegration> integrations;
  std::vector<FakeIntegrationRegistration> registrations;
  std::vector<FakeIntegrationAttachment> attachments;

  FakeProduct* Product(const std::string& org_id, const std::string& id);
  FakeFramework* Framework(const std::string& org_id, const std::string& id);
  FakeRequirement* Requirement(const std::string& org_id, const std::string& id);
  FakeRequirement* RequirementByName(const std::string& org_id, const std::string& name);
  // A requirement as answered: its version references and frameworks.
  backend::v1::Requirement RequirementMessage(const FakeRequirement& r) const;
  // A framework as answered: each requirement, also inside the sections,
  // as RequirementMessage answers it.
  backend::v1::Framework FrameworkMessage(const FakeFramework& f) const;
  FakeProject* ProjectByName(const std::string& org_id, const std::string& name);
  FakeProject* ProjectByID(const std::string& org_id, const std::string& id);
  // A new project of the organisation (the caller checked the name is free).
  FakeProject& NewProject(const std::string& org_id, const std::string& name,
                          const std::string& description);
  // Brings the organisation's projects and versions in line with what the
  // control plane saw: the projects of its workflows, the versions its runs
  // named, with their run counts and last run times.
  void SyncProjects(const std::string& org_id);
  // Brings the organisation's evidence and findings in line with the
  // attestations pushed to the control plane: one evidence entry per
  // material and one for the attestation; the vulnerabilities of CycloneDX
  // materials (inline, or read with `read_blob`) become findings, one per
  // vulnerability and affected package.
  void SyncCompliance(const std::string& org_id);
  // The bytes of a stored artifact by its SHA-256 (hex), when the server
  // can read the artifact store.
  std::function<std::optional<std::string>(const std::string& hex)> read_blob;
  // A project version as answered: run counts from the control plane's runs.
  backend::v1::ProjectVersion VersionMessage(const FakeProject& p,
                                             const backend::v1::ProjectVersion& v) const;
  // A project with its latest versions, as describe answers it.
  backend::v1::Project ProjectMessage(const FakeProject& p) const;

 private:
  std::shared_ptr<fakecp::Model> cp_;
  std::set<std::string> synced_runs_;
};

namespace detail {

// One page of `items` by an offset request (page 1 and 10 items when none
// is given, at most 100), with real totals.
template <class T>
std::vector<T> Page(const std::vector<T>& items, const backend::v1::OffsetPaginationRequest* req,
                    backend::v1::OffsetPaginationResponse* out) {
  int64_t page = req && req->page() > 0 ? req->page() : 1;
  int64_t size = req && req->page_size() > 0 ? std::min<int64_t>(req->page_size(), 100) : 10;
  int64_t total = static_cast<int64_t>(items.size());
  out->set_page(static_cast<int32_t>(page));
  out->set_page_size(static_cast<int32_t>(size));
  out->set_total_count(static_cast<int32_t>(total));
  out->set_total_pages(static_cast<int32_t>((total + size - 1) / size));
  std::vector<T> slice;
  for (int64_t i = (page - 1) * size; i < total && i < page * size; i++) slice.push_back(items[i]);
  return slice;
}

inline google::protobuf::Timestamp Now() { return fakecp::TimestampOf(fakecp::Clock::now()); }

// A case-insensitive substring match, the backend's name filters.
bool ContainsFold(const std::string& haystack, const std::string& needle);

}  // namespace detail

}  // namespace qb::fakebackend
