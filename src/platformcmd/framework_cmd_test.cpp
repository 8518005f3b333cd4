// `framework` and `requirement` against the local platform server and its
// seeded catalogue: the section tree, the schema forms, revisions, paging
// and the hidden apply.
#include <gtest/gtest.h>

#include "base/files.h"
#include "platformcmd/commands_fixture_test.h"

namespace qb::platformcmd {
namespace {

using testing::Commands;
using testing::Contains;
using testing::Logged;

TEST(FrameworkCmd, DescribeDrawsTheSectionTreeDepthFirst) {
  Commands c;
  auto r = c.Exec({"framework", "describe", "--name", "supply-chain-baseline"});
  ASSERT_TRUE(r.status) << r.Error();
  size_t build = r.out.find("How artifacts are made");
  size_t inventory = r.out.find("Inventory");
  size_t vulns = r.out.find("Vulnerabilities");
  size_t people = r.out.find("People");
  ASSERT_NE(build, std::string::npos) << r.out;
  EXPECT_LT(build, inventory);
  EXPECT_LT(inventory, vulns);
  EXPECT_LT(vulns, people);
  // With sections, no flat requirements table.
  EXPECT_EQ(r.out.find("legacy-signing"), std::string::npos) << r.out;
  EXPECT_FALSE(Logged(r, "framework schema"));  // builtin: no hint
  r = c.Exec({"fw", "describe", "--name", "supply-chain-baseline"}, "schema");
  EXPECT_EQ(r.Error(), "framework schema is not available for builtin frameworks");
  r = c.Exec({"framework", "describe", "--name", "nope"});
  // The backend's not-found answer, wrapped by the describe action, names
  // the framework it looked for.
  EXPECT_EQ(r.Error(), "describe framework 'nope': not_found: framework \"nope\" not found");
}

TEST(FrameworkCmd, ApplySchemaByteForByteListAndDelete) {
  Commands c;
  auto dir = *base::TempDir::Create("qb-fw-cmd");
  // No final line end: the schema form adds none.
  std::string text =
      "apiVersion: quillbeam.dev/v1\nkind: Framework\nmetadata:\n  name: mine\n  description: "
      "md\nspec:\n  requirements: []";
  std::string file = (dir.path() / "fw.yaml").string();
  ASSERT_TRUE(base::WriteFileAtomic(file, text, 0600));
  auto r = c.Exec({"framework", "apply", "-f", file});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Logged(r, "Framework/mine applied"));
  r = c.Exec({"framework", "apply", "-f", file});
  EXPECT_TRUE(Logged(r, "Framework/mine unchanged"));
  r = c.Exec({"framework", "apply", "-f", (dir.path() / "none.yaml").string()});
  EXPECT_TRUE(r.Error().starts_with("reading framework file: ")) << r.Error();

  r = c.Exec({"framework", "describe", "--name", "mine"}, "schema");
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_EQ(r.out, text);
  r = c.Exec({"framework", "describe", "--name", "mine"});
  EXPECT_TRUE(Logged(r, "To download the framework schema"));

  r = c.Exec({"framework", "list", "--page", "0"});
  EXPECT_EQ(r.Error(), "page must be greater than or equal to 1");
  r = c.Exec({"framework", "list", "--limit", "0"});
  EXPECT_EQ(r.Error(), "limit must be greater than or equal to 1");
  r = c.Exec({"framework", "list", "--limit", "2"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Contains(r.out, "\nPage 1 of 2 (Total: 3 frameworks)\n")) << r.out;
  r = c.Exec({"framework", "list", "--page", "9"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_EQ(r.out, "No frameworks found\n");
  r = c.Exec({"framework", "list", "--page", "9"}, "json");
  EXPECT_TRUE(Contains(r.out, "\"frameworks\": []")) << r.out;

  r = c.Exec({"framework", "delete", "--name", "mine"}, "table", "N\n");
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(r.out.ends_with("Framework deletion cancelled\n")) << r.out;
  r = c.Exec({"framework", "delete", "--name", "mine"}, "table", "Y\n");
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Logged(r, "Framework 'mine' deleted successfully"));
}

TEST(RequirementCmd, DescribeChecksInOrderAndRevisions) {
  Commands c;
  // No name: refused before the options are built (no platform then).
  frame::Settings::Global().Set("platform.API", "");
  auto r = c.Exec({"requirement", "describe"});
  EXPECT_EQ(r.Error(), "--name is required");
  frame::Settings::Global().Set("platform.API", c.backend.server->URL());
  r = c.Exec({"req", "describe", "--name", "code-review", "--revision", "-1"});
  EXPECT_EQ(r.Error(), "invalid revision");

  r = c.Exec({"rq", "describe", "--name", "code-review", "--revision", "0"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Contains(r.out, "Versions") || Contains(r.out, "VERSIONS")) << r.out;
  EXPECT_TRUE(Contains(r.out, "supply-chain-baseline")) << r.out;
  EXPECT_FALSE(Contains(r.out, "Manual Proofs")) << r.out;

  r = c.Exec({"requirement", "describe", "--name", "code-review", "--revision", "1"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Contains(r.out, "Categories")) << r.out;
  EXPECT_TRUE(Contains(r.out, "supply-chain")) << r.out;
  r = c.Exec({"requirement", "describe", "--name", "code-review", "--revision", "99"});
  EXPECT_EQ(r.Error(), "revision 99 not found for requirement 'code-review'");
  r = c.Exec({"requirement", "describe", "--name", "code-review", "--revision", "1"}, "schema");
  EXPECT_EQ(r.Error(), "requirement schema is not available for builtin requirements");
}

TEST(RequirementCmd, ListSendsTheFrameworkAndShowsEmptyDisplayNames) {
  Commands c;
  auto r = c.Exec({"requirement", "list", "--framework", "incident-readiness"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Contains(r.out, "incident-response-plan")) << r.out;
  EXPECT_FALSE(Contains(r.out, "code-review")) << r.out;
  EXPECT_TRUE(Contains(r.out, "requirements)\n")) << r.out;
  r = c.Exec({"requirement", "list", "--page", "50"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_EQ(r.out, "No requirements found\n");
  r = c.Exec({"requirement", "list", "--page", "0", "--limit", "0"});
  EXPECT_EQ(r.Error(), "page must be greater than or equal to 1");
  r = c.Exec({"requirement", "delete"});
  EXPECT_EQ(r.Error(), "required flag(s) \"name\" not set");
}

}  // namespace
}  // namespace qb::platformcmd
