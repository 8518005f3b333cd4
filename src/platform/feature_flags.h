// Feature flags of the platform instance: a global value per flag and,
// optionally, one per organisation that overrides it there. Setting without
// an organisation sets the global value (and creates the flag); removing
// without one removes the flag with all its values. Records use snake-case
// keys; a value without an organisation identifier is the global one.
//
//   platform::AdminFeatureFlagSet set(opts);
//   auto r = TRY(set.Run(ctx, "new-ui", "acme", true));   // r.item.IsGlobal() == false
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "backend/v1/feature_flag.pb.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/options.h"

namespace qb::platform {

struct AdminFeatureFlagItem {
  std::string id, name, org_id, org_name;
  bool enabled = false;
  std::string created_at, updated_at;
  bool IsGlobal() const { return org_id.empty(); }
};
struct AdminFeatureFlagListResult {
  std::vector<AdminFeatureFlagItem> flags;
  std::optional<PaginationInfo> pagination;
};
// Written as the item's own keys, with no wrapping key.
struct AdminFeatureFlagSetResult {
  AdminFeatureFlagItem item;
  bool IsGlobal() const { return item.IsGlobal(); }
};

base::Json ToJson(const AdminFeatureFlagItem& v);
base::Json ToJson(const AdminFeatureFlagListResult& v);
base::Json ToJson(const AdminFeatureFlagSetResult& v);
AdminFeatureFlagItem AdminFeatureFlagItemOf(const backend::v1::FeatureFlagItem& f);

class AdminFeatureFlagList {
 public:
  // Empty names filter nothing.
  AdminFeatureFlagList(const ActionOpts& cfg, std::string name, std::string org_name)
      : cfg_(cfg), name_(std::move(name)), org_name_(std::move(org_name)) {}
  base::Result<AdminFeatureFlagListResult> Run(const base::Context& ctx, int32_t page,
                                               int32_t page_size) const;

 private:
  ActionOpts cfg_;
  std::string name_, org_name_;
};

class AdminFeatureFlagSet {
 public:
  explicit AdminFeatureFlagSet(const ActionOpts& cfg) : cfg_(cfg) {}
  base::Result<AdminFeatureFlagSetResult> Run(const base::Context& ctx, const std::string& name,
                                              const std::string& org_name, bool enabled) const;

 private:
  ActionOpts cfg_;
};

class AdminFeatureFlagRemove {
 public:
  explicit AdminFeatureFlagRemove(const ActionOpts& cfg) : cfg_(cfg) {}
  base::Status Run(const base::Context& ctx, const std::string& name,
                   const std::string& org_name) const;

 private:
  ActionOpts cfg_;
};

}  // namespace qb::platform
