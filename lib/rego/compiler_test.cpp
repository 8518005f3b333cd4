#include <gtest/gtest.h>

#include "rego/policy.h"

namespace rego {
namespace {

base::Result<std::shared_ptr<const Policy>> BuildPolicy(const std::string& text,
                                                        CompileOptions opts = {}) {
  auto m = ParseModule("c.rego", text);
  if (!m) return std::unexpected(m.error());
  return Policy::Compile({*m}, opts);
}

TEST(Compiler, ReportsCodedErrors) {
  struct Case {
    const char* text;
    const char* code;
    const char* message;  // part of the text
    int row;
  } cases[] = {
      {"package p\np if { x > 1 }\n", "rego_unsafe_var_error", "var x is unsafe", 2},
      {"package p\np contains y if { not q[y] }\nq := {1}\n", "rego_unsafe_var_error",
       "var y is unsafe", 2},
      {"package p\np := x if { true }\n", "rego_unsafe_var_error", "var x is unsafe", 2},
      {"package p\np if { nosuch.fn(1) }\n", "rego_type_error", "undefined function nosuch.fn", 2},
      {"package p\np if q\nq if p\n", "rego_recursion_error", "is recursive", 0},
      {"package p\np := 1\np contains 2\n", "rego_type_error", "conflicting rules data.p.p found",
       3},
      {"package p\ndefault p := 1\ndefault p := 2\n", "rego_type_error", "multiple default rules",
       3},
      {"package p\np if count(1, 2, 3)\n", "rego_type_error", "arity mismatch", 2},
      {"package p\np if upper(1)\n", "rego_type_error",
       "upper: invalid argument(s)\n\thave: (number)\n\twant: (string)", 2},
      {"package p\np if {\n  x := object.get([1], 0, null)\n}\n", "rego_type_error",
       "object.get: invalid argument(s)\n\thave: (array<number>, number, null)", 3},
  };
  for (const auto& c : cases) {
    auto p = BuildPolicy(c.text);
    ASSERT_FALSE(p) << c.text;
    const RegoError* e = FirstRegoError(p.error());
    ASSERT_TRUE(e) << p.error().Message();
    EXPECT_EQ(e->code, c.code) << c.text << ": " << p.error().Message();
    EXPECT_NE(p.error().Message().find(c.message), std::string::npos) << p.error().Message();
    if (c.row) {
      EXPECT_EQ(e->loc.row, c.row) << p.error().Message();
    }
  }
}

// Operands whose type shows only when evaluated are left to the built-in.
TEST(Compiler, AcceptsOperandsOfTheDeclaredOrUnknownType) {
  const char* texts[] = {
      "package p\np if upper(\"a\")\n",
      "package p\np if upper(input.x)\n",
      "package p\np if {\n  x := object.get({\"a\": input.y}, \"a\", null)\n}\n",
      "package p\np if {\n  x := object.get({k: 1 | some k in input.ks}, \"a\", null)\n}\n",
  };
  for (const char* text : texts) {
    auto p = BuildPolicy(text);
    EXPECT_TRUE(p) << text << ": " << p.error().Message();
  }
}

TEST(Compiler, ReordersForSafety) {
  auto p = BuildPolicy("package p\nq contains x if { x > 1; x := input.v }\n");
  ASSERT_TRUE(p) << p.error().Message();
  EvalOptions o;
  o.input = Value::Object({{Value::Str("v"), Value::Int(3)}});
  auto rows = (*p)->Query("data.p.q", o);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->at(0).expressions[0].value.ToString(), "{3}");
}

TEST(Compiler, CallsOutsideTheCapabilitySetAreUndefinedFunctions) {
  CompileOptions opts;
  opts.allowed_builtins = std::set<std::string>{"count"};
  auto ok = BuildPolicy("package p\np := count([1])\n", opts);
  EXPECT_TRUE(ok) << ok.error().Message();
  auto bad = BuildPolicy("package p\np := upper(\"a\")\n", opts);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("rego_type_error: undefined function upper"),
            std::string::npos)
      << bad.error().Message();
}

}  // namespace
}  // namespace rego

namespace rego {
namespace {

// In version 0 a package may define rules and functions named like the
// operators' built-ins: named calls reach them, operators stay built-in.
TEST(Compiler, PackageNamesShadowOperatorBuiltinsInVersionZero) {
  const char* kModule = R"(package test
gt = 5
mul(a, b) = c { c := a + b }
div(x) = y { y := x / 2 }
lt(a, b) { a > b }
p = x { x := gt + 1 }
q = x { x := mul(2, 3) }
r = x { x := 2 * 3 }
s = x { x := div(8) }
t { lt(3, 2) }
u { 1 < 2 }
)";
  ParseOptions po;
  po.version = RegoVersion::kV0;
  auto m = ParseModule("v0.rego", kModule, po);
  ASSERT_TRUE(m) << m.error().Message();
  auto p = Policy::Compile({*m});
  ASSERT_TRUE(p) << p.error().Message();
  auto rows = (*p)->Query("x := data.test", {});
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);
  const Value& v = (*rows)[0].bindings.begin()->second;
  const std::pair<const char*, const char*> kWant[] = {
      {"gt", "5"}, {"p", "6"}, {"q", "5"}, {"r", "6"}, {"s", "4"}, {"t", "true"}, {"u", "true"}};
  for (auto [k, want] : kWant) EXPECT_EQ(v.Get(Value::Str(k)).ToString(), want) << k;
}

}  // namespace
}  // namespace rego
