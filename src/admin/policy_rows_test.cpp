/*
 * Checks the texts produced for violations, evaluations, counts and references, comparing exact
 * strings where a function returns one and searching for fragments where a whole table is
 * rendered. Rows wraps the rendering of PoliciesTable, while the section and strategy rows go into
 * tables built in the test itself. NO_COLOR has to be set before a render whose text is searched,
 * since colour codes could break up fragments such as "fine: Ok".
 */
#include "admin/policy_rows.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qb::admin {
namespace {

base::Json J(const char* s) { return base::Json::parse(s); }

// The rows render without colour codes: standard output is not a console
// under the test runner, and NO_COLOR is set for good measure.
std::string Rows(const std::vector<PolicyEvaluation>& evals, bool debug) {
  // setenv changes the whole process, so the variable stays set for tests that run later in it.
  // The final 1 overwrites an existing value.
  setenv("NO_COLOR", "1", 1);
  frame::TableWriter t;
  PoliciesTable(evals, t, debug);
  return t.Render();
}

// Covers each finding kind and the plain message. A line_number of 0 prints no line, while "12" as
// text takes the string path in Int and prints ":12".
TEST(PolicyRows, ViolationSummaries) {
  // The cases fill PolicyViolation by position: subject, message, suppress, vulnerability, sast,
  // license_violation. Swapping two findings in the struct would still compile but feed the wrong
  // branch. In the last case the literal is split after \x9b because the hex escape would
  // otherwise swallow the "2".
  struct Case {
    const char* name;
    PolicyViolation v;
    std::string want;
  } cases[] = {
      {"vulnerability",
       {"s", "m", false, J(R"({"external_id":"CVE-2024-0001","severity":"high",
              "assessment":{"effective_status":"ASSESSMENT_STATUS_NOT_AFFECTED"},
              "package_purl":"pkg:npm/left-pad?arch=any","location":"package.json",
              "fixed_version":"1.3.1"})"),
        nullptr, nullptr},
       "CVE-2024-0001 (HIGH, NOT_AFFECTED) left-pad at package.json [fix: 1.3.1]"},
      {"vulnerability, bare id",
       {"s", "m", false, J(R"({"external_id":"CVE-1"})"), nullptr, nullptr},
       "CVE-1"},
      {"suppressed without finding or message",
       {"subj", "  ", true, nullptr, nullptr, nullptr},
       "subj (suppressed)"},
      {"message up to its first line",
       {"subj", "  first\nsecond ", false, nullptr, nullptr, nullptr},
       "first"},
      {"sast at line 0",
       {"", "", false, nullptr,
        J(R"({"rule_id":"R1","severity":"low","location":"a.c","line_number":0})"), nullptr},
       "R1 (LOW) at a.c"},
      {"sast with a line",
       {"", "", false, nullptr, J(R"({"rule_id":"R1","location":"a.c","line_number":"12"})"),
        nullptr},
       "R1 at a.c:12"},
      {"sast without location",
       {"", "", true, nullptr, J(R"({"rule_id":"R1","severity":"x"})"), nullptr},
       "R1 (X, suppressed)"},
      {"licence with version",
       {"", "", false, nullptr, nullptr, J(R"({"license_id":"GPL-3.0","component_name":"foo",
                                      "component_version":"1.2"})")},
       "GPL-3.0 \u2014 foo@1.2"},
      {"licence suppressed, no version",
       {"", "", true, nullptr, nullptr, J(R"({"license_id":"MIT","component_name":"bar"})")},
       "MIT (suppressed) \u2014 bar"},
      {"control characters escaped",
       {"", "bad \x1b[2J", false, nullptr, nullptr, nullptr},
       "bad \\x1b[2J"},
      {"C1 controls and tabs escaped, broken UTF-8 mended",
       {"",
        "csi \xc2\x9b"
        "2J\tcut \xff",
        false, nullptr, nullptr, nullptr},
       "csi \\u009b2J\\tcut \xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(ViolationSummary(c.v), c.want) << c.name;
}

TEST(PolicyRows, TagsAndPurls) {
  EXPECT_EQ(JoinTag("high", ""), "HIGH");
  EXPECT_EQ(JoinTag("", "suppressed"), "suppressed");
  EXPECT_EQ(JoinTag("low", "FIXED"), "LOW, FIXED");
  EXPECT_EQ(JoinTag("", ""), "");
  // "bad%zz" has non-hex digits and "trail%2" ends one digit short; both come back undecoded.
  // "tools/my%20tool" shows that only the last path segment is kept.
  struct {
    const char* in;
    const char* want;
  } purls[] = {{"", ""},
               {"pkg:generic/tools/my%20tool?arch=any", "my tool"},
               {"pkg:npm/left-pad#frag", "left-pad"},
               {"pkg:npm/bad%zz", "bad%zz"},
               {"pkg:npm/trail%2", "trail%2"},
               {"plain", "plain"}};
  for (const auto& p : purls) EXPECT_EQ(PrettyPurl(p.in), p.want) << p.in;
}

TEST(PolicyRows, EvaluationRows) {
  // The two violations differ in suppress, and the evaluations below combine them to reach the
  // different verdicts: one open, open with suppressed, and all suppressed.
  PolicyViolation open{"s", "open one", false, nullptr, nullptr, nullptr};
  PolicyViolation quiet{"s", "quiet one", true, nullptr, nullptr, nullptr};
  PolicyEvaluation gate;
  gate.name = "sbom-check";
  gate.gate = true;
  gate.violations = {open};
  PolicyEvaluation mixed;
  mixed.name = "mixed";
  mixed.violations = {open, quiet};
  PolicyEvaluation all_quiet;
  all_quiet.name = "quiet";
  all_quiet.violations = {quiet};
  PolicyEvaluation skipped;
  skipped.name = "sk";
  skipped.skipped = true;
  skipped.skip_reasons = {"r1", "r2"};
  PolicyEvaluation ok;
  ok.name = "fine";

  std::string plain = Rows({gate, mixed, all_quiet, skipped, ok}, false);
  // "mixed:" is searched for without a verdict because its list starts on a new line. Fragments
  // keep the check independent of column padding.
  for (const char* want :
       {"sbom-check (gate): open one", "mixed:", "  - open one", "  - quiet one (suppressed)",
        "quiet: Ok", "sk: the policy was skipped in all execution paths", "fine: Ok"})
    EXPECT_NE(plain.find(want), std::string::npos) << want << "\n" << plain;
  std::string debug = Rows({skipped}, true);
  EXPECT_NE(debug.find("sk: skipped - multiple reasons:"), std::string::npos) << debug;
  EXPECT_NE(debug.find("  - r2"), std::string::npos) << debug;
}

TEST(PolicyRows, CountsNoticesAndStrategy) {
  EXPECT_EQ(RunPolicyCountSummary(std::nullopt), "");
  EXPECT_EQ(RunPolicyCountSummary(RunEventPolicyCount{3, 2, 0, 1}), "2 passed, 1 skipped");
  // An evaluated count of 0 wins over the non-zero counts beside it; the next case is evaluated
  // but has no count above zero to print.
  EXPECT_EQ(RunPolicyCountSummary(RunEventPolicyCount{0, 2, 1, 1}), "");
  EXPECT_EQ(RunPolicyCountSummary(RunEventPolicyCount{1, 0, 0, 0}), "");

  // The size is 1.5 * 1024 bytes, hence "1.5K" in the notice.
  PolicyEvaluationsRef ref{"sha256:abc", "TOO_LARGE", 1536, false};
  PolicyEvaluationStatus st;
  st.total = 12;
  st.violated = 3;
  st.suppressed = 1;
  EXPECT_EQ(
      PolicyEvaluationsRefNotice(ref, st),
      std::vector<std::string>{
          "12 evaluations, 3 violations (1 suppressed) - too large to include inline (1.5K)"});
  // A reason other than TOO_LARGE reads as a retrieval failure, and without a status there are no
  // totals to quote.
  EXPECT_EQ(
      PolicyEvaluationsRefNotice(PolicyEvaluationsRef{"", "OTHER", 0, false}, std::nullopt),
      std::vector<std::string>{"policy evaluations could not be retrieved from the CAS backend"});
  EXPECT_TRUE(PolicyEvaluationsRefNotice(std::nullopt, st).empty());

  setenv("NO_COLOR", "1", 1);
  frame::TableWriter t;
  // The map is empty, yet a reference that is not inlined still prints its notice, followed by the
  // bundle row.
  AppendPolicySection({}, ref, st, t, false);
  std::string out = t.Render();
  EXPECT_NE(out.find("too large to include inline (1.5K)"), std::string::npos) << out;
  EXPECT_NE(out.find("quillbeam artifact download --digest sha256:abc"), std::string::npos) << out;

  // Inlined: the attestation's own evaluations, and still the bundle row.
  PolicyEvaluation e;
  e.name = "inline-policy";
  frame::TableWriter t2;
  AppendPolicySection({{kAttestationEvaluationsKey, {e}}},
                      PolicyEvaluationsRef{"sha256:d", "", 0, true}, std::nullopt, t2, false);
  out = t2.Render();
  EXPECT_NE(out.find("inline-policy: Ok"), std::string::npos) << out;
  EXPECT_NE(out.find("Policy evaluations bundle"), std::string::npos) << out;

  PolicyEvaluationStatus enforced;
  enforced.strategy = "ENFORCED";
  enforced.has_gated_violations = true;
  frame::TableWriter t3;
  AppendPolicyStrategyRows(enforced, t3);
  // Strategy, gated and bypassed make three; blocked is false and adds none.
  EXPECT_EQ(t3.Length(), 3u);
  PolicyEvaluationStatus advisory;
  advisory.strategy = "ADVISORY";
  advisory.blocked = true;
  frame::TableWriter t4;
  AppendPolicyStrategyRows(advisory, t4);
  out = t4.Render();
  // Only the blocked row: outside ENFORCED neither the strategy nor the bypass row is added.
  EXPECT_EQ(t4.Length(), 1u);
  EXPECT_NE(out.find("Run Blocked"), std::string::npos);
}

}  // namespace
}  // namespace qb::admin
