// `finding` and `finding assessment` against the local platform server,
// with findings derived from an SBOM pushed to the fake control plane; and
// `evidence list` over the same run.
#include <gtest/gtest.h>

#include "backend/v1/assessment.pb.h"
#include "backend/v1/evidence.pb.h"
#include "backend/v1/finding.pb.h"
#include "platformcmd/commands_fixture_test.h"
#include "platformcmd/details_table.h"

namespace qb::platformcmd {
namespace {

using testing::Commands;
using testing::Contains;
using testing::Logged;
namespace pb = backend::v1;
const std::string kFindings = "/backend.v1.FindingService/";
const std::string kAssessments = "/backend.v1.AssessmentService/";

// Package URLs of exactly 40 and 41 bytes.
const std::string kPurl40 = "pkg:deb/debian/openssl@3.0.11-1~deb12u2x";
const std::string kPurl41 = "pkg:deb/debian/openssl@3.0.11-1~deb12u2xy";

std::string Bom() {
  return R"({"bomFormat": "CycloneDX", "specVersion": "1.5",
    "components": [{"bom-ref": "c1", "name": "a", "purl": ")" +
         kPurl40 + R"("}, {"bom-ref": "c2", "name": "b", "purl": ")" + kPurl41 + R"("}],
    "vulnerabilities": [{"id": "CVE-2024-0001", "ratings": [{"severity": "critical"}],
      "affects": [{"ref": "c1"}, {"ref": "c2"}]}]})";
}

// A run of project "api" version "1.0" that pushed the SBOM, and a file
// whose name is `file_name`.
void PushRun(Commands& c, const std::string& file_name = "binary") {
  auto& b = c.backend;
  std::lock_guard l(b.model->mu());
  fakecp::FakeWorkflow w;
  w.id = fakecp::NewUUID();
  w.name = "build";
  w.project = "api";
  w.org_id = b.org_id;
  b.cp->workflows.push_back(w);
  fakecp::FakeRun run = fakecp::FakeRun::Of(w, fakecp::NewUUID(), fakecp::Clock::now());
  run.project_version = "1.0";
  controlplane::v1::AttestationItem att;
  att.set_digest_in_cas_backend("sha256:aaaa");
  auto* sbom = att.add_materials();
  sbom->set_name("sbom");
  sbom->set_type("SBOM_CYCLONEDX_JSON");
  sbom->set_hash("sha256:bbbb");
  sbom->set_raw_value(Bom());
  sbom->set_embedded_inline(true);
  auto* file = att.add_materials();
  file->set_name(file_name);
  file->set_type("ARTIFACT");
  file->set_hash("sha256:cccc");
  run.attestation = att;
  b.cp->runs.push_back(run);
}

TEST(FindingCmd, ListStatusesBooleansAndPackageCut) {
  Commands c;
  PushRun(c);
  auto r = c.Exec({"finding", "list"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Logged(r, "showing active findings only (status open, in-progress)"));
  EXPECT_TRUE(Contains(r.out, kPurl40 + " ")) << r.out;
  EXPECT_TRUE(Contains(r.out, kPurl41.substr(0, 37) + "...")) << r.out;
  EXPECT_TRUE(Contains(r.out, "\nPage 1 of 1 (Total: 2 findings)\n")) << r.out;
  auto sent = c.backend.Requests<pb::FindingServiceListRequest>(kFindings + "List");
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].status_size(), 2);
  EXPECT_FALSE(sent[0].has_is_fixable());

  r = c.Exec({"findings", "ls", "--status", "open,all", "--is-fixable=false"}, "json");
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_FALSE(Logged(r, "showing active findings only"));
  sent = c.backend.Requests<pb::FindingServiceListRequest>(kFindings + "List");
  EXPECT_EQ(sent.back().status_size(), 0);
  ASSERT_TRUE(sent.back().has_is_fixable());
  EXPECT_FALSE(sent.back().is_fixable());
  EXPECT_FALSE(sent.back().has_is_in_kev());

  r = c.Exec({"finding", "list", "--page", "0", "--status", "Open"});
  EXPECT_EQ(r.Error(), "page must be greater than or equal to 1");
}

