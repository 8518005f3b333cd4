#include "base/find_bytes.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

TEST(FindBytes, Cases) {
  constexpr size_t kNone = std::string_view::npos;
  struct Case {
    std::string_view hay, needle;
    size_t from, want;
  };
  const std::string long_hay = std::string(40, 'a') + "ab" + std::string(40, 'b');
  const std::string long_needle(42, 'b');  // one more than the hay's run of them
  const Case cases[] = {
      {"", "", 0, 0},
      {"abc", "", 3, 3},
      {"abc", "", 4, kNone},
      {"abc", "abcd", 0, kNone},
      {"abc", "c", 0, 2},
      {"abc", "bc", 0, 1},
      {"abc", "abc", 1, kNone},
      {"aaaa", "aa", 1, 1},
      {"aaaa", "aa", 3, kNone},
      // First and last bytes match at many places, the middle at one.
      {"sxxc sxyc syyc", "syyc", 0, 10},
      // A match that starts in one block of sixteen and ends in the next,
      // and one whose last byte is the hay's last.
      {long_hay, "aab", 0, 39},
      {long_hay, "bbbb", 0, 41},
      {long_hay, "bbb", 79, 79},
      {long_hay, long_needle, 0, kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::FindBytes(c.hay, c.needle, c.from), c.want)
        << "hay " << c.hay.size() << " bytes, needle \"" << c.needle << "\", from " << c.from;
    EXPECT_EQ(base::internal::FindBytesPortable(c.hay, c.needle, c.from), c.want)
        << "hay " << c.hay.size() << " bytes, needle \"" << c.needle << "\", from " << c.from;
  }
}

// Against std::string_view::find over random texts of a small alphabet, so
// that partial matches are everywhere, at every start.
TEST(FindBytes, AgreesWithFind) {
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string hay(rng() % 300, ' '), needle(1 + rng() % 6, ' ');
    for (char& c : hay) c = "ab\n"[rng() % 3];
    for (char& c : needle) c = "ab\n"[rng() % 3];
    size_t from = rng() % (hay.size() + 2);
    std::string_view h(hay);
    size_t want = from > h.size() ? std::string_view::npos : h.find(needle, from);
    ASSERT_EQ(base::FindBytes(hay, needle, from), want) << hay << " / " << needle << " @" << from;
    ASSERT_EQ(base::internal::FindBytesPortable(hay, needle, from), want)
        << hay << " / " << needle << " @" << from;
  }
}

}  // namespace
