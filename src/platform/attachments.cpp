#include "platform/attachments.h"

#include <fmt/format.h>

#include "base/gotext.h"

namespace qb::platform {

namespace pb = backend::v1;

namespace {

struct Clients {
  const platformapi::ProductsServiceClient* products;
  const platformapi::ProjectsServiceClient* projects;
  std::string product_id, version_id;
};

base::Result<Clients> Start(const base::Context& ctx, const ActionOpts& cfg,
                            const std::string& product, const std::string& version) {
  Clients c;
  c.products = TRY_WRAP("create products client", cfg.GetProductsClient());
  c.projects = TRY_WRAP("create projects client", cfg.GetProjectsClient());
  c.product_id = TRY(ResolveProductByName(ctx, *c.products, product));
  c.version_id = TRY(ResolveProductVersionByName(ctx, *c.products, c.product_id, version));
  return c;
}

base::Result<pb::ProductVersion> GetVersion(const base::Context& ctx, const Clients& c) {
  pb::ProductsServiceGetVersionRequest req;
  req.set_product_id(c.product_id);
  req.set_version_id(c.version_id);
  auto resp = TRY_WRAP("get product version", c.products->GetVersion(ctx, req));
  return resp.version();
}

pb::ProductsServiceEditVersionRequest EditOf(const Clients& c, const pb::ProductVersion& v) {
  pb::ProductsServiceEditVersionRequest req;
  req.set_product_id(c.product_id);
  req.set_version_id(c.version_id);
  req.set_status(v.status());
  for (const auto& f : v.frameworks()) req.add_framework_ids(f.id());
  return req;
}

base::Result<std::string> ProjectID(const base::Context& ctx, const Clients& c,
                                    const std::string& name) {
  pb::ProjectsServiceDescribeRequest req;
  req.set_project_name(name);
  auto resp = TRY_WRAP("describe project", c.projects->Describe(ctx, req));
  return resp.project().id();
}

}  // namespace

base::Result<ProductVersionDescribeResult> ProductVersionAttachProject::Run(
    const base::Context& ctx) const {
  Clients c = TRY(Start(ctx, cfg_, product_, version_));
  std::string project_id = TRY(ProjectID(ctx, c, project_));
  std::string pinned;
  if (project_version_) {
    pb::ProjectsServiceDescribeProjectVersionRequest req;
    req.set_project_name(project_);
    req.set_project_version_name(*project_version_);
    auto resp = TRY_WRAP("describe project version", c.projects->DescribeProjectVersion(ctx, req));
    pinned = resp.project_version().id();
  }
  pb::ProductVersion v = TRY(GetVersion(ctx, c));

  pb::ProjectProductAttachment wanted;
  wanted.set_project_id(project_id);
  wanted.set_project_version_id(pinned);
  wanted.set_track_latest(track_latest_);
  std::vector<pb::ProjectProductAttachment> list = AttachmentsOf(v);
  bool found = false, changed = true;
  for (int i = 0; i < v.project_versions_size(); i++) {
    const auto& entry = v.project_versions(i);
    if (!entry.has_project() || entry.project().id() != project_id) continue;
    found = true;
    bool tracks = entry.track_latest_project_version();
    if ((track_latest_ && tracks) || (!track_latest_ && !tracks && !pinned.empty() &&
                                      entry.has_version() && entry.version().id() == pinned))
      changed = false;
    list[i] = wanted;
  }
  if (!found) list.push_back(wanted);
  if (found && !changed) {
    cfg_.Logger().Info(fmt::format(
        "project {} is already attached to product version {} with this project version, "
        "nothing changed",
        base::Quote(project_), base::Quote(version_)));
    return ProductVersionDescribeResult{ProductVersionOf(&v)};
  }
  pb::ProductsServiceEditVersionRequest edit = EditOf(c, v);
  for (auto& a : list) *edit.add_project_attachments() = std::move(a);
  TRY_WRAP("attach project", c.products->EditVersion(ctx, edit));
  pb::ProductVersion after = TRY(GetVersion(ctx, c));
  return ProductVersionDescribeResult{ProductVersionOf(&after)};
}

namespace {

struct FrameworkEdit {
  Clients c;
  std::string framework_id;
  pb::ProductVersion version;
};

base::Result<FrameworkEdit> StartFrameworkEdit(const base::Context& ctx, const ActionOpts& cfg,
                                               const std::string& product,
                                               const std::string& version,
                                               const std::string& framework) {
  FrameworkEdit e;
  e.c.products = TRY_WRAP("create products client", cfg.GetProductsClient());
  auto frameworks = TRY_WRAP("create frameworks client", cfg.GetFrameworksClient());
  e.c.product_id = TRY(ResolveProductByName(ctx, *e.c.products, product));
  e.c.version_id = TRY(ResolveProductVersionByName(ctx, *e.c.products, e.c.product_id, version));
  pb::FrameworksServiceDescribeRequest req;
  req.set_framework_name(framework);
  auto fw = TRY_WRAP("describe framework", frameworks->Describe(ctx, req));
  e.framework_id = fw.framework().id();
  e.version = TRY(GetVersion(ctx, e.c));
  return e;
}

pb::ProductsServiceEditVersionRequest FrameworkEditOf(const FrameworkEdit& e, bool attach) {
  pb::ProductsServiceEditVersionRequest req;
  req.set_product_id(e.c.product_id);
  req.set_version_id(e.c.version_id);
  req.set_status(e.version.status());
  for (auto& a : AttachmentsOf(e.version)) *req.add_project_attachments() = std::move(a);
  bool present = false;
  for (const auto& f : e.version.frameworks()) {
    if (f.id() == e.framework_id) {
      present = true;
      if (!attach) continue;
    }
    req.add_framework_ids(f.id());
  }
  if (attach && !present) req.add_framework_ids(e.framework_id);
  if (!attach && req.framework_ids().empty()) req.set_clear_all_frameworks(true);
  return req;
}

}  // namespace

base::Status ProductVersionAttachFramework::Run(const base::Context& ctx) const {
  FrameworkEdit e = TRY(StartFrameworkEdit(ctx, cfg_, product_, version_, framework_));
  TRY_WRAP("attach framework", e.c.products->EditVersion(ctx, FrameworkEditOf(e, true)));
  cfg_.Logger().Info(
      "framework attached successfully, changes may take a moment to fully propagate");
  return base::Ok();
}

base::Status ProductVersionDetachFramework::Run(const base::Context& ctx) const {
  FrameworkEdit e = TRY(StartFrameworkEdit(ctx, cfg_, product_, version_, framework_));
  TRY_WRAP("detach framework", e.c.products->EditVersion(ctx, FrameworkEditOf(e, false)));
  cfg_.Logger().Info(
      "framework detached successfully, changes may take a moment to fully propagate");
  return base::Ok();
}

base::Result<ProductVersionDescribeResult> ProductVersionDetachProject::Run(
    const base::Context& ctx) const {
  Clients c = TRY(Start(ctx, cfg_, product_, version_));
  std::string project_id = TRY(ProjectID(ctx, c, project_));
  pb::ProductVersion v = TRY(GetVersion(ctx, c));
  pb::ProductsServiceEditVersionRequest edit = EditOf(c, v);
  std::vector<pb::ProjectProductAttachment> list = AttachmentsOf(v);
  for (int i = 0; i < v.project_versions_size(); i++) {
    const auto& entry = v.project_versions(i);
    if (entry.has_project() && entry.project().id() == project_id) continue;
    *edit.add_project_attachments() = list[i];
  }
  if (edit.project_attachments().empty()) edit.set_clear_all_projects(true);
  TRY_WRAP("detach project", c.products->EditVersion(ctx, edit));
  pb::ProductVersion after = TRY(GetVersion(ctx, c));
  return ProductVersionDescribeResult{ProductVersionOf(&after)};
}

}  // namespace qb::platform
