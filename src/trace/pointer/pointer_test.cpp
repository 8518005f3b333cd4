#include <gtest/gtest.h>

#include <sstream>

#include "trace/pointer/digest.h"
#include "trace/pointer/report.h"

namespace qb::trace::pointer {
namespace {

TEST(PointerDigest, BytesAndStreamAgree) {
  const std::string kEmpty =
      "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(Digest(""), kEmpty);
  std::istringstream empty;
  EXPECT_EQ(DigestReader(empty).value(), kEmpty);

  std::string big(300000, 'x');
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>(i);
  std::istringstream in(big);
  EXPECT_EQ(DigestReader(in).value(), Digest(big));

  // Small contents are hashed without the crypto library, large ones with
  // it: the stream's digest (always the crypto library's) on both sides of
  // the limit.
  for (size_t n : {size_t{1}, size_t{55}, size_t{64}, kSmallDigestBytes - 1, kSmallDigestBytes,
                   kSmallDigestBytes + 1}) {
    std::string text(n, 'q');
    for (size_t i = 0; i < n; i += 13) text[i] = static_cast<char>(i * 31);
    std::istringstream stream(text);
    EXPECT_EQ(Digest(text), DigestReader(stream).value()) << n << " bytes";
  }
}

TEST(PointerRecord, ExactTextAndEscapes) {
  struct Case {
    std::string digest, want;
  } cases[] = {
      {"sha256:ab", R"({"type":"quillbeam.replaced","digest":"sha256:ab"})"},
      {"<a&b>", R"({"type":"quillbeam.replaced","digest":"\u003ca\u0026b\u003e"})"},
      {"q\"\\\n\x01", R"({"type":"quillbeam.replaced","digest":"q\"\\\n\u0001"})"},
      {"\xE2\x80\xA8\xff", R"({"type":"quillbeam.replaced","digest":"\u2028�"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(New(c.digest), c.want) << c.digest;
}

TEST(PointerReport, FinderKeepsOneEntryAndSkipCounts) {
  Report report;
  Result& a = Finder(report, "file_write");
  a.replaced = 2;
  EXPECT_EQ(&Finder(report, "file_write"), &a);
  EXPECT_EQ(Finder(report, "file_write").replaced, 2);
  EXPECT_EQ(report.size(), 1u);

  Skip(a, "no recorded spec", 0);
  EXPECT_TRUE(a.skipped.empty());
  Skip(a, "no recorded spec", 2);
  Skip(a, "no recorded spec", 3);
  Skip(a, "too short", 1);
  EXPECT_EQ(a.skipped.at("no recorded spec"), 5);
  EXPECT_EQ(a.skipped.at("too short"), 1);
}

}  // namespace
}  // namespace qb::trace::pointer
