// The organisation's knowledge base: items of a kind on a target, each with
// uploads (files in the organisation's CAS) that the backend processes into
// a JSON representation. This file holds the flag words of the backend's
// enumerations, the parsers of what users type, the records, the way a
// backend failure is shown, and list, describe and delete; uploads and
// downloads are knowledge_base_upload.h and knowledge_base_download.h.
//
//   auto kind = TRY(platform::ParseKnowledgeBaseKind(" Compliance "));
//   auto item = TRY(platform::KnowledgeBaseDescribe(opts).Run(ctx, "{ABC...}"));
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend/v1/knowledge_base.pb.h"
#include "base/context.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/json.h"
#include "platform/options.h"

namespace qb::platform {

// A value name as a flag word: the prefix cut, the rest in lower case.
std::string EnumFlagValue(std::string_view name, std::string_view prefix);
// The flag words of every value but 0, sorted, without repeats.
std::vector<std::string> EnumFlagValues(const std::map<int, std::string>& names,
                                        std::string_view prefix);
std::vector<std::string> KnowledgeBaseKindWords();
std::vector<std::string> KnowledgeBaseTargetTypeWords();

// Trimmed, upper-cased and looked up with the prefix; 0 is refused.
base::Result<backend::v1::KnowledgeBaseItemKind> ParseKnowledgeBaseKind(std::string_view text);
base::Result<backend::v1::KnowledgeBaseTargetType> ParseKnowledgeBaseTargetType(
    std::string_view text);
// The target by name ("--target is required" without one).
base::Result<backend::v1::KnowledgeBaseTargetRef> KnowledgeBaseTargetRefOf(
    std::string_view target_type, const std::string& target);
// A UUID in any usual form, canonical: `invalid --id "123": invalid UUID length: 3`.
base::Result<std::string> NormalizeItemID(std::string_view text);

// The backend's message alone when the cause carries a Connect message
// (the error still unwraps to the cause), else "<message>: <cause>".
base::Error KnowledgeBaseServerError(const std::string& message, const base::Error& cause);

struct KnowledgeBaseTargetResult {
  std::string type, id, name;
};

struct KnowledgeBaseUploadResult {
  std::string id, digest;
  int64_t size_bytes = 0;
  std::string media_type, status, status_reason, representation_schema_version;
  std::optional<base::TimePoint> created_at, processed_at;
  bool in_use = false, replaced = false;
};

struct KnowledgeBaseItemResult {
  std::string id, kind;
  std::optional<KnowledgeBaseTargetResult> target;
  std::string name;
  std::optional<KnowledgeBaseUploadResult> latest_upload, ready_upload;
  bool representation_stale = false;
  std::string representation_stale_reason;
  std::optional<base::TimePoint> created_at;
};

struct KnowledgeBaseListResult {
  std::vector<KnowledgeBaseItemResult> items;
  std::optional<PaginationInfo> pagination;
};

struct KnowledgeBaseDescribeResult {
  std::optional<KnowledgeBaseItemResult> item;
  std::vector<KnowledgeBaseUploadResult> uploads;
  std::string representation;  // JSON text as the backend sent it; empty: omitted
};

base::Json ToJson(const KnowledgeBaseTargetResult& v);
base::Json ToJson(const KnowledgeBaseUploadResult& v);
base::Json ToJson(const KnowledgeBaseItemResult& v);
base::Json ToJson(const KnowledgeBaseListResult& v);
base::Json ToJson(const KnowledgeBaseDescribeResult& v);

std::optional<KnowledgeBaseItemResult> KnowledgeBaseItemOf(const backend::v1::KnowledgeBaseItem* i);
std::optional<KnowledgeBaseUploadResult> KnowledgeBaseUploadOf(
    const backend::v1::KnowledgeBaseUpload* u);

struct KnowledgeBaseListOpts {
  std::string kind, target_type, target;
  int32_t page = 0, limit = 0;
};

class KnowledgeBaseList {
 public:
  explicit KnowledgeBaseList(ActionOpts cfg) : cfg_(std::move(cfg)) {}
  base::Result<KnowledgeBaseListResult> Run(const base::Context& ctx,
                                            const KnowledgeBaseListOpts& o) const;

 private:
  ActionOpts cfg_;
};

class KnowledgeBaseDescribe {
 public:
  explicit KnowledgeBaseDescribe(ActionOpts cfg) : cfg_(std::move(cfg)) {}
  base::Result<KnowledgeBaseDescribeResult> Run(const base::Context& ctx,
                                                const std::string& id) const;

 private:
  ActionOpts cfg_;
};

class KnowledgeBaseDelete {
 public:
  explicit KnowledgeBaseDelete(ActionOpts cfg) : cfg_(std::move(cfg)) {}
  base::Status Run(const base::Context& ctx, const std::string& id) const;

 private:
  ActionOpts cfg_;
};

}  // namespace qb::platform
