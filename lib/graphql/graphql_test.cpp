#include "graphql/graphql.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/process.h"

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

// Verdicts and type counts beside graphql-core's parser, where python3 has
// it; its parser reads executable definitions too, which a schema refuses.
TEST(ParseSchema, AgreesWithGraphQLCore) {
  const std::vector<std::string> docs = {
      "type Query { a: Int }",
      "schema { query: Q } scalar S type Q { a(x: [Int!]! = [1], y: In = {a: 1}): S @d } "
      "interface I implements J & K { a: Int } union U = | A | B enum E { X Y } "
      "input In { a: Int = 1 } directive @d(r: String) repeatable on FIELD | OBJECT "
      "extend type Q { b: Int } extend schema @d",
      "\"\"\"\n  doc\n\"\"\" type A { \"f\" b: String }",
      "type A implements B C { a: Int }",
      "type A {}",
      "enum E {}",
      "input I {}",
      "type A { b(): Int }",
      "query { a }",
      "{ a }",
      "fragment F on A { a }",
      "enum E { true }",
      "type A { b: Int = 1 }",
      "scalar S @d(a: $v)",
      "directive @d on",
      "extend directive @d on FIELD",
      "type A { b: [Int }",
      "\"open",
      "scalar 007",
      "union U =",
      "type A @d(a: [1, {b: null}]) { b: Int }",
  };
  std::string input;
  std::vector<std::string> want;
  for (const auto& d : docs) {
    input += d;
    input += '\0';
    auto doc = ParseSchema(d, "t.graphql");
    int types = 0;
    if (doc) {
      for (const auto& def : doc->definitions) types += def.IsType();
    }
    want.push_back(doc ? "ok " + std::to_string(types) : "error");
  }
  const char* kScript = R"(
import sys
from graphql import parse, GraphQLError
from graphql.language import ast
for text in sys.stdin.read().split("\0")[:-1]:
    try:
        doc = parse(text, no_location=True)
    except GraphQLError:
        print("error")
        continue
    if any(isinstance(d, ast.ExecutableDefinitionNode) for d in doc.definitions):
        print("error")
        continue
    print("ok", sum(isinstance(d, ast.TypeDefinitionNode) for d in doc.definitions))
)";
  auto run = base::RunProcess({.argv = {"python3", "-c", kScript},
                               .stdin_text = input,
                               .timeout = std::chrono::seconds(60)});
  if (!run || run->stderr_text.find("No module named") != std::string::npos) {
    GTEST_SKIP() << "python3 with graphql-core is not installed";
  }
  ASSERT_EQ(run->exit_code, 0) << run->stderr_text;
  std::vector<std::string> got;
  for (size_t at = 0, nl; (nl = run->stdout_text.find('\n', at)) != std::string::npos;
       at = nl + 1) {
    got.push_back(run->stdout_text.substr(at, nl - at));
  }
  ASSERT_EQ(got.size(), docs.size()) << run->stdout_text;
  for (size_t i = 0; i < docs.size(); ++i) EXPECT_EQ(want[i], got[i]) << docs[i];
}

}  // namespace
}  // namespace graphql
