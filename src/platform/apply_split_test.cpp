#include "platform/apply_split.h"

#include <gtest/gtest.h>

#include "platform/glob.h"

namespace qb::platform {
namespace {

TEST(SplitYAMLDocumentsTest, DocumentsKindsAndNames) {
  auto docs = SplitYAMLDocuments(
      "kind: Policy\nmetadata:\n  name: p\nspec:\n  embedded: \"1.0\"\n"
      "---\n# only a comment\n---\nkind: Requirement\nmetadata: {name: r}\n---\n"
      "metadata:\n  name: nokind\n---\n");
  ASSERT_TRUE(docs) << docs.error().Message();
  ASSERT_EQ(docs->size(), 3u);
  EXPECT_EQ((*docs)[0].kind, "Policy");
  EXPECT_EQ((*docs)[0].name, "p");
  // Each document alone, and a quoted scalar stays a string.
  EXPECT_EQ((*docs)[0].raw_data.find("Requirement"), std::string::npos);
  EXPECT_NE((*docs)[0].raw_data.find("\"1.0\""), std::string::npos) << (*docs)[0].raw_data;
  EXPECT_EQ((*docs)[1].kind, "Requirement");
  EXPECT_EQ((*docs)[1].name, "r");
  EXPECT_EQ((*docs)[2].kind, "");
  EXPECT_EQ((*docs)[2].name, "nokind");

  auto again = SplitYAMLDocuments((*docs)[0].raw_data);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0].raw_data, (*docs)[0].raw_data);

  auto empty = SplitYAMLDocuments("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(SplitYAMLDocumentsTest, HostileAndBrokenInput) {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'k'; c++)
    bomb += fmt::format("{}: &{} [*{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}]\n", c,
                        c, fmt::arg("p", char(c - 1)));
  std::string deep(10000, '[');
  struct Case {
    std::string input, want;
  } cases[] = {
      {bomb, "decoding YAML document: yaml: document expands beyond its size limit (aliases)"},
      {deep, "decoding YAML document: "},
      {"kind: P\n---\nkind: [\n", "decoding YAML document: "},
      // The position and the sentence, not the parsing library's name.
      {"a: [\n  b: {\n",
       "decoding YAML document: yaml: line 3, column 1: end of map flow not found"},
      {"- a\n- b\n", "extracting document kind: "},
      {"just text\n", "extracting document kind: "},
      {"kind: {a: b}\n", "extracting document kind: "},
      {"kind: P\nmetadata:\n  name: [a]\n", "extracting document kind: "},
      {"kind: P\nspec: {description: &a [*a]}\n",
       "decoding YAML document: yaml: line 2, column 25: the alias refers to a node that "
       "contains it"},
      {"kind: P\nspec: &s\n  deeper:\n    again: *s\n", "decoding YAML document: yaml: line 4"},
      {"kind: P\nspec: {description: [*a]}\n", "decoding YAML document: "},
  };
  for (const auto& c : cases) {
    auto r = SplitYAMLDocuments(c.input);
    ASSERT_FALSE(r) << c.input.substr(0, 60);
    EXPECT_EQ(r.error().Message().rfind(c.want, 0), 0u) << r.error().Message();
  }
  // Aliases within the budget stay aliases.
  auto ok = SplitYAMLDocuments("kind: P\nmetadata:\n  name: &n x\nspec:\n  again: *n\n");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ((*ok)[0].name, "x");
}

TEST(GlobTest, Verdicts) {
  struct Case {
    const char* pattern;
    const char* path;
    bool want;
  } cases[] = {
      {"*.yml", "a.yml", true},
      {"*.yml", "d/a.yml", false},
      {"dir/*.yaml", "dir/a.yaml", true},
      {"dir/*.yaml", "dir/sub/a.yaml", false},
      {"**/*.yaml", "a.yaml", true},
      {"**/*.yaml", "x/y/a.yaml", true},
      {".github/**", ".github/workflows/ci.yml", true},
      {".github/**", ".github", true},
      {".github/**", ".githubx/a", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/xb", false},
      {"**", "any/thing/at/all", true},
      {"?.y?ml", "a.yaml", true},
      {"?.yaml", "ab.yaml", false},
      {"[abc].yaml", "b.yaml", true},
      {"[!abc].yaml", "b.yaml", false},
      {"[a-c]x", "cx", true},
      {"{docs,ci}/*.yml", "ci/a.yml", true},
      {"{docs,ci}/*.yml", "cd/a.yml", false},
      {"{a,{b,c}d}.yml", "cd.yml", true},
      {"a*b", "a/b", false},
      {"a**b", "axxb", true},
      {"[unclosed", "[unclosed", false},
      {"{open", "{open", false},
      {"", "", true},
      {"", "a", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GlobMatch(c.pattern, c.path), c.want) << c.pattern << " " << c.path;
}

TEST(GlobTest, RepeatedStarsStayLinear) {
  std::string pattern;
  for (int i = 0; i < 100; i++) pattern += "**/";
  pattern += "x";
  std::string path;
  for (int i = 0; i < 3000; i++) path += "a/";
  path += "y";
  auto g = Glob::Compile(pattern);
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->Match(path));
  EXPECT_TRUE(g->Match(path.substr(0, path.size() - 1) + "x"));
}

}  // namespace
}  // namespace qb::platform
