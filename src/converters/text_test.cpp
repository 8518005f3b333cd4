#include "converters/text.h"

#include <gtest/gtest.h>

namespace cv = qb::converters;

TEST(SplitCSV, TrimsAndDropsEmptyPieces) {
  struct Case {
    const char* in;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"", {}},    {"prod, ,api", {"prod", "api"}}, {" prod , api ,", {"prod", "api"}},
      {",,,", {}}, {"a b,c", {"a b", "c"}},         {"\tx\n", {"x"}},
  };
  for (const Case& c : kCases) EXPECT_EQ(cv::SplitCSV(c.in), c.want) << c.in;
}

TEST(EscapeControl, KeepsTextAndEscapesControls) {
  EXPECT_EQ(cv::EscapeControl("ok → fine"), "ok → fine");
  EXPECT_EQ(cv::EscapeControl("a\nb\r\t\x1b[2J\x7f"), "a\\nb\\r\\t\\x1b[2J\\x7f");
}
