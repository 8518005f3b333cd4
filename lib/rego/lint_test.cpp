/*
 * Runs the linter over small inline policies and checks which rules report, and at which row,
 * level and documentation path. Most tests go through LintText, which turns a parse error into a
 * test failure, and pick out one rule's result with FindRule, so violations of other rules do not
 * disturb them. The clean policy is stricter, as nothing may fire there, and the parse error test
 * calls Lint directly.
 */
#include "rego/lint.h"

#include <gtest/gtest.h>

namespace rego {
namespace {

// A clean policy: formatted, with an entry point, nothing any rule flags.
constexpr const char* kClean = R"(# METADATA
# entrypoint: true
package main

import rego.v1

default allow := false

allow if {
	some name in input.names
	regex.match(`^a\d+$`, name)
}
)";

// A parse error is recorded as a failure without stopping the test, and an empty list comes back.
// A check that some rule is absent still holds then, so the recorded failure is what reveals the
// error.
std::vector<Violation> LintText(const std::string& text,
                                const LintConfig& cfg = LintConfig::Defaults(),
                                const std::string& file = "main.rego") {
  auto v = Lint(file, text, cfg);
  EXPECT_TRUE(v) << v.error().Message();
  return v ? *v : std::vector<Violation>{};
}

// Returns the first match, or null when the rule did not fire. The pointer refers into `vs`, so
// the vector must outlive it.
const Violation* FindRule(const std::vector<Violation>& vs, const std::string& rule) {
  for (const auto& v : vs)
    if (v.title == rule) return &v;
  return nullptr;
}

TEST(Lint, CleanPolicyHasNoViolations) {
  auto vs = LintText(kClean);
  for (const auto& v : vs) ADD_FAILURE() << v.title << " at " << v.row << ": " << v.description;
}

TEST(Lint, EachRuleFiresAtItsRow) {
  // With six rows here, a case's body starts at row 7 and its second line is row 8. duplicate-rule
  // expects 9 because the second copy is the one reported; opa-fmt expects 1, although the odd
  // spacing is on row 7.
  const std::string head =
      "# METADATA\n# entrypoint: true\npackage main\n\nimport rego.v1\n\n";  // rows 1-6
  struct Case {
    const char* rule;
    std::string body;
    int row;
  } kCases[] = {
      {"constant-condition", "r if {\n\t1 == 1\n}\n", 8},
      {"duplicate-rule", "r if input.a\n\nr if input.a\n", 9},
      {"rule-shadows-builtin", "count := 1\n", 7},
      {"var-shadows-builtin", "r if {\n\tconcat := 1\n\tconcat > 0\n}\n", 8},
      {"top-level-iteration", "r := input.items[_]\n", 7},
      {"use-in-operator", "r if {\n\t\"x\" == input.items[_]\n}\n", 8},
      {"use-some-for-output-vars", "r if {\n\tinput.items[i] > 1\n}\n", 8},
      {"non-raw-regex-pattern", "r if regex.match(\"^a\\\\d\", input.x)\n", 7},
      {"avoid-importing-input", "", 0},
      {"use-assignment-operator", "r = 1\n", 7},
      {"prefer-snake-case", "myRule := 1\n", 7},
      {"no-whitespace-comment", "#no space\nr := 1\n", 7},
      {"line-length", "r := \"" + std::string(130, 'x') + "\"\n", 7},
      {"rule-length",
       "r if {\n" +
           [] {
             std::string s;
             // With the opening and closing lines the rule spans 33 rows, which must exceed the
             // default limit.
             for (int i = 0; i < 31; ++i) s += "\tinput.a\n";
             return s;
           }() +
           "}\n",
       7},
      {"todo-comment", "# TODO: finish\nr := 1\n", 7},
      {"print-or-trace-call", "r if {\n\tprint(\"x\")\n}\n", 8},
      {"opa-fmt", "r   :=   1\n", 1},
  };
  for (const auto& c : kCases) {
    std::string text = head + c.body;
    int want_row = c.row;
    // The table's empty body and row 0 are placeholders for this case. Dropping the header's last
    // newline removes its blank row, so the import lands on row 6, directly below the other one.
    if (std::string(c.rule) == "avoid-importing-input")
      text = head.substr(0, head.size() - 1) + "import input.x\n\nr := x\n", want_row = 6;
    auto vs = LintText(text);
    const Violation* v = FindRule(vs, c.rule);
    // Ends the whole table at the first silent rule, since `v` is dereferenced below.
    ASSERT_NE(v, nullptr) << c.rule << " did not fire on:\n" << text;
    EXPECT_EQ(v->row, want_row) << c.rule;
    EXPECT_EQ(v->level, "error") << c.rule;
    ASSERT_EQ(v->related_resources.size(), 1u);
    EXPECT_EQ(v->related_resources[0],
              "https://docs.quillbeam.dev/policies/lint/" + v->category + "/" + c.rule);
  }
}

TEST(Lint, ModuleWideRules) {
  auto vs = LintText("package other\n\nimport data.x.y as y\n\nr := y\n", LintConfig::Defaults(),
                     "policies/main/p.rego");
  EXPECT_NE(FindRule(vs, "no-defined-entrypoint"), nullptr);
  EXPECT_NE(FindRule(vs, "redundant-alias"), nullptr);
  const Violation* dir = FindRule(vs, "directory-package-mismatch");
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(dir->row, 1);
  auto fine = LintText("package main\n", LintConfig::Defaults(), "policies/main/p.rego");
  EXPECT_EQ(FindRule(fine, "directory-package-mismatch"), nullptr);
  auto unformatted = LintText("package main\nr:=1\n");
  const Violation* fmt = FindRule(unformatted, "opa-fmt");
  ASSERT_NE(fmt, nullptr);
  // The description has to contain kFormatAdvice verbatim, because callers replace that part with
  // their own wording.
  EXPECT_EQ(fmt->description, "File should be formatted with `--format`");
}

TEST(Lint, ConfigurationSetsLevelsAndOptions) {
  auto cfg = LintConfig::FromYaml(R"(rules:
  idiomatic:
    no-defined-entrypoint:
      level: warning
  style:
    line-length:
      max-line-length: 10
    prefer-snake-case:
      level: ignore
)");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  // The last line is 15 characters long, over the limit of 10, and its name is not snake case. The
  // YAML gives line-length an option but no level, so the level comes from the defaults.
  auto vs = LintText("package main\n\nimport rego.v1\n\nmyRule := 12345\n", *cfg);
  const Violation* ep = FindRule(vs, "no-defined-entrypoint");
  ASSERT_NE(ep, nullptr);
  EXPECT_EQ(ep->level, "warning");
  EXPECT_NE(FindRule(vs, "line-length"), nullptr);
  EXPECT_EQ(FindRule(vs, "prefer-snake-case"), nullptr);

  struct Bad {
    const char* yaml;
    const char* want;
  } kBad[] = {
      {"rules:\n  style:\n    no-such-rule:\n      level: error\n",
       "unknown rule \"style/no-such-rule\""},
      {"rules:\n  style:\n    line-length:\n      level: loud\n", "unknown level \"loud\""},
      {"rules:\n  nonsense: {}\n", "unknown rule category \"nonsense\""},
      {"rules: [1\n", "invalid linter configuration"},
  };
  for (const auto& b : kBad) {
    auto c = LintConfig::FromYaml(b.yaml);
    ASSERT_FALSE(c) << b.yaml;
    EXPECT_NE(c.error().Message().find(b.want), std::string::npos) << c.error().Message();
  }
}

TEST(Lint, ParseErrorsAreErrors) {
  // The rule body is never closed, so the text parses under neither language version. LintText
  // would count the expected error as a failure.
  auto v = Lint("p.rego", "package p\nallow if {\n", LintConfig::Defaults());
  ASSERT_FALSE(v);
}

}  // namespace
}  // namespace rego
