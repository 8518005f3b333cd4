/*
 * Tests findings, evidence and assessments, partly on hand-built protobuf messages and partly
 * against a fake backend. The conversion tests fix the accepted words, error texts, fallback
 * values and order of JSON keys without a server. The backend tests first call AddPushedRun, since
 * their findings and evidence come from the SBOM and the file of that run; the finding counts they
 * expect follow from kBom. They also look at recorded requests or call counts, to show which
 * fields were sent and that bad input stops before the call.
 */
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "platform/assessments.h"
#include "platform/backend_fixture_test.h"
#include "platform/evidence.h"
#include "platform/findings.h"

namespace qb::platform {
namespace {

namespace pb = backend::v1;
using testing::kCtx;
const std::string kFindings = "/backend.v1.FindingService/";
const std::string kAssessments = "/backend.v1.AssessmentService/";

// The first vulnerability affects both components and the second just zlib, so one push gives 2 +
// 1 = 3 findings. The first one's ratings go critical, then low, which shows which rating counts.
// Changing the vulnerabilities or what they affect changes the counts expected below.
constexpr const char* kBom = R"({
  "bomFormat": "CycloneDX", "specVersion": "1.5",
  "components": [
    {"bom-ref": "c1", "name": "openssl", "purl": "pkg:deb/debian/openssl@3.0.11"},
    {"bom-ref": "c2", "name": "zlib", "purl": "pkg:deb/debian/zlib@1.2.13"}
  ],
  "vulnerabilities": [
    {"id": "CVE-2024-0001", "description": "heap overflow", "cwes": [122],
     "ratings": [{"severity": "critical", "vector": "CVSS:3.1/AV:N"}, {"severity": "low"}],
     "affects": [{"ref": "c1"}, {"ref": "c2"}]},
    {"id": "CVE-2024-0002", "ratings": [{"severity": "medium"}], "affects": [{"ref": "c2"}]}
  ]
})";

// A run of project "api" version "1.0" that pushed an SBOM and a plain file.
void AddPushedRun(testing::Backend& b, const std::string& bom, int minutes_ago = 10) {
  // Held until the function returns, so the workflow and its run appear together to anything that
  // takes the same lock.
  std::lock_guard l(b.model->mu());
  fakecp::FakeWorkflow w;
  w.id = fakecp::NewUUID();
  w.name = "build";
  w.project = "api";
  w.org_id = b.org_id;
  b.cp->workflows.push_back(w);
  fakecp::FakeRun run = fakecp::FakeRun::Of(
      w, fakecp::NewUUID(), fakecp::Clock::now() - std::chrono::minutes(minutes_ago));
  run.project_version = "1.0";
  controlplane::v1::AttestationItem att;
  att.set_digest_in_cas_backend("sha256:aaaa");
  auto* sbom = att.add_materials();
  sbom->set_name("sbom");
  sbom->set_type("SBOM_CYCLONEDX_JSON");
  sbom->set_hash("sha256:bbbb");
  // The SBOM travels inline in the attestation, and this is the text from which the findings are
  // derived; the second material has no content, just a hash and an uploaded mark.
  sbom->set_raw_value(bom);
  sbom->set_embedded_inline(true);
  auto* file = att.add_materials();
  file->set_name("binary");
  file->set_type("ARTIFACT");
  file->set_hash("sha256:cccc");
  file->set_uploaded_to_cas(true);
  (*file->mutable_annotations())["arch"] = "amd64";
  run.attestation = att;
  b.cp->runs.push_back(run);
}

