// The framework applicability of a product version: for each attached
// framework the product-level defaults (requirements that do not apply)
// and, per attached project, a state of its own or the defaults inherited.
// The backend keeps it as two whole lists, so every change reads them,
// merges one change in and sends them back complete in one request. The
// write carries no revision: concurrent edits are last-writer-wins.
//
//   ApplicabilitySnapshot snap{resp.product_applicability(), resp.projects_applicability()};
//   if (!IsApplicabilityUnchanged(snap, change)) send(MergeApplicability(version, snap, change));
#pragma once

#include <string>
#include <vector>

#include "backend/v1/products.pb.h"
#include "base/json.h"

namespace qb::platform {

struct RequirementExceptionItem {
  std::string requirement_id, requirement_name, reason;
};

struct ApplicabilityItem {
  std::string state;  // "applicable", "partial", "not-applicable" or "inherited"
  std::string reason;
  std::vector<RequirementExceptionItem> requirements;
};

struct ProjectApplicabilityItem {
  std::string project_id, project_name;
  ApplicabilityItem applicability;
};

struct FrameworkApplicabilityItem {
  std::string framework_id, framework_name;
  ApplicabilityItem defaults;
  std::vector<ProjectApplicabilityItem> projects;
};

struct ProductVersionApplicabilityResult {
  std::vector<FrameworkApplicabilityItem> frameworks;
};

base::Json ToJson(const RequirementExceptionItem& v);
base::Json ToJson(const ApplicabilityItem& v);
base::Json ToJson(const ProjectApplicabilityItem& v);
base::Json ToJson(const FrameworkApplicabilityItem& v);
base::Json ToJson(const ProductVersionApplicabilityResult& v);

struct ApplicabilitySnapshot {
  std::vector<backend::v1::ProductApplicability> product;
  std::vector<backend::v1::ProjectApplicability> projects;
};

struct ApplicabilityChange {
  std::string framework_id;
  std::string project_id;  // empty: the product-level defaults
  bool custom = false;
  std::vector<backend::v1::FrameworkApplicabilityException> exceptions;
};

// The view of one framework over the version's attached projects (in the
// order of `project_versions`, then sorted by name).
FrameworkApplicabilityItem FrameworkApplicabilityView(
    const backend::v1::Framework& fw,
    const google::protobuf::RepeatedPtrField<backend::v1::ProjectWithVersion>& projects,
    const ApplicabilitySnapshot& snapshot);
ApplicabilityItem ProjectApplicability(const backend::v1::ProjectApplicability* entry,
                                       const backend::v1::Framework& fw);
// Equal as sets of (requirement, reason): order and repeats do not matter.
bool SameExceptions(const std::vector<backend::v1::FrameworkApplicabilityException>& a,
                    const std::vector<backend::v1::FrameworkApplicabilityException>& b);
bool IsApplicabilityUnchanged(const ApplicabilitySnapshot& snapshot,
                              const ApplicabilityChange& change);
// The whole matrix with the change merged in; entries of frameworks and
// projects no longer attached are left out.
backend::v1::ProductsServiceSetFrameworkApplicabilityExceptionsRequest MergeApplicability(
    const backend::v1::ProductVersion& version, const ApplicabilitySnapshot& snapshot,
    const ApplicabilityChange& change);

}  // namespace qb::platform
