#include <gtest/gtest.h>

#include "platform/backend_fixture_test.h"
#include "platform/products.h"
#include "platform/projects.h"

namespace qb::platform {
namespace {

namespace pb = backend::v1;
using testing::kCtx;
const std::string kProductsService = "/backend.v1.ProductsService/";

TEST(Products, CreateDescribeUpdateDelete) {
  testing::Backend b;
  auto created = ProductCreate(b.opts, "shop", "").Run(kCtx);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_FALSE(b.Requests<pb::ProductsServiceCreateRequest>(kProductsService + "Create")[0]
                   .has_description());
  base::Json j = ToJson(*created);
  EXPECT_EQ(j["product"]["name"], "shop");
  EXPECT_EQ(j["product"]["description"], "");
  EXPECT_FALSE(j["product"].contains("latestVersion"));
  EXPECT_EQ(j["product"]["createdAt"].get<std::string>().size(), 19u);

  auto dup = ProductCreate(b.opts, "shop", "again").Run(kCtx);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Message().starts_with("create product: already_exists: "));

  auto updated = ProductUpdate(b.opts, "shop", std::nullopt, "the shop").Run(kCtx);
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_EQ(updated->product->description, "the shop");
  auto upd = b.Requests<pb::ProductsServiceUpdateRequest>(kProductsService + "Update");
  ASSERT_EQ(upd.size(), 1u);
  EXPECT_FALSE(upd[0].has_name());

  b.server->SetFault(kProductsService + "Describe", 5, "gone");
  auto after = ProductUpdate(b.opts, "shop", "shop2", std::nullopt).Run(kCtx);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "describe updated product: not_found: gone");
  b.server->SetFault(kProductsService + "Describe", 0, "");

  auto gone = ProductDescribe(b.opts, "SHOP2").Run(kCtx);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "product \"SHOP2\" not found");
  auto del = ProductDelete(b.opts, "shop2").Run(kCtx);
  ASSERT_TRUE(del) << del.error().Message();
  EXPECT_EQ(ToJson(*del).dump(), R"({"success":true})");
  auto list = ProductList(b.opts, std::nullopt).Run(kCtx, 1, 10);
  ASSERT_TRUE(list);
  EXPECT_EQ(ToJson(*list)["products"], base::Json::array());
  EXPECT_EQ(ToJson(*list)["pagination"]["totalCount"], 0);
}

TEST(Products, ViewersReadButDoNotWrite) {
  testing::Backend b("u-3");
  auto r = ProductCreate(b.opts, "shop", "").Run(kCtx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("create product: permission_denied"))
      << r.error().Message();
  EXPECT_TRUE(ProductList(b.opts, "x").Run(kCtx, 1, 10));
}

TEST(ProductVersions, SourceVersionCopiesAttachments) {
  testing::Backend b;
  ASSERT_TRUE(ProductCreate(b.opts, "shop", "").Run(kCtx));
  ASSERT_TRUE(ProjectCreate(b.opts, "api", "").Run(kCtx));
  ASSERT_TRUE(ProjectCreate(b.opts, "web", "").Run(kCtx));
  auto v1 = ProjectVersionCreate(b.opts, "web", "1.0", false, std::nullopt).Run(kCtx);
  ASSERT_TRUE(v1) << v1.error().Message();
  ASSERT_TRUE(ProductVersionCreate(b.opts, "shop", "v1", "first", "").Run(kCtx));
  auto none =
      b.Requests<pb::ProductsServiceCreateVersionRequest>(kProductsService + "CreateVersion");
  EXPECT_EQ(none[0].project_attachments_size(), 0);
  EXPECT_EQ(none[0].framework_ids_size(), 0);

  // Attach api tracking its latest version and web pinned to 1.0.
  std::string api_id, web_id;
  {
    std::lock_guard l(b.model->mu());
    api_id = b.model->ProjectByName(b.org_id, "api")->item.id();
    web_id = b.model->ProjectByName(b.org_id, "web")->item.id();
  }
  auto products = *b.opts.GetProductsClient();
  std::string product_id = *ResolveProductByName(kCtx, *products, "shop");
  std::string version_id = *ResolveProductVersionByName(kCtx, *products, product_id, "v1");
  pb::ProductsServiceEditVersionRequest edit;
  edit.set_product_id(product_id);
  edit.set_version_id(version_id);
  auto* a = edit.add_project_attachments();
  a->set_project_id(api_id);
  a->set_track_latest(true);
  a = edit.add_project_attachments();
  a->set_project_id(web_id);
  a->set_project_version_id(v1->version.id);
  ASSERT_TRUE(products->EditVersion(kCtx, edit));

  auto v2 = ProductVersionCreate(b.opts, "shop", "v2", "", "v1").Run(kCtx);
  ASSERT_TRUE(v2) << v2.error().Message();
  auto req =
      b.Requests<pb::ProductsServiceCreateVersionRequest>(kProductsService + "CreateVersion")[1];
  ASSERT_EQ(req.project_attachments_size(), 2);
  EXPECT_TRUE(req.project_attachments(0).track_latest());
  EXPECT_EQ(req.project_attachments(0).project_version_id(), "");
  EXPECT_EQ(req.project_attachments(1).project_version_id(), v1->version.id);
  EXPECT_EQ(req.description(), "");
  base::Json j = ToJson(*v2);
  EXPECT_EQ(j["version"]["projects"][0]["trackLatest"], true);
  EXPECT_EQ(j["version"]["projects"][1]["versionName"], "1.0");
  EXPECT_FALSE(j["version"].contains("description"));
  EXPECT_EQ(j["version"]["status"], "prerelease");

  auto missing = ProductVersionCreate(b.opts, "shop", "v3", "", "v0").Run(kCtx);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "resolve source version: product version \"v0\" not found");
}