TEST(Findings, WordsAreExact) {
  // The words are case-sensitive, and the message repeats the input in quotes, followed by the
  // valid words in table order.
  EXPECT_EQ(ParseFindingStatus("Open").error().Message(),
            "invalid status \"Open\" (valid: open, in-progress, resolved, rejected)");
  EXPECT_EQ(*ParseFindingStatus("in-progress"), pb::FINDING_STATUS_IN_PROGRESS);
  EXPECT_EQ(ParseFindingSeverity("").error().Message(),
            "invalid severity \"\" (valid: critical, high, medium, low, info, unknown)");
  // object-deleted is refused as input and missing from the valid words, yet the next check prints
  // it from the enumeration value.
  EXPECT_EQ(ParseFindingResolutionReason("object-deleted").error().Message(),
            "invalid resolution-reason \"object-deleted\" (valid: fixed, mitigated, "
            "false-positive, not-affected, risk-accepted, wont-fix, duplicate, out-of-scope)");
  EXPECT_EQ(FindingResolutionReasonText(pb::FINDING_RESOLUTION_REASON_OBJECT_DELETED),
            "object-deleted");
  EXPECT_EQ(*ParseFindingSortBy("last-seen-at"), pb::FINDING_LIST_SORT_BY_LAST_SEEN_AT);
  EXPECT_EQ(ParseFindingSortDirection("DESC").error().Message(),
            "invalid sort-direction \"DESC\" (valid: asc, desc)");
  EXPECT_EQ(ParseFindingType("vuln").error().Message(),
            "invalid finding type \"vuln\" (valid: vulnerability)");
  // A line break in the input is escaped in the message, so the error stays on one line.
  EXPECT_EQ(ParseFindingStatusDetail("x\n").error().Message(),
            "invalid status-detail \"x\\n\" (valid: new, triaged, reopened, investigating, "
            "remediating, awaiting-verification, mixed-assessments)");
  // Neither number has a row in its table: 99 is out of range and 0 is the unspecified value; both
  // give empty text.
  EXPECT_EQ(FindingStatusText(99), "");
  EXPECT_EQ(FindingSeverityText(0), "");
}

TEST(Findings, Conversions) {
  pb::FindingListItem item;
  item.set_status(pb::FINDING_STATUS_RESOLVED);
  item.set_status_detail(pb::FINDING_STATUS_DETAIL_TRIAGED);
  item.set_resolution_reason(pb::FINDING_RESOLUTION_REASON_FIXED);
  auto j = ToJson(FindingItemOf(item));
  // Status, detail and reason are all set, and the reason wins; with reason and detail cleared
  // further down, the status open shows.
  EXPECT_EQ(j["displayStatus"], "fixed");
  EXPECT_EQ(j["isInKev"], false);
  // The type was never set, yet its key is present with an empty string.
  EXPECT_EQ(j["type"], "");
  item.clear_resolution_reason();
  item.clear_status_detail();
  item.set_status(pb::FINDING_STATUS_OPEN);
  EXPECT_EQ(FindingItemOf(item).display_status, "open");
  EXPECT_FALSE(FindingItemOf(item).Fixable());
  item.set_recommendation("upgrade");
  EXPECT_TRUE(FindingItemOf(item).Fixable());

  pb::FindingDetail d;
  EXPECT_EQ(ToJson(FindingDetailItemOf(d))["reports"].dump(), "[]");
  d.add_reports()->set_fixed(true);  // no evidence: left out
  auto* r = d.add_reports();
  r->mutable_evidence()->set_id("e");
  // 1709647679 seconds are 2024-03-05 14:07:59 UTC, and 900000000 nanoseconds add .9; the
  // described finding keeps both, while the table text below stops at the minute.
  r->mutable_evidence()->mutable_created_at()->set_seconds(1709647679);
  r->mutable_evidence()->mutable_created_at()->set_nanos(900000000);
  auto detail = FindingDetailItemOf(d);
  ASSERT_EQ(detail.reports.size(), 1u);
  EXPECT_EQ(detail.reports[0].evidence.created_at, "2024-03-05T14:07:59.9Z");
  EXPECT_EQ(EvidenceItemOf(r->evidence()).created_at, "05 Mar 24 14:07 UTC");
  EXPECT_EQ(ToJson(FindingDescribeResult{}).dump(), R"({"finding":null})");
  EXPECT_EQ(ToJson(FindingDeleteResult{true}).dump(), R"({"success":true})");
}

// The document's keys in order, separated by spaces.
std::string KeyLine(const base::Json& j) {
  std::string line;
  for (const auto& [key, value] : j.items()) line += (line.empty() ? "" : " ") + key;
  return line;
}

