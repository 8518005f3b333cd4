#include "base/small_sha256.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/hash.h"

namespace base {
namespace {

TEST(SmallSha256, AgreesWithTheCryptoLibrary) {
  EXPECT_EQ(SmallSha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SmallSha256Hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::mt19937 rng(256);
  for (size_t len : {1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 1 << 20}) {
    std::string s(len, '\0');
    for (char& c : s) c = char(rng());
    EXPECT_EQ(SmallSha256Hex(s), Sha256Hex(s)) << len;
  }
}

// Files are read in 64 KiB parts: lengths about the parts' and the blocks'
// edges, each against the crypto library's digest of the same file.
TEST(SmallSha256, FileDigestAgreesWithTheCryptoLibrary) {
  auto dir = TempDir::Create("qb-small-sha256");
  ASSERT_TRUE(dir);
  std::mt19937 rng(64);
  for (size_t len : {0, 1, 55, 56, 64, 65, 65535, 65536, 65537, 65536 + 63, 3 * 65536 + 17}) {
    std::string s(len, '\0');
    for (char& c : s) c = char(rng());
    auto path = dir->path() / ("f" + std::to_string(len));
    std::ofstream(path, std::ios::binary) << s;
    auto got = SmallSha256FileHex(path);
    ASSERT_TRUE(got) << len << ": " << got.error().Message();
    EXPECT_EQ(*got, *Sha256FileHex(path)) << len;
    EXPECT_EQ(*got, Sha256Hex(s)) << len;
  }
  auto missing = SmallSha256FileHex(dir->path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("open " + (dir->path() / "missing").string()),
            std::string::npos)
      << missing.error().Message();
  auto folder = SmallSha256FileHex(dir->path());
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().Message().find("read "), std::string::npos) << folder.error().Message();
}

// Both roads, whichever one this processor takes, over every tail length.
TEST(SmallSha256, PortableRoundsAgreeWithTheInstructions) {
  std::mt19937 rng(7);
  for (size_t len = 0; len < 300; ++len) {
    std::string s(len, '\0');
    for (char& c : s) c = char(rng());
    auto portable = small_sha256::PortableDigest(s);
    EXPECT_EQ(portable, SmallSha256(s)) << len;
    EXPECT_EQ(HexEncode(std::string_view(reinterpret_cast<const char*>(portable.data()), 32)),
              Sha256Hex(s))
        << len;
  }
  RecordProperty("sha_instructions", small_sha256::UsesShaInstructions() ? "yes" : "no");
}

// Texts hashed side by side (four at a time, then a pair) must each get
// their own digest, whatever the texts around them: one-block and longer
// texts mixed, every count left over, the padding's edge at 55 and 56
// bytes.
TEST(SmallSha256, EachAgreesWithOneAtATime) {
  std::mt19937 rng(11);
  auto text = [&](size_t len) {
    std::string s(len, '\0');
    for (char& c : s) c = char(rng());
    return s;
  };
  struct Case {
    std::string name;
    std::vector<size_t> lengths;
  } cases[] = {
      {"none", {}},
      {"one short", {3}},
      {"a pair", {0, 55}},
      {"three", {55, 56, 1}},
      {"long between short ones", {10, 200, 20, 64, 30}},
      {"only long ones", {56, 64, 1000}},
      {"three short: a pair and one", {1, 2, 3}},
      {"four, then one left", {1, 2, 3, 4, 5}},
      {"long ones among four short", {7, 80, 8, 9, 56, 10}},
      {"six, then a pair left", {0, 1, 2, 3, 55, 54}},
      {"seven, then a pair and one left", {5, 5, 5, 5, 5, 5, 5}},
      {"many",
       [&] {
         std::vector<size_t> v;
         for (int i = 0; i < 1001; ++i) v.push_back(rng() % 130);
         return v;
       }()},
  };
  for (const auto& c : cases) {
    std::vector<std::string> texts;
    for (size_t len : c.lengths) texts.push_back(text(len));
    std::vector<std::string_view> views(texts.begin(), texts.end());
    std::vector<std::array<uint8_t, 32>> got(texts.size());
    SmallSha256Each(views, got.data());
    for (size_t i = 0; i < texts.size(); ++i)
      EXPECT_EQ(got[i], small_sha256::PortableDigest(texts[i])) << c.name << " #" << i;
  }
}

// Texts written into their 64-byte slots with anything after them, on the
// processor's road and the portable one: every one-block length with the
// rest of the slot set, cleared or random, and every count left over beside
// the texts hashed side by side. Each head is the first eight bytes of the
// text's own digest (a lane that read another slot, padded in the wrong
// place or kept a byte past the text would show).
TEST(SmallSha256, HeadsOfSlotsAgreeWithTheDigest) {
  std::mt19937 rng(13);
  auto head = [](const std::array<uint8_t, 32>& d) {
    uint64_t h = 0;
    for (int i = 0; i < 8; ++i) h = h << 8 | d[size_t(i)];
    return h;
  };
  struct Case {
    std::string name;
    std::vector<uint8_t> lengths;
    int fill;  // the bytes past each text: -1 random
  } cases[] = {
      {"none", {}, 0},
      {"one empty", {0}, 0xff},
      {"one at the edge", {55}, 0xff},
      {"a pair", {54, 1}, -1},
      {"three", {3, 0, 55}, 0x80},
      {"four", {1, 2, 3, 4}, 0},
      {"five", {55, 54, 53, 52, 51}, -1},
      {"every length",
       [] {
         std::vector<uint8_t> v;
         for (uint8_t n = 0; n <= 55; ++n) v.push_back(n);
         return v;
       }(),
       -1},
      {"every length, set bytes after",
       [] {
         std::vector<uint8_t> v;
         for (uint8_t n = 0; n <= 55; ++n) v.push_back(uint8_t(55 - n));
         return v;
       }(),
       0xff},
      {"many",
       [&] {
         std::vector<uint8_t> v;
         for (int i = 0; i < 1003; ++i) v.push_back(uint8_t(rng() % 56));
         return v;
       }(),
       -1},
  };
  for (const auto& c : cases) {
    std::vector<unsigned char> slots(64 * c.lengths.size() + 1);
    for (auto& b : slots) b = c.fill < 0 ? (unsigned char)rng() : (unsigned char)c.fill;
    std::vector<uint64_t> want;
    for (size_t i = 0; i < c.lengths.size(); ++i) {
      for (size_t j = 0; j < c.lengths[i]; ++j) slots[64 * i + j] = (unsigned char)rng();
      std::string_view text(reinterpret_cast<const char*>(&slots[64 * i]), c.lengths[i]);
      want.push_back(head(small_sha256::PortableDigest(text)));
      ASSERT_EQ(want.back(), std::stoull(Sha256Hex(text).substr(0, 16), nullptr, 16));
    }
    std::vector<uint64_t> got(c.lengths.size()), portable;
    SmallSha256Heads(slots.data(), c.lengths.data(), c.lengths.size(), got.data());
    EXPECT_EQ(got, want) << c.name;
    for (size_t i = 0; i < c.lengths.size(); ++i)
      portable.push_back(small_sha256::PortableHead(&slots[64 * i], c.lengths[i]));
    EXPECT_EQ(portable, want) << c.name << ", portable rounds";
  }
}

}  // namespace
}  // namespace base
