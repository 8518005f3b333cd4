#include "tracecmd/hooks/recommitted.h"

#include <gtest/gtest.h>

#include "trace/attribution/edit.h"

namespace qb::tracecmd::hooks {
namespace {

using trace::attribution::Fingerprint;

trace::state::LineCounts Counts(const std::vector<std::string>& lines) {
  trace::state::LineCounts c;
  for (const auto& l : lines) c.Add(Fingerprint(l));
  return c;
}

std::vector<std::string> Prints(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(Fingerprint(l));
  return out;
}

// A commit's settled lines count as taken up again when the change adds at
// least half of them; blank lines count for nobody, and a line goes once.
TEST(TakesUpAgainTest, HalfOfTheSettledLinesOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> settled, added;
    bool want;
    size_t left;  // added lines still free afterwards
  } const kCases[] = {
      {"all of them", {"a", "b", "c"}, {"a", "b", "c", "x"}, true, 1},
      {"half of them", {"a", "b", "c", "d"}, {"a", "b"}, true, 0},
      {"less than half", {"a", "b", "c"}, {"a", "x"}, false, 2},
      {"blank lines aside", {"a", "", "", ""}, {"a"}, true, 0},
      {"only blank lines", {"", ""}, {""}, false, 1},
      {"a line twice settled, added once", {"a", "a"}, {"a"}, true, 0},
      {"nothing added", {"a"}, {}, false, 0},
  };
  for (const Case& c : kCases) {
    auto left = Counts(c.added);
    EXPECT_EQ(TakesUpAgain(Prints(c.settled), left), c.want) << c.name;
    EXPECT_EQ(left.Len(), c.left) << c.name;
  }
}

}  // namespace
}  // namespace qb::tracecmd::hooks