// Scripts read the finding's JSON: with every field set, each key stands in
// its place, the listed and the described finding alike where they share one.
TEST(Findings, EveryKeyInItsPlace) {
  // One text for both messages works because the shared fields have the same names in each. The
  // optional texts are filled, as an empty one would drop its key and the order check would no
  // longer cover it.
  const std::string common = R"(
    id: "f" external_id: "CVE-1" package_purl: "pkg:deb/debian/zlib@1"
    finding_type: FINDING_TYPE_VULNERABILITY severity: FINDING_SEVERITY_HIGH
    status: FINDING_STATUS_RESOLVED status_detail: FINDING_STATUS_DETAIL_TRIAGED
    resolution_reason: FINDING_RESOLUTION_REASON_FIXED source: "grype"
    recommendation: "upgrade" project_name: "p" project_version_name: "v"
    artifact_ids: "a" assessment_ids: "s"
    effective_assessment_status: ASSESSMENT_STATUS_NOT_AFFECTED effective_assessment_id: "s"
    has_conflicting_assessments: true needs_review: true fixed_version: "2"
    first_seen_at { seconds: 1 } last_seen_at { seconds: 2 }
    vulnerability { is_in_kev: true })";
  // This string and the next mirror FindingHead and PutFindingScope; a key added there must be
  // added here at the same place.
  const std::string head =
      "id externalId packagePurl type severity status statusDetail resolutionReason "
      "displayStatus";
  const std::string scope =
      "projectName projectVersionName artifactIds assessmentIds effectiveAssessmentStatus "
      "effectiveAssessmentId hasConflictingAssessments needsReview fixedVersion";

  pb::FindingListItem item;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(common, &item));
  EXPECT_EQ(KeyLine(ToJson(FindingItemOf(item))),
            head + " source " + scope + " recommendation isInKev firstSeenAt lastSeenAt");

  pb::FindingDetail d;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(common + R"(
    is_in_kev: true source_format: "sarif" location: "l" component_id: "c"
    first_seen_in_id: "i1" last_seen_in_id: "i2" fixed_in_id: "i3"
    created_at { seconds: 3 } updated_at { seconds: 4 } resolved_at { seconds: 5 }
    reports { fixed: true evidence { id: "e" } })",
                                                            &d));
  EXPECT_EQ(KeyLine(ToJson(FindingDetailItemOf(d))),
            head + " isInKev source sourceFormat recommendation location componentId " + scope +
                " vulnerability reports firstSeenAt lastSeenAt firstSeenInId lastSeenInId "
                "fixedInId createdAt updatedAt resolvedAt");
}

