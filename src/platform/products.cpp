#include "platform/products.h"

namespace qb::platform {

namespace pb = backend::v1;
using detail::ListJson;
using detail::OrNull;

std::string VersionStatusText(int status) {
  switch (status) {
    case pb::VERSION_STATUS_PRERELEASE:
      return "prerelease";
    case pb::VERSION_STATUS_RELEASED:
      return "released";
    default:
      return "unknown";
  }
}

FrameworkItem FrameworkItemOf(const pb::Framework& f) {
  return {.id = f.id(), .name = f.name(), .not_applicable = f.not_applicable()};
}

std::optional<ProductVersionItem> ProductVersionOf(const pb::ProductVersion* v) {
  if (!v) return std::nullopt;
  ProductVersionItem out;
  out.id = v->id();
  out.name = v->name();
  out.description = v->description();
  out.status = VersionStatusText(v->status());
  for (const auto& pw : v->project_versions()) {
    ProductProjectItem p;
    if (pw.has_project()) {
      p.project_id = pw.project().id();
      p.project_name = pw.project().name();
    }
    if (pw.has_version()) p.version_name = pw.version().version();
    p.track_latest = pw.track_latest_project_version();
    out.projects.push_back(std::move(p));
  }
  for (const auto& f : v->frameworks()) out.frameworks.push_back(FrameworkItemOf(f));
  out.created_at = ToTimestamp(v->has_created_at() ? &v->created_at() : nullptr);
  out.updated_at = ToTimestamp(v->has_updated_at() ? &v->updated_at() : nullptr);
  out.released_at = ToTimestamp(v->has_released_at() ? &v->released_at() : nullptr);
  return out;
}

std::optional<ProductDetailItem> ProductDetailOf(const pb::Product* p) {
  if (!p) return std::nullopt;
  ProductDetailItem out;
  out.id = p->id();
  out.name = p->name();
  out.description = p->description();
  out.latest_version = ProductVersionOf(p->has_latest_version() ? &p->latest_version() : nullptr);
  out.created_at = ToTimestamp(p->has_created_at() ? &p->created_at() : nullptr);
  out.updated_at = ToTimestamp(p->has_updated_at() ? &p->updated_at() : nullptr);
  return out;
}

std::vector<pb::ProjectProductAttachment> AttachmentsOf(const pb::ProductVersion& v) {
  std::vector<pb::ProjectProductAttachment> out;
  for (const auto& pw : v.project_versions()) {
    pb::ProjectProductAttachment a;
    a.set_track_latest(pw.track_latest_project_version());
    if (pw.has_project()) a.set_project_id(pw.project().id());
    if (pw.has_version() && !pw.track_latest_project_version())
      a.set_project_version_id(pw.version().id());
    out.push_back(std::move(a));
  }
  return out;
}

base::Json ToJson(const FrameworkItem& v) {
  return {{"id", v.id}, {"name", v.name}, {"notApplicable", v.not_applicable}};
}

base::Json ToJson(const ProductProjectItem& v) {
  base::Json j = {{"projectId", v.project_id}, {"projectName", v.project_name}};
  if (!v.version_name.empty()) j["versionName"] = v.version_name;
  j["trackLatest"] = v.track_latest;
  return j;
}

base::Json ToJson(const ProductVersionItem& v) {
  base::Json j = {{"id", v.id}, {"name", v.name}};
  if (!v.description.empty()) j["description"] = v.description;
  j["status"] = v.status;
  if (!v.projects.empty()) {
    j["projects"] = base::Json::array();
    for (const auto& p : v.projects) j["projects"].push_back(ToJson(p));
  }
  if (!v.frameworks.empty()) {
    j["frameworks"] = base::Json::array();
    for (const auto& f : v.frameworks) j["frameworks"].push_back(ToJson(f));
  }
  j["createdAt"] = v.created_at;
  j["updatedAt"] = v.updated_at;
  if (!v.released_at.empty()) j["releasedAt"] = v.released_at;
  return j;
}

base::Json ToJson(const ProductDetailItem& v) {
  base::Json j = {{"id", v.id}, {"name", v.name}, {"description", v.description}};
  if (v.latest_version) j["latestVersion"] = ToJson(*v.latest_version);
  j["createdAt"] = v.created_at;
  j["updatedAt"] = v.updated_at;
  return j;
}

base::Json ToJson(const ProductDescribeResult& v) { return {{"product", OrNull(v.product)}}; }

base::Json ToJson(const ProductListResult& v) {
  base::Json j = {{"products", ListJson(v.products)}};
  if (v.pagination) j["pagination"] = ToJson(*v.pagination);
  return j;
}

base::Json ToJson(const ProductDeleteResult& v) { return {{"success", v.success}}; }

base::Json ToJson(const ProductVersionDescribeResult& v) {
  return {{"version", OrNull(v.version)}};
}

base::Json ToJson(const ProductVersionListResult& v) {
  base::Json j = {{"versions", ListJson(v.versions)}};
  if (v.pagination) j["pagination"] = ToJson(*v.pagination);
  return j;
}

base::Result<ProductDescribeResult> ProductCreate::Run(const base::Context& ctx) const {
  auto products = TRY_WRAP("create client", cfg_.GetProductsClient());
  pb::ProductsServiceCreateRequest req;
  req.set_name(name_);
  if (!description_.empty()) req.set_description(description_);
  auto resp = TRY_WRAP("create product", products->Create(ctx, req));
  return ProductDescribeResult{ProductDetailOf(resp.has_product() ? &resp.product() : nullptr)};
}

base::Result<ProductDeleteResult> ProductDelete::Run(const base::Context& ctx) const {
  auto products = TRY_WRAP("create client", cfg_.GetProductsClient());
  std::string id = TRY(ResolveProductByName(ctx, *products, name_));
  pb::ProductsServiceDeleteRequest req;
  req.set_id(id);
  TRY_WRAP("delete product", products->Delete(ctx, req));
  return ProductDeleteResult{true};
}

base::Result<ProductDescribeResult> ProductDescribe::Run(const base::Context& ctx) const {
  auto products = TRY_WRAP("create client", cfg_.GetProductsClient());
  std::string id = TRY(ResolveProductByName(ctx, *products, name_));
  pb::ProductsServiceDescribeRequest req;
  req.set_id(id);
  auto resp = TRY_WRAP("describe product", products->Describe(ctx, req));
  return ProductDescribeResult{ProductDetailOf(resp.has_product() ? &resp.product() : nullptr)};
}

base::Result<ProductListResult> ProductList::Run(const base::Context& ctx, int32_t page,
                                                 int32_t page_size) const {
  auto products = TRY_WRAP("create client", cfg_.GetProductsClient());
  pb::ProductsServiceListRequest req;
  *req.mutable_pagination() = PageRequest(page, page_size);
  if (name_filter_) req.set_name(*name_filter_);
  auto resp = TRY_WRAP("list products", products->List(ctx, req));
  ProductListResult out;
  for (const auto& p : resp.products()) out.products.push_back(*ProductDetailOf(&p));
  out.pagination = PaginationOf(resp.has_pagination(), resp.pagination());
  return out;
}

base::Result<ProductDescribeResult> ProductUpdate::Run(const base::Context& ctx) const {
  auto products = TRY_WRAP("create client", cfg_.GetProductsClient());
  std::string id = TRY(ResolveProductByName(ctx, *products, name_));
  pb::ProductsServiceUpdateRequest req;
  req.set_id(id);
  if (new_name_) req.set_name(*new_name_);
  if (new_description_) req.set_description(*new_description_);
  TRY_WRAP("update product", products->Update(ctx, req));
  pb::ProductsServiceDescribeRequest describe;
  describe.set_id(id);
  auto resp = TRY_WRAP("describe updated product", products->Describe(ctx, describe));
  return ProductDescribeResult{ProductDetailOf(resp.has_product() ? &resp.product() : nullptr)};
}

base::Result<ProductVersionDescribeResult> ProductVersionCreate::Run(
    const base::Context& ctx) const {
  auto products = TRY_WRAP("create client", cfg_.GetProductsClient());
  std::string product_id = TRY(ResolveProductByName(ctx, *products, product_));
  pb::ProductsServiceCreateVersionRequest req;
  req.set_product_id(product_id);
  req.set_name(version_);
  req.set_description(description_);
  if (!source_version_.empty()) {
    std::string source_id =
        TRY_WRAP("resolve source version",
                 ResolveProductVersionByName(ctx, *products, product_id, source_version_));
    pb::ProductsServiceGetVersionRequest get;
    get.set_product_id(product_id);
    get.set_version_id(source_id);
    auto source = TRY_WRAP("get source version", products->GetVersion(ctx, get));
    for (auto& a : AttachmentsOf(source.version())) *req.add_project_attachments() = std::move(a);
    for (const auto& f : source.version().frameworks()) req.add_framework_ids(f.id());
  }
  auto resp = TRY_WRAP("create product version", products->CreateVersion(ctx, req));
  return ProductVersionDescribeResult{
      ProductVersionOf(resp.has_version() ? &resp.version() : nullptr)};
}

base::Status ProductVersionDelete::Run(const base::Context& ctx) const {
  auto products = TRY_WRAP("create client", cfg_.GetProductsClient());
  std::string product_id = TRY(ResolveProductByName(ctx, *products, product_));
  std::string version_id = TRY(ResolveProductVersionByName(ctx, *products, product_id, version_));
  pb::ProductsServiceRemoveVersionRequest req;
  req.set_product_id(product_id);
  req.set_version_id(version_id);
  TRY_WRAP("delete product version", products->RemoveVersion(ctx, req));
  cfg_.Logger().Info("product version deleted successfully",
                     {{"product", product_}, {"version", version_}});
  return base::Ok();
}

base::Result<ProductVersionDescribeResult> ProductVersionDescribe::Run(
    const base::Context& ctx) const {
  auto products = TRY_WRAP("create client", cfg_.GetProductsClient());
  std::string product_id = TRY(ResolveProductByName(ctx, *products, product_));
  std::string version_id = TRY(ResolveProductVersionByName(ctx, *products, product_id, version_));
  pb::ProductsServiceGetVersionRequest req;
  req.set_product_id(product_id);
  req.set_version_id(version_id);
  auto resp = TRY_WRAP("get product version", products->GetVersion(ctx, req));
  return ProductVersionDescribeResult{
      ProductVersionOf(resp.has_version() ? &resp.version() : nullptr)};
}

base::Result<ProductVersionListResult> ProductVersionList::Run(const base::Context& ctx,
                                                               int32_t page,
                                                               int32_t page_size) const {
  auto products = TRY_WRAP("create client", cfg_.GetProductsClient());
  std::string product_id = TRY(ResolveProductByName(ctx, *products, product_));
  pb::ProductsServiceListVersionsRequest req;
  req.set_product_id(product_id);
  *req.mutable_pagination() = PageRequest(page, page_size);
  auto resp = TRY_WRAP("list product versions", products->ListVersions(ctx, req));
  ProductVersionListResult out;
  for (const auto& v : resp.versions()) out.versions.push_back(*ProductVersionOf(&v));
  out.pagination = PaginationOf(resp.has_pagination(), resp.pagination());
  return out;
}

base::Result<ProductVersionDescribeResult> ProductVersionUpdate::Run(
    const base::Context& ctx) const {
  auto products = TRY_WRAP("create client", cfg_.GetProductsClient());
  std::string product_id = TRY(ResolveProductByName(ctx, *products, product_));
  std::string version_id = TRY(ResolveProductVersionByName(ctx, *products, product_id, version_));
  pb::ProductsServiceGetVersionRequest get;
  get.set_product_id(product_id);
  get.set_version_id(version_id);
  auto current = TRY_WRAP("get product version", products->GetVersion(ctx, get));
  const pb::ProductVersion& v = current.version();
  pb::ProductsServiceEditVersionRequest req;
  req.set_product_id(product_id);
  req.set_version_id(version_id);
  if (new_name_) req.set_name(*new_name_);
  if (new_description_) req.set_description(*new_description_);
  if (released_)
    req.set_status(*released_ ? pb::VERSION_STATUS_RELEASED : pb::VERSION_STATUS_PRERELEASE);
  else
    req.set_status(v.status());
  for (auto& a : AttachmentsOf(v)) *req.add_project_attachments() = std::move(a);
  for (const auto& f : v.frameworks()) req.add_framework_ids(f.id());
  TRY_WRAP("update product version", products->EditVersion(ctx, req));
  auto after = TRY_WRAP("get product version", products->GetVersion(ctx, get));
  return ProductVersionDescribeResult{
      ProductVersionOf(after.has_version() ? &after.version() : nullptr)};
}

}  // namespace qb::platform
