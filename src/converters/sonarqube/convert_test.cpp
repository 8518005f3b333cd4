#include "converters/sonarqube/convert.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/files.h"
#include "converters/fake_server_test.h"
#include "converters/jsonio.h"
#include "converters/schema_check_test.h"

namespace sq = qb::converters::sonarqube;
namespace sarif = qb::converters::sarif;

namespace {

const sarif::ZonedTime kSonarAt{
    std::chrono::system_clock::time_point(std::chrono::seconds(1748786602)),
    std::chrono::seconds(0)};

std::string SonarTestdata(const std::string& name) {
  const char* src = std::getenv("QB_SOURCE_DIR");
  return std::string(src ? src : "../..") + "/src/converters/testdata/" + name;
}

sq::FetchedData SonarFixture() {
  sq::FetchedData d;
  d.server_url = "https://sonar.test/";
  d.server_version = "10.4.1";
  d.project_key = "proj";
  d.branch = "main";
  auto issues = sq::DecodeIssues(R"({"issues":[
    {"key":"i1","rule":"java:S3649","severity":"MINOR","component":"proj:src/app/Main.java",
     "project":"proj","line":11,"textRange":{"startLine":10,"endLine":12,"startOffset":4,"endOffset":0},
     "status":"OPEN","message":"Use <prepared> statements & binds","type":"VULNERABILITY",
     "impacts":[{"softwareQuality":"SECURITY","severity":"MEDIUM"},{"softwareQuality":"SECURITY","severity":"BLOCKER"}]},
    {"key":"i2","rule":"java:S3649","severity":"BLOCKER","component":"proj","project":"proj",
     "impacts":[{"softwareQuality":"SECURITY","severity":"LOW"}]},
    {"key":"i3","rule":"java:S1","severity":"MAJOR","component":"proj:","project":"proj","line":0},
    {"key":"i4","rule":"java:S2","component":"other:x.c","project":"proj","line":5,
     "impacts":[{"severity":""}]}]})");
  EXPECT_TRUE(issues) << issues.error().Message();
  d.issues = issues->issues;
  d.issues[0].cwes = {"89", "99999"};
  d.issues[1].cwes = {"89"};
  d.issues[3].cwes = {"79"};  // its rule's first finding (none) recorded nothing
  auto hotspots = sq::DecodeHotspots(R"({"hotspots":[
    {"key":"h1","ruleKey":"java:S3649","component":"proj:a.js","project":"proj","line":3,
     "status":"TO_REVIEW","message":"Check","vulnerabilityProbability":"HIGH"},
    {"key":"h2","ruleKey":"java:S2","component":"proj:b.js","project":"proj",
     "status":"TO_REVIEW","message":"Check","vulnerabilityProbability":"LOW"}]})");
  EXPECT_TRUE(hotspots);
  d.hotspots = hotspots->hotspots;
  auto rule =
      sq::DecodeRule(R"({"rule":{"key":"java:S3649","name":"SQL queries should not be injectable",
    "severity":"CRITICAL","securityStandards":{"cwe":["89"],"owaspTop10":["A1"],"owaspTop10-2021":["a3","a11"],
    "owaspTop10-2025":["a10"]},"sysTags":["injection","sql"],"tags":["ignored"],
    "impacts":[{"softwareQuality":"SECURITY","severity":"LOW"},{"softwareQuality":"SECURITY","severity":"HIGH"}],
    "descriptionSections":[{"key":"root_cause","content":"<h2>Why</h2><p>Queries &gt; built</p>"},
                           {"key":"how_to_fix","content":"  <p>Bind</p> "}]}})");
  EXPECT_TRUE(rule);
  d.rule_cache["java:S3649"] = *rule;
  auto plain = sq::DecodeRule(R"({"rule":{"key":"java:S1","name":"Plain","severity":"MAJOR"}})");
  d.rule_cache["java:S1"] = *plain;
  return d;
}

}  // namespace

TEST(SonarSARIF, Golden) {
  sq::FetchedData d = SonarFixture();
  auto got = sq::Transform(&d, "1.4.0", kSonarAt);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->summary.total_results, 6);
  EXPECT_EQ(got->summary.total_rules, 3);
  EXPECT_EQ(got->summary.total_cwes, 3);
  if (std::getenv("QB_UPDATE_GOLDEN")) {
    ASSERT_TRUE(base::WriteFileAtomic(SonarTestdata("sonarqube.sarif"), got->content));
  }
  auto want = base::ReadFile(SonarTestdata("sonarqube.sarif"));
  ASSERT_TRUE(want);
  EXPECT_EQ(base::Json::parse(got->content), base::Json::parse(*want)) << got->content;
  EXPECT_SARIF_VALID(got->content);
}