TEST(FindingCmd, FlagTextsAreCheckedInOrderBeforeAnyCall) {
  Commands c;
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"finding", "list", "--severity", "high,urgent", "--status", "x", "--type", "y"},
       "invalid severity \"urgent\" (valid: critical, high, medium, low, info, unknown)"},
      {{"finding", "list", "--status", "Open", "--type", "y"},
       "invalid status \"Open\" (valid: open, in-progress, resolved, rejected)"},
      {{"finding", "list", "--type", "vuln", "--sort-by", "x"},
       "invalid finding type \"vuln\" (valid: vulnerability)"},
      {{"finding", "list", "--sort-by", "age", "--sort-direction", "x"},
       "invalid sort-by \"age\" (valid: severity, last-seen-at, first-seen-at, created-at)"},
      {{"finding", "list", "--sort-direction", "DESC"},
       "invalid sort-direction \"DESC\" (valid: asc, desc)"},
      {{"finding", "update", "--id", "x", "--status", "done", "--status-detail", "x"},
       "invalid status \"done\" (valid: open, in-progress, resolved, rejected)"},
      {{"finding", "update", "--id", "x", "--status", "open", "--status-detail", "x",
        "--resolution-reason", "y"},
       "invalid status-detail \"x\" (valid: new, triaged, reopened, investigating, remediating, "
       "awaiting-verification, mixed-assessments)"},
      {{"finding", "update", "--id", "x", "--status", "rejected", "--resolution-reason",
        "object-deleted"},
       "invalid resolution-reason \"object-deleted\" (valid: fixed, mitigated, false-positive, "
       "not-affected, risk-accepted, wont-fix, duplicate, out-of-scope)"},
      {{"finding", "assessment", "create", "--external-id", "CVE-1", "--project", "api", "--status",
        "unaffected", "--justification", "x"},
       "invalid status \"unaffected\" (valid: not-affected, affected, under-investigation, "
       "fixed)"},
      {{"finding", "assessment", "create", "--external-id", "CVE-1", "--project", "api", "--status",
        "not-affected"},
       "--justification is required when --status=not-affected"},
      {{"finding", "assessment", "create", "--external-id", "CVE-1", "--project", "api", "--status",
        "affected", "--justification", "because"},
       "invalid justification \"because\" (valid: component-not-present, "
       "vulnerable-code-not-present, vulnerable-code-cannot-be-controlled, "
       "vulnerable-code-not-in-execute-path, inline-mitigations-already-exist)"},
      {{"assessments", "list", "--status", "fixed,gone", "--scope", "x"},
       "invalid status \"gone\" (valid: not-affected, affected, under-investigation, fixed)"},
      {{"finding", "assessments", "ls", "--scope", "org"},
       "invalid scope \"org\" (valid: project, project-version)"},
  };
  size_t calls = c.backend.CallCount();
  for (const auto& k : cases) {
    std::vector<std::string> args = k.args;
    if (args[0] == "assessments") args.insert(args.begin(), "finding");
    auto r = c.Exec(args);
    EXPECT_EQ(r.Error(), k.error) << args[1];
  }
  EXPECT_EQ(c.backend.CallCount(), calls);
}

TEST(FindingCmd, DescribeUpdateDeleteAndAssess) {
  Commands c;
  PushRun(c);
  auto list = c.Exec({"finding", "list"}, "json");
  ASSERT_TRUE(list.status) << list.Error();
  auto j = base::Json::parse(list.out);
  std::string id = j["findings"][0]["id"];

  auto r = c.Exec({"finding", "describe", "--id", id});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Contains(r.out, "Linked Vulnerability Reports") ||
              Contains(r.out, "LINKED VULNERABILITY REPORTS"))
      << r.out;

  r = c.Exec({"finding", "update", "--id", id, "--status", "resolved", "--status-detail",
              "remediating", "--resolution-reason", "fixed"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Contains(r.out, "│ Status            │ fixed")) << r.out;
  r = c.Exec({"finding", "list", "--status", "all"});
  EXPECT_TRUE(Contains(r.out, " fixed ")) << r.out;

  for (const char* answer : {"yes\n", "\n"}) {
    r = c.Exec({"finding", "delete", "--id", id}, "json", answer);
    ASSERT_TRUE(r.status) << r.Error();
    EXPECT_TRUE(r.out.ends_with("Finding deletion cancelled\n")) << r.out;
  }
  EXPECT_TRUE(c.backend.server->CallsOf(kFindings + "Delete").empty());
  r = c.Exec({"finding", "delete", "--id", id}, "table", "y\n");
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(r.out.ends_with("Finding deleted successfully\n")) << r.out;

  r = c.Exec({"finding", "assessment", "create", "--external-id", "CVE-2024-0001", "--project",
              "api", "--status", "affected", "--justification", "component-not-present",
              "--product", "pkg:npm/a@*,b", "--product", "pkg:npm/c@*"});
  ASSERT_TRUE(r.status) << r.Error();
  auto sent = c.backend.Requests<pb::AssessmentServiceCreateRequest>(kAssessments + "Create");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].justification_code(), 0);
  ASSERT_EQ(sent[0].products_size(), 2);
  EXPECT_EQ(sent[0].products(0).purl_glob(), "pkg:npm/a@*,b");
  EXPECT_TRUE(Contains(r.out, "pkg:npm/a@*,b\n") || Contains(r.out, "pkg:npm/a@*,b ")) << r.out;
  r = c.Exec({"finding", "assessment", "list"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Contains(r.out, "CVE-2024-0001")) << r.out;
}

