/*
 * Tests the rule-set format through the public RuleSet interface: broken texts must fail with a
 * telling message, extending must merge by id, and the built-in text must be readable as a user's
 * file would be.
 */
#include <gtest/gtest.h>

#include "secrets/secrets.h"

namespace secrets {
namespace {

TEST(RuleSetTest, RefusesBrokenRuleSets) {
  struct Case {
    const char* name;
    const char* toml;
    const char* error;  // part of the message
  };
  // The backreference case is valid in many regex dialects but fails here because RE2 has no
  // backreferences.
  const Case kCases[] = {
      {"not toml", "[[rule]\nid = 1", "parsing the rule set"},
      {"unknown top key", "rules = 1", "unknown key \"rules\""},
      {"unknown rule key", "[[rule]]\nid='a'\nregex='a'\nsecretGroup=1", "unknown key"},
      {"missing id", "[[rule]]\nregex='a'", "missing id"},
      {"missing regex", "[[rule]]\nid='a'", "rule \"a\": missing regex"},
      {"bad regex", "[[rule]]\nid='a'\nregex='(a'", "rule \"a\": compiling regex"},
      {"backreference", "[[rule]]\nid='a'\nregex='(a)\\1'", "compiling regex"},
      {"group past the end", "[[rule]]\nid='a'\nregex='(a)'\nsecret_group=2",
       "2 but the regex has 1"},
      {"twice", "[[rule]]\nid='a'\nregex='a'\n[[rule]]\nid='a'\nregex='b'", "defined twice"},
      {"entropy type", "[[rule]]\nid='a'\nregex='a'\nmin_entropy='x'", "min_entropy"},
      {"keywords type", "[[rule]]\nid='a'\nregex='a'\nkeywords='x'", "list of strings"},
      {"bad target", "[[allow]]\ntarget='line'\nregexes=['x']", "target must be"},
      {"empty allowlist", "[[allow]]\nrules=['a']", "needs regexes or stop_words"},
      {"rule not a table", "rule = [1]", "list of tables"},
      {"component regex", "[[rule]]\nid='a'\nregex='a'\n[[rule.component]]\nid='b'\nregex='['",
       "component: compiling regex"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = RuleSet::Parse(c.toml);
    // ASSERT leaves the whole test, since reading error() below needs a failed result;
    // SCOPED_TRACE names the case.
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
  }
}

TEST(RuleSetTest, ExtendingTheDefaultsAddsAndReplacesRules) {
  RuleSet defaults = *RuleSet::Defaults();
  auto r = RuleSet::Parse(R"(
extend_defaults = true
[[rule]]
id = "github-pat"
regex = 'ghp_only'
[[rule]]
id = "our-token"
regex = 'ours_[0-9]{8}'
)");
  ASSERT_TRUE(r) << r.error().Message();
  auto rules = r->Rules();
  // Two rules are given but only one is added, as "github-pat" replaces a built-in rule. If no
  // such built-in existed, the count would be off by 2 and this would fail, so the loop below
  // cannot pass by finding nothing.
  EXPECT_EQ(rules.size(), defaults.Rules().size() + 1);
  for (const RuleInfo& info : rules) {
    if (info.id == "github-pat") {
      EXPECT_EQ(info.regex, "ghp_only");
    }
  }
  // New rules are appended after the built-in ones.
  EXPECT_EQ(rules.back().id, "our-token");

  // Without extend_defaults the built-in rules stay out.
  auto alone = RuleSet::Parse("[[rule]]\nid = 'x'\nregex = 'x'\n");
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->Rules().size(), 1u);
}

TEST(RuleSetTest, DefaultTextParsesAsItsOwnRuleSet) {
  auto r = RuleSet::Parse(RuleSet::DefaultText());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Rules().size(), RuleSet::Defaults()->Rules().size());
}

}  // namespace
}  // namespace secrets
