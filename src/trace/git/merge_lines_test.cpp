#include "trace/git/merge_lines.h"

#include <gtest/gtest.h>

namespace qb::trace::git {
namespace {

using Lines = std::vector<std::string>;

TEST(MergeLinesTest, LinesNewToMerge) {
  struct Case {
    const char* name;
    std::string result;
    std::vector<std::optional<std::string>> parents;
    Lines added, removed;
  } const kCases[] = {
      {"a resolution beyond both",
       "resolved\nkept\n",
       {"ours\nkept\n", "theirs\nkept\n"},
       {"resolved"},
       {}},
      {"the merged branch's version taken",
       "theirs\nkept\n",
       {"ours\nkept\n", "theirs\nkept\n"},
       {},
       {}},
      {"each side's line kept", "ours\ntheirs\n", {"ours\n", "theirs\n"}, {}, {}},
      {"a line both hold dropped", "new\n", {"both\nours\n", "both\ntheirs\n"}, {"new"}, {"both"}},
      {"a line one side dropped is no removal", "both\n", {"both\nours\n", "both\n"}, {}, {}},
      {"a copy more than any parent holds", "x\nx\nx\n", {"x\n", "x\nx\n"}, {"x"}, {}},
      {"a file no parent has", "a\nb", {std::nullopt, std::nullopt}, {"a", "b"}, {}},
      {"a file only one parent has", "a\nb\n", {std::nullopt, "a\n"}, {"b"}, {}},
      {"carriage returns stay", "r\r\n", {"o\r\n", "t\r\n"}, {"r\r"}, {}},
      {"an octopus", "a\nb\nc\nd\n", {"a\n", "b\n", "c\n"}, {"d"}, {}},
  };
  for (const Case& c : kCases) {
    FileLines f = LinesNewToMerge("f.txt", c.result, c.parents);
    EXPECT_EQ(f.path, "f.txt") << c.name;
    EXPECT_EQ(f.added, c.added) << c.name;
    EXPECT_EQ(f.removed, c.removed) << c.name;
  }
}

TEST(MergeLinesTest, ParseParentList) {
  const std::string a(40, 'a'), b(40, 'b'), c(64, 'c');
  struct Case {
    std::string text;
    bool ok;
    Lines want;
  } const kCases[] = {
      {a + " " + b + " " + std::string(40, 'd') + "\n", true, {b, std::string(40, 'd')}},
      {a + "\n", true, {}},
      {c + " " + c + "\n", true, {c}},
      {"", false, {}},
      {a + " nothex\n", false, {}},
      {"-a " + b + "\n", false, {}},
  };
  for (const Case& k : kCases) {
    auto got = ParseParentList(k.text);
    ASSERT_EQ(got.has_value(), k.ok) << k.text;
    if (k.ok) {
      EXPECT_EQ(*got, k.want) << k.text;
    }
  }
}

TEST(MergeLinesTest, ParseMergeHeads) {
  const std::string a(40, 'a'), b(40, 'b');
  EXPECT_EQ(ParseMergeHeads(a + "\n" + b + "\n"), (Lines{a, b}));
  EXPECT_EQ(ParseMergeHeads(a + "\n--upload-pack=x\n\n"), (Lines{a}));
  EXPECT_EQ(ParseMergeHeads(""), Lines{});
}

}  // namespace
}  // namespace qb::trace::git
