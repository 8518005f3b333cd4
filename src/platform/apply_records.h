// The records the platform apply shares between its run, its dry-run checks
// and its single-document operations: documents with their files, the kind
// table and the fixed kind order, and the result the apply command prints.
//
//   KindTable table;
//   table["Policy"].push_back({doc, "./p.yaml"});
//   for (const auto& kind : KindOrder()) for (const auto& d : table[kind]) ...
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "admin/apply.h"
#include "base/json.h"

namespace qb::platform {

struct DocWithFile {
  admin::YAMLDoc doc;
  std::string file;
};

// Kind name → its documents in reading order (files in collection order,
// documents in file order). Only the kinds of KindOrder() are entered.
using KindTable = std::map<std::string, std::vector<DocWithFile>, std::less<>>;

// Every kind stands after the kinds its documents can refer to.
const std::array<std::string_view, 6>& KindOrder();
bool IsApplyKind(std::string_view kind);

// "created", "updated", "applied" (a change, neither creation nor update)
// or "unchanged".
using ApplyResultStatus = std::string;
inline constexpr std::string_view kStatusCreated = "created";
inline constexpr std::string_view kStatusUpdated = "updated";
inline constexpr std::string_view kStatusApplied = "applied";
inline constexpr std::string_view kStatusUnchanged = "unchanged";

// The outcome of an answer's status (0 unspecified, 1 created, 2 updated,
// 3 unchanged; any other number as 0) and changed flag.
ApplyResultStatus ApplyStatusToResult(int status, bool changed);

struct ApplyResultItem {
  std::string kind, name;
  ApplyResultStatus status;
  std::string file;              // empty: omitted
  int32_t current_revision = 0;  // zero: omitted
};

struct ApplySummary {
  int64_t total = 0, created = 0, updated = 0, unchanged = 0, applied = 0;
};

struct SkippedFile {
  std::string file;
  std::string kind;  // set only for an unsupported kind
  std::string reason;
};
inline constexpr std::string_view kReasonExcluded = "excluded by pattern";
inline constexpr std::string_view kReasonNoKind = "no kind field";
inline constexpr std::string_view kReasonUnsupported = "unsupported kind";

struct DuplicateWarning {
  std::string kind, name;
  std::vector<std::string> files;
};

struct ApplyResult {
  bool dry_run = false;
  std::vector<ApplyResultItem> resources;  // written as null when empty
  ApplySummary summary;
  std::vector<DuplicateWarning> duplicate_warnings;
  std::vector<SkippedFile> skipped_files;
};

// The summary of the rows: the total and one count per status.
ApplySummary Summarize(const std::vector<ApplyResultItem>& rows);

base::Json ToJson(const ApplyResultItem& v);
base::Json ToJson(const ApplySummary& v);
base::Json ToJson(const SkippedFile& v);
base::Json ToJson(const DuplicateWarning& v);
base::Json ToJson(const ApplyResult& v);

}  // namespace qb::platform
