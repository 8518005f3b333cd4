#include "graphql/graphql.h"

#include <gtest/gtest.h>

#include <string>

namespace graphql {
namespace {

TEST(ParseSchema, Definitions) {
  auto doc = ParseSchema(R"(
"""
  Books.
    Indented.
"""
type Book implements & Node & Item @key(fields: "id") {
  "The title" title(lang: [String!] = ["en"], opts: Opts = {a: 1, b: [true, null, RED]}): String!
  id: ID!
}
extend interface Node @tag
union U = | Book | Paper
enum E { "a value" A B @deprecated }
input Opts { a: Int = -1.5e3, b: [Boolean] }
directive @key(fields: String!) repeatable on OBJECT | INTERFACE
extend schema @link(url: "u\u00e9") { subscription: S }
)",
                         "s.graphql");
  ASSERT_TRUE(doc) << doc.error().Message();
  ASSERT_EQ(doc->definitions.size(), 7u);
  const Definition& book = doc->definitions[0];
  EXPECT_EQ(book.kind, DefinitionKind::kObject);
  EXPECT_EQ(book.name, "Book");
  EXPECT_EQ(book.description, "Books.\n  Indented.");
  EXPECT_EQ(book.members, (std::vector<std::string>{"title", "id"}));
  EXPECT_TRUE(book.IsType());
  EXPECT_TRUE(doc->definitions[1].extension);
  EXPECT_FALSE(doc->definitions[1].IsType());
  EXPECT_EQ(doc->definitions[2].members, (std::vector<std::string>{"Book", "Paper"}));
  EXPECT_EQ(doc->definitions[3].members, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(doc->definitions[5].kind, DefinitionKind::kDirective);
  EXPECT_EQ(doc->definitions[5].name, "key");
  EXPECT_EQ(doc->definitions[6].kind, DefinitionKind::kSchema);
}

TEST(ParseSchema, FailuresNameTheSourceAndPlace) {
  const struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"query { a }", "s.graphql:1:1: Unexpected Name \"query\""},
      {"type A {\n  b: Int\n", "s.graphql:3:1: Unexpected <EOF>"},
      {"type A { b Int }", "s.graphql:1:12: Expected :, found Name \"Int\""},
      {"enum E { true }", "s.graphql:1:10: Unexpected Name \"true\""},
      {"type A { b: Int = 1 }", "s.graphql:1:17: Unexpected Punctuator \"=\""},
      {"scalar S @d(a: $v)", "s.graphql:1:16: Unexpected Punctuator \"$\""},
      {"\"open", "s.graphql:1:1: Unterminated string"},
      {"type A { b: [[[[Int]]]] }", "s.graphql:1:16: Nesting too deep"},
      {"scalar 007", "s.graphql:1:8: Invalid number"},
      {"directive @d on", "s.graphql:1:16: Unexpected <EOF>"},
      {"extend directive @d on FIELD", "s.graphql:1:8: Unexpected Name \"directive\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = ParseSchema(c.text, "s.graphql", {.max_depth = 2});
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().Message(), c.error);
  }
}

TEST(ParseSchema, DeepInputIsRefusedNotFollowed) {
  std::string deep =
      "type A { b: " + std::string(100000, '[') + "Int" + std::string(100000, ']') + " }";
  auto doc = ParseSchema(deep, "deep.graphql");
  ASSERT_FALSE(doc);
  EXPECT_NE(doc.error().Message().find("Nesting too deep"), std::string::npos);
}

}  // namespace
}  // namespace graphql
