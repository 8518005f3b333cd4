#include "policies/engine/rego/boilerplate.h"

#include <gtest/gtest.h>

namespace qb::policies::engine::rego {
namespace {

constexpr const char* kResult =
    "result := {\n"
    "    \"skipped\": skipped,\n"
    "    \"violations\": violations,\n"
    "    \"skip_reason\": skip_reason,\n"
    "    \"ignore\": ignore,\n"
    "}\n\n";
constexpr const char* kSkipReason =
    "default skip_reason := \"\"\n\n"
    "skip_reason := m if {\n"
    "    not valid_input\n"
    "    m := \"the file content is not recognized\"\n"
    "}\n\n";
constexpr const char* kValidInput = "default valid_input := true\n\n";
constexpr const char* kSkipped = "default skipped := true\n\nskipped := false if valid_input\n\n";
constexpr const char* kIgnore = "default ignore := false\n\n";
constexpr const char* kViolations = "default violations := []\n\n";

std::string Head() { return "package p\n\nimport rego.v1\n\n"; }

TEST(InjectBoilerplate, Golden) {
  const std::string complete = Head() +
                               "result := {\"skipped\": skipped}\n"
                               "default skip_reason := \"\"\n"
                               "default skipped := false\n"
                               "default ignore := false\n"
                               "default valid_input := true\n"
                               "default violations := []\n";
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case kCases[] = {
      {"complete policy unchanged", complete, complete},
      {"only violations: every block but the last",
       Head() + "violations contains \"x\" if input.bad\n",
       Head() + kResult + kSkipReason + kValidInput + kSkipped + kIgnore +
           "violations contains \"x\" if input.bad\n"},
      {"violations and valid_input",
       Head() + "valid_input if input.kind\n\nviolations contains \"x\" if input.bad\n",
       Head() + kResult + kSkipReason + kSkipped + kIgnore +
           "valid_input if input.kind\n\nviolations contains \"x\" if input.bad\n"},
      {"skipped without default gets neither skipped block", Head() + "skipped := false\n",
       Head() + kResult + kSkipReason + kValidInput + kIgnore + kViolations + "skipped := false\n"},
      {"inserted before a comment, after blank lines with spaces",
       "package p\nimport rego.v1\n  \n\t\n# a comment\nviolations := []\n",
       "package p\nimport rego.v1\n  \n\t\n" + std::string(kResult) + kSkipReason + kValidInput +
           kSkipped + kIgnore + "# a comment\nviolations := []\n"},
      {"an import after rules: after the header",
       "package p\nimport rego.v1\n\nx := 1\n\nimport data.q\n\nviolations contains q.y if x\n",
       "package p\nimport rego.v1\n\n" + std::string(kResult) + kSkipReason + kValidInput +
           kSkipped + kIgnore + "x := 1\n\nimport data.q\n\nviolations contains q.y if x\n"},
      {"last line is an import: at the end", "package p\nimport rego.v1\n",
       "package p\nimport rego.v1\n\n" + std::string(kResult) + kSkipReason + kValidInput +
           kSkipped + kIgnore + std::string(kViolations).substr(0, strlen(kViolations) - 1)},
      {"last line is an import without line feed", "package p\nimport rego.v1",
       "package p\nimport rego.v1\n" + std::string(kResult) + kSkipReason + kValidInput + kSkipped +
           kIgnore + std::string(kViolations).substr(0, strlen(kViolations) - 1)},
  };
  for (const auto& c : kCases) {
    auto got = InjectBoilerplate(c.in, "p.rego");
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(InjectBoilerplate, Failures) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case kCases[] = {
      {"", "empty policy source"},
      {"package p\nimport rego.v1\nviolations contains x if {\n",
       "failed to parse policy (must have 'package' and 'import rego.v1'): rego_parse_error at "
       "line "},
      {"violations := []\n",
       "failed to parse policy (must have 'package' and 'import rego.v1'): rego_parse_error at "
       "line 1, column 1"},
  };
  for (const auto& c : kCases) {
    auto got = InjectBoilerplate(c.in, "p.rego");
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().Message().substr(0, c.want.size()), c.want) << c.in;
    EXPECT_EQ(got.error().Message().find("p.rego"), std::string::npos);
  }
}

TEST(InjectBoilerplate, InjectedPolicyStillParses) {
  auto got = InjectBoilerplate(Head() + "violations contains \"x\" if input.bad\n", "p.rego");
  ASSERT_TRUE(got);
  auto again = InjectBoilerplate(*got, "p.rego");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, *got);
}

}  // namespace
}  // namespace qb::policies::engine::rego
