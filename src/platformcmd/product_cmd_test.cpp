// `product` and `product version` against the local platform server:
// tables, JSON, paging notes, confirmations and the parser's order of
// checks.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend/v1/products.pb.h"
#include "platformcmd/commands_fixture_test.h"

namespace qb::platformcmd {
namespace {

using testing::Commands;
using testing::Contains;
namespace pb = backend::v1;
const std::string kProducts = "/backend.v1.ProductsService/";

TEST(ProductCmd, ListCutsDescriptionsAtFortyBytes) {
  Commands c;
  std::string forty(40, 'd'), forty_one = std::string(40, 'e') + "f";
  ASSERT_TRUE(c.Exec({"product", "create", "--name", "a", "--description", forty}).status);
  ASSERT_TRUE(c.Exec({"product", "create", "--name", "b", "--description", forty_one}).status);
  // The cut never splits a character: 36 bytes and a two-byte one.
  ASSERT_TRUE(c.Exec({"product", "create", "--name", "c", "--description",
                      std::string(36, 'u') + "éé" + "xxxx"})
                  .status);
  auto r = c.Exec({"product", "list"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Contains(r.out, forty + " ")) << r.out;
  EXPECT_TRUE(Contains(r.out, std::string(37, 'e') + "...")) << r.out;
  EXPECT_FALSE(Contains(r.out, std::string(38, 'e'))) << r.out;
  EXPECT_TRUE(Contains(r.out, std::string(36, 'u') + "...")) << r.out;
  EXPECT_TRUE(Contains(r.out, "\nPage 1 of 1 (Total: 3 products)\n")) << r.out;
  // The describe table shows it whole, and "-" for no latest version.
  r = c.Exec({"product", "describe", "--name", "b"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Contains(r.out, "PRODUCT DETAILS") || Contains(r.out, "Product Details")) << r.out;
  EXPECT_TRUE(Contains(r.out, forty_one)) << r.out;
  EXPECT_TRUE(Contains(r.out, "│ Latest Version │ -")) << r.out;
  r = c.Exec({"product", "describe", "--name", "b"}, "json");
  EXPECT_FALSE(Contains(r.out, "latestVersion")) << r.out;
  EXPECT_TRUE(r.out.starts_with("{\n   \"product\": {")) << r.out;
}

TEST(ProductCmd, EmptyListsFormatsAndBackendTexts) {
  Commands c;
  auto r = c.Exec({"product", "ls", "--page", "3"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_EQ(r.out, "No products found\n");
  r = c.Exec({"product", "list"}, "json");
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Contains(r.out, "\"products\": []")) << r.out;
  for (const char* format : {"yaml", "JSON"}) {
    r = c.Exec({"product", "list"}, format);
    EXPECT_EQ(r.Error(), "format not implemented");
    EXPECT_EQ(r.out, "");
  }
  // A change is made before the output step refuses the format.
  r = c.Exec({"product", "create", "--name", "esc\x1b[2Jname"}, "yaml");
  EXPECT_EQ(r.Error(), "format not implemented");
  r = c.Exec({"product", "list"});
  EXPECT_TRUE(Contains(r.out, "esc\\x1b[2Jname")) << r.out;
  EXPECT_FALSE(Contains(r.out, "\x1b")) << r.out;
}

TEST(ProductCmd, DeleteAsksEvenWithoutAConsole) {
  Commands c;
  c.console = false;
  ASSERT_TRUE(c.Exec({"product", "create", "--name", "shop"}).status);
  for (const char* answer : {"yes\n", "n\n", "\n", ""}) {
    auto r = c.Exec({"product", "delete", "--name", "shop"}, "table", answer);
    ASSERT_TRUE(r.status) << r.Error();
    EXPECT_EQ(r.out,
              "Are you sure you want to delete product 'shop'?.\nPlease confirm to continue y/N\n"
              "Product deletion cancelled\n")
        << answer;
  }
  EXPECT_TRUE(c.backend.server->CallsOf(kProducts + "Delete").empty());
  auto r = c.Exec({"product", "delete", "--name", "shop"}, "table", "Y\n");
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(r.out.ends_with("Product deleted successfully\n")) << r.out;
  ASSERT_TRUE(c.Exec({"product", "create", "--name", "shop"}).status);
  r = c.Exec({"product", "delete", "--name", "shop", "-y"}, "json");
  EXPECT_EQ(r.out, "{\n   \"success\": true\n}\n");
}

TEST(ProductCmd, UpdateRenamesAndSendsOnlyWhatWasGiven) {
  Commands c;
  ASSERT_TRUE(c.Exec({"product", "create", "--name", "x", "--description", "d"}).status);
  auto r = c.Exec({"product", "update", "--name", "x", "--new-name", "y"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Contains(r.out, "│ Name           │ y ")) << r.out;
  auto upd = c.backend.Requests<pb::ProductsServiceUpdateRequest>(kProducts + "Update");
  ASSERT_EQ(upd.size(), 1u);
  EXPECT_FALSE(upd[0].has_description());
  r = c.Exec({"product", "describe", "--name", "x"});
  EXPECT_EQ(r.Error(), "product \"x\" not found");
}

TEST(ProductVersionCmd, PagingNotesAndChecksInOrder) {
  Commands c;
  ASSERT_TRUE(c.Exec({"product", "create", "--name", "shop"}).status);
  for (int i = 1; i <= 25; ++i)
    ASSERT_TRUE(c.Exec({"product", "version", "create", "--product", "shop", "--name",
                        fmt::format("v{}", i)})
                    .status);
  auto r =
      c.Exec({"product", "version", "list", "--product", "shop", "--page", "2", "--limit", "10"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_FALSE(Contains(r.out, "Page ")) << r.out;
  std::string logs;
  for (const auto& l : r.logs) logs += l + "\n";
  EXPECT_TRUE(Contains(logs, "Showing 11 to 20 of 25 results")) << logs;
  EXPECT_TRUE(Contains(logs, "Next page available: --page 3")) << logs;
  r = c.Exec({"product", "version", "list", "--product", "shop", "--page", "3", "--limit", "10"});
  logs.clear();
  for (const auto& l : r.logs) logs += l + "\n";
  EXPECT_TRUE(Contains(logs, "Showing 21 to 25 of 25 results")) << logs;
  EXPECT_FALSE(Contains(logs, "Next page")) << logs;
  // A page past the last one shows nothing, and says so.
  r = c.Exec({"product", "version", "list", "--product", "shop", "--page", "4", "--limit", "10"});
  logs.clear();
  for (const auto& l : r.logs) logs += l + "\n";
  EXPECT_TRUE(Contains(logs, "Showing 0 of 25 results")) << logs;
  r = c.Exec({"product", "version", "list", "--product", "shop"}, "json");
  EXPECT_TRUE(r.logs.empty());

  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      // The pre-run's page check comes before the required flag.
      {{"product", "version", "list", "--page", "0", "--limit", "0"},
       "page must be greater than or equal to 1"},
      {{"product", "version", "list", "--limit", "0"}, "limit must be greater than or equal to 1"},
      {{"product", "version", "list"}, "required flag(s) \"product\" not set"},
      {{"product", "version", "list", "--page", "2147483648"},
       "invalid argument \"2147483648\" for \"--page\" flag: "},
      {{"product", "version", "attach-project", "--product", "shop", "--version", "v1", "--project",
        "p"},
       "at least one of the flags in the group [project-version track-latest] is required"},
      {{"product", "version", "attach-project", "--product", "shop", "--version", "v1", "--project",
        "p", "--project-version", "1", "--track-latest"},
       "if any flags in the group [project-version track-latest] are set none of the others can "
       "be; [project-version track-latest] were all set"},
      {{"product", "version", "attach-project", "--product", "shop", "--version", "v1", "--project",
        "p", "--track-latest=false"},
       "either --project-version or --track-latest is required"},
  };
  for (const auto& cs : cases) {
    size_t calls = c.backend.CallCount();
    r = c.Exec(cs.args);
    EXPECT_TRUE(r.Error().starts_with(cs.want)) << r.Error();
    EXPECT_EQ(c.backend.CallCount(), calls) << cs.want;
  }
}

TEST(ProductVersionCmd, DescribeUpdateDelete) {
  Commands c;
  ASSERT_TRUE(c.Exec({"product", "create", "--name", "shop"}).status);
  auto r = c.Exec({"product", "version", "create", "--product", "shop", "--name", "v1",
                   "--description", "first"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Contains(r.out, "Product Version Details")) << r.out;
  EXPECT_TRUE(Contains(r.out, "│ Projects    │ -")) << r.out;
  EXPECT_TRUE(r.out.ends_with("┘\n\n")) << r.out;
  r = c.Exec(
      {"product", "version", "update", "--product", "shop", "--version", "v1", "--is-released"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Contains(r.out, "│ Status      │ released")) << r.out;
  r = c.Exec({"product", "version", "update", "--product", "shop", "--version", "v1",
              "--is-released=false"});
  EXPECT_TRUE(Contains(r.out, "│ Status      │ prerelease")) << r.out;
  r = c.Exec({"product", "version", "delete", "--product", "shop", "--version", "v1"}, "table",
             "n\n");
  ASSERT_TRUE(r.status);
  EXPECT_TRUE(r.out.ends_with("Product version deletion cancelled\n")) << r.out;
  EXPECT_TRUE(
      Contains(r.out, "Are you sure you want to delete version 'v1' from product 'shop'?."));
  r = c.Exec({"product", "version", "delete", "--product", "shop", "--version", "v1", "-y"},
             "json");
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace qb::platformcmd
