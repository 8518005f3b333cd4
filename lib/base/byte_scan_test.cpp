#include "base/byte_scan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/hex16.h"

namespace base {
namespace {

// Texts around the vector's sixteen bytes, with the sought byte, bytes past
// ASCII, 0x7f and the stops at the edges of a block and between them.
std::vector<std::string> EdgeTexts() {
  std::vector<std::string> texts;
  const char kBytes[] = {'a', '\n', '"', '\\', '<', '\x1f', '\x7f', '\x80', '\xff', ' ', '~'};
  for (size_t len = 0; len <= 50; ++len) {
    std::string plain(len, 'x');
    texts.push_back(plain);
    for (char b : kBytes)
      for (size_t at : {size_t(0), size_t(15), size_t(16), len / 2, len == 0 ? 0 : len - 1}) {
        if (at >= len) continue;
        std::string t = plain;
        t[at] = b;
        texts.push_back(t);
      }
  }
  std::mt19937 rng(3);
  for (int n = 0; n < 300; ++n) {
    std::string t(size_t(rng() % 600), 'a');
    for (char& c : t)
      if (rng() % 8 == 0) c = kBytes[rng() % std::size(kBytes)];
    texts.push_back(t);
  }
  return texts;
}

TEST(ByteScan, VectorAndPortableFormsAgree) {
  for (const std::string& t : EdgeTexts()) {
    EXPECT_EQ(CountByte(t, '\n'), internal::CountBytePortable(t, '\n')) << t;
    std::vector<size_t> got, want;
    ForEachByte(t, '\n', [&](size_t at) {
      got.push_back(at);
      return got.size() < 3;
    });
    internal::ForEachBytePortable(t, '\n', [&](size_t at) {
      want.push_back(at);
      return want.size() < 3;
    });
    EXPECT_EQ(got, want) << t;
    for (size_t from : {size_t(0), size_t(1), size_t(17), t.size()}) {
      if (from > t.size()) continue;
      EXPECT_EQ((FindNotPlain<'"', '\\'>(t, from)),
                (internal::FindNotPlainPortable<'"', '\\'>(t, from)))
          << t;
      EXPECT_EQ((FindNotPlain<'"', '\\', '<', '>', '&'>(t, from)),
                (internal::FindNotPlainPortable<'"', '\\', '<', '>', '&'>(t, from)))
          << t;
    }
  }
}

TEST(Hex16, VectorAndPortableFormsAgree) {
  struct Case {
    std::string text;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"0123456789abcdef", true, 0x0123456789abcdefull},
      {"ffffffffffffffff", true, ~0ull},
      {"0000000000000000", true, 0},
      {"0123456789ABCDEF", false, 0},
      {"0123456789abcde", false, 0},
      {"0123456789abcdef0", false, 0},
      {"0123456789abcdeg", false, 0},
      {"/123456789abcdef", false, 0},
      {":123456789abcdef", false, 0},
      {"`123456789abcdef", false, 0},
      {"0123456789abcde\xff", false, 0},
  };
  for (const Case& c : cases) {
    uint64_t a = 1, b = 1;
    EXPECT_EQ(ReadHex16(c.text, a), c.ok) << c.text;
    EXPECT_EQ(internal::ReadHex16Portable(c.text, b), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(a, c.value) << c.text;
    EXPECT_EQ(b, c.value) << c.text;
    char out[16], portable[16];
    WriteHex16(c.value, out);
    internal::WriteHex16Portable(c.value, portable);
    EXPECT_EQ(std::string(out, 16), c.text);
    EXPECT_EQ(std::string(portable, 16), c.text);
  }
  std::mt19937_64 rng(5);
  for (int i = 0; i < 1000; ++i) {
    uint64_t v = rng(), back = 0;
    char out[16];
    WriteHex16(v, out);
    ASSERT_TRUE(ReadHex16({out, 16}, back));
    EXPECT_EQ(back, v);
  }
}

}  // namespace
}  // namespace base