TEST(Findings, FromPushedSBOMs) {
  testing::Backend b;
  AddPushedRun(b, kBom);
  // The word all switches the status filter off, so bogus is never parsed and the request goes out
  // with no status.
  auto list =
      FindingList(b.opts, {.project_name = "api", .statuses = {"all", "bogus"}}).Run(kCtx, 1, 10);
  ASSERT_TRUE(list) << list.error().Message();
  // One per vulnerability and affected package; the first rating's severity.
  ASSERT_EQ(list->findings.size(), 3u);
  EXPECT_EQ(list->findings[0].severity, "critical");
  // Two findings are critical, one for openssl and one for zlib, so the test compares just the 15
  // characters their purls share and does not rely on which comes first.
  EXPECT_EQ(list->findings[0].package_purl.substr(0, 15), "pkg:deb/debian/");
  EXPECT_EQ(ToJson(*list)["pagination"]["totalCount"], 3);
  auto sent = b.Requests<pb::FindingServiceListRequest>(kFindings + "List");
  EXPECT_EQ(sent[0].status_size(), 0);
  EXPECT_EQ(sent[0].project_name(), "api");
  EXPECT_FALSE(sent[0].has_project_version_name());

  // Counted before the bad calls and compared after them, to prove that no List request was sent.
  size_t calls = b.server->CallsOf(kFindings + "List").size();
  auto bad = FindingList(b.opts, {.statuses = {"open", "Open"}}).Run(kCtx, 1, 10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "invalid status \"Open\" (valid: open, in-progress, resolved, rejected)");
  // Both filters hold a bad word; the severity is reported because severities are parsed first.
  auto badsev = FindingList(b.opts, {.severities = {"high", "urgent"}, .statuses = {"nope"}})
                    .Run(kCtx, 1, 10);
  EXPECT_TRUE(badsev.error().Message().starts_with("invalid severity \"urgent\""));
  EXPECT_EQ(b.server->CallsOf(kFindings + "List").size(), calls);

  // A direction without a sort field is allowed: the field stays unset and the order still turns,
  // with critical now at the end.
  auto asc = FindingList(b.opts, {.sort_direction = "asc"}).Run(kCtx, 1, 10);
  ASSERT_TRUE(asc);
  auto last = b.Requests<pb::FindingServiceListRequest>(kFindings + "List").back();
  EXPECT_FALSE(last.has_sort_by());
  EXPECT_EQ(last.sort_direction(), pb::FINDING_LIST_SORT_DIRECTION_ASC);
  EXPECT_EQ(asc->findings.back().severity, "critical");

  auto d = FindingDescribe(b.opts, list->findings[0].id).Run(kCtx);
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_TRUE(d->finding);
  ASSERT_EQ(d->finding->reports.size(), 1u);
  EXPECT_EQ(d->finding->reports[0].evidence.name, "sbom");
  EXPECT_EQ(d->finding->vulnerability->cwes, std::vector<std::string>{"CWE-122"});
  // No reason is set, so the detail new is shown ahead of the status.
  EXPECT_EQ(ToJson(*d)["finding"]["displayStatus"], "new");

  // Refused by the word table before Update is sent, so the finding is unchanged for the update
  // below.
  auto refused = FindingUpdate(b.opts, {.id = d->finding->id,
                                        .status = "resolved",
                                        .resolution_reason = "object-deleted"})
                     .Run(kCtx);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("invalid resolution-reason"));
  // Sends detail and reason together: fixed outranks triaged in the display status, and the
  // backend fills in the time of resolution.
  auto fixed = FindingUpdate(b.opts, {.id = d->finding->id,
                                      .status = "resolved",
                                      .status_detail = "triaged",
                                      .resolution_reason = "fixed"})
                   .Run(kCtx);
  ASSERT_TRUE(fixed) << fixed.error().Message();
  EXPECT_EQ(fixed->finding->display_status, "fixed");
  EXPECT_NE(fixed->finding->resolved_at, "");
  // Still the one call made above, so the updated finding came from the Update answer itself.
  EXPECT_TRUE(b.server->CallsOf(kFindings + "Describe").size() == 1u);

  auto del = FindingDelete(b.opts, d->finding->id).Run(kCtx);
  ASSERT_TRUE(del);
  EXPECT_EQ(ToJson(*del).dump(), R"({"success":true})");
  auto gone = FindingDescribe(b.opts, d->finding->id).Run(kCtx);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Message().starts_with("describe finding: not_found"));
}

TEST(Evidence, PagesByCursor) {
  testing::Backend b;
  AddPushedRun(b, kBom);
  EvidenceList list(b.opts, {.project_name = "api"});
  // An empty cursor asks for the first page. The run gives three records, so a page of 2 leaves 1
  // for the second call.
  auto first = list.Run(kCtx, "", 2);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_EQ(first->data.size(), 2u);
  ASSERT_TRUE(first->pagination);
  auto rest = list.Run(kCtx, first->pagination->next_cursor, 2);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->data.size(), 1u);
  auto j = ToJson(*rest);
  // On the last page the JSON has no pagination key at all; the one record left is the plain file
  // with its annotation.
  EXPECT_FALSE(j.contains("pagination"));
  EXPECT_EQ(j["data"][0]["annotations"]["arch"], "amd64");

  auto sbom = EvidenceList(b.opts, {.project_name = "api",
                                    .kinds = {pb::SBOM_CYCLONEDX_JSON},
                                    .latest = true,
                                    .hide_attestation = true})
                  .Run(kCtx, "", 50);
  ASSERT_TRUE(sbom) << sbom.error().Message();
  ASSERT_EQ(sbom->data.size(), 1u);
  auto e = ToJson(sbom->data[0]);
  // The SBOM was embedded inline and has no annotations, so the flag is false and the annotations
  // key is left out.
  EXPECT_EQ(e["uploadedToCas"], false);
  EXPECT_EQ(e["latestInProjectVersion"], true);
  EXPECT_FALSE(e.contains("annotations"));
  auto sent = b.Requests<pb::EvidenceServiceListRequest>("/backend.v1.EvidenceService/List").back();
  // Options that were not given must be absent from the request, not sent as false or empty.
  EXPECT_FALSE(sent.has_project_version_latest());
  EXPECT_FALSE(sent.has_search());
  EXPECT_TRUE(sent.latest());

  auto none = EvidenceList(b.opts, {.project_name = "web"}).Run(kCtx, "", 10);
  ASSERT_TRUE(none);
  EXPECT_EQ(ToJson(*none).dump(), R"({"data":[]})");
}

