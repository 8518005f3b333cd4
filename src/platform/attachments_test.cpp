/*
 * Drives the attach and detach actions against a local backend, checking both the version each
 * action returns and the EditVersion requests that reached the server. Each test builds its own
 * Backend, so state is shared only between the steps of one test, and those steps depend on their
 * order. The recorded requests accumulate over a test, so a count covers every edit so far and the
 * newest is read from the back.
 */
#include <gtest/gtest.h>

#include "platform/attachments.h"
#include "platform/backend_fixture_test.h"
#include "platform/projects.h"

namespace qb::platform {
namespace {

namespace pb = backend::v1;
using testing::kCtx;
const std::string kEditVersion = "/backend.v1.ProductsService/EditVersion";

TEST(ProductVersionProjects, AttachReplaceInPlaceAndDetach) {
  testing::Backend b;
  ASSERT_TRUE(ProductCreate(b.opts, "shop", "").Run(kCtx));
  ASSERT_TRUE(ProductVersionCreate(b.opts, "shop", "v1", "", "").Run(kCtx));
  // Both projects need a version 1.0 before the attachments below can pin to it.
  for (const char* p : {"api", "web"}) {
    ASSERT_TRUE(ProjectCreate(b.opts, p, "").Run(kCtx));
    ASSERT_TRUE(ProjectVersionCreate(b.opts, p, "1.0", true, std::nullopt).Run(kCtx));
  }
  auto api = ProductVersionAttachProject(b.opts, "shop", "v1", "api", std::nullopt, true).Run(kCtx);
  ASSERT_TRUE(api) << api.error().Message();
  auto web = ProductVersionAttachProject(b.opts, "shop", "v1", "web", "1.0", false).Run(kCtx);
  ASSERT_TRUE(web) << web.error().Message();
  ASSERT_EQ(web->version->projects.size(), 2u);
  EXPECT_EQ(web->version->projects[1].version_name, "1.0");
  auto edits = b.Requests<pb::ProductsServiceEditVersionRequest>(kEditVersion);
  ASSERT_EQ(edits.size(), 2u);
  EXPECT_EQ(edits[1].project_attachments(0).project_version_id(), "");  // api tracks its latest
  // The version has no frameworks, so a project edit carries neither ids nor the clear flag.
  EXPECT_EQ(edits[1].framework_ids_size(), 0);
  EXPECT_FALSE(edits[1].clear_all_frameworks());

  // The same again sends nothing.
  auto same = ProductVersionAttachProject(b.opts, "shop", "v1", "web", "1.0", false).Run(kCtx);
  ASSERT_TRUE(same);
  // Still two, the count from before the repeated call: the edit was skipped, not sent with equal
  // content.
  EXPECT_EQ(b.Requests<pb::ProductsServiceEditVersionRequest>(kEditVersion).size(), 2u);
  EXPECT_NE(b.logs->back().find("nothing changed"), std::string::npos);

  // Switching api from tracking to a pin replaces it in place.
  auto pinned = ProductVersionAttachProject(b.opts, "shop", "v1", "api", "1.0", false).Run(kCtx);
  ASSERT_TRUE(pinned);
  // Index 0 shows that api kept its place; removing and appending it would have left it behind web
  // at index 1.
  EXPECT_EQ(pinned->version->projects[0].project_name, "api");
  EXPECT_FALSE(pinned->version->projects[0].track_latest);

  ASSERT_TRUE(ProductVersionDetachProject(b.opts, "shop", "v1", "api").Run(kCtx));
  auto last = ProductVersionDetachProject(b.opts, "shop", "v1", "web").Run(kCtx);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->version->projects.empty());
  auto final_edit = b.Requests<pb::ProductsServiceEditVersionRequest>(kEditVersion).back();
  // An empty repeated field looks the same as an unset one in protobuf, so emptying the list takes
  // an explicit flag.
  EXPECT_TRUE(final_edit.clear_all_projects());
  EXPECT_EQ(final_edit.project_attachments_size(), 0);

  ActionOpts no_projects = b.opts;
  // The client set is copied before its projects client is cleared, because b.opts shares the
  // original through a pointer.
  auto set = std::make_shared<PlatformClient>(*b.opts.client);
  set->projects = nullptr;
  no_projects.client = set;
  auto missing = ProductVersionDetachProject(no_projects, "shop", "v1", "web").Run(kCtx);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("create projects client: error: code = 401"));
}

TEST(ProductVersionFrameworks, AttachAndDetachKeepTheProjects) {
  testing::Backend b;
  {
    // The lock guards the model shared with the server. The block releases it before the first
    // action, since a handler needing the same mutex would otherwise wait for ever.
    std::lock_guard l(b.model->mu());
    for (const char* name : {"soc2", "iso-27001"}) {
      fakebackend::FakeFramework f;
      f.item.set_id(fakecp::NewUUID());
      f.item.set_name(name);
      f.item.set_built_in(true);
      b.model->frameworks.push_back(f);
    }
  }
  ASSERT_TRUE(ProductCreate(b.opts, "shop", "").Run(kCtx));
  ASSERT_TRUE(ProductVersionCreate(b.opts, "shop", "v1", "", "").Run(kCtx));
  ASSERT_TRUE(ProjectCreate(b.opts, "api", "").Run(kCtx));
  ASSERT_TRUE(
      ProductVersionAttachProject(b.opts, "shop", "v1", "api", std::nullopt, true).Run(kCtx));
  for (int i = 0; i < 2; i++)  // the second time sends the list unchanged
    ASSERT_TRUE(ProductVersionAttachFramework(b.opts, "shop", "v1", "soc2").Run(kCtx));
  auto edits = b.Requests<pb::ProductsServiceEditVersionRequest>(kEditVersion);
  // Attaching soc2 twice leaves one id: the second call adds no duplicate.
  EXPECT_EQ(edits.back().framework_ids_size(), 1);
  EXPECT_EQ(edits.back().project_attachments_size(), 1);
  auto v = ProductVersionDescribe(b.opts, "shop", "v1").Run(kCtx);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->version->frameworks.size(), 1u);
  EXPECT_EQ(v->version->frameworks[0].name, "soc2");
  EXPECT_NE(b.logs->back().find("framework attached successfully"), std::string::npos);

  auto unknown = ProductVersionAttachFramework(b.opts, "shop", "v1", "nist").Run(kCtx);
  ASSERT_FALSE(unknown);
  // The prefix tells which step failed: looking up the framework by name.
  EXPECT_TRUE(unknown.error().Message().starts_with("describe framework: not_found"));

  ASSERT_TRUE(ProductVersionDetachFramework(b.opts, "shop", "v1", "soc2").Run(kCtx));
  auto last = b.Requests<pb::ProductsServiceEditVersionRequest>(kEditVersion).back();
  // Removing the last framework raises the clear flag for frameworks alone; the api project is
  // still resent.
  EXPECT_TRUE(last.clear_all_frameworks());
  EXPECT_EQ(last.framework_ids_size(), 0);
  EXPECT_EQ(last.project_attachments_size(), 1);
  auto after = ProductVersionDescribe(b.opts, "shop", "v1").Run(kCtx);
  EXPECT_TRUE(after->version->frameworks.empty());
  EXPECT_EQ(after->version->projects.size(), 1u);
}

}  // namespace
}  // namespace qb::platform
