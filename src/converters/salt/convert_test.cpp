#include "converters/salt/convert.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/files.h"
#include "converters/fake_server_test.h"
#include "converters/schema_check_test.h"

namespace salt = qb::converters::salt;
namespace sarif = qb::converters::sarif;

namespace {

const sarif::ZonedTime kAt{std::chrono::system_clock::time_point(std::chrono::seconds(1748786602)),
                           std::chrono::seconds(7200)};

std::string Testdata(const std::string& name) {
  const char* src = std::getenv("QB_SOURCE_DIR");
  return std::string(src ? src : "../..") + "/src/converters/testdata/" + name;
}

// Writes the golden afresh when QB_UPDATE_GOLDEN is set.
void ExpectGolden(const std::string& doc, const std::string& name) {
  if (std::getenv("QB_UPDATE_GOLDEN")) {
    ASSERT_TRUE(base::WriteFileAtomic(Testdata(name), doc));
  }
  auto want = base::ReadFile(Testdata(name));
  ASSERT_TRUE(want) << name;
  EXPECT_EQ(base::Json::parse(doc), base::Json::parse(*want)) << doc;
}

salt::FetchedData Fixture() {
  salt::FetchedData d;
  d.base_url = "https://salt.test/";
  d.fetched_at = "2025-06-01T16:00:00+02:00";
  d.labels = {"prod"};
  d.source = "sensor";
  auto page = salt::DecodeEndpoints(R"({"response":[
    {"id":"e1","host":"api.test","apiPath":"/users","method":"GET","sourceTypes":["Surface"],
     "labels":[{"labelId":"l1","labelValue":"prod"}],"postureGapCount":2,"riskScore":1.50,
     "internetFacing":true,"isSensitive":null,"traffic7D":{"calls":[1.0,2]}},
    {"id":"e2","host":"api.test","apiPath":"/orders","method":"POST",
     "labels":[{"labelValue":"prod"},{"labelValue":"pci"}]}]})");
  EXPECT_TRUE(page) << page.error().Message();
  d.endpoints = page->items;
  auto gaps = salt::DecodePostureGaps(R"({"response":[
    {"postureGapId":"g1","severity":"critical","status":"Open","postureGapName":"Missing Rate Limiting",
     "host":"api.test","method":"GET","endpointPath":"/users","description":"No <limit> & more",
     "remediationSuggestion":"Add one","cweId":" cwe-79 ","detected":"d1","lastActivity":"l1",
     "postureGapLink":"https://salt.test/g1"},
    {"postureGapId":"g2","severity":"Severe","postureGapName":"missing rate-limiting","host":"api.test",
     "method":"get","endpointPath":"/users","cweId":"CWE-99999"},
    {"postureGapId":"g3","severity":"low","postureGapName":"Überprüfung","host":"api.test",
     "endpointPath":"/orders","cweId":"CWE-"},
    {"postureGapId":"g4","postureGapName":"!!!","cweId":"1021"}]})");
  EXPECT_TRUE(gaps) << gaps.error().Message();
  d.posture_gaps = gaps->items;
  auto attackers = salt::DecodeAttackers(R"({"response":[
    {"rulesSeverity":"HIGH","violationCategories":["BOLA","Scraping"],
     "classificationLabels":[{"classification":"Bot Net","ranking":3},{"classification":"Scanner","ranking":1}],
     "api":{"id":"e1","name":"GET /users"},"attackStepsCount":7,"timeDetected":"t1","lastActivity":"t2"},
    {"rulesSeverity":"info","api":{"id":"e2"}}]})");
  EXPECT_TRUE(attackers) << attackers.error().Message();
  d.attackers = attackers->items;
  return d;
}

}  // namespace

TEST(SaltSARIF, Golden) {
  salt::FetchedData d = Fixture();
  auto got = salt::TransformSARIF(&d, "1.4.0", kAt);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->content_type, "application/sarif+json");
  EXPECT_EQ(got->summary.total_posture_gaps, 4);
  EXPECT_EQ(got->summary.total_attackers, 2);
  EXPECT_EQ(got->summary.total_rules, 5);
  EXPECT_EQ(got->summary.total_cwes, 3);
  ExpectGolden(got->content, "salt.sarif");
  EXPECT_SARIF_VALID(got->content);
}

TEST(SaltEvidence, Golden) {
  salt::FetchedData d = Fixture();
  auto got = salt::Transform(&d, "1.4.0", kAt);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->content_type, "application/json");
  EXPECT_EQ(got->summary.total_endpoints, 2);
  EXPECT_EQ(got->summary.unique_hosts, 1);
  EXPECT_EQ(got->summary.unique_labels, 2);
  // Raw values keep their text.
  EXPECT_NE(got->content.find("\"riskScore\": 1.50,"), std::string::npos);
  EXPECT_NE(got->content.find("\"isSensitive\": null,"), std::string::npos);
  ExpectGolden(got->content, "salt-evidence.json");
}

