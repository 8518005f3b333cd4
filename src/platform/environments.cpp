#include "platform/environments.h"

namespace qb::platform {

namespace pb = backend::v1;
using detail::ListJson;
using detail::OrNull;

namespace {

struct TypeName {
  const char* text;
  pb::EnvironmentType type;
};
constexpr TypeName kTypes[] = {
    {"kubernetes", pb::ENVIRONMENT_TYPE_KUBERNETES}, {"ecs", pb::ENVIRONMENT_TYPE_ECS},
    {"server", pb::ENVIRONMENT_TYPE_SERVER},         {"lambda", pb::ENVIRONMENT_TYPE_LAMBDA},
    {"custom", pb::ENVIRONMENT_TYPE_CUSTOM},
};

}  // namespace

base::Result<pb::EnvironmentType> StringToEnvironmentType(const std::string& text) {
  for (const auto& t : kTypes)
    if (text == t.text) return t.type;
  return base::Failf("unknown environment type: {}", text);
}

std::string EnvironmentTypeText(int type) {
  for (const auto& t : kTypes)
    if (type == t.type) return t.text;
  return "unknown";
}

std::optional<EnvironmentItem> EnvironmentOf(const pb::Environment* e) {
  if (!e) return std::nullopt;
  return EnvironmentItem{
      .id = e->id(),
      .name = e->name(),
      .description = e->description(),
      .type = EnvironmentTypeText(e->type()),
      .organization_id = e->organization_id(),
      .created_at = ToTimestamp(e->has_created_at() ? &e->created_at() : nullptr),
      .updated_at = ToTimestamp(e->has_updated_at() ? &e->updated_at() : nullptr)};
}

std::optional<LogicalEnvironmentItem> LogicalEnvironmentOf(const pb::LogicalEnvironment* e) {
  if (!e) return std::nullopt;
  return LogicalEnvironmentItem{
      .id = e->id(),
      .name = e->name(),
      .description = e->description(),
      .created_at = ToTimestamp(e->has_created_at() ? &e->created_at() : nullptr),
      .updated_at = ToTimestamp(e->has_updated_at() ? &e->updated_at() : nullptr)};
}

base::Json ToJson(const EnvironmentItem& v) {
  return {{"id", v.id},
          {"name", v.name},
          {"description", v.description},
          {"type", v.type},
          {"organizationId", v.organization_id},
          {"createdAt", v.created_at},
          {"updatedAt", v.updated_at}};
}

base::Json ToJson(const LogicalEnvironmentItem& v) {
  return {{"id", v.id},
          {"name", v.name},
          {"description", v.description},
          {"createdAt", v.created_at},
          {"updatedAt", v.updated_at}};
}

base::Json ToJson(const EnvironmentDescribeResult& v) {
  return {{"environment", OrNull(v.environment)}};
}
base::Json ToJson(const EnvironmentListResult& v) {
  base::Json j = {{"environments", ListJson(v.environments)}};
  if (v.pagination) j["pagination"] = ToJson(*v.pagination);
  return j;
}
base::Json ToJson(const EnvironmentDeleteResult& v) { return {{"success", v.success}}; }
base::Json ToJson(const LogicalEnvironmentDescribeResult& v) {
  return {{"logicalEnvironment", OrNull(v.logical_environment)}};
}
base::Json ToJson(const LogicalEnvironmentListResult& v) {
  base::Json j = {{"logicalEnvironments", ListJson(v.logical_environments)}};
  if (v.pagination) j["pagination"] = ToJson(*v.pagination);
  return j;
}
base::Json ToJson(const LogicalEnvironmentDeleteResult& v) { return {{"success", v.success}}; }

base::Result<EnvironmentDescribeResult> EnvironmentCreate::Run(const base::Context& ctx) const {
  pb::EnvironmentType type = TRY(StringToEnvironmentType(type_));
  auto envs = TRY_WRAP("create client", cfg_.GetEnvironmentsClient());
  pb::EnvironmentsServiceCreateRequest req;
  req.set_name(name_);
  req.set_type(type);
  if (description_) req.set_description(*description_);
  auto resp = TRY_WRAP("create environment", envs->Create(ctx, req));
  return EnvironmentDescribeResult{
      EnvironmentOf(resp.has_environment() ? &resp.environment() : nullptr)};
}

base::Result<EnvironmentDeleteResult> EnvironmentDelete::Run(const base::Context& ctx) const {
  auto envs = TRY_WRAP("create client", cfg_.GetEnvironmentsClient());
  pb::EnvironmentsServiceDeleteRequest req;
  req.set_name(name_);
  TRY_WRAP("delete environment", envs->Delete(ctx, req));
  return EnvironmentDeleteResult{true};
}

base::Result<EnvironmentDescribeResult> EnvironmentDescribe::Run(const base::Context& ctx) const {
  auto envs = TRY_WRAP("create client", cfg_.GetEnvironmentsClient());
  pb::EnvironmentsServiceDescribeRequest req;
  req.set_name(name_);
  auto resp = envs->Describe(ctx, req);
  if (!resp)
    return base::Fail(
        base::Wrap("describe environment", NamedNotFound(resp.error(), "environment", name_)));
  return EnvironmentDescribeResult{
      EnvironmentOf(resp->has_environment() ? &resp->environment() : nullptr)};
}

base::Result<EnvironmentListResult> EnvironmentList::Run(const base::Context& ctx, int32_t page,
                                                         int32_t page_size) const {
  auto envs = TRY_WRAP("create client", cfg_.GetEnvironmentsClient());
  pb::EnvironmentsServiceListRequest req;
  *req.mutable_pagination() = PageRequest(page, page_size);
  if (query_) req.set_query(*query_);
  auto resp = TRY_WRAP("list environments", envs->List(ctx, req));
  EnvironmentListResult out;
  for (const auto& e : resp.environments()) out.environments.push_back(*EnvironmentOf(&e));
  out.pagination = PaginationOf(resp.has_pagination(), resp.pagination());
  return out;
}

base::Result<EnvironmentDescribeResult> EnvironmentUpdate::Run(const base::Context& ctx) const {
  auto envs = TRY_WRAP("create client", cfg_.GetEnvironmentsClient());
  pb::EnvironmentsServiceDescribeRequest describe;
  describe.set_name(name_);
  auto current = TRY_WRAP("describe environment", envs->Describe(ctx, describe));
  pb::EnvironmentsServiceUpdateRequest req;
  req.set_id(current.environment().id());
  if (new_description_) req.set_description(*new_description_);
  if (new_type_) req.set_type(TRY(StringToEnvironmentType(*new_type_)));
  TRY_WRAP("update environment", envs->Update(ctx, req));
  auto after = TRY_WRAP("describe updated environment", envs->Describe(ctx, describe));
  return EnvironmentDescribeResult{
      EnvironmentOf(after.has_environment() ? &after.environment() : nullptr)};
}

base::Result<LogicalEnvironmentDescribeResult> LogicalEnvironmentCreate::Run(
    const base::Context& ctx) const {
  auto envs = TRY_WRAP("create client", cfg_.GetLogicalEnvironmentsClient());
  pb::LogicalEnvironmentsServiceCreateRequest req;
  req.set_name(name_);
  if (description_) req.set_description(*description_);
  auto resp = TRY_WRAP("create logical environment", envs->Create(ctx, req));
  return LogicalEnvironmentDescribeResult{
      LogicalEnvironmentOf(resp.has_logical_environment() ? &resp.logical_environment() : nullptr)};
}

base::Result<LogicalEnvironmentDeleteResult> LogicalEnvironmentDelete::Run(
    const base::Context& ctx) const {
  auto envs = TRY_WRAP("create client", cfg_.GetLogicalEnvironmentsClient());
  pb::LogicalEnvironmentsServiceDeleteRequest req;
  req.set_name(name_);
  TRY_WRAP("delete logical environment", envs->Delete(ctx, req));
  return LogicalEnvironmentDeleteResult{true};
}

base::Result<LogicalEnvironmentDescribeResult> LogicalEnvironmentDescribe::Run(
    const base::Context& ctx) const {
  auto envs = TRY_WRAP("create client", cfg_.GetLogicalEnvironmentsClient());
  pb::LogicalEnvironmentsServiceDescribeRequest req;
  req.set_name(name_);
  auto resp = TRY_WRAP("describe logical environment", envs->Describe(ctx, req));
  return LogicalEnvironmentDescribeResult{
      LogicalEnvironmentOf(resp.has_logical_environment() ? &resp.logical_environment() : nullptr)};
}

base::Result<LogicalEnvironmentListResult> LogicalEnvironmentList::Run(const base::Context& ctx,
                                                                       int32_t page,
                                                                       int32_t page_size) const {
  auto envs = TRY_WRAP("create client", cfg_.GetLogicalEnvironmentsClient());
  pb::LogicalEnvironmentsServiceListRequest req;
  *req.mutable_pagination() = PageRequest(page, page_size);
  if (query_) req.set_query(*query_);
  auto resp = TRY_WRAP("list logical environments", envs->List(ctx, req));
  LogicalEnvironmentListResult out;
  for (const auto& e : resp.logical_environments())
    out.logical_environments.push_back(*LogicalEnvironmentOf(&e));
  out.pagination = PaginationOf(resp.has_pagination(), resp.pagination());
  return out;
}

base::Result<LogicalEnvironmentDescribeResult> LogicalEnvironmentUpdate::Run(
    const base::Context& ctx) const {
  auto envs = TRY_WRAP("create client", cfg_.GetLogicalEnvironmentsClient());
  pb::LogicalEnvironmentsServiceDescribeRequest describe;
  describe.set_name(name_);
  auto current = TRY_WRAP("describe logical environment", envs->Describe(ctx, describe));
  pb::LogicalEnvironmentsServiceUpdateRequest req;
  req.set_id(current.logical_environment().id());
  if (new_description_) req.set_description(*new_description_);
  TRY_WRAP("update logical environment", envs->Update(ctx, req));
  auto after = TRY_WRAP("describe updated logical environment", envs->Describe(ctx, describe));
  return LogicalEnvironmentDescribeResult{LogicalEnvironmentOf(
      after.has_logical_environment() ? &after.logical_environment() : nullptr)};
}

}  // namespace qb::platform
