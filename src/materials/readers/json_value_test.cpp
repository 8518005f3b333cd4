#include "materials/readers/json_value.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "rego/json.h"

namespace qb::materials {
namespace {

// Whatever the one-parse reader takes, the document reader takes too and
// sees the same tree; what it leaves to the document reader is exactly what
// the two could disagree on.
TEST(ReadJSONValue, TakesOnlyWhatTheDocumentReaderReadsAlike) {
  struct Case {
    std::string text;
    bool taken;
  } cases[] = {
      {R"({"b":[1,2.50,-0,1e2,true,null],"a":{"c":"\u00e9\ud83d\ude00x"}})", true},
      {"  [] ", true},
      {"\xef\xbb\xbf{}", true},     // both readers skip a byte-order mark
      {R"({"a":1,"a":2})", false},  // repeated names: the readers keep different ones
      {R"({"x":{"k":1,"j":2,"k":3}})", false},
      {"[1e400]", false},        // past a double
      {R"(["\ud800"])", false},  // a lone surrogate
      {"[\"\xff\"]", false},
      {"[\"a\x01\"]", false},
      {"[01]", false},
      {"[1] x", false},
      {"[1", false},
      {"", false},
      {std::string(1001, '[') + std::string(1001, ']'), false},
      {std::string(1000, '[') + std::string(1000, ']'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto value = ReadJSONValue(c.text);
    ASSERT_EQ(value.has_value(), c.taken);
    if (!value) continue;
    auto doc = jsonschema::Document::Parse(c.text);
    ASSERT_TRUE(doc) << doc.error().Message();
    // Printed back through the instance view, the tree is the text's.
    EXPECT_TRUE(*rego::ParseJson(base::Json::parse(c.text).dump()) == *value);
  }
}

TEST(ReadJSONValue, InstanceViewReadsEveryKind) {
  auto v = ReadJSONValue(R"({"s":"text","n":[3, -1.50, 12345678901234567890],"b":false,"z":null})");
  ASSERT_TRUE(v);
  jsonschema::Instance root = InstanceOf(*v);
  ASSERT_EQ(root.GetKind(), jsonschema::Kind::kObject);
  ASSERT_EQ(root.Size(), 4u);
  EXPECT_EQ(root.Key(0), "b");  // sorted by name
  EXPECT_EQ(root.Find("s").String(), "text");
  EXPECT_EQ(root.Find("b").GetKind(), jsonschema::Kind::kBoolean);
  EXPECT_FALSE(root.Find("b").Boolean());
  EXPECT_EQ(root.Find("z").GetKind(), jsonschema::Kind::kNull);
  EXPECT_FALSE(root.Find("absent").Valid());
  jsonschema::Instance n = root.Find("n");
  ASSERT_EQ(n.Size(), 3u);
  std::string scratch;
  EXPECT_EQ(n.Item(0).NumberText(scratch), "3");
  EXPECT_EQ(n.Item(1).NumberText(scratch), "-1.5");
  EXPECT_EQ(n.Item(2).NumberText(scratch), "12345678901234567890");
}

// The bisection over sorted members finds what the walk over names finds,
// also where names of other kinds (which read as "") sort among them.
TEST(ReadJSONValue, FindAgreesWithTheWalkOverNames) {
  using rego::Value;
  const Value objects[] = {
      *ReadJSONValue(R"({"b":1,"a":2,"":3,"ab":4,"c":{"a":5}})"),
      *ReadJSONValue("{}"),
      Value::Object({{Value::Int(7), Value::Str("seven")},
                     {Value::Null(), Value::Int(0)},
                     {Value::Str(""), Value::Int(1)},
                     {Value::Str("z"), Value::Int(2)},
                     {Value::Array({}), Value::Int(3)}}),
      Value::Object({{Value::Int(7), Value::Str("seven")}, {Value::Str("a"), Value::Int(1)}}),
  };
  const std::string_view names[] = {"", "a", "ab", "b", "c", "z", "aa", "zz", "0", "7"};
  for (const Value& object : objects) {
    jsonschema::Instance root = InstanceOf(object);
    for (std::string_view name : names) {
      SCOPED_TRACE(object.ToString() + " " + std::string(name));
      const void* walked = nullptr;
      for (size_t i = 0; i < root.Size() && !walked; ++i)
        if (root.Key(i) == name) walked = root.Member(i).Node();
      EXPECT_EQ(root.Find(name).Node(), walked);
    }
  }
}

}  // namespace
}  // namespace qb::materials
