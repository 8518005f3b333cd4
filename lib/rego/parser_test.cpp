#include <gtest/gtest.h>

#include "rego/ast.h"

namespace rego {
namespace {

TEST(Parser, ParsesLanguageForms) {
  const char* kModule = R"(# METADATA
# title: example
# entrypoint: true
package a.b["x-y"]

import rego.v1
import data.lib as l

default allow := false

allow if {
  some x in input.xs
  x > 1
  not deny
}

deny contains msg if { msg := "no" }
obj[k] := v if { some k, v in {"a": 1} }
p.q.r := 1
f(x) := y if { y := x + 1 } else := 0
s := {1, 2} | {3}
c := [x | some x in [1, 2]; x > 1]
e if every x in [1] { x == 1 }
t if { input.a with input as {"a": 1} }
raw := `a\b`
)";
  auto m = ParseModule("p.rego", kModule);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->package, (std::vector<std::string>{"a", "b", "x-y"}));
  ASSERT_EQ(m->imports.size(), 2u);
  EXPECT_EQ(m->imports[1].alias, "l");
  EXPECT_EQ(m->rules.size(), 11u);
  EXPECT_TRUE(m->rules[0]->is_default);
  EXPECT_EQ(m->rules[2]->kind, RuleKind::kPartialSet);
  EXPECT_EQ(m->rules[5]->kind, RuleKind::kFunction);
  EXPECT_TRUE(m->rules[5]->else_rule);
  EXPECT_TRUE(m->package_annotations && m->package_annotations->entrypoint);
  EXPECT_FALSE(m->comments.empty());
}

TEST(Parser, ReportsErrorPositions) {
  struct Case {
    const char* text;
    int row, col;
  } cases[] = {
      {"package p\n\np if {\n  x := \n}\n", 5, 1},
      {"package p\nq := [1, 2\n", 3, 1},
      {"pkg p\n", 1, 1},
      {"package p\np {\n  true\n}\n", 2, 3},  // v1 needs `if`
      {"package p\nx := \"abc\n", 2, 6},
      {"package p\nx := 1 ~ 2\n", 2, 8},
      {"package p\ndefault x := 1\nelse := 2\n", 3, 1},  // a default rule has no else
  };
  for (const auto& c : cases) {
    auto m = ParseModule("t.rego", c.text);
    ASSERT_FALSE(m) << c.text;
    const RegoError* e = FirstRegoError(m.error());
    ASSERT_TRUE(e) << m.error().Message();
    EXPECT_EQ(e->code, "rego_parse_error");
    EXPECT_EQ(e->loc.row, c.row) << c.text << " -> " << m.error().Message();
    EXPECT_EQ(e->loc.col, c.col) << c.text << " -> " << m.error().Message();
    EXPECT_EQ(e->loc.FileName(), "t.rego");
  }
}

TEST(Parser, VersionZeroRules) {
  ParseOptions v0;
  v0.version = RegoVersion::kV0;
  auto m = ParseModule("t.rego", "package p\np[x] { x := 1 }\nq { true }\n", v0);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->rules[0]->kind, RuleKind::kPartialSet);
  EXPECT_FALSE(ParseModule("t.rego", "package p\nq { true }\n"));
}

TEST(Parser, DepthLimitStopsHostileNesting) {
  std::string text = "package p\nx := " + std::string(20000, '[') + "\n";
  auto m = ParseModule("t.rego", text);
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().Message().find("nesting depth"), std::string::npos);
}

TEST(Parser, ValueTerms) {
  auto v = ParseValueTerm(R"({"foo": {{1}}, "n": -2})");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->ToString(), R"({"foo": {{1}}, "n": -2})");
}

}  // namespace
}  // namespace rego
