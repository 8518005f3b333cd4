#include "base/json_tree.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(JsonTreeTest, RoundTripsNumbersAndSortsKeys) {
  struct Case {
    const char* in;
    const char* compact;
  };
  const Case kCases[] = {
      {R"({"b": 1.50, "a": [1e3, -0.0, 123456789012345678901234567890]})",
       R"({"a":[1e3,-0.0,123456789012345678901234567890],"b":1.50})"},
      {R"({"<>&": "a<b>&c", "x": {}, "y": [], "z": null, "t": true})",
       R"({"<>&":"a<b>&c","t":true,"x":{},"y":[],"z":null})"},
      {"{\"s\": \"line\\nnext\\ttab\\u0001\\u2028 \\\"q\\\" \\\\ \\/ \\u00e9\"}",
       "{\"s\":\"line\\nnext\\ttab\\u0001\\u2028 \\\"q\\\" \\\\ / \xc3\xa9\"}"},
      {R"({"Z": 1, "a": 2, "_": 3})", R"({"Z":1,"_":3,"a":2})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto t = ParseJsonTree(c.in);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(EncodeJsonTree(*t), c.compact);
    auto again = ParseJsonTree(EncodeJsonTree(*t, 2));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *t);
  }
}

TEST(JsonTreeTest, IndentsTwoSpacesPerLevel) {
  auto t = ParseJsonTree(R"({"a": [1, {"b": "c"}], "d": {}})");
  ASSERT_TRUE(t);
  EXPECT_EQ(EncodeJsonTree(*t, 2),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": \"c\"\n    }\n  ],\n  \"d\": {}\n}");
}

TEST(JsonTreeTest, ErrorsSayWhatWentWrong) {
  struct Case {
    std::string in;
    JsonTreeError::Kind kind;
  };
  const Case kCases[] = {
      {"{\"a\":1,\"a\":2}", JsonTreeError::Kind::kDuplicateKey},
      {"{} []", JsonTreeError::Kind::kTrailingContent},
      {"{\"a\":", JsonTreeError::Kind::kSyntax},
      {"", JsonTreeError::Kind::kSyntax},
      {"\"\xff\"", JsonTreeError::Kind::kSyntax},
      {std::string(kJsonTreeMaxDepth + 1, '[') + std::string(kJsonTreeMaxDepth + 1, ']'),
       JsonTreeError::Kind::kSyntax},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in.substr(0, 20));
    auto t = ParseJsonTree(c.in, {.reject_duplicate_keys = true});
    ASSERT_FALSE(t);
    const auto* why = As<JsonTreeError>(t.error());
    ASSERT_NE(why, nullptr);
    EXPECT_EQ(why->kind, c.kind);
  }
  // Without the option the last value wins.
  auto last = ParseJsonTree("{\"a\":1,\"a\":2}");
  ASSERT_TRUE(last);
  EXPECT_EQ(EncodeJsonTree(*last), "{\"a\":2}");
  EXPECT_TRUE(
      ParseJsonTree(std::string(kJsonTreeMaxDepth, '[') + std::string(kJsonTreeMaxDepth, ']')));
}

}  // namespace
}  // namespace base
