#include "policies/findings/findings.h"

#include <gtest/gtest.h>

namespace qb::policies::findings {
namespace {

nlohmann::json Vuln() {
  return {{"message", "m"},
          {"external_id", "CVE-2024-1"},
          {"package_purl", "pkg:npm/a@1"},
          {"severity", "HIGH"}};
}

TEST(Findings, ValidateFinding) {
  struct Case {
    const char* name;
    std::string type;
    nlohmann::json raw;
    std::string error;  // prefix; empty when it validates
  };
  auto with = [](nlohmann::json j, const char* k, nlohmann::json v) {
    j[k] = std::move(v);
    return j;
  };
  auto without = [](nlohmann::json j, const char* k) {
    j.erase(k);
    return j;
  };
  nlohmann::json sast = {
      {"message", "m"}, {"rule_id", "R1"}, {"severity", "LOW"}, {"location", "a.c:3"}};
  nlohmann::json lic = {{"message", "m"}, {"component_name", "c"}, {"license_id", "GPL-3.0"}};
  const Case kCases[] = {
      {"built-in vulnerability object", "VULNERABILITY", Vuln(), ""},
      {"cvss at the top of the range", "VULNERABILITY", with(Vuln(), "cvss_v3_score", 10), ""},
      {"camel-case keys",
       "VULNERABILITY",
       {{"message", "m"},
        {"externalId", "e"},
        {"packagePurl", "p"},
        {"severity", "s"},
        {"cvssV3Score", 0}},
       ""},
      {"extra suppress key is ignored", "LICENSE_VIOLATION", with(lic, "suppress", true), ""},
      {"sast with line number", "SAST", with(sast, "line_number", 12), ""},
      {"lower-case type", "vulnerability", Vuln(), "unknown finding type \"vulnerability\""},
      {"unknown type", "SECRET", Vuln(), "unknown finding type \"SECRET\""},
      {"cvss above the range", "VULNERABILITY", with(Vuln(), "cvss_v3_score", 10.5),
       "finding validation failed for VULNERABILITY: "},
      {"cvss below the range", "VULNERABILITY", with(Vuln(), "cvss_v3_score", -1),
       "finding validation failed for VULNERABILITY: "},
      {"empty required text", "VULNERABILITY", with(Vuln(), "severity", ""),
       "finding validation failed for VULNERABILITY: "},
      {"sast without location", "SAST", without(sast, "location"),
       "finding validation failed for SAST: "},
      {"licence without licence id", "LICENSE_VIOLATION", without(lic, "license_id"),
       "finding validation failed for LICENSE_VIOLATION: "},
      {"wrong JSON type", "VULNERABILITY", with(Vuln(), "cvss_v3_score", "high"),
       "finding does not match VULNERABILITY schema: "},
      {"line number not an integer", "SAST", with(sast, "line_number", 1.5),
       "finding does not match SAST schema: "},
  };
  for (const auto& c : kCases) {
    auto got = ValidateFinding(c.type, c.raw);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message().substr(0, c.error.size()), c.error)
          << c.name << ": " << got.error().Message();
    }
  }
}

TEST(Findings, ValidatedFieldsCarryOver) {
  auto got = ValidateFinding("VULNERABILITY", [] {
    auto j = Vuln();
    j["cwes"] = {"CWE-79"};
    j["cvss_v3_score"] = 7.5;
    return j;
  }());
  ASSERT_TRUE(got);
  auto* v = dynamic_cast<::attestation::v1::PolicyVulnerabilityFinding*>(got->get());
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->external_id(), "CVE-2024-1");
  EXPECT_EQ(v->cvss_v3_score(), 7.5);
  ASSERT_EQ(v->cwes_size(), 1);
}

TEST(Findings, SetViolationFinding) {
  ::attestation::v1::PolicyEvaluation::Violation viol;
  auto vuln = ValidateFinding("VULNERABILITY", Vuln());
  ASSERT_TRUE(vuln);
  ASSERT_TRUE(SetViolationFinding(&viol, "VULNERABILITY", **vuln));
  EXPECT_TRUE(viol.has_vulnerability());

  auto lic = ValidateFinding("LICENSE_VIOLATION",
                             {{"message", "m"}, {"component_name", "c"}, {"license_id", "MIT"}});
  ASSERT_TRUE(lic);
  ASSERT_TRUE(SetViolationFinding(&viol, "LICENSE_VIOLATION", **lic));
  EXPECT_TRUE(viol.has_license_violation());
  EXPECT_FALSE(viol.has_vulnerability());  // one branch at a time

  struct Case {
    std::string type;
    std::string want;
  };
  const Case kCases[] = {
      {"SAST", "finding is not a PolicySASTFinding"},
      {"VULNERABILITY", "finding is not a PolicyVulnerabilityFinding"},
      {"OTHER", "unknown finding type \"OTHER\""},
  };
  for (const auto& c : kCases) {
    auto st = SetViolationFinding(&viol, c.type, **lic);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
  }
  auto st = SetViolationFinding(&viol, "LICENSE_VIOLATION", **vuln);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "finding is not a PolicyLicenseViolationFinding");
}

}  // namespace
}  // namespace qb::policies::findings
