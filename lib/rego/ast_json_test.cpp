#include "rego/ast_json.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "rego/json.h"
#include "rego/policy.h"

namespace rego {
namespace {

// rego.parse_module's answer for `text`, or the error of a strict evaluation.
base::Result<Value> ParseModuleBuiltin(const std::string& text) {
  auto m = ParseModule("t.rego", "package t\n");
  auto p = Policy::Compile({*m});
  EvalOptions o;
  o.input = Value::Object({{Value::Str("m"), Value::Str(text)}});
  o.strict_builtin_errors = true;
  auto rows = (*p)->Query(R"(x := rego.parse_module("p.rego", input.m))", o);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return base::Fail("undefined");
  return (*rows)[0].bindings.begin()->second;
}

// Shorthands for the expected trees.
std::string V(const char* name) { return fmt::format(R"({{"type": "var", "value": "{}"}})", name); }
std::string S(const char* s) { return fmt::format(R"({{"type": "string", "value": "{}"}})", s); }
std::string N(int n) { return fmt::format(R"({{"type": "number", "value": {}}})", n); }
std::string Ref(std::initializer_list<std::string> items) {
  return fmt::format(R"({{"type": "ref", "value": [{}]}})", fmt::join(items, ", "));
}
const std::string kTrue = R"({"type": "boolean", "value": true})";
const std::string kTrueBody = R"([{"index": 0, "terms": {"type": "boolean", "value": true}}])";

TEST(AstJson, RulesAsTheReferenceWritesThem) {
  struct Case {
    const char* rule;  // after "package p\n\n"
    std::string want;  // the first rule
  };
  const Case cases[] = {
      {"x := 1", R"({"head": {"name": "x", "ref": [)" + V("x") + R"(], "value": )" + N(1) +
                     R"(, "assign": true}, "body": )" + kTrueBody + "}"},
      {"default allow := false",
       R"({"default": true, "head": {"name": "allow", "ref": [)" + V("allow") +
           R"(], "value": {"type": "boolean", "value": false}, "assign": true}, "body": )" +
           kTrueBody + "}"},
      {"allow if input.ok",
       R"({"head": {"name": "allow", "ref": [)" + V("allow") + R"(], "value": )" + kTrue +
           R"(}, "body": [{"index": 0, "terms": )" + Ref({V("input"), S("ok")}) + "}]}"},
      {"deny contains msg if msg := \"no\"",
       R"({"head": {"name": "deny", "ref": [)" + V("deny") + R"(], "key": )" + V("msg") +
           R"(}, "body": [{"index": 0, "terms": [)" + Ref({V("assign")}) + ", " + V("msg") + ", " +
           S("no") + "]}]}"},
      {"a.b[c] := 1 if c := \"k\"",
       R"({"head": {"ref": [)" + V("a") + ", " + S("b") + ", " + V("c") + R"(], "value": )" + N(1) +
           R"(, "assign": true}, "body": [{"index": 0, "terms": [)" + Ref({V("assign")}) + ", " +
           V("c") + ", " + S("k") + "]}]}"},
      {"f(x) := x * 2", R"({"head": {"name": "f", "ref": [)" + V("f") + R"(], "args": [)" + V("x") +
                            R"(], "value": {"type": "call", "value": [)" + Ref({V("mul")}) + ", " +
                            V("x") + ", " + N(2) + R"(]}, "assign": true}, "body": )" + kTrueBody +
                            "}"},
      {"x := 1 if false\nelse := 2",
       R"({"head": {"name": "x", "ref": [)" + V("x") + R"(], "value": )" + N(1) +
           R"(, "assign": true}, "body": [{"index": 0, "terms": {"type": "boolean", "value": false}}], )"
           R"("else": {"head": {"name": "x", "ref": [)" +
           V("x") + R"(], "value": )" + N(2) + R"(, "assign": true}, "body": )" + kTrueBody + "}}"},
      {"r if {\n\tsome k, v in input.m\n\tnot v\n\tevery y in [1] { y }\n\tf(1) with input as "
       "{\"a\": null}\n}",
       R"({"head": {"name": "r", "ref": [)" + V("r") + R"(], "value": )" + kTrue +
           R"(}, "body": [)"
           R"({"index": 0, "terms": {"symbols": [{"type": "call", "value": [)" +
           Ref({V("internal"), S("member_3")}) + ", " + V("k") + ", " + V("v") + ", " +
           Ref({V("input"), S("m")}) +
           R"(]}]}}, )"
           R"({"index": 1, "negated": true, "terms": )" +
           V("v") + "}, " + R"({"index": 2, "terms": {"key": null, "value": )" + V("y") +
           R"(, "domain": {"type": "array", "value": [)" + N(1) +
           R"(]}, "body": [{"index": 0, "terms": )" + V("y") + "}]}}, " +
           R"({"index": 3, "terms": [)" + Ref({V("f")}) + ", " + N(1) +
           R"(], "with": [{"target": )" + Ref({V("input")}) +
           R"(, "value": {"type": "object", "value": [[)" + S("a") +
           R"(, {"type": "null", "value": {}}]]}}]}]})"},
      {"c := [x | some x in {1}]",
       R"({"head": {"name": "c", "ref": [)" + V("c") +
           R"(], "value": {"type": "arraycomprehension", "value": {"term": )" + V("x") +
           R"(, "body": [{"index": 0, "terms": {"symbols": [{"type": "call", "value": [)" +
           Ref({V("internal"), S("member_2")}) + ", " + V("x") + R"(, {"type": "set", "value": [)" +
           N(1) + R"(]}]}]}}]}}, "assign": true}, "body": )" + kTrueBody + "}"},
  };
  for (const auto& c : cases) {
    auto v = ParseModuleBuiltin(std::string("package p\n\n") + c.rule + "\n");
    ASSERT_TRUE(v) << c.rule << ": " << v.error().Message();
    auto want = ParseJson(c.want);
    ASSERT_TRUE(want) << c.want;
    EXPECT_EQ(v->Get(Value::Str("rules")).Get(Value::Int(0)), *want)
        << c.rule << "\n got " << v->Get(Value::Str("rules")).Get(Value::Int(0)).ToJson();
  }
}

TEST(AstJson, PackageImportsAnnotationsAndComments) {
  auto v = ParseModuleBuiltin(R"(# METADATA
# title: Checks
# authors: [Jane <jane@example.com>]
package acme.checks

import rego.v1
import data.lib.strings as s
import input.user

# note
x := 1
)");
  ASSERT_TRUE(v) << v.error().Message();
  auto want = ParseJson(
      R"({"package": {"path": [)" + V("data") + ", " + S("acme") + ", " + S("checks") +
      R"(]},)"
      R"("imports": [{"path": )" +
      Ref({V("rego"), S("v1")}) + R"(}, {"path": )" + Ref({V("data"), S("lib"), S("strings")}) +
      R"(, "alias": "s"}, {"path": )" + Ref({V("input"), S("user")}) +
      R"(}],)"
      R"("annotations": [{"scope": "package", "title": "Checks",
                          "authors": [{"name": "Jane", "email": "jane@example.com"}]}],)"
      R"("comments": [
         {"Text": "IE1FVEFEQVRB", "Location": {"file": "p.rego", "row": 1, "col": 1}},
         {"Text": "IHRpdGxlOiBDaGVja3M=", "Location": {"file": "p.rego", "row": 2, "col": 1}},
         {"Text": "IGF1dGhvcnM6IFtKYW5lIDxqYW5lQGV4YW1wbGUuY29tPl0=", "Location": {"file": "p.rego", "row": 3, "col": 1}},
         {"Text": "IG5vdGU=", "Location": {"file": "p.rego", "row": 10, "col": 1}}]})");
  ASSERT_TRUE(want);
  Value got = *v;
  for (const char* key : {"package", "imports", "annotations", "comments"})
    EXPECT_EQ(got.Get(Value::Str(key)), want->Get(Value::Str(key)))
        << key << "\n got " << got.Get(Value::Str(key)).ToJson();
}

TEST(AstJson, ParseErrorsAreBuiltinErrors) {
  auto v = ParseModuleBuiltin("package p\n\nx := }\n");
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().Message().find("rego_parse_error"), std::string::npos) << v.error().Message();
  EXPECT_NE(v.error().Message().find("p.rego:3"), std::string::npos) << v.error().Message();
}

}  // namespace
}  // namespace rego
