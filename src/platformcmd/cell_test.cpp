#include "platformcmd/cell.h"

#include <gtest/gtest.h>

namespace qb::platformcmd {
namespace {

TEST(Cell, EscapesControlsAndMendsBrokenUTF8) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain name", "plain name"},
      {"a\x1b[31mred", "a\\x1b[31mred"},
      {"two\nlines\tand\r", "two\nlines\\tand\\x0d"},
      {"windows\r\nline ends\r\n", "windows\nline ends\n"},
      {"a break \x1b[2J\nthen more", "a break \\x1b[2J\nthen more"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x9b"
       "2J",
       "c1 \\u009b2J"},
      {"café 日本 😀", "café 日本 😀"},
      {"bad \xff\xfe end", "bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
      {"cut \xe6\x97", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong \xc0\xaf", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate \xed\xa0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControl(c.in), c.want) << c.in;
}

TEST(Cell, TruncatesAtWidthOnACharacterBoundary) {
  struct Case {
    std::string in;
    size_t width;
    std::string want;
  } cases[] = {
      {std::string(40, 'a'), 40, std::string(40, 'a')},
      {std::string(41, 'a'), 40, std::string(37, 'a') + "..."},
      {std::string(36, 'a') + "é" + "bbb", 40, std::string(36, 'a') + "..."},
      {std::string(35, 'a') + "日" + "bbbbb", 40, std::string(35, 'a') + "..."},
      {"", 40, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Truncate(c.in, c.width), c.want) << c.in;
  EXPECT_EQ(OrDash(""), "-");
  EXPECT_EQ(OrDash("x"), "x");
  EXPECT_EQ(YesNo(true), "Yes");
  EXPECT_EQ(DateText(std::nullopt, "N/A"), "N/A");
  EXPECT_EQ(DateText(base::TimePoint(std::chrono::seconds(1765739220))), "14 Dec 25 19:07 UTC");
}

TEST(Cell, ShortDigest) {
  std::string hex(64, 'a');
  EXPECT_EQ(ShortDigest("sha256:" + hex), "sha256:aaaaaaaaaaaa...");
  EXPECT_EQ(ShortDigest("sha256:abc123"), "sha256:abc123");
  EXPECT_EQ(ShortDigest(hex), hex);
  EXPECT_EQ(ShortDigest("sha256:" + std::string(12, 'b')), "sha256:" + std::string(12, 'b'));
}

}  // namespace
}  // namespace qb::platformcmd

#include "frame/table.h"

namespace qb::platformcmd {
namespace {

TEST(Cell, AMultiLineTextTakesSeveralLinesOfItsCell) {
  frame::TableWriter t;
  t.AppendHeader({"Name", "Config"});
  t.AppendRow({Cell("deptrack"), Cell("apiKey: [REDACTED]\ninstanceURI: https://dt.example")});
  std::string shown = t.Render();
  EXPECT_NE(shown.find("│ deptrack │ apiKey: [REDACTED]"), std::string::npos) << shown;
  EXPECT_NE(shown.find("│          │ instanceURI: https://dt.example │"), std::string::npos)
      << shown;
  EXPECT_EQ(shown.find("\\n"), std::string::npos) << shown;
}

}  // namespace
}  // namespace qb::platformcmd
