#include "base/small_sha1.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <random>
#include <string>

namespace base {
namespace {

std::string Hex(const unsigned char* d, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

// Every length around the block and padding edges, fed whole and in uneven
// pieces, against the crypto library; and git's name of a known blob.
TEST(SmallSha1, AgreesWithTheCryptoLibrary) {
  std::mt19937 rng(7);
  for (size_t len : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 70000}) {
    std::string s(len, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    unsigned char want[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), want);
    SmallSha1 whole;
    whole.Update(s);
    EXPECT_EQ(Hex(whole.Digest().data(), 20), Hex(want, 20)) << len;
    SmallSha1 pieces;
    for (size_t at = 0, step = 1; at < s.size(); at += step, step = step * 3 % 97 + 1)
      pieces.Update(std::string_view(s).substr(at, step));
    EXPECT_EQ(Hex(pieces.Digest().data(), 20), Hex(want, 20)) << len;
  }
  SmallSha1 blob;
  blob.Update(std::string_view("blob 6\0hello\n", 13));
  EXPECT_EQ(Hex(blob.Digest().data(), 20), "ce013625030ba8dba906f756967f9e9ca394464a");
}

}  // namespace
}  // namespace base
