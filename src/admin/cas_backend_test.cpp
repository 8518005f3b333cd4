// The size cap of CAS backends and the hard wrapping of their table cells.
#include "admin/cas_backend.h"
#include "frame/table.h"

#include <gtest/gtest.h>

#include "base/gotext.h"

namespace qb::admin {
namespace {

TEST(CASBackend, MaxBytesReadsSizesWithUnits) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
    bool ok;
  } cases[] = {
      {"", std::nullopt, true},     {"100MB", 104857600, true},
      {"1.5g", 1610612736, true},   {"0B", 0, true},
      {" 1GiB ", 1073741824, true}, {"1K", 1024, true},
      {"100", std::nullopt, false}, {"-1M", std::nullopt, false},
      {"MB", std::nullopt, false},  {"1 MB", std::nullopt, false},
      {"1XB", std::nullopt, false}, {"99999999E", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto r = ParseMaxBytesOption(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok)
      EXPECT_EQ(*r, c.want) << c.text;
    else
      EXPECT_EQ(r.error().Message(),
                "invalid max-bytes format: byte quantity must be a positive integer with a unit "
                "of measurement like M, MB, MiB, G, GiB, or GB");
  }
  EXPECT_EQ(base::FormatHumanBytes(104857600), "100M");
  EXPECT_EQ(base::FormatHumanBytes(1610612736), "1.5G");
  EXPECT_EQ(base::FormatHumanBytes(1000), "1000B");
}

TEST(CASBackend, HardWrapBreaksAtTheWidth) {
  EXPECT_EQ(frame::HardWrap("abcdefgh", 3), "abc\ndef\ngh");
  EXPECT_EQ(frame::HardWrap("abc def", 3), "abc\ndef");
  EXPECT_EQ(frame::HardWrap("ab\ncd", 3), "ab\ncd");
  EXPECT_EQ(frame::HardWrap("\x1b[93mabcd\x1b[0m", 2), "\x1b[93mab\ncd\x1b[0m");
  EXPECT_EQ(frame::HardWrap("a\tb", 5), "a\t\nb");  // a tab counts four
}

}  // namespace
}  // namespace qb::admin
