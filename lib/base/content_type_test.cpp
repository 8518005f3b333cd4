#include "base/content_type.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Sniff, XMLOnlyWithoutBOMOrHTMLFirst) {
  struct Case {
    std::string data, want;
  } cases[] = {
      {"\n\n  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"\xEF\xBB\xBF<?xml version=\"1.0\"?>", "text/plain; charset=utf-8"},
      {"<html><?xml", "text/html; charset=utf-8"},
      {"<!-- c --><?xml", "text/html; charset=utf-8"},
      {"<testsuites>", "text/plain; charset=utf-8"},
      {std::string("PK\x03\x04", 4), "application/zip"},
      {std::string("\x1F\x8B\x08\x00", 4), "application/x-gzip"},
      {std::string("\x00\x01", 2), "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(SniffContentType(c.data), c.want) << c.data;
}

// The image test gives the sniffed type's answer: an earlier signature of
// another type wins over an image's, and nothing past the signatures is one.
TEST(Sniff, ImageTestAgreesWithTheType) {
  const std::string cases[] = {
      std::string("\x89PNG\r\n\x1a\n\0\0", 10),
      "GIF89a",
      "BM",
      std::string("\0\0\1\0", 4),
      std::string("RIFF\0\0\0\0WEBPVP8 ", 16),
      "\xFF\xD8\xFF\xE0",
      "\xFF\xFE",
      " <html>GIF89a",
      "<!-- -->\x89PNG",
      "RIFF\0\0\0\0WAVE",
      std::string("\0\0\0\x18"
                  "ftypmp42\0\0\0\0mp42isom",
                  24),
      "---\ntitle: x\n---\nbody",
      std::string("\x01\x02", 2),
      "",
  };
  for (const std::string& c : cases)
    EXPECT_EQ(SniffsAsImage(c), SniffContentType(c).starts_with("image/")) << c;
  EXPECT_TRUE(SniffsAsImage(cases[0]));
  EXPECT_FALSE(SniffsAsImage(cases[7]));
}

}  // namespace
}  // namespace base
