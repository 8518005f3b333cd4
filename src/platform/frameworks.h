// Compliance frameworks and requirements as the backend keeps them: list,
// describe (a framework with its sections, a requirement with its
// revisions, or one revision in full) and delete. They are created and
// changed only by applying resource documents, whose framework outcome is a
// FrameworkDescribeResult too. Built-in resources never show their stored
// document.
//
//   platform::RequirementDescribe d(opts, "sbom-present");
//   auto r = TRY(d.RunVersion(ctx, 2));   // r.manual_proofs, r.policies
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "backend/v1/frameworks.pb.h"
#include "backend/v1/requirements.pb.h"
#include "base/context.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/json.h"
#include "platform/options.h"

namespace qb::platform {

// FrameworkListItemOf fills this by position, so members must keep their order; a new one needs a
// matching value there.
struct FrameworkListItem {
  std::string id, name, display_name, description;
  bool builtin = false, preview = false;
  std::string organization_id;
  int64_t total_requirements = 0;
  // Empty when the backend sent no such time, which differs from a time of zero.
  std::optional<base::TimePoint> created_at, updated_at;
};
struct FrameworkListResult {
  std::vector<FrameworkListItem> frameworks;
  // When empty, the JSON of the page has no pagination key.
  std::optional<PaginationInfo> pagination;
};

// The scope is already display text here, not the enum number.
struct FrameworkRequirement {
  std::string id, name, scope, description;
};
// Holds its sub-sections by value, so a section owns its whole subtree and copying it copies that
// subtree. A vector of the still incomplete type is allowed as a member since C++17; a plain
// member or std::optional of it would not be.
struct FrameworkSectionItem {
  std::string id, name, description;
  std::vector<FrameworkRequirement> requirements;
  std::vector<FrameworkSectionItem> sub_sections;
};
struct FrameworkDescribeResult {
  std::string id, name, display_name, description;
  bool builtin = false, preview = false;
  std::string organization_id;
  // Size of the requirements list below; requirements found inside sections are not added.
  int64_t total_requirements = 0;
  std::vector<FrameworkRequirement> requirements;
  std::vector<FrameworkSectionItem> sections;
  std::optional<base::TimePoint> created_at, updated_at;
  // Empty for a built-in framework and for one without a stored document. The bytes are kept as
  // received; they are made valid UTF-8 only when ToJson writes them.
  std::string raw_content;
};

// Display name and scope describe the first version the backend lists and are empty when it lists
// none.
struct RequirementListItem {
  std::string id, name, display_name, scope, status;
  bool builtin = false, preview = false;
  std::string organization_id;
  int64_t framework_count = 0;
  std::optional<base::TimePoint> created_at, updated_at;
};
struct RequirementListResult {
  std::vector<RequirementListItem> requirements;
  std::optional<PaginationInfo> pagination;
};

// Inside a RequirementDescribeResult, description and display_name are blank. There, latest means
// that the revision equals the greatest one in the list.
struct RequirementVersionItem {
  std::string id;
  int32_t revision = 0;
  std::string description, display_name, scope;
  bool latest = false;
};
struct RequirementFrameworkItem {
  std::string id, name;
  bool builtin = false;
};
struct RequirementDescribeResult {
  std::string id, name, display_name, description;
  bool builtin = false, preview = false;
  std::string organization_id, status, scope;
  // In the backend's order, which need not be by revision; look for the latest flag instead of
  // taking the first or last item.
  std::vector<RequirementVersionItem> versions;
  std::vector<RequirementFrameworkItem> frameworks;
  std::optional<base::TimePoint> created_at, updated_at;
  std::string raw_content;
};

struct RequirementVersionPolicyItem {
  std::string name;
  bool built_in = false;
};
struct RequirementManualProofItem {
  std::string name, description;
  bool optional = false;
  // Empty when the definition sets no periodicity or sets one that has no text.
  std::string periodicity;
};
struct RequirementVersionDescribeResult {
  std::string id;
  int32_t revision = 0;
  std::string description, display_name, scope;
  // Latest is the backend's own statement, while builtin is handed in from the owning requirement.
  bool latest = false, builtin = false;
  std::vector<std::string> categories;
  std::vector<RequirementVersionPolicyItem> policies;
  std::vector<RequirementManualProofItem> manual_proofs;
  std::optional<base::TimePoint> created_at, updated_at;
  std::string raw_content;
};

// These overloads read finished records and never backend messages, so a new field has to be added
// to the struct, its converter and its overload to reach the output.
base::Json ToJson(const FrameworkListItem& v);
base::Json ToJson(const FrameworkListResult& v);
base::Json ToJson(const FrameworkRequirement& v);
base::Json ToJson(const FrameworkSectionItem& v);
base::Json ToJson(const FrameworkDescribeResult& v);
base::Json ToJson(const RequirementListItem& v);
base::Json ToJson(const RequirementListResult& v);
base::Json ToJson(const RequirementVersionItem& v);
base::Json ToJson(const RequirementFrameworkItem& v);
base::Json ToJson(const RequirementDescribeResult& v);
base::Json ToJson(const RequirementVersionPolicyItem& v);
base::Json ToJson(const RequirementManualProofItem& v);
base::Json ToJson(const RequirementVersionDescribeResult& v);

// "Project", "Product", else "Unknown".
std::string RequirementScopeText(int scope);
// "Inactive", "Active", else "Unknown".
std::string RequirementStatusText(int status);
// "Hourly" … "Yearly" (annually too); empty for an unknown period.
std::string PeriodicityText(int interval);

// The describe record of a backend framework (also the outcome of a
// framework apply).
FrameworkDescribeResult FrameworkDescribeOf(const backend::v1::Framework& f);
RequirementDescribeResult RequirementDescribeOf(const backend::v1::Requirement& r);
// The caller supplies builtin from the owning requirement; passing true leaves raw_content empty.
RequirementVersionDescribeResult RequirementVersionDescribeOf(
    const backend::v1::RequirementVersion& v, bool builtin);
FrameworkListItem FrameworkListItemOf(const backend::v1::FrameworkListItem& f);
RequirementListItem RequirementListItemOf(const backend::v1::RequirementListItem& r);

// Like the other action classes here, keeps its own copy of the options and asks it for a client
// on every Run, so one object can serve several calls.
class FrameworkList {
 public:
  explicit FrameworkList(const ActionOpts& cfg) : cfg_(cfg) {}
  base::Result<FrameworkListResult> Run(const base::Context& ctx, int32_t page,
                                        int32_t page_size) const;

