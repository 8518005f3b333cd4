/*
 * Pins down UTF-8 checking and repair, the writing and reading of JSON string escapes, and the
 * display of control characters. Tables pair an input with the exact bytes expected, and a failing
 * row prints its input or its offset. The JSON functions append to a string the caller passes in,
 * so their tests compare the whole string as well as what is returned.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// Repair puts one U+FFFD (ef bf bd) in place of each bad byte, not of each bad sequence: the three
// bytes of a surrogate half give three of them. In the last row the "a" stays and the two bytes of
// the unfinished sequence give two.
TEST(Utf8, SequencesAndRepair) {
  struct Case {
    std::string in;
    bool valid;
    std::string repaired;
  } cases[] = {
      {"plain", true, "plain"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", true, "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"\xc0\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
      {"\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate half
      {"\xf4\x90\x80\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"a\xe2\x82", false, "a\xef\xbf\xbd\xef\xbf\xbd"},  // cut short
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidUtf8(c.in), c.valid) << c.in;
    EXPECT_EQ(ToValidUtf8(c.in), c.repaired) << c.in;
  }
}

// The check reads ASCII eight bytes at a time: a sequence is judged the same
// at every place, across a step's end and at the text's end.
TEST(Utf8, EveryOffset) {
  struct Case {
    std::string seq;
    bool valid;
  } cases[] = {
      {"\xc3\xa9", true}, {"\xe2\x82\xac", true}, {"\xf0\x9f\x98\x80", true}, {"\xff", false},
      {"\xc3", false},    {"\xe2\x82", false},    {"\xed\xa0\x80", false},    {"\x80", false},
  };
  for (const auto& c : cases) {
    // Offsets 0 to 17 cover two whole steps and one byte more. At 7, for example, a two-byte
    // sequence has its first byte at the end of one step and its second at the start of the next.
    for (size_t at = 0; at <= 17; ++at) {
      std::string before(at, 'a');
      EXPECT_EQ(IsValidUtf8(before + c.seq), c.valid) << at;
      // Nine letters are more than a step, so a full ASCII step can follow the sequence. A lone c3
      // stays invalid here because "b" is no continuation byte.
      EXPECT_EQ(IsValidUtf8(before + c.seq + std::string(9, 'b')), c.valid) << at;
    }
  }
  EXPECT_TRUE(IsValidUtf8(std::string(64, 'x')));
  EXPECT_TRUE(IsValidUtf8(""));
}

TEST(Utf8, JsonStringEscapesByOption) {
  const std::string in = "q\"b\\ \n\r\t\b\f\x01\x1f\x7f <&> \xc3\xa9 \xff";
  std::string plain, html, long_bf, repaired;
  // By default 0x7f and the invalid 0xff are copied as they are. JSON requires escapes just for
  // the quote, the backslash and what lies below 0x20.
  AppendJsonString(plain, in);
  AppendJsonString(html, in, {.escape_html = true});
  AppendJsonString(long_bf, in, {.short_escapes = false});
  AppendJsonString(repaired, in, {.replace_invalid_utf8 = true});
  EXPECT_EQ(plain, "\"q\\\"b\\\\ \\n\\r\\t\\b\\f\\u0001\\u001f\x7f <&> \xc3\xa9 \xff\"");
  EXPECT_EQ(html,
            "\"q\\\"b\\\\ \\n\\r\\t\\b\\f\\u0001\\u001f\x7f \\u003c\\u0026\\u003e \xc3\xa9 \xff\"");
  EXPECT_EQ(long_bf, "\"q\\\"b\\\\ \\n\\r\\t\\u0008\\u000c\\u0001\\u001f\x7f <&> \xc3\xa9 \xff\"");
  EXPECT_EQ(repaired, "\"q\\\"b\\\\ \\n\\r\\t\\b\\f\\u0001\\u001f\x7f <&> \xc3\xa9 \xef\xbf\xbd\"");
  // U+2028 and U+2029 only: a neighbour and a sequence cut short stay.
  std::string lines;
  // All four sequences begin with e2 80, so the third byte decides, and the last one ends before
  // it has a third.
  AppendJsonString(lines, "a\xe2\x80\xa8 b\xe2\x80\xa9 c\xe2\x80\xaa \xe2\x80",
                   {.escape_line_separators = true});
  EXPECT_EQ(lines, "\"a\\u2028 b\\u2029 c\xe2\x80\xaa \xe2\x80\"");
}

TEST(Utf8, JsonEscapes) {
  struct Case {
    std::string_view in;
    std::string_view out;  // what is appended
    // Counts input bytes read, not bytes appended: a surrogate pair reads 12 and appends 4.
    size_t length;         // 0: not an escape
    bool lone = false;
  };
  const Case kCases[] = {
      {R"(\"x)", "\"", 2},
      {R"(\\)", "\\", 2},
      {R"(\/)", "/", 2},
      {R"(\b\f)", "\b", 2},
      {R"(\n)", "\n", 2},
      {R"(\r)", "\r", 2},
      {R"(\t)", "\t", 2},
      {R"(\u0041)", "A", 6},
      {R"(\u00E9)", "\xc3\xa9", 6},
      {R"(\u20ac)", "\xe2\x82\xac", 6},
      {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80", 12},
      {R"(\uD83D\uDE00 rest)", "\xf0\x9f\x98\x80", 12},
      // A half without its partner, and the escape after it left alone.
      {R"(\ud83d)", "\xef\xbf\xbd", 6, true},
      {R"(\ud83dx)", "\xef\xbf\xbd", 6, true},
      {R"(\ud83d\u0041)", "\xef\xbf\xbd", 6, true},
      {R"(\ud83d\ud83d)", "\xef\xbf\xbd", 6, true},
      {R"(\ud83d\uzzzz)", "\xef\xbf\xbd", 6, true},
      {R"(\ude00)", "\xef\xbf\xbd", 6, true},
      // Not escapes.
      {"", "", 0},
      {"\\", "", 0},
      {"x", "", 0},
      {R"(\x)", "", 0},
      {R"(\')", "", 0},
      {R"(\u12)", "", 0},
      {R"(\u12g4)", "", 0},
      {R"(\U0041)", "", 0},
  };
  for (const Case& c : kCases) {
    // Starting from "<" shows that the call appends and does not overwrite, and that a refused
    // input leaves the string untouched.
    std::string out = "<";
    const JsonEscape e = AppendJsonEscape(out, c.in);
    EXPECT_EQ(e.length, c.length) << c.in;
    EXPECT_EQ(e.lone_surrogate, c.lone) << c.in;
    EXPECT_EQ(out, "<" + std::string(c.out)) << c.in;
  }
}

TEST(EscapeControl, TerminalCommandsAreShownNotObeyed) {
  struct Case {
    std::string in;
    bool keep_line_breaks;
    std::string want;
  };
  // With line breaks kept, \r\n becomes \n while a lone \r is shown as \x0d; a tab is escaped even
  // then. The c1 literal is split because a hex escape would otherwise take the digits 31 as its
  // own.
  const Case kCases[] = {
      {"a\x1b[2Jb\x1b]0;title\x07", true, "a\\x1b[2Jb\\x1b]0;title\\x07"},
      {"one\r\ntwo\nthree", true, "one\ntwo\nthree"},
      {"one\r\ntwo\n", false, "one\\r\\ntwo\\n"},
      {"lone\rreturn", true, "lone\\x0dreturn"},
      {"tab\there\x7f", true, "tab\\there\\x7f"},
      {"c1 \xc2\x9b"
       "31m",
       true, "c1 \\u009b31m"},
      {"bad \xff byte, caf\xc3\xa9", true, "bad \xef\xbf\xbd byte, caf\xc3\xa9"},
  };
  for (const auto& c : kCases) EXPECT_EQ(EscapeControl(c.in, c.keep_line_breaks), c.want) << c.in;
}

}  // namespace
}  // namespace base
