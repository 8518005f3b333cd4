#include "converters/text.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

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

// A server's error body is quoted in one line of a message: its line
// breaks and terminal commands are shown, not obeyed.
TEST(EscapeControl, KeepsTextAndEscapesControls) {
  EXPECT_EQ(base::EscapeControl("ok → fine", false), "ok → fine");
  EXPECT_EQ(base::EscapeControl("a\nb\r\t\x1b[2J\x7f", false), "a\\nb\\r\\t\\x1b[2J\\x7f");
  EXPECT_EQ(base::EscapeControl("csi \xc2\x9b"
                                "2J",
                                false),
            "csi \\u009b2J");
}