TEST(SonarSARIF, Levels) {
  struct Case {
    std::vector<std::string> impacts;
    std::string severity;
    std::string level;
  };
  const Case kCases[] = {
      {{"MEDIUM", "BLOCKER"}, "MINOR", "error"},
      {{"LOW"}, "BLOCKER", "note"},
      {{}, "MAJOR", "warning"},
      {{"INFO"}, "", "note"},
      {{""}, "BLOCKER", "warning"},
      {{}, "critical", "error"},
      {{}, "", "warning"},
  };
  for (const Case& c : kCases) {
    sq::FetchedData d;
    sq::Issue i;
    i.severity = c.severity;
    for (const auto& s : c.impacts) i.impacts.push_back({"SECURITY", s});
    d.issues.push_back(i);
    auto got = sq::ToSARIF(&d);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["runs"][0]["results"][0]["level"], c.level) << c.severity;
  }
}

TEST(SonarSARIF, WithoutEnrichmentRulesAreBare) {
  sq::FetchedData d = SonarFixture();
  d.rule_cache.clear();
  for (auto& i : d.issues) i.cwes.clear();
  for (auto& h : d.hotspots) h.cwes.clear();
  auto got = sq::Transform(&d, "", kSonarAt);
  ASSERT_TRUE(got);
  auto j = base::Json::parse(got->content);
  const auto& run = j["runs"][0];
  for (const auto& r : run["tool"]["driver"]["rules"]) {
    EXPECT_EQ(r.size(), 3u) << r.dump();
    EXPECT_EQ(r["relationships"], base::Json::array());
  }
  EXPECT_EQ(run["taxonomies"], base::Json::array());
  EXPECT_EQ(got->summary.total_cwes, 0);
  EXPECT_SARIF_VALID(got->content);
  EXPECT_EQ(sq::Transform(nullptr, "", kSonarAt).error().Message(),
            "transforming to SARIF: no data to transform");
}

TEST(SonarText, StripHTMLAndOWASP) {
  struct Strip {
    const char* in;
    const char* want;
  };
  for (const Strip& s :
       {Strip{"<h2>Title</h2><p>Body &gt; x</p>", "TitleBody &gt; x"}, Strip{"  a > b  ", "a  b"},
        Strip{"<unclosed", ""}, Strip{"x\xff", "x\xEF\xBF\xBD"}, Strip{"", ""}})
    EXPECT_EQ(sq::StripHTMLTags(s.in), s.want) << s.in;
  auto tags = sq::OWASPTagsFromSecurityStandards(
      {{"owaspTop10", {"A3"}}, {"owaspTop10-2021", {"a1", "a11", "a1"}}, {"other", {"a1"}}});
  EXPECT_EQ(tags, (std::vector<std::string>{"OWASP-A01:2021 - Broken Access Control",
                                            "OWASP-A01:2021 - Broken Access Control",
                                            "OWASP-A03:2017 - Sensitive Data Exposure"}));
}

TEST(SonarValidate, FirstFailure) {
  struct Case {
    sq::FetchOptions o;
    const char* want;  // empty: valid
  };
  const Case kCases[] = {
      {{}, "SonarQube URL is required (--url or SONARQUBE_URL)"},
      {{.url = "u"}, "SonarQube project key is required (--project)"},
      {{.url = "u", .project_key = "p"}, "branch name is required (--branch)"},
      {{.url = "u", .project_key = "p", .branch = "b", .software_qualities = {"bogus"}},
       "SonarQube auth token is required (--token or SONARQUBE_TOKEN)"},
      {{.url = "u",
        .project_key = "p",
        .branch = "b",
        .token = "t",
        .software_qualities = {"security", "Bogus"}},
       "invalid software quality \"Bogus\" (valid: SECURITY, RELIABILITY, MAINTAINABILITY)"},
      {{.url = "u",
        .project_key = "p",
        .branch = "b",
        .token = "t",
        .software_qualities = {"security"}},
       ""},
  };
  for (const Case& c : kCases) {
    auto st = sq::Validate(c.o);
    if (*c.want == 0)
      EXPECT_TRUE(st);
    else
      EXPECT_EQ(st.error().Message(), c.want);
  }
}

