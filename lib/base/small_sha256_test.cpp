#include "base/small_sha256.h"

#include <gtest/gtest.h>

#include <random>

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

}  // namespace
}  // namespace base