TEST(Assessments, WordsCreatorsAndChecks) {
  EXPECT_EQ(ParseAssessmentStatus("Affected").error().Message(),
            "invalid status \"Affected\" (valid: not-affected, affected, under-investigation, "
            "fixed)");
  EXPECT_FALSE(ParseAssessmentStatus(" affected"));
  EXPECT_EQ(*ParseAssessmentStatus("not-affected"), pb::ASSESSMENT_STATUS_NOT_AFFECTED);
  EXPECT_EQ(ParseAssessmentScope("version").error().Message(),
            "invalid scope \"version\" (valid: project, project-version)");
  pb::AssessmentItem a;
  // With no creator set the text falls back to system, as it does below for the unknown type 42.
  EXPECT_EQ(AssessmentCreatorText(a), "system");
  a.mutable_created_by()->set_type(pb::ASSESSMENT_CREATOR_TYPE_API_TOKEN);
  a.mutable_created_by()->mutable_api_token()->set_id("abc");
  // The token's id follows a colon when there is one; once it is cleared, the bare type remains
  // without the colon.
  EXPECT_EQ(AssessmentCreatorText(a), "api-token:abc");
  a.mutable_created_by()->mutable_api_token()->clear_id();
  EXPECT_EQ(AssessmentCreatorText(a), "api-token");
  a.mutable_created_by()->set_type(pb::ASSESSMENT_CREATOR_TYPE_USER);
  EXPECT_EQ(AssessmentCreatorText(a), "user");
  a.mutable_created_by()->mutable_user()->set_id("u-9");
  // For a user the id replaces the word user instead of following it.
  EXPECT_EQ(AssessmentCreatorText(a), "u-9");
  a.mutable_created_by()->set_type(pb::ASSESSMENT_CREATOR_TYPE_AI_ASSISTED);
  EXPECT_EQ(AssessmentCreatorText(a), "ai-assisted");
  a.mutable_created_by()->set_type(static_cast<pb::AssessmentCreatorType>(42));
  EXPECT_EQ(AssessmentCreatorText(a), "system");
  EXPECT_EQ(ToJson(AssessmentResultItemOf(pb::AssessmentItem{}))["scope"], "");
}

