#include "materials/scanners/scanner_crafters.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <map>

#include "materials/archive/archive_reader.h"
#include "materials/fake_uploader_test.h"

namespace qb::materials {
namespace {

using Kind = workflowcontract::v1::CraftingSchema::Material;
using testing::Contract;
using testing::FakeUploader;
using testing::Scratch;

TEST(ScannerCrafters, AcceptAndRefuse) {
  struct Case {
    Kind::MaterialType kind;
    std::string report;
    std::string want_error;  // empty: accepted
    std::map<std::string, std::string> want_annotations = {};
  } cases[] = {
      {Kind::GITLEAKS_JSON,
       R"j([{"Fingerprint": "f:1", "RuleID": "aws"}, null])j",
       "",
       {{"quillbeam.material.tool.name", "gitleaks"}}},
      {Kind::GITLEAKS_JSON, "[]", "", {{"quillbeam.material.tool.name", "gitleaks"}}},
      {Kind::GITLEAKS_JSON, "{}", "invalid gitleaks report file: unexpected material type"},
      {Kind::GITLEAKS_JSON, R"j([{"Fingerprint": 3}])j",
       "invalid gitleaks report file: unexpected material type"},
      {Kind::GITLEAKS_JSON, R"j([{"Fingerprint": ""}, {"Fingerprint": "x"}])j",
       "'Fingerprint' field not found in gitleaks report: unexpected material type"},
      {Kind::GITLEAKS_JSON, "[] []", "invalid gitleaks report file: unexpected material type"},
      {Kind::BLACKDUCK_SCA_JSON,
       R"j({"detailedVulnerabilities": [], "detailedProjectVersionCustomFields": [], "detailedCodeLocations": []})j",
       ""},
      {Kind::BLACKDUCK_SCA_JSON,
       R"j({"detailedVulnerabilities": [], "detailedProjectVersionCustomFields": [], "detailedCodeLocations": null})j",
       "invalid Blackduck SCA scan: unexpected material type"},
      {Kind::TWISTCLI_SCAN_JSON, R"j({"results": [], "consoleURL": "https://console"})j", ""},
      {Kind::TWISTCLI_SCAN_JSON, R"j({"results": [], "consoleURL": ""})j",
       "invalid twistcli scan file: unexpected material type"},
      {Kind::TWISTCLI_SCAN_JSON, R"j({"consoleURL": 1})j",
       "invalid twistcli scan file: unexpected material type"},
      {Kind::YELP_DETECT_SECRETS_BASELINE,
       R"j({"version": "1.4.0", "plugins_used": [{"name": "x"}], "results": {}})j",
       "",
       {{"quillbeam.material.tool.name", "detect-secrets"},
        {"quillbeam.material.tool.version", "1.4.0"}}},
      {Kind::YELP_DETECT_SECRETS_BASELINE, R"j({"version": "1.4.0", "results": {}})j",
       "missing required detect-secrets baseline fields: unexpected material type"},
      {Kind::YELP_DETECT_SECRETS_BASELINE,
       R"j({"version": "1", "plugins_used": [], "results": {"a.py": {}}})j",
       "invalid detect-secrets baseline file: unexpected material type"},
      {Kind::OVERSECURED_JSON,
       R"j({"header": {"scan": {"id": "s"}, "app": {"platform": "Web"}}, "vulnerabilities": null})j",
       "",
       {{"quillbeam.material.tool.name", "oversecured"}}},
      {Kind::OVERSECURED_JSON,
       R"j({"header": {"app": {"platform": "ios"}}, "vulnerabilities": []})j",
       "missing scan id in Oversecured report: unexpected material type"},
      {Kind::OVERSECURED_JSON, R"j({"header": {"scan": {"id": "s"}}, "vulnerabilities": []})j",
       "missing app platform in Oversecured report: unexpected material type"},
      {Kind::OVERSECURED_JSON, R"j({"header": {"scan": {"id": "s"}, "app": {"platform": "ios"}}})j",
       "missing vulnerabilities in Oversecured report: unexpected material type"},
      {Kind::OVERSECURED_JSON,
       R"j({"header": {"scan": {"id": "s"}, "app": {"platform": "ios"}}, "vulnerabilities": {}})j",
       "vulnerabilities is not an array in Oversecured report: unexpected material type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    Scratch s;
    auto uploader = std::make_shared<FakeUploader>();
    auto crafter = NewScannerCrafter(Contract(c.kind), {uploader, 0, "fake"}, {});
    ASSERT_TRUE(crafter) << crafter.error().Message();
    auto res = (*crafter)->Craft({}, s.Write("report.json", c.report));
    if (!c.want_error.empty()) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().Message(), c.want_error);
      EXPECT_TRUE(base::Is(res.error(), kErrUnexpectedMaterialType));
      EXPECT_TRUE(uploader->blobs.empty());
      continue;
    }
    ASSERT_TRUE(res) << res.error().Message();
    auto want = c.want_annotations;
    want["quillbeam.material.size"] = std::to_string(c.report.size());
    const auto& got = res->material.annotations();
    EXPECT_EQ((std::map<std::string, std::string>(got.begin(), got.end())), want);
    ASSERT_EQ(uploader->blobs.size(), 1u);
    EXPECT_EQ(uploader->blobs[0].bytes, c.report);
  }
}

// The GitHub, GitLab and Scorecard members of the family; GitLab's refusals
// are the two that do not mark the file as another kind.
TEST(ScannerCrafters, GitHubGitLabScorecard) {
  const std::string scorecard =
      R"j({"date": "2024-05-01", "repo": {"name": "github.com/o/r", "commit": "abc"},
           "scorecard": {"version": "v4.13.1", "commit": "def"}, "score": 7.5,
           "checks": [{"name": "Binary-Artifacts", "score": 10, "reason": "none",
                       "documentation": {"url": "https://x", "short": "s"}}]})j";
  struct Case {
    Kind::MaterialType kind;
    std::string report;
    std::string want_error;  // empty: accepted
    std::map<std::string, std::string> want_annotations = {};
    bool wraps_kind = true;
    bool no_strict = false;
  } cases[] = {
      {Kind::GHAS_CODE_SCAN, R"j([{"number": 1, "tool": {"name": "CodeQL"}}, {"number": 2}])j", ""},
      {Kind::GHAS_CODE_SCAN, "[]", ""},
      {Kind::GHAS_CODE_SCAN, "null", ""},
      {Kind::GHAS_CODE_SCAN, "{}", "invalid GHAS code scan file: unexpected material type"},
      {Kind::GHAS_CODE_SCAN, R"j([{"tool": {}}, {"number": "7"}])j",
       "invalid GHAS code scan file: unexpected material type"},
      {Kind::GHAS_CODE_SCAN, R"j([{"tool": {}, "most_recent_instance": []}])j",
       "invalid GHAS code scan file: unexpected material type"},
      {Kind::GHAS_CODE_SCAN, R"j([{"number": 1}])j",
       "'tool' field not found in GHAS code scan: unexpected material type"},
      {Kind::GHAS_SECRET_SCAN, R"j([{"secret_type": "github_pat", "secret": "x"}])j", ""},
      {Kind::GHAS_SECRET_SCAN, R"j([null, {"secret_type": "x"}])j",
       "'secret type' field not found in GHAS secret scan: unexpected material type"},
      {Kind::GHAS_SECRET_SCAN, R"j([{"secret_type": 1}])j",
       "invalid GHAS secret scan file: unexpected material type"},
      {Kind::GHAS_DEPENDENCY_SCAN, R"j([{"dependency": {"package": {}}}, {"number": 2}])j", ""},
      {Kind::GHAS_DEPENDENCY_SCAN, R"j([null])j",
       "'dependency' field not found in GHAS dependency scan: unexpected material type"},
      {Kind::GHAS_DEPENDENCY_SCAN, R"j([{"dependency": {}, "security_advisory": "x"}])j",
       "invalid GHAS dependency scan file: unexpected material type"},
      {Kind::GITLAB_SECURITY_REPORT,
       R"j({"version": "15.0", "vulnerabilities": [], "scan": {"type": "sast",
           "scanner": {"name": ""}, "analyzer": {"name": "semgrep", "version": "1.2"}}})j",
       "",
       {{"quillbeam.material.tool.name", "semgrep"}, {"quillbeam.material.tool.version", "1.2"}}},
      {Kind::GITLAB_SECURITY_REPORT,
       R"j({"scan": {"type": "dependency_scanning", "scanner": {"name": "gemnasium"},
           "analyzer": {"name": "a", "version": "9"}}})j",
       "",
       {{"quillbeam.material.tool.name", "gemnasium"}}},
      {Kind::GITLAB_SECURITY_REPORT, R"j({"scan": {"type": "dast"}})j", ""},
      {Kind::GITLAB_SECURITY_REPORT,
       R"j({"scan": {"type": "SAST"}})j",
       "error loading Gitlab report. Missing scan type",
       {},
       false},
      {Kind::GITLAB_SECURITY_REPORT,
       R"j({"vulnerabilities": {}, "scan": {"type": "sast"}})j",
       "error unmarshalling report file: cannot decode object into \"vulnerabilities\": want "
       "array",
       {},
       false},
      {Kind::OSSF_SCORECARD_JSON,
       scorecard,
       "",
       {{"quillbeam.material.tool.name", "scorecard"},
        {"quillbeam.material.tool.version", "v4.13.1"},
        {"quillbeam.material.scorecard.score", "7.5"}}},
      {Kind::OSSF_SCORECARD_JSON,
       R"j({"scorecard": {"version": "v5", "commit": "c"}, "score": 10})j",
       "invalid OpenSSF Scorecard report file: unexpected material type: (root): missing required "
       "properties \"date\", \"repo\", \"checks\""},
      {Kind::OSSF_SCORECARD_JSON,
       R"j({"scorecard": {"version": "v5", "commit": "c"}, "score": 10})j",
       "",
       {{"quillbeam.material.tool.name", "scorecard"},
        {"quillbeam.material.tool.version", "v5"},
        {"quillbeam.material.scorecard.score", "10"}},
       true,
       true},
      {Kind::OSSF_SCORECARD_JSON,
       R"j({"scorecard": {"version": "v5"}})j",
       "",
       {{"quillbeam.material.tool.name", "scorecard"}, {"quillbeam.material.tool.version", "v5"}},
       true,
       true},
      {Kind::OSSF_SCORECARD_JSON,
       R"j({"scorecard": {"version": ""}, "score": 1})j",
       "invalid OpenSSF Scorecard report file: unexpected material type: no scorecard version "
       "(scorecard.version)",
       {},
       true,
       true},
      {Kind::OSSF_SCORECARD_JSON,
       R"j({"scorecard": {"version": "v5"}, "checks": [{"score": 7.5}]})j",
       "invalid OpenSSF Scorecard report file: unexpected material type: cannot decode number into "
       "\"score\": want integer",
       {},
       true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    Scratch s;
    auto uploader = std::make_shared<FakeUploader>();
    ScannerOptions options{.no_strict_validation = c.no_strict};
    auto crafter = NewScannerCrafter(Contract(c.kind), {uploader, 0, "fake"}, {}, options);
    ASSERT_TRUE(crafter) << crafter.error().Message();
    auto res = (*crafter)->Craft({}, s.Write("report.json", c.report));
    if (!c.want_error.empty()) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().Message(), c.want_error);
      EXPECT_EQ(base::Is(res.error(), kErrUnexpectedMaterialType), c.wraps_kind);
      EXPECT_TRUE(uploader->blobs.empty());
      continue;
    }
    ASSERT_TRUE(res) << res.error().Message();
    auto want = c.want_annotations;
    want["quillbeam.material.size"] = std::to_string(c.report.size());
    const auto& got = res->material.annotations();
    EXPECT_EQ((std::map<std::string, std::string>(got.begin(), got.end())), want);
    ASSERT_EQ(uploader->blobs.size(), 1u);
  }
}