TEST(ProductVersions, UpdateSendsTheVersionBackWithTheChanges) {
  testing::Backend b;
  ASSERT_TRUE(ProductCreate(b.opts, "shop", "").Run(kCtx));
  ASSERT_TRUE(ProductVersionCreate(b.opts, "shop", "v1", "", "").Run(kCtx));
  auto released = ProductVersionUpdate(b.opts, "shop", "v1", std::nullopt, "d", true).Run(kCtx);
  ASSERT_TRUE(released) << released.error().Message();
  EXPECT_EQ(released->version->status, "released");
  EXPECT_FALSE(released->version->released_at.empty());
  auto renamed =
      ProductVersionUpdate(b.opts, "shop", "v1", "v1.0", std::nullopt, std::nullopt).Run(kCtx);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->version->name, "v1.0");
  auto edits = b.Requests<pb::ProductsServiceEditVersionRequest>(kProductsService + "EditVersion");
  ASSERT_EQ(edits.size(), 2u);
  EXPECT_EQ(edits[0].status(), pb::VERSION_STATUS_RELEASED);
  EXPECT_EQ(edits[1].status(), pb::VERSION_STATUS_RELEASED);  // the current status
  EXPECT_FALSE(edits[1].has_description());
  EXPECT_FALSE(edits[1].clear_all_projects());

  auto del = ProductVersionDelete(b.opts, "shop", "v1").Run(kCtx);
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().Message(), "product version \"v1\" not found");
  EXPECT_TRUE(b.server->CallsOf(kProductsService + "RemoveVersion").empty());
  ASSERT_TRUE(ProductVersionDelete(b.opts, "shop", "v1.0").Run(kCtx));
  ASSERT_FALSE(b.logs->empty());
  EXPECT_NE(b.logs->back().find("product version deleted successfully"), std::string::npos);
  EXPECT_NE(b.logs->back().find("version=v1.0"), std::string::npos);
  auto versions = ProductVersionList(b.opts, "shop").Run(kCtx, 1, 50);
  ASSERT_TRUE(versions);
  EXPECT_TRUE(versions->versions.empty());
}

TEST(ProductVersions, Conversions) {
  for (int s : {0, 3, 99}) EXPECT_EQ(VersionStatusText(s), "unknown");
  EXPECT_FALSE(ProductVersionOf(nullptr));
  EXPECT_FALSE(ProductDetailOf(nullptr));
  pb::ProductVersion v;
  v.add_project_versions();  // no project, no version
  auto item = *ProductVersionOf(&v);
  EXPECT_EQ(ToJson(item)["projects"][0].dump(),
            R"({"projectId":"","projectName":"","trackLatest":false})");
  EXPECT_EQ(ToJson(ProductDescribeResult{}).dump(), R"({"product":null})");
}

}  // namespace
}  // namespace qb::platform
