// Integration option schemas: flattening, typed options and validation, with
// the verdicts compared against python3-jsonschema where it is installed.
#include "admin/schema.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/process.h"

namespace qb::admin {
namespace {

JSONSchema Load(const std::string& raw) {
  JSONSchema s;
  s.raw = raw;
  auto c = CompileJSONSchema(raw);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
  if (!c) return s;
  s.parsed = std::move(*c);
  auto st = CalculatePropertiesMap(*s.parsed, &s.properties);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Message());
  return s;
}

const char* kSchema = R"({
  "type": "object",
  "required": ["url", "server"],
  "properties": {
    "url": {"type": "string", "format": "uri", "description": "where"},
    "ratio": {"type": "number", "default": 30.0},
    "count": {"type": "integer"},
    "on": {"type": "boolean", "default": false},
    "token": {"type": "string", "default": "ignored", "writeOnly": true},
    "server": {"type": "object", "properties": {"host": {"type": "string"}, "port": {"type": "integer", "default": 8080}}}
  },
  "additionalProperties": false
})";

TEST(Schema, FlattensNestedRefsAndAllOf) {
  JSONSchema s = Load(kSchema);
  ASSERT_EQ(s.properties.size(), 8u);
  EXPECT_EQ(s.properties["url"].format, "uri");
  EXPECT_TRUE(s.properties["url"].required);
  EXPECT_EQ(s.properties["ratio"].default_value, "30.0");
  EXPECT_EQ(s.properties["on"].default_value, "false");
  EXPECT_EQ(s.properties["token"].default_value, "ignored");
  EXPECT_EQ(s.properties["port"].default_value, "8080");
  EXPECT_EQ(s.properties["server"].type, "object");

  JSONSchema r = Load(R"({"$ref": "#/$defs/a", "$defs": {"a": {"allOf": [
      {"properties": {"x": {"type": "string"}}},
      {"properties": {"x": {"type": "integer"}, "y": {"type": "boolean"}}}]}}})");
  EXPECT_EQ(r.properties.size(), 2u);
  EXPECT_EQ(r.properties["x"].type, "integer");  // the later part wins

  // A cyclic reference ends its branch; a 10,000-link chain fails cleanly.
  JSONSchema cyc = Load(R"({"$ref": "#/$defs/n", "$defs": {"n": {"properties":
      {"child": {"$ref": "#/$defs/n"}, "name": {"type": "string"}}}}})");
  EXPECT_EQ(cyc.properties.size(), 2u);
  std::string defs;
  for (int i = 0; i < 10000; i++)
    defs += "\"d" + std::to_string(i) + "\":{\"properties\":{\"p" + std::to_string(i) +
            "\":{\"$ref\":\"#/$defs/d" + std::to_string(i + 1) + "\"}}},";
  std::string deep = "{\"$ref\":\"#/$defs/d0\",\"$defs\":{" + defs + "\"d10000\":{}}}";
  auto compiled = CompileJSONSchema(deep);
  if (compiled) {
    SchemaPropertiesMap props;
    auto st = CalculatePropertiesMap(*compiled, &props);
    EXPECT_FALSE(st.has_value());
  }
}

TEST(Schema, OptionsAreTypedByTheirInputs) {
  JSONSchema s = Load(kSchema);
  struct Case {
    std::vector<std::string> opts;
    std::string want_json;  // empty: failure
    std::string want_error;
  } cases[] = {
      {{"ratio=0.1", "count=-3", "on=TRUE", "url=u"},
       R"({"count":-3,"on":true,"ratio":0.10000000149011612,"url":"u"})",
       ""},
      {{"filter=environment=prod,team=security"},
       R"({"filter":"environment=prod,team=security"})",
       ""},
      {{"url=a", "url=b"}, R"({"url":"b"})", ""},
      {{"ratio=3"}, R"({"ratio":3.0})", ""},
      {{"debug"}, "", "invalid option \"debug\", the expected format is key=value"},
      {{"count=1.5"}, "", "invalid option \"1.5\", the expected format is \"integer\""},
      {{"on=yes"}, "", "invalid option \"yes\", the expected format is \"boolean\""},
  };
  for (const auto& c : cases) {
    auto m = ParseKeyValOpts(c.opts, s.properties);
    if (c.want_json.empty()) {
      ASSERT_FALSE(m.has_value()) << c.opts[0];
      EXPECT_EQ(m.error().Message(), c.want_error);
    } else {
      ASSERT_TRUE(m.has_value()) << m.error().Message();
      EXPECT_EQ(base::Json::parse(m->dump()), base::Json::parse(c.want_json)) << m->dump();
    }
  }
}

