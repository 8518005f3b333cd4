#include "rego/format.h"

#include <gtest/gtest.h>

namespace rego {
namespace {

struct FormatCase {
  const char* name;
  const char* in;
  const char* want;
};

TEST(Format, CanonicalText) {
  const FormatCase kCases[] = {
      {"layout and operators",
       "package   a.b\nimport rego.v1\nimport data.lib as l\nallow if {\n  x:=1+2*3\n    "
       "x>(1-1)\n}\ndeny contains msg if { msg := \"no\" }\n",
       "package a.b\n\nimport rego.v1\nimport data.lib as l\n\nallow if {\n\tx := 1 + 2 * 3\n\tx > "
       "1 - 1\n}\n\ndeny contains msg if msg := \"no\"\n"},
      {"comments stay with their code",
       "# top\npackage p\n\n# about r\nr := 1 # trailing\n\nq if {\n  # inside\n  true\n}\n",
       "# top\npackage p\n\n# about r\nr := 1 # trailing\n\nq if {\n\t# inside\n\ttrue\n}\n"},
      {"raw strings, templates, else chains",
       "package p\nf(x) := 1 if { regex.match(`a\\d`, x) } else := 2 if { x == $\"{x}\\{\" }\n",
       "package p\n\nf(x) := 1 if {\n\tregex.match(`a\\d`, x)\n} else := 2 if {\n\tx == "
       "$\"{x}\\{\"\n}\n"},
      {"comments between a bodiless head and its else", "package p\n\ne #a\n#b\nelse := 0\n",
       "package p\n\ne if {\n\ttrue #a\n\t#b\n} else = 0\n"},
      {"every, some, with, comprehensions",
       "package p\nr if { every k, v in input { v > k }\n some x in [1]\n not f(x) with input as "
       "{\"a\": [y | y := 1]} }\n",
       "package p\n\nr if {\n\tevery k, v in input {\n\t\tv > k\n\t}\n\tsome x in [1]\n\tnot f(x) "
       "with input as {\"a\": [y | y := 1]}\n}\n"},
      {"an import after rules stays there, with its comment",
       "package p\nimport rego.v1\nx := 1\n# the helpers\nimport data.q\nr := q.y + x\n",
       "package p\n\nimport rego.v1\n\nx := 1\n\n# the helpers\nimport data.q\n\nr := q.y + x\n"},
      {"a package whose first name is data keeps its root", "package  data.data.put\n",
       "package data.data.put\n"},
      {"a package whose first name is a keyword keeps its root", "package data.import.x\n",
       "package data[\"import\"].x\n"},
  };
  for (const auto& c : kCases) {
    auto out = Format("t.rego", c.in);
    ASSERT_TRUE(out) << c.name << ": " << out.error().Message();
    EXPECT_EQ(*out, c.want) << c.name;
    auto again = Format("t.rego", *out);
    ASSERT_TRUE(again) << c.name;
    EXPECT_EQ(*again, *out) << c.name << ": not idempotent";
  }
}

TEST(Format, KeepsVersionZeroSyntax) {
  auto out = Format("t.rego", "package p\ndeny[msg] { msg := \"x\" }\nallow { true }\n");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "package p\n\ndeny[msg] {\n\tmsg := \"x\"\n}\n\nallow {\n\ttrue\n}\n");
}

TEST(Format, RefusesTextThatDoesNotParse) {
  auto out = Format("t.rego", "package p\nallow if {\n");
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().Message().find("rego_parse_error"), std::string::npos);
}

}  // namespace
}  // namespace rego
