#include "converters/jsonio.h"

#include <gtest/gtest.h>

namespace cv = qb::converters;

// The streaming writer must give WriteDocument's bytes, or a report written
// in pieces would differ from the same report built whole.
TEST(PrettyWriter, WritesWhatWriteDocumentWrites) {
  const char* kDocs[] = {
      R"({})",
      R"([])",
      R"({"a": [], "b": {}, "c": [[], {}, [1, [2, {"x": null}]]]})",
      R"({"s": "quote \" back \\ ctl \b\f\n\r\t \u0001 \u001f del \u007f <a href='x'>&amp;</a> é → 😀"})",
      R"({"n": [0, -1, 9223372036854775807, -9223372036854775808, 18446744073709551615, true, false]})",
      R"({"f": 1.50, "h": -0.0, "k": 3.0e-7})",
      R"([{"id": -1, "nested": {"deep": [{"deeper": [{}]}]}}, "tail"])",
  };
  for (const char* doc : kDocs) {
    auto parsed = cv::ParseAnswer(doc);
    ASSERT_TRUE(parsed) << doc;
    std::string streamed;
    cv::PrettyWriter w(streamed);
    w.Value(*parsed);
    EXPECT_EQ(streamed, cv::WriteDocument(*parsed)) << doc;
  }
  // Strings that are not UTF-8 get the serializer's own replacement.
  base::Json broken = base::Json::object();
  broken["k\xff"] = std::string("a\xc3(b\xed\xa0\x80z\xf0\x9f\x98");
  std::string streamed;
  cv::PrettyWriter w(streamed);
  w.Value(broken);
  EXPECT_EQ(streamed, cv::WriteDocument(broken));
}

TEST(PrettyWriter, ContinuesAtTheGivenIndentation) {
  auto doc = cv::ParseAnswer(R"({"outer": {"list": [{"a": 1}, {"b": [2]}]}})");
  ASSERT_TRUE(doc);
  std::string whole = cv::WriteDocument(*doc);
  // The list's items written alone, as a splice into the enclosing text.
  std::string items;
  cv::PrettyWriter w(items, 4);
  w.BeginArray();
  for (const auto& e : (*doc)["outer"]["list"]) w.Value(e);
  w.EndArray();
  EXPECT_NE(whole.find("\"list\": " + items + "\n"), std::string::npos) << whole << "\n" << items;
}