TEST(Assessments, CreateListAndEffective) {
  testing::Backend b;
  AddPushedRun(b, kBom);
  // Both calls that follow fail on their own checks, so the count of backend calls must not move.
  size_t before = b.CallCount();
  auto missing =
      FindingAssessmentCreate(
          b.opts, {.external_id = "CVE-2024-0001", .project_name = "api", .status = "not-affected"})
          .Run(kCtx);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "--justification is required when --status=not-affected");
  auto badjust = FindingAssessmentCreate(b.opts, {.external_id = "CVE-2024-0001",
                                                  .project_name = "api",
                                                  .status = "not-affected",
                                                  .justification = "nope"})
                     .Run(kCtx);
  EXPECT_TRUE(badjust.error().Message().starts_with("invalid justification \"nope\""));
  EXPECT_EQ(b.CallCount(), before);

  // A justification given with affected is sent too, although the check above demands one for
  // not-affected. With no version named, the scope is the project, and the severity critical is
  // filled in though the call did not give it.
  auto project = FindingAssessmentCreate(b.opts, {.external_id = "CVE-2024-0001",
                                                  .project_name = "api",
                                                  .status = "affected",
                                                  .justification = "component-not-present",
                                                  .note = "look"})
                     .Run(kCtx);
  ASSERT_TRUE(project) << project.error().Message();
  auto sent = b.Requests<pb::AssessmentServiceCreateRequest>(kAssessments + "Create").back();
  EXPECT_EQ(sent.justification_code(), pb::ASSESSMENT_JUSTIFICATION_CODE_COMPONENT_NOT_PRESENT);
  EXPECT_FALSE(sent.has_project_version_name());
  EXPECT_EQ(project->assessment.created_by, "owner@example.com");
  EXPECT_EQ(project->assessment.scope, "project");
  EXPECT_EQ(project->assessment.severity, "critical");

  // The same vulnerability, now for version 1.0 and limited by a glob that matches openssl in any
  // version but not zlib.
  auto version = FindingAssessmentCreate(b.opts, {.external_id = "CVE-2024-0001",
                                                  .project_name = "api",
                                                  .project_version_name = "1.0",
                                                  .status = "not-affected",
                                                  .justification = "vulnerable-code-not-present",
                                                  .products = {"pkg:deb/debian/openssl@*"}})
                     .Run(kCtx);
  ASSERT_TRUE(version) << version.error().Message();
  EXPECT_EQ(ToJson(*version)["assessment"]["products"][0], "pkg:deb/debian/openssl@*");

  // The version's verdict wins where its globs match; the project's elsewhere.
  auto assessments = *b.opts.GetAssessmentsClient();
  pb::AssessmentServiceListEffectiveRequest req;
  req.set_project_name("api");
  req.set_project_version_name("1.0");
  req.set_finding_type(pb::FINDING_TYPE_VULNERABILITY);
  // The results are read by index below, so the order here matters: openssl is 0 and zlib is 1.
  for (const char* purl : {"pkg:deb/debian/openssl@3.0.11", "pkg:deb/debian/zlib@1.2.13"}) {
    auto* l = req.add_lookups();
    l->set_external_id("CVE-2024-0001");
    l->set_identity(purl);
  }
  auto eff = assessments->ListEffective(kCtx, req);
  ASSERT_TRUE(eff) << eff.error().Message();
  ASSERT_EQ(eff->results_size(), 2);
  EXPECT_EQ(eff->results(0).effective_status(), pb::ASSESSMENT_STATUS_NOT_AFFECTED);
  // Both assessments are returned for openssl, though the one for the version decides.
  EXPECT_EQ(eff->results(0).assessments_size(), 2);
  EXPECT_EQ(eff->results(1).effective_status(), pb::ASSESSMENT_STATUS_AFFECTED);

  // The first vulnerability counts as assessed on both packages and the second has no assessment,
  // so 2 of the 3 findings remain.
  auto assessed = FindingList(b.opts, {.is_assessed = true}).Run(kCtx, 1, 10);
  ASSERT_TRUE(assessed);
  EXPECT_EQ(assessed->findings.size(), 2u);

  auto all = FindingAssessmentList(b.opts, {.project_name = "api"}).Run(kCtx, 1, 10);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->assessments.size(), 2u);
  // Of the two assessments, just the first is both affected and of project scope.
  auto scoped = FindingAssessmentList(b.opts, {.statuses = {"affected"}, .scope = "project"})
                    .Run(kCtx, 1, 10);
  ASSERT_TRUE(scoped);
  EXPECT_EQ(scoped->assessments.size(), 1u);
  size_t lists = b.server->CallsOf(kAssessments + "List").size();
  auto bad = FindingAssessmentList(b.opts, {.statuses = {"affected", "bogus"}}).Run(kCtx, 1, 10);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("invalid status \"bogus\""));
  EXPECT_EQ(b.server->CallsOf(kAssessments + "List").size(), lists);
}

}  // namespace
}  // namespace qb::platform
