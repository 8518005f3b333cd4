#include "base/url_credentials.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(MaskUrlPasswords, Forms) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case kCases[] = {
      {"https://ci:s3cret-pw@git.example/r.git", "https://ci:xxxxx@git.example/r.git"},
      {"oci://robot:pw@registry.example:5000", "oci://robot:xxxxx@registry.example:5000"},
      // A password holding "@" or ":" is masked whole.
      {"https://u:p@ss:w@h/x", "https://u:xxxxx@h/x"},
      {"two https://a:one@h1/ and ssh://b:two@h2", "two https://a:xxxxx@h1/ and ssh://b:xxxxx@h2"},
      {"\"https://u:pw@h\"", "\"https://u:xxxxx@h\""},
      // No password: nothing to mask.
      {"https://user@h/x", "https://user@h/x"},
      {"https://h:8080/x@y", "https://h:8080/x@y"},
      {"https://h/?q=a:b@c", "https://h/?q=a:b@c"},
      {"://u:p@h", "://u:p@h"},
      {"git@h:x/y.git", "git@h:x/y.git"},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(MaskUrlPasswords(c.in), c.want) << c.in;
}

TEST(StripUrlUserinfo, EvenWhenTheURLDoesNotParse) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case kCases[] = {
      {"https://u:pw@h/x", "https://h/x"},
      {"https://u:p w@h/x y", "https://h/x y"},
      {"https://u:pw%zz@h:bad/x", "https://h:bad/x"},
      {"https://u:pa#ss@h/x", "https://h/x"},
      {"https://u:pa/ss@h/x", "https://h/x"},
      {"https://u:a@b@h", "https://h"},
      {"u:pw@h:x/y", "h:x/y"},
      {"u:pa/ss@h:x/y", "h:x/y"},
      {"u:pw@http://h/x", "http://h/x"},
      {"https://h/x", "https://h/x"},
      {"/srv/git/r.git", "/srv/git/r.git"},
  };
  for (const auto& c : kCases) EXPECT_EQ(StripUrlUserinfo(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace base