TEST(ScannerCrafters, ScorecardScoreText) {
  struct Case {
    double score;
    std::string want;
  } cases[] = {{7.5, "7.5"}, {10, "10"}, {0, "0"}, {0.1, "0.1"}, {1e21, "1000000000000000000000"}};
  for (const auto& c : cases) EXPECT_EQ(FormatScore(c.score), c.want);
}

// Writes a zip with the given entries in order; an entry name ending in "/"
// is a folder.
std::string WriteZip(const Scratch& s,
                     const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string path = s.Path("report.zip");
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(za, nullptr);
  std::vector<std::string> keep;
  keep.reserve(entries.size());
  for (const auto& [name, bytes] : entries) {
    if (name.ends_with('/')) {
      zip_dir_add(za, name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    keep.push_back(bytes);
    zip_source_t* src = zip_source_buffer(za, keep.back().data(), keep.back().size(), 0);
    zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  }
  EXPECT_EQ(zip_close(za), 0);
  return path;
}

TEST(ZAPCrafter, FirstReportEntryDecides) {
  const std::string zap = R"j({"@programName": "ZAP", "site": []})j";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string want_error;
  } cases[] = {
      {"in a folder", {{"reports/", ""}, {"reports/report_json.json", zap}}, ""},
      {"lower-case program",
       {{"report_json.json", R"j({"@programName": "zap"})j"}},
       "invalid ZAP report file: unexpected material type"},
      {"empty first report",
       {{"a/report_json.json", ""}, {"b/report_json.json", zap}},
       "zip file does not contain the ZAP report: unexpected material type"},
      {"no report",
       {{"report.html", "<html>"}},
       "zip file does not contain the ZAP report: unexpected material type"},
      {"later reports unread", {{"report_json.json", zap}, {"x/report_json.json", "not json"}}, ""},
      {"not an object",
       {{"report_json.json", "[]"}},
       "invalid ZAP report file: unexpected material type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    auto uploader = std::make_shared<FakeUploader>();
    auto crafter = NewZAPCrafter(Contract(Kind::ZAP_DAST_ZIP), {uploader, 0, "fake"}, {});
    ASSERT_TRUE(crafter);
    std::string path = WriteZip(s, c.entries);
    auto res = (*crafter)->Craft({}, path);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().Message(), c.want_error);
      EXPECT_TRUE(uploader->blobs.empty());
      continue;
    }
    ASSERT_TRUE(res) << res.error().Message();
    ASSERT_EQ(uploader->blobs.size(), 1u);
    EXPECT_EQ(uploader->blobs[0].bytes, *base::ReadFile(path));
  }

  Scratch s;
  auto crafter = NewZAPCrafter(Contract(Kind::ZAP_DAST_ZIP), {nullptr, 0, "fake"}, {});
  auto res = (*crafter)->Craft({}, s.Write("plain.json", "{}"));
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Message().starts_with("can't open the zip file: "))
      << res.error().Message();
  EXPECT_FALSE(base::Is(res.error(), kErrUnexpectedMaterialType));
}

