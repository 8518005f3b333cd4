#include "base/line_keys.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/small_sha256.h"

namespace base {
namespace {

// Lines around the vector's sixteen bytes and the digest's one block, with
// white space and bytes past ASCII at either end, between the words and
// across every piece boundary.
std::vector<std::string> EdgeLines() {
  const std::string kPieces[] = {"a",        "Z",        " ",    "\t",       "\v",
                                 "\f",       "\r",       "\n",   "\x1f",     "\x7f",
                                 "\xc2\xa0", "\xc3\xa9", "\xff", "\xe3\x80", "\xe2\x80\x8b"};
  std::vector<std::string> lines = {"", " ", "abc", std::string(300, 'x'), std::string(300, ' ')};
  for (size_t len = 0; len <= 80; ++len) {
    std::string ascii;
    for (size_t i = 0; i < len; ++i) ascii += i % 3 == 0 ? ' ' : char('a' + i % 26);
    lines.push_back(ascii);
    for (size_t at : {size_t(0), len / 2, len == 0 ? 0 : len - 1}) {
      std::string with = ascii;
      with.insert(std::min(at, with.size()), "\xc2\xa0");
      lines.push_back(with);
      with = ascii;
      with.insert(std::min(at, with.size()), "\xff");
      lines.push_back(with);
    }
  }
  std::mt19937 rng(7);
  for (int n = 0; n < 400; ++n) {
    std::string line;
    for (size_t k = 0, pieces = size_t(n % 90); k < pieces; ++k)
      line += kPieces[rng() % 4 == 0 ? rng() % std::size(kPieces) : rng() % 3];
    lines.push_back(line);
  }
  return lines;
}

TEST(StripSpace, VectorAndPortableFormsAgree) {
  for (const std::string& line : EdgeLines()) {
    std::string a(line.size() * 3 + kStripSpaceSlack, '\0'), b = a;
    size_t na = StripSpace(line, a.data()), nb = internal::StripSpacePortable(line, b.data());
    ASSERT_EQ(a.substr(0, na), b.substr(0, nb)) << line;
  }
}

TEST(StrippedLineKeys, AreTheDigestsOfTheStrippedText) {
  std::vector<std::string> lines = EdgeLines();
  std::vector<std::string_view> views(lines.begin(), lines.end());
  std::vector<uint64_t> keys(views.size()), portable(views.size());
  StrippedLineKeys(views, keys.data());
  internal::StrippedLineKeysPortable(views, portable.data());
  for (size_t i = 0; i < views.size(); ++i) {
    std::string kept(views[i].size() * 3 + kStripSpaceSlack, '\0');
    kept.resize(internal::StripSpacePortable(views[i], kept.data()));
    auto md = SmallSha256(kept);
    uint64_t want = 0;
    for (int b = 0; b < 8; ++b) want = want << 8 | md[size_t(b)];
    EXPECT_EQ(keys[i], want) << views[i];
    EXPECT_EQ(portable[i], want) << views[i];
    EXPECT_EQ(StrippedLineKey(views[i]), want) << views[i];
  }
}

}  // namespace
}  // namespace base
