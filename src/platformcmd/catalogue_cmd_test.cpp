// `project`, `project version`, `environment` and `deployment` against the
// local platform server.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "backend/v1/environments.pb.h"
#include "backend/v1/projects.pb.h"
#include "platformcmd/commands_fixture_test.h"

namespace qb::platformcmd {
namespace {

using testing::Commands;
using testing::Contains;
namespace pb = backend::v1;

TEST(ProjectCmd, TablesAndTheGuardedPrompt) {
  Commands c;
  auto r = c.Exec({"project", "create", "--name", "api", "--description", std::string(41, 'x')});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Contains(r.out, "Project Details")) << r.out;
  EXPECT_TRUE(Contains(r.out, "│ Latest Version          │ -")) << r.out;
  EXPECT_TRUE(Contains(r.out, "│ Workflow Runs           │ 0")) << r.out;
  r = c.Exec({"project", "list"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Contains(r.out, std::string(37, 'x') + "...")) << r.out;
  EXPECT_TRUE(Contains(r.out, "\nPage 1 of 1 (Total: 1 projects)\n")) << r.out;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"project", "describe", "--name", "api"}, {"project", "update", "--name", "api"}}) {
    r = c.Exec(args, "json");
    ASSERT_TRUE(r.status) << r.Error();
    EXPECT_TRUE(r.out.starts_with("{\n   \"project\": {")) << r.out;
  }
  EXPECT_FALSE(
      c.backend.Requests<pb::ProjectsServiceUpdateRequest>("/backend.v1.ProjectsService/Update")[0]
          .has_description());

  // Without a console the guarded prompt refuses unless --yes answers it.
  c.console = false;
  r = c.Exec({"project", "delete", "--name", "api"}, "table", "y\n");
  EXPECT_EQ(r.Error(),
            "refusing to prompt for confirmation in a non-interactive context; re-run with --yes "
            "to confirm");
  c.console = true;
  r = c.Exec({"project", "delete", "--name", "api"}, "table", "n\n");
  ASSERT_TRUE(r.status);
  EXPECT_TRUE(r.out.ends_with("Project deletion cancelled\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "Are you sure you want to delete project 'api'?.")) << r.out;
  r = c.Exec({"project", "delete", "--name", "api", "--yes"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_EQ(r.out, "Project deleted successfully\n");
  r = c.Exec({"project", "list", "--limit", "0"});
  EXPECT_EQ(r.Error(), "limit must be greater than or equal to 1");
}

TEST(ProjectVersionCmd, StatusFilterPromotionAndDelete) {
  Commands c;
  ASSERT_TRUE(c.Exec({"project", "create", "--name", "api"}).status);
  auto r = c.Exec({"project", "version", "list", "--project", "api", "--status", "Released"});
  EXPECT_EQ(r.Error(), "status must be one of: prerelease, released");
  const std::string create = "/backend.v1.ProjectsService/CreateProjectVersion";
  ASSERT_TRUE(c.Exec({"project", "version", "create", "--project", "api", "--name", "v1"}).status);
  ASSERT_TRUE(c.Exec({"project", "version", "create", "--project", "api", "--name", "v2",
                      "--mark-latest=false", "--is-released"})
                  .status);
  auto reqs = c.backend.Requests<pb::ProjectsServiceCreateProjectVersionRequest>(create);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].has_mark_as_latest());
  EXPECT_TRUE(reqs[1].has_mark_as_latest());
  EXPECT_FALSE(reqs[1].mark_as_latest());
  r = c.Exec({"project", "version", "describe", "--project", "api", "--name", "v2"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Contains(r.out, "│ Released      │ Yes")) << r.out;
  r = c.Exec({"project", "version", "list", "--project", "api"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Contains(r.out, "VERSION")) << r.out;
  r = c.Exec({"project", "version", "delete", "--project", "api", "--name", "v1"}, "table", "");
  ASSERT_TRUE(r.status);
  EXPECT_TRUE(r.out.ends_with("Project version deletion cancelled\n")) << r.out;
  r = c.Exec({"project", "version", "delete", "--project", "api", "--name", "v1", "-y"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_EQ(r.out, "");
}

TEST(EnvironmentCmd, KindsCutsAndCancellation) {
  Commands c;
  size_t calls = c.backend.CallCount();
  auto r = c.Exec({"environment", "create", "--name", "a", "--type", "Kubernetes"});
  EXPECT_EQ(r.Error(), "unknown environment type: Kubernetes");
  EXPECT_EQ(c.backend.CallCount(), calls);
  r = c.Exec({"env", "create", "--name", "a", "--type", "kubernetes", "--description",
              std::string(41, 'k')});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Contains(r.out, "│ Type        │ kubernetes")) << r.out;
  r = c.Exec({"environment", "update", "--name", "a", "--type", "bogus"});
  EXPECT_EQ(r.Error(), "unknown environment type: bogus");
  r = c.Exec({"environment", "list"});
  EXPECT_TRUE(Contains(r.out, std::string(37, 'k') + "...")) << r.out;
  EXPECT_TRUE(Contains(r.out, "(Total: 1 environments)")) << r.out;
  r = c.Exec({"environment", "delete", "--name", "a"}, "table", "");
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out,
            "Are you sure you want to delete environment 'a'?\nPlease confirm to continue y/N\n"
            "Environment deletion cancelled\n");
  r = c.Exec({"environment", "delete", "--name", "a", "-y"});
  EXPECT_EQ(r.out, "Environment deleted successfully\n");
  r = c.Exec({"environment", "logical", "list"});
  EXPECT_EQ(r.out, "No logical environments found\n");
  std::string fifty(50, 'l');
  ASSERT_TRUE(c.Exec({"env", "logical", "create", "--name", "qa", "--description", fifty}).status);
  ASSERT_TRUE(
      c.Exec({"env", "logical", "create", "--name", "pre", "--description", fifty + "m"}).status);
  r = c.Exec({"environment", "logical", "list"});
  EXPECT_TRUE(Contains(r.out, fifty + " ")) << r.out;
  EXPECT_TRUE(Contains(r.out, std::string(47, 'l') + "...")) << r.out;
}

TEST(DeploymentCmd, FlagGroupsFallBacksAndFilters) {
  Commands c;
  ASSERT_TRUE(c.Exec({"env", "create", "--name", "prod", "--type", "server"}).status);
  ASSERT_TRUE(c.Exec({"env", "logical", "create", "--name", "production"}).status);
  std::vector<std::string> base = {"deployment", "record",        "--env",
                                   "prod",       "--kind",        "container_image",
                                   "--status",   "Deployed",      "--deployment-name",
                                   "web",        "--logical-env", "production"};
  auto with = [&](std::vector<std::string> extra) {
    auto args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  auto r = c.Exec(with({}));
  EXPECT_EQ(r.Error(), "at least one of the flags in the group [digest oci-ref] is required");
  r = c.Exec(with({"--digest", "sha256:1", "--oci-ref", "x/y:z"}));
  EXPECT_TRUE(Contains(r.Error(), "none of the others can be; [digest oci-ref] were all set"));
  setenv("QUILLBEAM_REGISTRY_USERNAME", "u", 1);
  setenv("QUILLBEAM_REGISTRY_PASSWORD", "p", 1);
  r = c.Exec(with({"--digest", "sha256:1", "--registry-server", "r.example"}));
  EXPECT_EQ(r.Error(),
            "if any flags in the group [registry-server registry-username registry-password] are "
            "set they must all be set; missing [registry-password registry-username]");
  unsetenv("QUILLBEAM_REGISTRY_USERNAME");
  unsetenv("QUILLBEAM_REGISTRY_PASSWORD");

  std::string digest = "sha256:" + std::string(64, 'a');
  r = c.Exec(with({"--digest", digest}));
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Contains(r.out, "│ Digest              │ " + digest)) << r.out;
  r = c.Exec({"deployment", "list"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Contains(r.out, "sha256:aaaaaaaaaaaa...")) << r.out;

  const std::string list = "/backend.v1.EnvironmentsService/ListDeploymentRecords";
  ASSERT_TRUE(c.Exec({"deployment", "ls", "--history=false"}).status);
  auto reqs = c.backend.Requests<pb::EnvironmentsServiceListDeploymentRecordsRequest>(list);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].has_full_history());
  EXPECT_TRUE(reqs[1].has_full_history());
  EXPECT_FALSE(reqs[1].full_history());

  r = c.Exec({"deployment", "list", "--page", "0", "--project-version", "v1"});
  EXPECT_EQ(r.Error(), "page must be greater than or equal to 1");
  r = c.Exec({"deployment", "list", "--project-version", "v1"});
  EXPECT_EQ(r.Error(), "--project-version requires --project");
}

}  // namespace
}  // namespace qb::platformcmd