TEST(ZAPCrafter, ArchiveLimitsHold) {
  Scratch s;
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < 10001; ++i) entries.emplace_back("f" + std::to_string(i), "x");
  std::string path = WriteZip(s, entries);
  auto crafter = NewZAPCrafter(Contract(Kind::ZAP_DAST_ZIP), {nullptr, 0, "fake"}, {});
  auto res = (*crafter)->Craft({}, path);
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), kErrTooManyEntries)) << res.error().Message();
}

// A report entry past the crafter's cap is refused before it is inflated
// (once a 1 GB report was read and parsed whole, and aborted).
TEST(ZAPCrafter, LargeReportRefused) {
  Scratch s;
  const std::string report =
      R"j({"@programName": "ZAP", "site": [")j" + std::string(4096, ' ') + R"j("]})j";
  std::string path = WriteZip(s, {{"report_json.json", report}});
  ZAPCrafter small(CrafterCommon{{}, Contract(Kind::ZAP_DAST_ZIP)}, {nullptr, 0, "fake"}, 1024);
  auto res = small.Craft({}, path);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(),
            "can't read the file: the ZAP report entry is larger than the limit of 0 MiB");
}

TEST(ZAPCrafter, ConstructorRefusesOtherKinds) {
  auto zap = NewZAPCrafter(Contract(Kind::ARTIFACT), {nullptr, 0, "fake"}, {});
  ASSERT_FALSE(zap);
  EXPECT_EQ(zap.error().Message(), "material type is not zap dast zip file");
}

}  // namespace
}  // namespace qb::materials
