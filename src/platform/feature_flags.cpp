/*
 * Lists, sets and removes feature flags through the backend's feature flag service and turns the
 * answers into plain records and JSON. Each Run creates a client, copies its arguments into a
 * request, makes one call and returns on the first failure with the step's name put before the
 * message. Protobuf items pass through AdminFeatureFlagItemOf, and ToJson writes the resulting
 * records.
 */
#include "platform/feature_flags.h"

namespace qb::platform {

namespace pb = backend::v1;

base::Json ToJson(const AdminFeatureFlagItem& v) {
  base::Json j = {{"id", v.id}, {"name", v.name}};
  // The two organisation keys are tested one by one, so a global value shows neither, while
  // enabled and both times are written even when false or empty.
  if (!v.org_id.empty()) j["org_id"] = v.org_id;
  if (!v.org_name.empty()) j["org_name"] = v.org_name;
  j["enabled"] = v.enabled;
  j["created_at"] = v.created_at;
  j["updated_at"] = v.updated_at;
  return j;
}

base::Json ToJson(const AdminFeatureFlagListResult& v) {
  base::Json j = {{"flags", detail::ListJson(v.flags)}};
  if (v.pagination) j["pagination"] = ToJson(*v.pagination);
  return j;
}

base::Json ToJson(const AdminFeatureFlagSetResult& v) { return ToJson(v.item); }

AdminFeatureFlagItem AdminFeatureFlagItemOf(const pb::FeatureFlagItem& f) {
  // Filled by position, so the order must match the fields of AdminFeatureFlagItem: most are
  // strings, and two swapped ones would still compile.
  return {f.id(),
          f.name(),
          f.org_id(),
          f.org_name(),
          f.enabled(),
          f.has_created_at() ? ToTimestamp(&f.created_at()) : "",
          f.has_updated_at() ? ToTimestamp(&f.updated_at()) : ""};
}

base::Result<AdminFeatureFlagListResult> AdminFeatureFlagList::Run(const base::Context& ctx,
                                                                   int32_t page,
                                                                   int32_t page_size) const {
  auto client = TRY_WRAP("create client", cfg_.GetFeatureFlagClient());
  pb::FeatureFlagServiceListRequest req;
  *req.mutable_pagination() = PageRequest(page, page_size);
  if (!name_.empty()) req.set_name(name_);
  if (!org_name_.empty()) req.set_org_name(org_name_);
  auto resp = TRY_WRAP("list feature flags", client->List(ctx, req));
  AdminFeatureFlagListResult out;
  for (const auto& f : resp.result()) out.flags.push_back(AdminFeatureFlagItemOf(f));
  out.pagination = PaginationOf(resp.has_pagination(), resp.pagination());
  return out;
}

base::Result<AdminFeatureFlagSetResult> AdminFeatureFlagSet::Run(const base::Context& ctx,
                                                                 const std::string& name,
                                                                 const std::string& org_name,
                                                                 bool enabled) const {
  auto client = TRY_WRAP("create client", cfg_.GetFeatureFlagClient());
  pb::FeatureFlagServiceSetRequest req;
  req.set_name(name);
  // Sent even when false, since switching a flag off is a value of its own; an empty org_name
  // leaves that field unset, which addresses the global value.
  req.set_enabled(enabled);
  if (!org_name.empty()) req.set_org_name(org_name);
  auto resp = TRY_WRAP("set feature flag", client->Set(ctx, req));
  // A successful call without an item still counts as success and gives a default item with an
  // empty id.
  if (!resp.has_result()) return AdminFeatureFlagSetResult{};
  return AdminFeatureFlagSetResult{AdminFeatureFlagItemOf(resp.result())};
}

base::Status AdminFeatureFlagRemove::Run(const base::Context& ctx, const std::string& name,
                                         const std::string& org_name) const {
  auto client = TRY_WRAP("create client", cfg_.GetFeatureFlagClient());
  pb::FeatureFlagServiceRemoveRequest req;
  req.set_name(name);
  if (!org_name.empty()) req.set_org_name(org_name);
  TRY_WRAP("remove feature flag", client->Remove(ctx, req));
  return base::Ok();
}

}  // namespace qb::platform