TEST(SonarFetch, CategoriesAndEnrichment) {
  qb::converters::testing::ClearProxyEnv();
  qb::converters::testing::FakeAPI api;
  api.Handle("/api/issues/search", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"paging":{"pageSize":500,"total":1},"issues":[{"key":"i","rule":"r1"}]})",
                    "application/json");
  });
  api.Handle("/api/hotspots/search", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        R"({"paging":{"pageSize":500,"total":1},"hotspots":[{"key":"h","ruleKey":"r1","vulnerabilityProbability":"HIGH"}]})",
        "application/json");
  });
  api.Handle("/api/rules/show", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"rule":{"key":"r1","sysTags":["cwe-352"]}})", "application/json");
  });
  struct Case {
    std::vector<std::string> categories;
    size_t issues, hotspots;
  };
  for (const Case& c : {Case{{"Security", "HOTSPOTS"}, 1, 1}, Case{{"issues"}, 0, 0}}) {
    sq::FetchOptions o{.url = api.URL(),
                       .token = "t",
                       .hotspot_priorities = {"high"},
                       .categories = c.categories,
                       .enrich_cwes = true};
    auto got = sq::Fetch(o, base::Logger());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->server_version, "");  // the version answer was a 404: a warning only
    EXPECT_EQ(got->issues.size(), c.issues);
    EXPECT_EQ(got->hotspots.size(), c.hotspots);
    if (c.issues) {
      EXPECT_EQ(got->issues[0].cwes, std::vector<std::string>{"352"});
      EXPECT_EQ(got->hotspots[0].cwes, std::vector<std::string>{"352"});
      EXPECT_EQ(got->rule_cache.size(), 1u);
    }
    auto t = sq::Transform(&*got, "", kSonarAt);
    ASSERT_TRUE(t);
    if (!c.issues) {
      EXPECT_EQ(t->summary.total_results + t->summary.total_rules + t->summary.total_cwes, 0);
    }
  }
}

TEST(SonarSARIF, StreamedReportIsTheTransformedOne) {
  sq::FetchedData d = SonarFixture();
  // Enough results for the report to leave in several pieces.
  const std::vector<sq::Issue> one = d.issues;
  for (int i = 0; i < 1000; ++i) d.issues.insert(d.issues.end(), one.begin(), one.end());
  auto whole = sq::Transform(&d, "1.4.0", kSonarAt);
  ASSERT_TRUE(whole) << whole.error().Message();
  std::vector<std::string> pieces;
  auto summary = sq::WriteSARIF(&d, "1.4.0", kSonarAt, [&](std::string_view p) {
    pieces.emplace_back(p);
    return base::Ok();
  });
  ASSERT_TRUE(summary) << summary.error().Message();
  EXPECT_GT(pieces.size(), 3u);
  std::string joined;
  for (const auto& p : pieces) joined += p;
  EXPECT_EQ(joined, whole->content);
  EXPECT_EQ(summary->total_results, whole->summary.total_results);
  EXPECT_EQ(summary->total_rules, whole->summary.total_rules);

  // The sink's failure ends the writing and reaches the caller unwrapped.
  int calls = 0;
  auto failed = sq::WriteSARIF(&d, "1.4.0", kSonarAt, [&](std::string_view) -> base::Status {
    if (++calls == 2) return base::Fail("disk full");
    return base::Ok();
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "disk full");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(sq::WriteSARIF(nullptr, "", kSonarAt, [](std::string_view) { return base::Ok(); })
                .error()
                .Message(),
            "transforming to SARIF: no data to transform");
}

TEST(SonarSARIF, ResultsLaidOutAsTheGeneralWriterLaysThemOut) {
  // The results are written from pieces of text cut once; reprinting the
  // parsed report with the general writer must give the same bytes, for
  // every shape a result takes: no location, a range, a line only, no line,
  // no CWE or several, texts to escape or repair, hotspots after issues.
  sq::FetchedData d = SonarFixture();
  sq::Issue odd = d.issues[0];
  odd.key = "i5";
  odd.message = "tab\there \x01 \"quoted\" <b>&amp;</b> \xff\xfe broken \u00e9";
  odd.component = "proj:dir/\xc3(bad).java";
  odd.text_range.reset();
  odd.line = 7;
  odd.cwes = {"22", "79", "352"};
  d.issues.push_back(odd);
  for (const sq::FetchedData& data : {d, sq::FetchedData{}}) {
    auto got = sq::Transform(&data, "1.4.0", kSonarAt);
    ASSERT_TRUE(got) << got.error().Message();
    std::string reprinted;
    qb::converters::PrettyWriter(reprinted).Value(base::Json::parse(got->content));
    EXPECT_EQ(got->content, reprinted);
  }
}
