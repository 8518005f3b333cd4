/*
 * Runs the project and project-version actions against a test backend and checks both what they
 * return and which requests they sent. Every test builds its own testing::Backend and puts the
 * projects it needs into it, either through the actions or by filling the fake control plane's
 * lists. Results are often read through ToJson, because a key that must be absent matters as much
 * as a value. b.Requests gives the decoded requests of one RPC path, which shows whether an
 * optional field was left unset or sent with a default.
 */
#include <gtest/gtest.h>

#include "platform/backend_fixture_test.h"
#include "platform/projects.h"

namespace qb::platform {
namespace {

namespace pb = backend::v1;
using testing::kCtx;
const std::string kProjects = "/backend.v1.ProjectsService/";

TEST(Projects, RunsOfTheControlPlaneAreCounted) {
  testing::Backend b;
  {
    // The inner block ends the lock before any action runs, so a handler that takes the same mutex
    // is not kept waiting. No project is created here: the workflow's project name and the three
    // runs are all that the list below has to go on.
    std::lock_guard l(b.cp->mu);
    fakecp::FakeWorkflow w;
    w.id = fakecp::NewUUID();
    w.name = "build";
    w.project = "api";
    w.org_id = b.org_id;
    b.cp->workflows.push_back(w);
    for (int i = 0; i < 3; i++) {
      auto run = fakecp::FakeRun::Of(w, fakecp::NewUUID(), fakecp::Clock::now());
      run.project_version = "v1";
      b.cp->runs.push_back(run);
    }
  }
  // "AP" has to find "api", so the name filter matches part of a name and ignores case.
  auto list = ProjectList(b.opts, "AP", std::nullopt).Run(kCtx, 1, 10);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->projects.size(), 1u);
  base::Json j = ToJson(list->projects[0]);
  EXPECT_EQ(j["name"], "api");
  EXPECT_EQ(j["workflowRunsCount"], 3);
  EXPECT_TRUE(j.contains("lastWorkflowRunAt"));
  EXPECT_EQ(j["organization"]["name"], "acme");
  EXPECT_EQ(j["latestVersion"]["version"], "v1");

  auto v = ProjectVersionDescribe(b.opts, "api", "v1").Run(kCtx);
  ASSERT_TRUE(v) << v.error().Message();
  base::Json vj = ToJson(*v);
  EXPECT_EQ(vj["workflowRunsCount"], 3);
  // The version is known only from its runs and was not released, so the key is left out, not
  // written as null.
  EXPECT_FALSE(vj.contains("releasedAt"));
  EXPECT_TRUE(vj["createdAt"].get<std::string>().ends_with("Z"));
}

TEST(Projects, CreateUpdateDelete) {
  testing::Backend b;
  auto created = ProjectCreate(b.opts, "api", "").Run(kCtx);
  ASSERT_TRUE(created) << created.error().Message();
  base::Json j = ToJson(*created);
  EXPECT_EQ(j["project"]["workflowRunsCount"], 0);
  EXPECT_FALSE(j["project"].contains("lastWorkflowRunAt"));
  auto updated = ProjectUpdate(b.opts, "api", std::nullopt).Run(kCtx);
  ASSERT_TRUE(updated);
  auto upd = b.Requests<pb::ProjectsServiceUpdateRequest>(kProjects + "Update");
  ASSERT_EQ(upd.size(), 1u);
  // A nullopt description stays unset on the wire, which lets the backend tell "leave it alone"
  // from "make it empty".
  EXPECT_FALSE(upd[0].has_description());
  // The caller gave a name, but the request carries the id that the creation returned.
  EXPECT_EQ(upd[0].id(), created->project->id);
  auto missing = ProjectDescribe(b.opts, "nope").Run(kCtx);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("describe project: not_found"))
      << missing.error().Message();
  auto del = ProjectDelete(b.opts, "api").Run(kCtx);
  ASSERT_TRUE(del);
  EXPECT_TRUE(del->success);
  EXPECT_TRUE(ProjectList(b.opts, std::nullopt, std::nullopt).Run(kCtx, 1, 10)->projects.empty());
}

TEST(ProjectVersions, CreateUpdateAndDeleteBeyondTheFirstPage) {
  testing::Backend b;
  ASSERT_TRUE(ProjectCreate(b.opts, "api", "").Run(kCtx));
  auto first = ProjectVersionCreate(b.opts, "api", "v0", false, std::nullopt).Run(kCtx);
  ASSERT_TRUE(first) << first.error().Message();
  auto reqs = b.Requests<pb::ProjectsServiceCreateProjectVersionRequest>(kProjects +
                                                                         "CreateProjectVersion");
  // Passing false sends the field with the value false, while nullopt sends no field at all.
  EXPECT_TRUE(reqs[0].has_is_released());
  EXPECT_FALSE(reqs[0].is_released());
  EXPECT_FALSE(reqs[0].has_mark_as_latest());
  // With v0 this makes 15 versions. Newest first and ten to a page, v14 to v5 fill page one and v4
  // to v0 page two.
  for (int i = 1; i <= 14; i++)
    ASSERT_TRUE(ProjectVersionCreate(b.opts, "api", "v" + std::to_string(i), true, true).Run(kCtx));

  // Ten newest per default page: v0 is on the second.
  auto page = ProjectVersionList(b.opts, "api", std::nullopt, std::nullopt).Run(kCtx, 2, 10);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->project_versions.back().version, "v0");
  EXPECT_EQ(page->pagination->total_count, 15);

  ASSERT_TRUE(ProjectVersionDelete(b.opts, "api", "v0").Run(kCtx));
  auto unlisted = b.Requests<pb::ProjectsServiceUnlistProjectVersionRequest>(
      kProjects + "UnlistProjectVersion");
  ASSERT_EQ(unlisted.size(), 1u);
  // The caller names the version, the request holds its id, so the lookup has to go past the first
  // page to find v0.
  EXPECT_EQ(unlisted[0].project_version_id(), first->version.id);
  EXPECT_NE(b.logs->back().find("project version deleted successfully"), std::string::npos);

  auto gone = ProjectVersionDelete(b.opts, "api", "v0").Run(kCtx);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "version v0 not found in project api");
  // Still the one call from the first delete: a version that is not found fails before an unlist
  // request is sent.
  EXPECT_EQ(b.server->CallsOf(kProjects + "UnlistProjectVersion").size(), 1u);
  auto no_project = ProjectVersionDelete(b.opts, "web", "v1").Run(kCtx);
  ASSERT_FALSE(no_project);
  EXPECT_TRUE(no_project.error().Message().starts_with("describe project: not_found"));

  auto renamed =
      ProjectVersionUpdate(b.opts, "api", "v3", std::nullopt, "v3.0", std::nullopt).Run(kCtx);
  ASSERT_TRUE(renamed) << renamed.error().Message();
  EXPECT_EQ(renamed->version.version, "v3.0");
  // The last describe goes by id alone; after the rename, the old name would no longer lead to the
  // version.
  auto again = b.Requests<pb::ProjectsServiceDescribeProjectVersionRequest>(
                    kProjects + "DescribeProjectVersion")
                   .back();
  EXPECT_TRUE(again.has_project_version_id());
  EXPECT_FALSE(again.has_project_name());
}

}  // namespace
}  // namespace qb::platform
