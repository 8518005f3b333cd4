#include "base/gotext.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(GoText, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {"\x01\x7f", "\"\\x01\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", "\"\\xff\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xc2\xa0", "\"\\u00a0\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
    EXPECT_EQ(*Unquote(c.want), c.in);
  }
}

TEST(GoText, QuoteRune) {
  struct Case {
    int64_t in;
    std::string want;
  } cases[] = {
      {'a', "'a'"},
      {1, "'\\x01'"},
      {'\'', "'\\''"},
      {'"', "'\"'"},
      {'\n', "'\\n'"},
      {0xe9, "'\xc3\xa9'"},
      {0x2028, "'\\u2028'"},
      {0x10ffff, "'\\U0010ffff'"},
      {0xd800, "'\xef\xbf\xbd'"},
      {-1, "'\xef\xbf\xbd'"},
      {0x110000, "'\xef\xbf\xbd'"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteRune(c.in), c.want) << c.in;
}

// A value a message repeats is cut at a character boundary: a 10 MB value
// in a settings file is not printed back whole.
TEST(GoText, CutValues) {
  struct Case {
    std::string in;
    size_t max;
    std::string cut, quoted;
  } cases[] = {
      {"short", 200, "short", "\"short\""},
      {"abcdef", 3, "abc...", "\"abc\"..."},
      {"ab\xc3\xa9z", 3, "ab...", "\"ab\"..."},  // é not split
      {"ab\xc3\xa9z", 4, "ab\xc3\xa9...", "\"ab\xc3\xa9\"..."},
      {"\x80\x80\x80\x80\x80\x80", 5, "\x80\x80\x80\x80\x80...",
       "\"\\x80\\x80\\x80\\x80\\x80\"..."},  // not UTF-8: cut where asked
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CutText(c.in, c.max), c.cut) << c.in;
    EXPECT_EQ(QuoteCut(c.in, c.max), c.quoted) << c.in;
  }
  EXPECT_EQ(QuoteCut(std::string(10 << 20, 'x')).size(), kMaxQuotedValue + 5);
}

TEST(GoText, UnquoteRefusesWhatGoRefuses) {
  const char* kRefused[] = {
      "\"a\nb\"",         // a raw line feed
      "\"\\'\"",          // \' is for rune literals only
      "\"\\8\"",          // not an octal digit
      "\"\\400\"",        // past \377
      "\"\\ud800\"",      // a surrogate half
      "\"\\U00110000\"",  // past U+10FFFF
      "\"a\"b\"",         // an unescaped quote inside
      "\"\\x4\"",         // short hex escape
      "`a`b`",            // a back quote inside a raw string
      "\"abc",            // unterminated
  };
  for (const char* in : kRefused) EXPECT_FALSE(Unquote(in)) << in;
  EXPECT_EQ(*Unquote("\"\\101\\x42\\u00e9\\U0001F600\\a\\v\""), "AB\xc3\xa9\xf0\x9f\x98\x80\a\v");
  EXPECT_EQ(*Unquote("`raw\\n\r\nline`"), "raw\\n\nline");
}

TEST(GoText, FormatFloat) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {{1.5, "1.5"},
               {1e6, "1e+06"},
               {100000, "100000"},
               {1234567, "1.234567e+06"},
               {0.0001, "0.0001"},
               {0.00001, "1e-05"},
               {-2.25, "-2.25"},
               {0, "0"},
               {123456789, "1.23456789e+08"},
               {3, "3"}};
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.in), c.want) << c.in;
}

