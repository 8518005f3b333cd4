#include "cli/quote.h"

#include <gtest/gtest.h>

namespace cli {
namespace {

TEST(Quote, GoForm) {
  struct Case {
    std::string in, want;
  };
  const Case kCases[] = {
      {"", R"("")"},
      {"leaf", R"("leaf")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl", R"("tab\there\nnl")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xC2\x85", R"("\u0085")"},
      {"bad\xff", R"("bad\xff")"},
      {"\xE2\x82", R"("\xe2\x82")"},  // truncated sequence
  };
  for (const Case& c : kCases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace cli
