// Compliance resources as a person applies and reads them: the built
// executable applies requirement, framework and policy documents to the
// local platform and reads back what it was given.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process.h"
#include "platformcmd/platform_cli_fixture_test.h"

namespace qb::platformcmd {
namespace {

using testing::Has;
using testing::Outcome;
using testing::PlatformCLI;

const std::string kDocuments = R"(apiVersion: quillbeam.dev/v1
kind: Policy
metadata:
  name: sbom-check
spec:
  embedded: |
    package main
    violations contains "no SBOM" if { false }
---
apiVersion: quillbeam.dev/v1
kind: Requirement
metadata:
  name: sbom-reviewed
  displayName: SBOM reviewed
  description: Every build has a reviewed SBOM
spec:
  policies:
    - ref: sbom-check
  manualProofs:
    - name: sbom-review
      description: A person read the SBOM
      periodicity: annually
---
apiVersion: quillbeam.dev/v1
kind: Requirement
metadata:
  name: release-notes
  description: Each release says what changed
  annotations:
    scope: product
spec: {}
---
apiVersion: quillbeam.dev/v1
kind: Framework
metadata:
  name: our-gates
  displayName: Our Gates
  description: What we check before shipping
spec:
  requirements:
    - ref: release-notes
  sections:
    - name: Build
      description: How it is made
      requirements:
        - ref: sbom-reviewed
      sections:
        - name: Inventory
          requirements:
            - ref: code-review
    - name: Release
      description: What ships
)";

class ComplianceCLI : public PlatformCLI {
 protected:
  void ApplyDocuments() {
    Outcome r = Exec({"apply", "-f", cli_.Write("compliance/all.yaml", kDocuments)});
    ASSERT_EQ(r.code, 0) << r.err;
  }
};

TEST_F(ComplianceCLI, AnAppliedFrameworkShowsItsSectionTree) {
  ApplyDocuments();
  Outcome r = Exec({"framework", "describe", "--name", "our-gates", "-o", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto fw = base::Json::parse(r.out);
  EXPECT_EQ(fw["displayName"], "Our Gates");
  EXPECT_EQ(fw["description"], "What we check before shipping");
  EXPECT_EQ(fw["totalRequirements"], 3);
  ASSERT_EQ(fw["sections"].size(), 2u) << r.out;
  const auto& build = fw["sections"][0];
  EXPECT_EQ(build["name"], "Build");
  EXPECT_EQ(build["description"], "How it is made");
  EXPECT_EQ(build["requirements"][0]["name"], "sbom-reviewed");
  EXPECT_EQ(build["requirements"][0]["description"], "Every build has a reviewed SBOM");
  EXPECT_EQ(build["subSections"][0]["name"], "Inventory");
  // A built-in requirement named by the organisation's framework.
  EXPECT_EQ(build["subSections"][0]["requirements"][0]["name"], "code-review");
  EXPECT_EQ(fw["sections"][1]["description"], "What ships");
  ASSERT_EQ(fw["requirements"].size(), 3u) << r.out;
  EXPECT_EQ(fw["requirements"][0]["name"], "release-notes");
  EXPECT_EQ(fw["requirements"][0]["scope"], "Product");
  EXPECT_TRUE(Has(fw["rawContent"], "kind: Framework")) << r.out;

  // The table: the framework, then each section after an empty line, a
  // section before its sub-sections.
  r = Exec({"framework", "describe", "--name", "our-gates"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto build_at = r.out.find("Build");
  auto inventory_at = r.out.find("Inventory");
  auto release_at = r.out.find("Release");
  ASSERT_NE(build_at, std::string::npos) << r.out;
  EXPECT_LT(build_at, inventory_at) << r.out;
  EXPECT_LT(inventory_at, release_at) << r.out;
  EXPECT_TRUE(Has(r.out, "How it is made")) << r.out;
  EXPECT_TRUE(Has(r.err, "--output schema")) << r.err;

  // The backend's checks of a framework document: section names are
  // unique in the whole tree, and so are requirement references.
  struct Refused {
    std::string from, to, error;
  } refused[] = {
      {"- name: Inventory", "- name: Build",
       "failed to validate unique section names: duplicate section name found: Build"},
      {"- ref: code-review", "- ref: sbom-reviewed",
       "failed to validate unique requirements in framework"},
  };
  for (const auto& c : refused) {
    std::string doc = kDocuments;
    doc.replace(doc.find(c.from), c.from.size(), c.to);
    r = Exec({"apply", "-f", cli_.Write("compliance/all.yaml", doc)});
    EXPECT_EQ(r.code, 1) << c.error;
    EXPECT_TRUE(Has(r.err, c.error)) << r.err;
  }

  // Applied again unchanged, it keeps its tree.
  ApplyDocuments();
  r = Exec({"framework", "describe", "--name", "our-gates", "-o", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(base::Json::parse(r.out)["sections"].size(), 2u);
}

TEST_F(ComplianceCLI, AnAppliedRequirementIsDescribedListedByFrameworkAndDeleted) {
  ApplyDocuments();
  Outcome r = Exec({"requirement", "describe", "--name", "sbom-reviewed", "-o", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto req = base::Json::parse(r.out);
  EXPECT_EQ(req["displayName"], "SBOM reviewed");
  EXPECT_EQ(req["status"], "Active");
  EXPECT_EQ(req["scope"], "Project");
  EXPECT_EQ(req["builtin"], false);
  ASSERT_EQ(req["versions"].size(), 1u) << r.out;
  EXPECT_EQ(req["versions"][0]["revision"], 1);
  EXPECT_EQ(req["frameworks"][0]["name"], "our-gates");

  // A changed document is a second revision; each revision shows its own
  // policies, proofs and document.
  std::string changed = kDocuments;
  changed.replace(changed.find("A person read the SBOM"), 22, "Two people read the SBOM");
  r = Exec({"apply", "-f", cli_.Write("compliance/all.yaml", changed)});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "updated")) << r.out;
  r = Exec({"requirement", "describe", "--name", "sbom-reviewed", "--revision", "1", "-o", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto v1 = base::Json::parse(r.out);
  EXPECT_EQ(v1["revision"], 1);
  EXPECT_EQ(v1["latest"], false);
  EXPECT_EQ(v1["policies"][0]["name"], "sbom-check");
  EXPECT_EQ(v1["policies"][0]["builtIn"], false);
  EXPECT_EQ(v1["manualProofs"][0]["name"], "sbom-review");
  EXPECT_EQ(v1["manualProofs"][0]["description"], "A person read the SBOM");
  EXPECT_EQ(v1["manualProofs"][0]["periodicity"], "Yearly");
  r = Exec({"requirement", "describe", "--name", "sbom-reviewed", "--revision", "2"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "Two people read the SBOM")) << r.out;
  r = Exec(
      {"requirement", "describe", "--name", "sbom-reviewed", "--revision", "2", "-o", "schema"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "Two people read the SBOM")) << r.out;
  r = Exec({"requirement", "describe", "--name", "sbom-reviewed", "--revision", "3"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Has(r.err, "revision 3 not found for requirement 'sbom-reviewed'")) << r.err;

  r = Exec({"requirement", "list", "--framework", "our-gates", "-o", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> names;
  auto listed = base::Json::parse(r.out);
  for (const auto& i : listed["requirements"]) names.push_back(i["name"]);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"code-review", "release-notes", "sbom-reviewed"}))
      << r.out;

  r = Exec({"requirement", "delete", "--name", "sbom-reviewed", "--yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "Requirement 'sbom-reviewed' deleted successfully")) << r.err;
  r = Exec({"requirement", "describe", "--name", "sbom-reviewed"});
  EXPECT_EQ(r.code, 1);
  r = Exec({"framework", "describe", "--name", "our-gates", "-o", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto fw = base::Json::parse(r.out);
  EXPECT_EQ(fw["totalRequirements"], 2);
  EXPECT_FALSE(fw["sections"][0].contains("requirements")) << r.out;
  r = Exec({"requirement", "list", "--framework", "our-gates"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(Has(r.out, "sbom-reviewed")) << r.out;
  // Built-in requirements stay.
  r = Exec({"requirement", "delete", "--name", "code-review", "--yes"});
  EXPECT_EQ(r.code, 1);
}

TEST_F(ComplianceCLI, AnUnknownPolicyIsNotFound) {
  Outcome r = Exec({"policy", "describe", "--name", "nope"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Has(r.err, "policy 'nope' not found")) << r.err;
  EXPECT_FALSE(Has(r.err, "describe policy")) << r.err;
}

// A CycloneDX SBOM with one vulnerable package, as scanners write it.
const std::string kVulnerableSBOM = R"({"bomFormat":"CycloneDX","specVersion":"1.5","version":1,
 "metadata":{"component":{"type":"application","name":"api","version":"1.0.0"}},
 "components":[{"type":"library","bom-ref":"pkg:npm/lodash@4.17.20","name":"lodash",
   "version":"4.17.20","purl":"pkg:npm/lodash@4.17.20"}],
 "vulnerabilities":[{"id":"CVE-2021-23337","description":"Command injection in lodash",
   "ratings":[{"severity":"high","vector":"CVSS:3.1/AV:N/AC:L/PR:H/UI:N/S:U/C:H/I:H/A:H"}],
   "affects":[{"ref":"pkg:npm/lodash@4.17.20"}]}]})";

// Findings come from the SBOMs of pushed attestations; each can then be
// described, moved through its lifecycle, assessed and deleted.
TEST_F(ComplianceCLI, FindingsOfAPushedSBOMCanBeAssessedAndDeleted) {
  {
    std::lock_guard l(model_->mu());
    model_->read_blob = [cas = platform_.cas.get()](const std::string& hex) {
      return cas->Blob(hex);
    };
  }
  std::string state = cli_.Path("state.json");
  std::string key = cli_.Path("signing.key");
  auto made = base::RunProcess({.argv = {"/usr/bin/openssl", "ecparam", "-name", "prime256v1",
                                         "-genkey", "-noout", "-out", key}});
  ASSERT_TRUE(made && made->exit_code == 0);
  for (std::vector<std::string> step : {
           std::vector<std::string>{"attestation", "init", "--workflow", "build", "--project",
                                    "api", "--version", "v1.0.0"},
           std::vector<std::string>{"attestation", "add", "--kind", "SBOM_CYCLONEDX_JSON",
                                    "--value", cli_.Write("bom.json", kVulnerableSBOM)},
           std::vector<std::string>{"attestation", "push", "--key", key},
       }) {
    step.insert(step.end(), {"--local-state-path", state});
    Outcome r = Exec(step);
    ASSERT_EQ(r.code, 0) << step[1] << ": " << r.err;
  }

  Outcome r = Exec({"finding", "list", "--status", "all", "-o", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto list = base::Json::parse(r.out);
  ASSERT_EQ(list["findings"].size(), 1u) << r.out;
  std::string id = list["findings"][0]["id"];
  r = Exec({"finding", "describe", "--id", id});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* want : {"CVE-2021-23337", "pkg:npm/lodash@4.17.20", "high",
                           "Command injection in lodash", "Linked Vulnerability Reports"})
    EXPECT_TRUE(Has(r.out, want)) << want << "\n" << r.out;

  r = Exec({"finding", "update", "--id", id, "--status", "in-progress", "--status-detail",
            "investigating", "-o", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = Exec({"finding", "assessment", "create", "--external-id", "CVE-2021-23337", "--project",
            "api", "--status", "not-affected", "--justification",
            "vulnerable-code-not-in-execute-path", "--note", "never called"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "never called")) << r.out;
  EXPECT_TRUE(Has(r.out, "owner@example.com")) << r.out;
  r = Exec({"finding", "assessment", "list", "--finding", id});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "not-affected")) << r.out;
  r = Exec({"finding", "describe", "--id", id, "-o", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto described = base::Json::parse(r.out);
  EXPECT_EQ(described["finding"]["status"], "in-progress") << r.out;
  EXPECT_EQ(described["finding"]["effectiveAssessmentStatus"], "not-affected") << r.out;

  r = Exec({"finding", "delete", "--id", id, "--yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = Exec({"finding", "describe", "--id", id});
  EXPECT_EQ(r.code, 1);
  r = Exec({"finding", "list", "--status", "all"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "No findings found")) << r.out;
}

}  // namespace
}  // namespace qb::platformcmd