TEST(GoText, Times) {
  TimePoint t = *ParseRFC3339("2024-03-05T14:07:09.500Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "2024-03-05T14:07:09.5Z");
  EXPECT_EQ(FormatRFC3339(t), "2024-03-05T14:07:09Z");
  EXPECT_EQ(FormatTableDate(t), "05 Mar 24 14:07 UTC");
  EXPECT_EQ(FormatRFC3339Nano(*ParseRFC3339("2024-03-05T16:07:09+02:00")), "2024-03-05T14:07:09Z");
  EXPECT_FALSE(ParseRFC3339("2024-03-05 nope").has_value());
  // A sign in a field is refused; years a nanosecond count cannot hold
  // (Go's zero time among them) stand at the ends of its range.
  for (const char* bad : {"-999-03-05T14:07:09Z", "2024-03-05T-1:07:09Z", "2024-03-05T14:-7:09Z"})
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  EXPECT_EQ(*ParseRFC3339("0001-01-01T00:00:00Z"), TimePoint::min());
  EXPECT_EQ(*ParseRFC3339("9999-12-31T23:59:59Z"), TimePoint::max());
  EXPECT_EQ(FormatRFC3339(*ParseRFC3339("1970-01-01T00:00:00-01:00")), "1970-01-01T01:00:00Z");
}

// The calendar around the days its arithmetic can get wrong: before the
// epoch, leap days of a century that is and one that is not, a year's last
// second, and the two ends of the nanosecond range.
TEST(GoText, TimesAcrossTheCalendar) {
  struct Case {
    int64_t nanos;
    const char* want;
  } cases[] = {
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {-1'000'000'000, "1969-12-31T23:59:59Z"},
      {-2203934400LL * 1'000'000'000, "1900-02-28T12:00:00Z"},
      {-2203891200LL * 1'000'000'000, "1900-03-01T00:00:00Z"},
      {951868799LL * 1'000'000'000, "2000-02-29T23:59:59Z"},
      {951868800LL * 1'000'000'000, "2000-03-01T00:00:00Z"},
      {4107542400LL * 1'000'000'000, "2100-03-01T00:00:00Z"},
      {4107542399LL * 1'000'000'000, "2100-02-28T23:59:59Z"},
      {1735689599LL * 1'000'000'000, "2024-12-31T23:59:59Z"},
      {INT64_MIN, "1677-09-21T00:12:43.145224192Z"},
      {INT64_MAX, "2262-04-11T23:47:16.854775807Z"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FormatRFC3339Nano(TimePoint(Nanos(c.nanos))), c.want) << c.nanos;
  EXPECT_EQ(FormatTableDate(TimePoint(Nanos(-1))), "31 Dec 69 23:59 UTC");
  // Whole seconds of the range's two ends, as a far-off year parses to.
  EXPECT_EQ(FormatRFC3339(TimePoint::min()), "1677-09-21T00:12:43Z");
  EXPECT_EQ(FormatRFC3339(TimePoint::max()), "2262-04-11T23:47:16Z");
  EXPECT_EQ(FormatRFC3339(TimePoint(Nanos(-1))), "1969-12-31T23:59:59Z");
}

// The seconds between two times, cut toward zero as a duration's are, even
// where the nanoseconds between them overflow a count.
TEST(GoText, SecondsBetweenAnyTwoTimes) {
  struct Case {
    TimePoint from, to;
    int64_t want;
  } cases[] = {
      {TimePoint(900ms), TimePoint(1100ms), 0},
      {TimePoint(0s), TimePoint(3723s), 3723},
      {TimePoint(1999ms), TimePoint(0s), -1},
      {TimePoint::min(), TimePoint::max(), 18446744073},
      {TimePoint::max(), TimePoint::min(), -18446744073},
      {*ParseRFC3339("0026-01-01T00:00:03Z"), *ParseRFC3339("9999-01-01T00:00:00Z"), 18446744073},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SecondsBetween(c.from, c.to), c.want)
        << c.from.time_since_epoch().count() << " " << c.to.time_since_epoch().count();
  }
}

TEST(GoText, Durations) {
  struct Case {
    Nanos d;
    std::string text;
  } cases[] = {{0ns, "0s"},       {500ms, "500ms"}, {1500ns, "1.5\u00b5s"}, {1500ms, "1.5s"},
               {3723s, "1h2m3s"}, {-90s, "-1m30s"}, {3600s, "1h0m0s"},      {7ns, "7ns"}};
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.text);
    EXPECT_EQ(*ParseDuration(c.text), c.d) << c.text;
  }
  EXPECT_EQ(*ParseDuration("2h45m"), 2h + 45min);
  EXPECT_FALSE(ParseDuration("10").has_value());
  EXPECT_FALSE(ParseDuration("1x").has_value());
  EXPECT_FALSE(ParseDuration("").has_value());
}

TEST(GoText, Bytes) {
  struct Case {
    uint64_t n;
    std::string want;
  } cases[] = {{0, "0B"},      {1000, "1000B"}, {1024, "1K"},
               {1536, "1.5K"}, {1048576, "1M"}, {2097152, "2M"}};
  for (const auto& c : cases) EXPECT_EQ(FormatHumanBytes(c.n), c.want);
  EXPECT_EQ(*ParseHumanBytes("512M"), 512ull << 20);
  EXPECT_EQ(*ParseHumanBytes("1.5g"), 1610612736ull);
  EXPECT_EQ(*ParseHumanBytes("100MB"), 104857600ull);
  EXPECT_EQ(*ParseHumanBytes("0B"), 0ull);
  EXPECT_FALSE(ParseHumanBytes("100").has_value());
  EXPECT_FALSE(ParseHumanBytes("abc").has_value());
}

TEST(GoText, List) {
  std::vector<std::string> v = {"a", "b"};
  EXPECT_EQ(FormatList(v), "[a b]");
  EXPECT_EQ(FormatList({}), "[]");
}

}  // namespace
}  // namespace base
