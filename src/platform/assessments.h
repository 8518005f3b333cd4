// Assessments: VEX-style verdicts on findings (affected, not affected,
// under investigation, fixed) recorded for a project or one of its
// versions, created and listed; with the words of the assessment
// enumerations, accepted and printed exactly as lower-case hyphenated words.
//
//   platform::FindingAssessmentCreate c(opts, {.external_id = "CVE-2024-1", .project_name = "api",
//                                              .status = "affected"});
//   auto r = TRY(c.Run(ctx));   // r.assessment.created_by
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "backend/v1/assessment.pb.h"
#include "base/context.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/json.h"
#include "platform/options.h"

namespace qb::platform {

struct AssessmentResultItem {
  std::string id, external_id, status, justification_code, note, scope;
  std::string project_id, project_version_id;
  std::vector<std::string> products;
  std::string severity, created_by, created_at, updated_at;
};
struct FindingAssessmentCreateResult {
  AssessmentResultItem assessment;
};
struct FindingAssessmentListResult {
  std::vector<AssessmentResultItem> assessments;
  std::optional<PaginationInfo> pagination;
};

base::Json ToJson(const AssessmentResultItem& v);
base::Json ToJson(const FindingAssessmentCreateResult& v);
base::Json ToJson(const FindingAssessmentListResult& v);
AssessmentResultItem AssessmentResultItemOf(const backend::v1::AssessmentItem& a);

// The words of the enumerations; a value outside the tables prints empty.
base::Result<backend::v1::AssessmentStatus> ParseAssessmentStatus(const std::string& s);
base::Result<backend::v1::AssessmentScope> ParseAssessmentScope(const std::string& s);
base::Result<backend::v1::AssessmentJustificationCode> ParseAssessmentJustification(
    const std::string& s);
std::string AssessmentStatusText(int v);
std::string AssessmentScopeText(int v);
std::string AssessmentJustificationText(int v);
// Who created an assessment: an e-mail, an agent, "api-token:<id>" or "system".
std::string AssessmentCreatorText(const backend::v1::AssessmentItem& a);

struct FindingAssessmentCreateOpts {
  std::string external_id, project_name, project_version_name, status, justification, note;
  std::vector<std::string> products;  // package-URL globs
};

struct FindingAssessmentListOpts {
  std::string project_name, project_version_name, external_id, finding_id;
  std::vector<std::string> statuses;
  std::string scope;
};

class FindingAssessmentCreate {
 public:
  FindingAssessmentCreate(const ActionOpts& cfg, FindingAssessmentCreateOpts opts)
      : cfg_(cfg), opts_(std::move(opts)) {}
  base::Result<FindingAssessmentCreateResult> Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
  FindingAssessmentCreateOpts opts_;
};

class FindingAssessmentList {
 public:
  FindingAssessmentList(const ActionOpts& cfg, FindingAssessmentListOpts opts)
      : cfg_(cfg), opts_(std::move(opts)) {}
  base::Result<FindingAssessmentListResult> Run(const base::Context& ctx, int32_t page,
                                                int32_t page_size) const;

 private:
  ActionOpts cfg_;
  FindingAssessmentListOpts opts_;
};

namespace detail {

// One word of an enumeration's table, compared byte for byte.
template <class E>
struct EnumWord {
  const char* word;
  E value;
  bool input = true;  // false: printed, never accepted
};

template <class E, size_t N>
base::Result<E> ParseEnumWord(const EnumWord<E> (&table)[N], const std::string& s, const char* what,
                              const char* valid) {
  for (const auto& w : table)
    if (w.input && s == w.word) return w.value;
  return base::Failf("invalid {} {} (valid: {})", what, base::Quote(s), valid);
}

template <class E, size_t N>
std::string EnumWordText(const EnumWord<E> (&table)[N], int v) {
  for (const auto& w : table)
    if (static_cast<int>(w.value) == v) return w.word;
  return "";
}

}  // namespace detail

}  // namespace qb::platform
