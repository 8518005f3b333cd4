// `policy` and `policy-group` against the local platform server: the
// schema form, the hidden apply, the guarded delete and the list filters.
#include <gtest/gtest.h>

#include "base/files.h"
#include "platformcmd/commands_fixture_test.h"

namespace qb::platformcmd {
namespace {

using testing::Commands;
using testing::Contains;
using testing::Logged;
const std::string kPolicies = "/backend.v1.PolicyService/";

class PolicyCmd : public ::testing::Test {
 protected:
  Commands c;
  base::TempDir dir = *base::TempDir::Create("qb-policy-cmd");

  std::string Write(const std::string& name, const std::string& text) {
    std::string path = (dir.path() / name).string();
    EXPECT_TRUE(base::WriteFileAtomic(path, text, 0600));
    return path;
  }
  std::string PolicyFile(const std::string& name, const std::string& description = "d") {
    Write("check.rego", "package main\n");
    return Write(name + ".yaml",
                 "apiVersion: quillbeam.dev/v1\nkind: Policy\nmetadata:\n  name: " + name +
                     "\n  description: " + description + "\nspec:\n  path: check.rego\n");
  }
};

const char* kHint = "To download the policy schema, run the command with the \"--output schema\"";

TEST_F(PolicyCmd, DescribeSchemaFormAndHint) {
  std::string file = PolicyFile("mine");
  auto r = c.Exec({"policy", "create", "-f", file});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Logged(r, "Policy created!"));

  r = c.Exec({"policy", "describe", "--name", "mine"}, "schema");
  ASSERT_TRUE(r.status) << r.Error();
  // The stored JSON as YAML with sorted keys, then one more line end.
  EXPECT_TRUE(
      r.out.starts_with("apiVersion: quillbeam.dev/v1\nkind: Policy\nmetadata:\n    "
                        "description: d\n    name: mine\n"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\n\n")) << r.out;
  EXPECT_FALSE(Logged(r, kHint));

  r = c.Exec({"policy", "describe", "--name", "mine"}, "json");
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Logged(r, kHint));
  EXPECT_TRUE(Contains(r.out, "\"rawContent\"")) << r.out;

  r = c.Exec({"policy", "describe", "--name", "mine"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Contains(r.out, "Version History")) << r.out;
  EXPECT_TRUE(Contains(r.out, "sha256:")) << r.out;
  EXPECT_TRUE(Contains(r.out, "... (")) << r.out;

  // Builtins: the builtin error, no hint, nothing printed.
  r = c.Exec({"policy", "describe", "--name", "sbom-present"}, "schema");
  EXPECT_EQ(r.Error(), "policy schema is not available for builtin policies");
  EXPECT_EQ(r.out, "");
  r = c.Exec({"policy", "describe", "--name", "sbom-present"}, "json");
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_FALSE(Logged(r, kHint));

  // Any other format: the hint for a custom one, then the format error.
  r = c.Exec({"policy", "describe", "--name", "mine"}, "yaml");
  EXPECT_EQ(r.Error(), "format not implemented");
  EXPECT_TRUE(Logged(r, kHint));
  EXPECT_EQ(r.out, "");
  r = c.Exec({"policy", "list"}, "schema");
  EXPECT_EQ(r.Error(), "format not implemented");
}

TEST_F(PolicyCmd, HiddenApplyReportsAppliedThenUnchanged) {
  std::string file = PolicyFile("p");
  auto r = c.Exec({"policy", "apply", "-f", file});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Logged(r, "Policy/p applied"));
  EXPECT_TRUE(Contains(r.out, "use 'quillbeam apply -f <file>' instead")) << r.out;
  r = c.Exec({"policy", "apply", "-f", file});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Logged(r, "Policy/p unchanged"));

  r = c.Exec({"policy", "--help"});
  ASSERT_TRUE(r.status) << r.Error();
  for (const char* sub : {"develop", "list", "describe", "create", "update", "delete"})
    EXPECT_TRUE(Contains(r.out, std::string("  ") + sub + " ")) << sub << "\n" << r.out;
  EXPECT_FALSE(Contains(r.out, "apply")) << r.out;

