// Splitting and reading `apply` files, and collecting them from a folder.
#include "admin/apply.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"

namespace qb::admin {
namespace {

TEST(Apply, SplitsOnlyOnExactSeparatorLines) {
  struct Case {
    std::string text;
    std::vector<std::string> chunks;
  } cases[] = {
      {"---\na: 1\n---\n", {"", "a: 1\n", ""}},
      {"a: 1\r\n--- \t\r\nb: 2", {"a: 1\r\n", "b: 2"}},
      {"a: 1\n ---\nb: 2\n", {"a: 1\n ---\nb: 2\n"}},
      {"a: 1\n--- # c\n...\n", {"a: 1\n--- # c\n...\n"}},
      {"", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitYAMLOnDocumentMarkers(c.text), c.chunks) << c.text;
}

TEST(Apply, ReadsKindAndNameOfEachDocument) {
  auto docs = SplitYAMLDocuments(
      "---\r\nkind: Contract\r\nmetadata:\r\n  name: a\r\n---\r\n# only a comment\n---\n"
      "kind: Policy\nmetadata: {name: b}\n");
  ASSERT_TRUE(docs.has_value()) << docs.error().Message();
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[0].kind, "Contract");
  EXPECT_EQ((*docs)[0].raw_data, "kind: Contract\r\nmetadata:\r\n  name: a\r\n");
  EXPECT_EQ((*docs)[1].name, "b");
  struct Bad {
    std::string text, want;
  } bad[] = {
      {"metadata: {name: a}\n", "missing 'kind' field in YAML document"},
      {"kind: Contract\n", "missing 'metadata.name' field in YAML document of kind \"Contract\""},
      {"kind: [a\n", "decoding YAML document: "},
      {"- a\n- b\n", "extracting document kind: "},
      {"kind: {a: 1}\nmetadata: {name: a}\n", "extracting document kind: "},
  };
  for (const auto& b : bad) {
    auto r = SplitYAMLDocuments(b.text);
    ASSERT_FALSE(r.has_value()) << b.text;
    EXPECT_EQ(r.error().Message().rfind(b.want, 0), 0u) << r.error().Message();
  }
}

TEST(Apply, CollectsYAMLFilesInWalkOrder) {
  auto d = base::TempDir::Create("qb-apply");
  ASSERT_TRUE(d.has_value());
  auto p = d->path();
  for (const char* f : {"a.yaml", "b/x.YML", "c.json", "d.yml", ".hidden/e.yaml", "noext"}) {
    std::filesystem::create_directories((p / f).parent_path());
    ASSERT_TRUE(base::WriteFileAtomic(p / f, "x: 1\n").has_value());
  }
  auto files = CollectYAMLFiles(p.string());
  ASSERT_TRUE(files.has_value());
  std::vector<std::string> want = {(p / ".hidden/e.yaml").string(), (p / "a.yaml").string(),
                                   (p / "b/x.YML").string(), (p / "d.yml").string()};
  EXPECT_EQ(*files, want);
  auto one = CollectYAMLFiles((p / "c.json").string());
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->size(), 1u);
  auto missing = CollectYAMLFiles((p / "missing").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message().rfind("accessing path \"", 0), 0u);
  std::filesystem::create_directories(p / "empty");
  auto none = ParseYAMLPath((p / "empty").string());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "no YAML files found in \"" + (p / "empty").string() + "\"");
}

}  // namespace
}  // namespace qb::admin
