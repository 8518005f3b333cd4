// The identity of the running executable.
#include "frame/version_cmd.h"

#include <gtest/gtest.h>

#include "base/hash.h"
#include "frame/build_info.h"

namespace qb::frame {
namespace {

TEST(ExecutableInfo, DigestOfTheFileOnDisk) {
  auto info = ExecutableInfo();
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->version, Version());
  auto want = base::Sha256FileHex("/proc/self/exe");
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(info->digest, "sha256:" + *want);
  EXPECT_EQ(info->digest.size(), 7u + 64u);
  EXPECT_EQ(info->digest.find_first_of("ABCDEF"), std::string::npos);
  auto raw = ExecutableDigest();
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->size(), 32u);
}

}  // namespace
}  // namespace qb::frame