  r = c.Exec({"policy", "apply"});
  EXPECT_EQ(r.Error(), "required flag(s) \"file\" not set");
}

TEST_F(PolicyCmd, DeleteIsGuarded) {
  ASSERT_TRUE(c.Exec({"policy", "create", "-f", PolicyFile("gone")}).status);
  for (const char* answer : {"n\n", "yes\n", "\n"}) {
    auto r = c.Exec({"policy", "delete", "--name", "gone"}, "table", answer);
    ASSERT_TRUE(r.status) << r.Error();
    EXPECT_EQ(r.out,
              "Are you sure you want to delete policy 'gone'?\nPlease confirm to continue y/N\n"
              "Policy deletion cancelled\n")
        << answer;
  }
  EXPECT_TRUE(c.backend.server->CallsOf(kPolicies + "UnList").empty());
  c.console = false;
  auto r = c.Exec({"policy", "delete", "--name", "gone"}, "table", "y\n");
  EXPECT_TRUE(Contains(r.Error(), "refusing to prompt for confirmation")) << r.Error();
  EXPECT_TRUE(c.backend.server->CallsOf(kPolicies + "UnList").empty());
  r = c.Exec({"policy", "delete", "--name", "gone", "--yes"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Logged(r, "Policy 'gone' deleted successfully"));
  EXPECT_EQ(r.out, "");
}

TEST_F(PolicyCmd, ListFiltersAndEmptyForms) {
  ASSERT_TRUE(c.Exec({"policy", "create", "-f", PolicyFile("mine")}).status);
  auto r = c.Exec({"policy", "list", "--custom"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Contains(r.out, "mine")) << r.out;
  EXPECT_TRUE(Contains(r.out, "acme")) << r.out;
  EXPECT_FALSE(Contains(r.out, "sbom-present")) << r.out;
  r = c.Exec({"policy", "ls", "--builtin"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Contains(r.out, "sbom-present")) << r.out;
  EXPECT_TRUE(Contains(r.out, "N/A")) << r.out;
  EXPECT_FALSE(Contains(r.out, "mine")) << r.out;
  r = c.Exec({"policy", "list", "--builtin", "--custom"});
  EXPECT_TRUE(Contains(r.Error(), "none of the others can be")) << r.Error();

  r = c.Exec({"policy-group", "list", "--custom"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_EQ(r.out, "No policy groups found\n");
  r = c.Exec({"policy-group", "list"}, "json");
  EXPECT_TRUE(Contains(r.out, "\"policyGroups\": []")) << r.out;
}

TEST_F(PolicyCmd, PolicyGroupPatterns) {
  std::string text =
      "apiVersion: quillbeam.dev/v1\nkind: PolicyGroup\nmetadata:\n  name: g\n  description: gd\n"
      "spec:\n  policies:\n    attestation:\n    - ref: sbom-present\n";
  std::string file = Write("g.yaml", text);
  auto r = c.Exec({"policy-group", "create", "--file", file});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Logged(r, "Policy group created!"));
  r = c.Exec({"policy-group", "apply", "-f", file});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Logged(r, "PolicyGroup/g unchanged"));
  r = c.Exec({"policy-group", "describe", "--name", "g"}, "schema");
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Contains(r.out, "metadata:\n    description: gd\n    name: g\n")) << r.out;
  r = c.Exec({"policy-group", "describe", "--name", "g"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Contains(r.out, "Policy Group") || Contains(r.out, "POLICY GROUP")) << r.out;
  EXPECT_TRUE(Logged(r, "To download the policy group schema"));

  c.console = false;
  r = c.Exec({"policy-group", "delete", "--name", "g"});
  EXPECT_TRUE(Contains(r.Error(), "re-run with --yes")) << r.Error();
  r = c.Exec({"policy-group", "delete", "--name", "g", "--yes"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Logged(r, "Policy group 'g' deleted"));
}

}  // namespace
}  // namespace qb::platformcmd