TEST(Schema, ValidationReportsTheLastBasicEntry) {
  JSONSchema s = Load(kSchema);
  auto r = ParseAndValidateOpts({"url=https://x.test"}, s);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("server"), std::string::npos) << r.error().Message();
  EXPECT_EQ(r.error().Message().find("\n"), std::string::npos) << r.error().Message();
  r = ParseAndValidateOpts({"x"}, s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "failed to parse options: invalid option \"x\", the expected format is key=value");
  // Formats are asserted.
  JSONSchema f = Load(R"({"properties": {"u": {"type": "string", "format": "uri"}}})");
  EXPECT_FALSE(ParseAndValidateOpts({"u=not a uri"}, f).has_value());
  EXPECT_TRUE(ParseAndValidateOpts({"u=https://ok.test/x"}, f).has_value());
  EXPECT_FALSE(CompileJSONSchema("not json").has_value());
  EXPECT_FALSE(CompileJSONSchema("").has_value());
}

// The same verdicts as an independent validator.
TEST(Schema, VerdictsAgreeWithPythonJsonschema) {
  if (!std::filesystem::exists("/usr/lib/python3/dist-packages/jsonschema"))
    GTEST_SKIP() << "python3-jsonschema is not installed";
  struct Case {
    std::string schema;
    std::vector<std::string> opts;
  } cases[] = {
      {kSchema, {"url=https://x.test", "server=s"}},
      {kSchema, {"url=https://x.test"}},
      {kSchema, {"url=https://x.test", "server=s", "extra=1"}},
      {R"({"properties": {"n": {"type": "integer", "minimum": 3}}})", {"n=2"}},
      {R"({"properties": {"n": {"type": "integer", "minimum": 3}}})", {"n=3"}},
      {R"({"properties": {"e": {"type": "string", "format": "email"}}})", {"e=a@b.test"}},
      {R"({"properties": {"e": {"type": "string", "format": "email"}}})", {"e=nope"}},
      {R"({"properties": {"b": {"type": "boolean"}}, "required": ["b"]})", {"b=0"}},
      {R"({"properties": {"s": {"type": "string", "pattern": "^a+$"}}})", {"s=aab"}},
  };
  // One peer run for the whole table: a JSON list of [schema, document].
  base::Json pairs = base::Json::array();
  std::vector<bool> ours;
  for (const auto& c : cases) {
    JSONSchema s = Load(c.schema);
    auto m = ParseKeyValOpts(c.opts, s.properties);
    ASSERT_TRUE(m.has_value());
    ours.push_back(ParseAndValidateOpts(c.opts, s).has_value());
    pairs.push_back({base::Json::parse(c.schema), *m});
  }
  auto r = base::RunProcess({.argv = {"python3", "-c",
                                      "import json,sys,jsonschema\n"
                                      "for s,d in json.load(sys.stdin):\n"
                                      "  v=jsonschema.Draft202012Validator(s,format_checker="
                                      "jsonschema.Draft202012Validator.FORMAT_CHECKER)\n"
                                      "  print('valid' if v.is_valid(d) else 'invalid')\n"},
                             .stdin_text = pairs.dump()});
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->exit_code, 0) << r->stderr_text;
  std::string want;
  for (bool v : ours) want += v ? "valid\n" : "invalid\n";
  EXPECT_EQ(r->stdout_text, want);
}

}  // namespace
}  // namespace qb::admin
