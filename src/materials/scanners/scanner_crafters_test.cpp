#include "materials/scanners/scanner_crafters.h"

#include <gtest/gtest.h>

#include <map>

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
    auto crafter = NewCrafter(Contract(c.kind), {uploader, 0, "fake"}, nullptr, {}, {});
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

}  // namespace
}  // namespace qb::materials
