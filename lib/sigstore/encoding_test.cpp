#include "sigstore/encoding.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <vector>

#include "sigstore/pem.h"

namespace sigstore {
namespace {

TEST(Base64, DecodesStandardPaddedAndRejectsTheRest) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  };
  const Case kCases[] = {
      {"", true, ""},
      {"Zg==", true, "f"},
      {"Zm8=", true, "fo"},
      {"Zm9v", true, "foo"},
      {"Zm9v\nYmFy", true, "foobar"},  // line breaks skipped
      {"Zg", false, ""},               // padding required
      {"Zg=", false, ""},
      {"Z===", false, ""},
      {"Zg==Zg==", false, ""},  // padding only at the end
      {"Zm-v", false, ""},      // URL alphabet is not standard
      {"Zm9 v", false, ""},
      {"{\"a\"", false, ""},
  };
  for (const auto& c : kCases) {
    auto got = Base64Decode(c.in);
    EXPECT_EQ(got.has_value(), c.ok) << c.in;
    if (got && c.ok) {
      EXPECT_EQ(*got, c.out) << c.in;
    }
  }
  for (const std::string& s :
       std::vector<std::string>{"", "a", "ab", "abc", std::string("\0\xff\x10", 3)}) {
    EXPECT_EQ(*Base64Decode(Base64Encode(s)), s);
  }
  // Long inputs are encoded in chunks; every length around a chunk's end,
  // appended to text already there, against OpenSSL's encoder.
  for (size_t n : {3071, 3072, 3073, 3074, 6144, 10001}) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) bytes[i] = char(i * 7 + n);
    std::string want((n + 2) / 3 * 4 + 1, '\0');
    want.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(want.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), int(n)));
    std::string got = "prefix";
    Base64EncodeTo(bytes, got);
    EXPECT_EQ(got, "prefix" + want) << n;
  }
}

TEST(Pem, ReadsBlocksHeadersAndRefusesBrokenOnes) {
  std::string two = EncodePem("A", "one") + "junk between\n" + EncodePem("B", "two");
  auto blocks = DecodePemBlocks(two);
  ASSERT_TRUE(blocks) << blocks.error().Message();
  ASSERT_EQ(blocks->size(), 2u);
  EXPECT_EQ((*blocks)[0].type, "A");
  EXPECT_EQ((*blocks)[1].bytes, "two");

  auto legacy = DecodePemBlocks(
      "-----BEGIN EC PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\n"
      "Zm9v\n-----END EC PRIVATE KEY-----\n");
  ASSERT_TRUE(legacy);
  EXPECT_EQ((*legacy)[0].headers.size(), 2u);
  EXPECT_EQ((*legacy)[0].bytes, "foo");

  for (std::string bad :
       {"-----BEGIN A-----\nZm9v\n", "-----BEGIN A-----\n!!!!\n-----END A-----\n"}) {
    EXPECT_FALSE(DecodePemBlocks(bad)) << bad;
  }
  EXPECT_FALSE(DecodeFirstPemBlock("no pem here"));
}

}  // namespace
}  // namespace sigstore