 private:
  ActionOpts cfg_;
};

// Fails for an empty name, a failed request, or a reply that holds no framework, so a successful
// result stands for a framework the backend returned.
class FrameworkDescribe {
 public:
  explicit FrameworkDescribe(const ActionOpts& cfg) : cfg_(cfg) {}
  base::Result<FrameworkDescribeResult> Run(const base::Context& ctx,
                                            const std::string& name) const;

 private:
  ActionOpts cfg_;
};

// Reports only whether the delete succeeded; an empty name fails without a request.
class FrameworkDelete {
 public:
  explicit FrameworkDelete(const ActionOpts& cfg) : cfg_(cfg) {}
  base::Status Run(const base::Context& ctx, const std::string& name) const;

 private:
  ActionOpts cfg_;
};

class RequirementList {
 public:
  explicit RequirementList(const ActionOpts& cfg) : cfg_(cfg) {}
  // An empty framework name lists every requirement.
  base::Result<RequirementListResult> Run(const base::Context& ctx, int32_t page, int32_t page_size,
                                          const std::string& framework) const;

 private:
  ActionOpts cfg_;
};

// Both public methods begin with the private Describe, so a change to its checks or messages
// affects the two alike.
class RequirementDescribe {
 public:
  explicit RequirementDescribe(const ActionOpts& cfg) : cfg_(cfg) {}
  base::Result<RequirementDescribeResult> Run(const base::Context& ctx,
                                              const std::string& name) const;
  // The revision must be among the requirement's version references, otherwise the call fails
  // before the version itself is requested.
  base::Result<RequirementVersionDescribeResult> RunVersion(const base::Context& ctx,
                                                            const std::string& name,
                                                            int32_t revision) const;

 private:
  // Returns the backend message, not the record, so Run can convert it and RunVersion can search
  // its references.
  base::Result<backend::v1::Requirement> Describe(const base::Context& ctx,
                                                  const std::string& name) const;
  ActionOpts cfg_;
};

// Takes the requirement's name, not its id, and removes the requirement as a whole; there is no
// choice of revision.
class RequirementDelete {
 public:
  explicit RequirementDelete(const ActionOpts& cfg) : cfg_(cfg) {}
  base::Status Run(const base::Context& ctx, const std::string& name) const;

 private:
  ActionOpts cfg_;
};

}  // namespace qb::platform
