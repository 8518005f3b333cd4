// The evidence that attestations recorded (one entry per material or
// attestation, with its workflow, project and version), paged by cursor:
// the answer's next cursor asks for the next page.
//
//   platform::EvidenceList list(opts, {.project_name = "api", .latest = true});
//   auto r = TRY(list.Run(ctx, "", 50));   // r.pagination->next_cursor when more remain
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend/v1/evidence.pb.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/options.h"

namespace qb::platform {

struct EvidenceItem {
  std::string id, name, digest, kind, subject_name, subject_version;
  std::map<std::string, std::string> annotations;
  std::string organization_id, organization_name, workflow_id, workflow_name, workflow_run_id;
  std::string project_id, project_name, project_version_id, project_version_name;
  std::string created_at;  // table text, empty when absent
  bool latest_in_project = false, latest_in_project_version = false, uploaded_to_cas = false;
};

struct PaginationMeta {
  std::string next_cursor;
};

struct EvidenceListResult {
  std::vector<EvidenceItem> data;
  std::optional<PaginationMeta> pagination;
};

base::Json ToJson(const EvidenceItem& v);
base::Json ToJson(const PaginationMeta& v);
base::Json ToJson(const EvidenceListResult& v);
EvidenceItem EvidenceItemOf(const backend::v1::EvidenceListItem& e);

struct EvidenceListOpts {
  std::string project_name, project_version;
  bool project_version_latest = false;
  std::string product_id, product_version_id;
  std::vector<backend::v1::MaterialType> kinds;
  std::vector<std::string> workflows;
  std::string search;
  std::vector<std::string> annotations;  // key=value, all must match
  std::string created_after;
  bool latest = false, hide_attestation = false;
};

class EvidenceList {
 public:
  EvidenceList(const ActionOpts& cfg, EvidenceListOpts opts) : cfg_(cfg), opts_(std::move(opts)) {}
  base::Result<EvidenceListResult> Run(const base::Context& ctx, const std::string& cursor,
                                       int32_t limit) const;

 private:
  ActionOpts cfg_;
  EvidenceListOpts opts_;
};

}  // namespace qb::platform
