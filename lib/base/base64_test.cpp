#include "base/base64.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Base64, CanonicalDecodingTakesOnlyEncodings) {
  for (std::string s : {"", "QQ==", "QUI=", "QUJD", "aW1hZ2UtYQ=="}) {
    auto d = Base64Decode(s, {.canonical = true});
    ASSERT_TRUE(d) << s;
    EXPECT_EQ(Base64Encode(*d), s);
  }
  for (std::string s : {"QQ", "QQ=", "Q===", "QR==", "QU I=", "QQ==QQ==", "@@@@", "QQ==\n"})
    EXPECT_FALSE(Base64Decode(s, {.canonical = true})) << s;
  // Bits under the padding are ignored unless canonical.
  EXPECT_EQ(*Base64Decode("QR=="), "A");
}

TEST(Base64, LineBreaksOnlyWhenAsked) {
  EXPECT_FALSE(Base64Decode("QU\r\nJD"));
  EXPECT_EQ(*Base64Decode("QU\r\nJD", {.skip_line_breaks = true}), "ABC");
  EXPECT_EQ(Base64Decode("QUJ").error().Message(),
            "illegal base64 data: length is not a multiple of 4");
  EXPECT_EQ(Base64Decode("QU*D").error().Message(), "illegal base64 data at input byte 2");
}

}  // namespace
}  // namespace base