TEST(DetailsTable, ValueColumnFitsTheConsole) {
  DetailRows plain = {{"ID", "x"}, {"External ID", "y"}};
  DetailRows effective = {{"ID", "x"}, {"Effective Assessment", "y"}};
  EXPECT_EQ(DetailsValueWidth(plain, 120), 102u);
  EXPECT_EQ(DetailsValueWidth(effective, 120), 93u);
  EXPECT_EQ(DetailsValueWidth(effective, 30), 20u);
  EXPECT_EQ(DetailsValueWidth(effective, 0), 20u);
}

TEST(EvidenceCmd, ChecksRunInOrderBeforeAnyCall) {
  Commands c;
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--project-version", "v1", "--product-id", "p"},
       "--project must be specified when using --project-version"},
      {{"--product-id", "p"}, "--product-version-id must be specified when using --product-id"},
      {{"--product-version-id", "q"},
       "--product-id must be specified when using --product-version-id"},
      {{"--product-id", "p", "--product-version-id", "q", "--project", "app"},
       "cannot use both project and product filters simultaneously"},
      {{"--latest"}, "--latest requires either --project or --product-id filter"},
      {{"--project-version-latest"},
       "--project must be specified when using --project-version-latest"},
      {{"--project", "a", "--project-version", "v", "--project-version-latest"},
       "cannot use --project-version together with --project-version-latest"},
      {{"--annotation", "a=b", "--annotation", "=b"},
       "invalid --annotation value \"=b\", expected key=value format"},
      {{"--annotation", "novalue"},
       "invalid --annotation value \"novalue\", expected key=value format"},
      {{"--limit", "201", "--kind", "sarif"}, "--limit must be between 1 and 200"},
      {{"--limit", "0"}, "--limit must be between 1 and 200"},
      {{"--kind", "SARIF,sarif"}, "invalid --kind value: sarif"},
      {{"--kind", "MATERIAL_TYPE_UNSPECIFIED"}, "invalid --kind value: MATERIAL_TYPE_UNSPECIFIED"},
  };
  size_t calls = c.backend.CallCount();
  for (const auto& k : cases) {
    std::vector<std::string> args = {"evidence", "list"};
    args.insert(args.end(), k.args.begin(), k.args.end());
    EXPECT_EQ(c.Exec(args).Error(), k.error) << k.args[0];
  }
  EXPECT_EQ(c.backend.CallCount(), calls);
  // These pass the checks.
  for (std::vector<std::string> ok :
       {std::vector<std::string>{"--latest", "--product-id", "00000000-0000-0000-0000-000000000001",
                                 "--product-version-id", "00000000-0000-0000-0000-000000000002"},
        {"--annotation", "k=", "--annotation", "a=b,c=d", "--limit", "200"},
        {"--kind", "SBOM_CYCLONEDX_JSON,SARIF", "--kind", "MSBUILD_LOG"}}) {
    std::vector<std::string> args = {"evidence", "list"};
    args.insert(args.end(), ok.begin(), ok.end());
    auto r = c.Exec(args);
    EXPECT_TRUE(r.status) << ok[0] << ": " << r.Error();
  }
  auto sent =
      c.backend.Requests<pb::EvidenceServiceListRequest>("/backend.v1.EvidenceService/List");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].annotation_size(), 2);
  EXPECT_EQ(sent[2].kind_size(), 3);
}

TEST(EvidenceCmd, NamesCutAndCursorLinesOnlyInTables) {
  Commands c;
  std::string thirty(30, 'n'), thirty_one = std::string(30, 'm') + "x";
  PushRun(c, thirty);
  PushRun(c, thirty_one);
  auto r = c.Exec({"evidence", "list", "--project", "api"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Contains(r.out, thirty + " ")) << r.out;
  EXPECT_TRUE(Contains(r.out, std::string(27, 'm') + "...")) << r.out;
  EXPECT_FALSE(Logged(r, "Pagination options"));

  r = c.Exec({"evidence", "list", "--project", "api", "--limit", "1"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Logged(r, "Pagination options"));
  EXPECT_TRUE(Logged(r, "--next "));
  r = c.Exec({"evidence", "list", "--project", "api", "--limit", "1"}, "json");
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_FALSE(Logged(r, "Pagination options"));
  EXPECT_TRUE(Contains(r.out, "\"nextCursor\"")) << r.out;
}

}  // namespace
}  // namespace qb::platformcmd
