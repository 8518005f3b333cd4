#include "platform/apply_records.h"

#include <algorithm>

namespace qb::platform {

const std::array<std::string_view, 6>& KindOrder() {
  static const std::array<std::string_view, 6> kOrder = {
      "Policy", "Requirement", "Framework", "PolicyGroup", "Contract", "WorkflowTemplate"};
  return kOrder;
}

bool IsApplyKind(std::string_view kind) {
  const auto& order = KindOrder();
  return std::find(order.begin(), order.end(), kind) != order.end();
}

ApplyResultStatus ApplyStatusToResult(int status, bool changed) {
  switch (status) {
    case 1:
      return std::string(kStatusCreated);
    case 2:
      return std::string(kStatusUpdated);
    case 3:
      return std::string(kStatusUnchanged);
    default:
      return std::string(changed ? kStatusApplied : kStatusUnchanged);
  }
}

ApplySummary Summarize(const std::vector<ApplyResultItem>& rows) {
  ApplySummary s;
  s.total = static_cast<int64_t>(rows.size());
  for (const auto& r : rows) {
    if (r.status == kStatusCreated) s.created++;
    if (r.status == kStatusUpdated) s.updated++;
    if (r.status == kStatusUnchanged) s.unchanged++;
    if (r.status == kStatusApplied) s.applied++;
  }
  return s;
}

base::Json ToJson(const ApplyResultItem& v) {
  base::Json j = {{"kind", v.kind}, {"name", v.name}, {"status", v.status}};
  if (!v.file.empty()) j["file"] = v.file;
  if (v.current_revision != 0) j["currentRevision"] = v.current_revision;
  return j;
}

base::Json ToJson(const ApplySummary& v) {
  base::Json j = {{"total", v.total}};
  auto opt = [&](const char* key, int64_t n) {
    if (n != 0) j[key] = n;
  };
  opt("created", v.created);
  opt("updated", v.updated);
  opt("unchanged", v.unchanged);
  opt("applied", v.applied);
  return j;
}

base::Json ToJson(const SkippedFile& v) {
  base::Json j = {{"file", v.file}};
  if (!v.kind.empty()) j["kind"] = v.kind;
  j["reason"] = v.reason;
  return j;
}

base::Json ToJson(const DuplicateWarning& v) {
  return {{"kind", v.kind}, {"name", v.name}, {"files", v.files}};
}

base::Json ToJson(const ApplyResult& v) {
  base::Json j = {{"dryRun", v.dry_run}};
  if (v.resources.empty()) {
    j["resources"] = nullptr;
  } else {
    base::Json rows = base::Json::array();
    for (const auto& r : v.resources) rows.push_back(ToJson(r));
    j["resources"] = std::move(rows);
  }
  j["summary"] = ToJson(v.summary);
  if (!v.duplicate_warnings.empty()) {
    base::Json a = base::Json::array();
    for (const auto& w : v.duplicate_warnings) a.push_back(ToJson(w));
    j["duplicateWarnings"] = std::move(a);
  }
  if (!v.skipped_files.empty()) {
    base::Json a = base::Json::array();
    for (const auto& s : v.skipped_files) a.push_back(ToJson(s));
    j["skippedFiles"] = std::move(a);
  }
  return j;
}

}  // namespace qb::platform
