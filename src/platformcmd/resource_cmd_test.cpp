// The describe documents as YAML: sorted keys, four-space indentation,
// texts that stay texts, and hostile documents printed as they came.
#include "platformcmd/resource_cmd.h"

#include <gtest/gtest.h>

#include <sstream>

namespace qb::platformcmd {
namespace {

TEST(ConvertJSONToYAML, SortsKeysIndentsFourAndKeepsTypes) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({"b":"x","a":{"c":1}})", "a:\n    c: 1\nb: x\n"},
      {R"({"n":1e+06,"t":true,"z":null})", "n: 1e+06\nt: true\nz: ~\n"},
      // Texts that a reader would take for numbers or booleans stay texts.
      {R"({"s":"123","u":"true","e":""})", "e: \"\"\ns: \"123\"\nu: \"true\"\n"},
      {R"({"l":["a",{"k":"v","j":[]}]})", "l:\n    - a\n    -   j: []\n        k: v\n"},
      // Control characters never reach the terminal raw.
      {"{\"e\":\"\x1b[2J\"}", "e: \"\\x1b[2J\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConvertJSONToYAML(c.in), c.out) << c.in;
}

TEST(ConvertJSONToYAML, PrintsTheStoredTextWhenItCannotBeBounded) {
  std::string deep = std::string(65, '[') + std::string(65, ']');
  EXPECT_EQ(ConvertJSONToYAML(deep), deep);
  std::string shallow = std::string(63, '[') + std::string(63, ']');
  EXPECT_NE(ConvertJSONToYAML(shallow), shallow);
  // Aliases doubling each other would print billions of lines.
  std::string laughs = "a: &a [x, x]\n";
  for (int i = 1; i < 40; ++i)
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" +
              (i == 1 ? std::string() : std::to_string(i - 1)) + ", *a" +
              (i == 1 ? std::string() : std::to_string(i - 1)) + "]\n";
  EXPECT_EQ(ConvertJSONToYAML(laughs), laughs);
  EXPECT_EQ(ConvertJSONToYAML("{unclosed"), "{unclosed");
}

TEST(PrintStoredDocument, FormsAndErrors) {
  std::ostringstream out;
  frame::SetStdout(&out);
  DescribeForm yaml{"hint", "builtin!", "missing!", true};
  DescribeForm raw{"hint", "builtin!", "missing!", false};
  EXPECT_EQ(PrintStoredDocument(yaml, true, "{}").error().Message(), "builtin!");
  EXPECT_EQ(PrintStoredDocument(raw, false, "").error().Message(), "missing!");
  ASSERT_TRUE(PrintStoredDocument(yaml, false, R"({"b":"x","a":{"c":1}})"));
  EXPECT_EQ(out.str(), "a:\n    c: 1\nb: x\n\n");
  out.str("");
  ASSERT_TRUE(PrintStoredDocument(raw, false, "kind: Framework"));
  EXPECT_EQ(out.str(), "kind: Framework");
  frame::SetStdout(nullptr);
}

}  // namespace
}  // namespace qb::platformcmd
