/*
 * Table-driven checks of the URL reader and the escaping helpers. Accepted texts go through Parse
 * and then String, so one comparison covers both directions, while refused texts are matched on
 * part of their message. The helpers are compared with exact results.
 */
#include "crafter/runners/url.h"

#include <gtest/gtest.h>

namespace qb::crafter::runners {
namespace {

TEST(Url, ParseAndWriteBack) {
  struct Case {
    const char* in;
    const char* want;        // the text written back; null: refused
    const char* want_error;  // substring of the refusal
  };
  const Case kCases[] = {
      {"https://user:pw@host/a%20b?x=1#f", "https://user:pw@host/a%20b?x=1#f", nullptr},
      {"https://host/a%2Fb", "https://host/a%2Fb", nullptr},
      {"ssh://git@host:22/o/r.git", "ssh://git@host:22/o/r.git", nullptr},
      {"file:///srv/repo", "file:///srv/repo", nullptr},
      {"/srv/repo.git", "/srv/repo.git", nullptr},
      {"../relative/repo", "../relative/repo", nullptr},
      {"HTTPS://Host/x", "https://Host/x", nullptr},
      {"mailto:a@b", "mailto:a@b", nullptr},
      {"https://host?", "https://host?", nullptr},
      {"git@github.com:o/r.git", nullptr, "first path segment in URL cannot contain colon"},
      {"deploy@host:o/r", nullptr, "first path segment in URL cannot contain colon"},
      {"github.com:o/r", "github.com:o/r", nullptr},  // a scheme with a dot
      {":x", nullptr, "missing protocol scheme"},
      {"https://h:port/", nullptr, "invalid port \":port\" after host"},
      {"https://h/%zz", nullptr, "invalid URL escape \"%zz\""},
      {"https://h o/", nullptr, "invalid character \" \" in host name"},
      {"https://h/\x01", nullptr, "invalid control character in URL"},
      {"https://us er@h/", nullptr, "invalid userinfo"},
  };
  for (const auto& c : kCases) {
    auto u = Url::Parse(c.in);
    if (c.want) {
      ASSERT_TRUE(u.has_value()) << c.in << ": " << u.error().Message();
      EXPECT_EQ(u->String(), c.want) << c.in;
    } else {
      ASSERT_FALSE(u.has_value()) << c.in;
      EXPECT_NE(u.error().Message().find(c.want_error), std::string::npos) << u.error().Message();
      // Whatever the cause, a refusal opens with the same parse prefix, which is why the table
      // holds only a substring.
      EXPECT_TRUE(u.error().Message().starts_with("parse \"")) << u.error().Message();
    }
  }
}

TEST(Url, Escapes) {
  EXPECT_EQ(PathEscape("my proj/x;y,z?"), "my%20proj%2Fx%3By%2Cz%3F");
  // These characters stay bare in a path segment, whereas QueryEscape below must encode "&" and
  // "=" because they separate pairs.
  EXPECT_EQ(PathEscape("a$b&c+d:e=f@g"), "a$b&c+d:e=f@g");
  EXPECT_EQ(QueryEscape("a b&c=d"), "a+b%26c%3Dd");
  EXPECT_EQ(EncodeQuery({{"view", "logs"}, {"buildId", "1"}, {"j", "x y"}}),
            "buildId=1&j=x+y&view=logs");
  EXPECT_EQ(CleanPath("//a/./b/../c//"), "/a/c");
  EXPECT_EQ(CleanPath("/../a"), "/a");
  // The first ".." cancels "a" and the second has nothing left to cancel, so it stays. In the
  // rooted "/../a" above it is dropped instead.
  EXPECT_EQ(CleanPath("a/../../b"), "../b");
  EXPECT_EQ(CleanPath(""), ".");
}

}  // namespace
}  // namespace qb::crafter::runners