TEST(SaltEvidence, WithoutInventory) {
  salt::FetchedData d;
  auto got = salt::Transform(&d, "", kAt);
  ASSERT_TRUE(got);
  auto j = base::Json::parse(got->content);
  EXPECT_EQ(j["data"]["total_endpoints"], 0);
  EXPECT_EQ(j["data"]["endpoints"], base::Json::array());
  EXPECT_EQ(j["data"]["filters"], base::Json::object());
  EXPECT_FALSE(salt::Transform(nullptr, "", kAt));
  EXPECT_EQ(salt::TransformSARIF(nullptr, "", kAt).error().Message(),
            "transforming to SARIF: no data to transform");
  EXPECT_EQ(salt::Transform(nullptr, "", kAt).error().Message(),
            "transforming to evidence JSON: fetched data is nil");
}

TEST(SaltSARIF, NoCWEMeansNoTaxonomy) {
  salt::FetchedData d;
  d.posture_gaps = std::vector<salt::PostureGap>(1);
  auto got = salt::ToSARIF(&d);
  ASSERT_TRUE(got);
  const auto& run = (*got)["runs"][0];
  EXPECT_EQ(run["taxonomies"], base::Json::array());
  EXPECT_EQ(run["tool"]["driver"]["supportedTaxonomies"], base::Json::array());
  EXPECT_EQ(run["tool"]["driver"]["rules"][0]["id"], "salt-gap-unknown");
  EXPECT_FALSE(run["tool"]["driver"]["rules"][0].contains("shortDescription"));
}

TEST(SaltMapping, SeveritiesSlugsAndCWEs) {
  struct Sev {
    const char* in;
    const char* level;
    const char* score;
  };
  for (const Sev& s :
       {Sev{"CriTical", "error", "9.5"}, Sev{"high", "error", "8.0"},
        Sev{"Medium", "warning", "5.5"}, Sev{"LOW", "note", "2.0"}, Sev{"info", "note", "0.5"},
        Sev{"Severe", "warning", "0.0"}, Sev{"", "warning", "0.0"}}) {
    EXPECT_EQ(salt::MapSeverityToLevel(s.in), s.level) << s.in;
    EXPECT_EQ(salt::MapSeverityToScore(s.in), s.score) << s.in;
  }
  struct Slug {
    const char* prefix;
    const char* name;
    const char* want;
  };
  for (const Slug& s : {Slug{"gap", "Missing Rate Limiting!", "salt-gap-missing-rate-limiting"},
                        Slug{"gap", "Überprüfung", "salt-gap-berpr-fung"},
                        Slug{"gap", "!!", "salt-gap-unknown"}, Slug{"gap", "", "salt-gap-unknown"},
                        Slug{"attacker", "unknown-attacker", "salt-attacker-unknown-attacker"},
                        Slug{"gap", "--a__b--", "salt-gap-a-b"}})
    EXPECT_EQ(salt::SlugifyRuleID(s.prefix, s.name), s.want) << s.name;
  struct CWE {
    const char* in;
    const char* want;
  };
  for (const CWE& c :
       {CWE{"cwe-79", "79"}, CWE{"  CWE-79 ", "79"}, CWE{"79", "79"}, CWE{"CWE-", ""}, CWE{"", ""},
        CWE{"CWE 79", "CWE 79"}, CWE{"cwe-0079", "0079"}})
    EXPECT_EQ(salt::ParseCWEID(c.in), c.want) << c.in;
}

TEST(SaltFetch, CategoriesDecideWhatIsFetched) {
  qb::converters::testing::ClearProxyEnv();
  qb::converters::testing::FakeAPI api;
  api.Handle(
      "/v1/unified-inventory/endpoints", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(
            R"({"response":[{"id":"e1","host":"h","apiPath":"/a","method":"GET"}],"endOffset":1})",
            "application/json");
      });
  api.Handle("/v1/apigovern/posture/gaps", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        R"({"response":[{"postureGapId":"in","host":"h","endpointPath":"/a","method":"get"},
                                     {"postureGapId":"out","host":"h","endpointPath":"/b","method":"GET"}],"endOffset":2})",
        "application/json");
  });
  api.Handle("/v2/attackers", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        R"({"response":[{"api":{"id":"e1"}},{"api":{"id":"elsewhere"}}],"endOffset":2})",
        "application/json");
  });
  struct Case {
    std::vector<std::string> categories;
    std::string source;
    std::vector<std::string> paths;
    size_t gaps, attackers;
  };
  const Case kCases[] = {
      {{"posture-gaps"}, "", {"/v1/apigovern/posture/gaps"}, 2, 0},
      {{"posture-gaps"},
       "sensor",
       {"/v1/unified-inventory/endpoints", "/v1/apigovern/posture/gaps"},
       1,
       0},
      {{"Attackers"}, "", {"/v1/unified-inventory/endpoints", "/v2/attackers"}, 0, 1},
      {{"other"}, "", {}, 0, 0},
  };
  size_t seen = 0;
  for (const Case& c : kCases) {
    salt::FetchOptions o{
        .url = api.URL(), .token = "t", .source = c.source, .categories = c.categories};
    auto got = salt::Fetch(o, base::Logger());
    ASSERT_TRUE(got) << got.error().Message();
    auto reqs = api.Requests();
    std::vector<std::string> paths;
    for (size_t i = seen; i < reqs.size(); ++i) paths.push_back(reqs[i].path);
    seen = reqs.size();
    EXPECT_EQ(paths, c.paths);
    EXPECT_EQ(got->posture_gaps ? got->posture_gaps->size() : 0, c.gaps);
    EXPECT_EQ(got->attackers ? got->attackers->size() : 0, c.attackers);
  }
}
