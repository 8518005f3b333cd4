#include "converters/sarif/report.h"

#include <gtest/gtest.h>

#include "converters/jsonio.h"

namespace sarif = qb::converters::sarif;
using std::chrono::seconds;

namespace {

sarif::ZonedTime At(long long unix_ms, int offset_s) {
  return {std::chrono::system_clock::time_point(std::chrono::milliseconds(unix_ms)),
          seconds(offset_s)};
}

}  // namespace

TEST(SARIFTime, Format) {
  struct Case {
    sarif::ZonedTime t;
    const char* want;
  };
  const Case kCases[] = {
      {At(1748786602000, 0), "2025-06-01T14:03:22Z"},
      {At(1748786602999, 0), "2025-06-01T14:03:22Z"},  // fractions dropped
      {At(1748786602000, 7200), "2025-06-01T16:03:22+02:00"},
      {At(1748786602000, -(3 * 3600 + 1800)), "2025-06-01T10:33:22-03:30"},
      {At(-1500, 0), "1969-12-31T23:59:58Z"},
  };
  for (const Case& c : kCases) EXPECT_EQ(sarif::FormatTime(c.t), c.want);
}

TEST(SARIFMetadata, ReplacesPropertiesAndStampsConversion) {
  struct Case {
    const char* version;
    bool driver_has_version;
  };
  for (const Case c : {Case{"1.2.3", true}, Case{"", false}}) {
    base::Json report = sarif::NewReport(sarif::NewToolComponent("X"));
    base::Json& run = sarif::Run(report);
    run["properties"] = {{"old", 1}, {"tags", {"a"}}};
    sarif::ApplySARIFMetadata(run, c.version, At(1748786602000, 0), "salt");
    EXPECT_EQ(run["properties"], (base::Json{{"quillbeam/version", c.version},
                                             {"quillbeam/transformedAt", "2025-06-01T14:03:22Z"},
                                             {"quillbeam/source", "salt"}}));
    const base::Json& driver = run["conversion"]["tool"]["driver"];
    EXPECT_EQ(driver["name"], "Quillbeam");
    EXPECT_EQ(driver.contains("version"), c.driver_has_version);
    EXPECT_EQ(run["conversion"]["analysisToolLogFiles"], base::Json::array());
    EXPECT_EQ(run["conversion"]["tool"]["extensions"], base::Json::array());
  }
}

TEST(SARIFFrame, SerialisedForm) {
  base::Json report = sarif::NewReport(sarif::NewToolComponent("T<&>"));
  std::string text = sarif::Serialize(report);
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\"T\\u003c\\u0026\\u003e\""), std::string::npos);
  EXPECT_EQ(text.rfind("{\n  \"$schema\": ", 0), 0u);
  auto back = base::Json::parse(text);
  const auto& run = back["runs"][0];
  EXPECT_FALSE(run.contains("artifacts"));
  for (const char* k :
       {"addresses", "graphs", "invocations", "logicalLocations", "policies", "redactionTokens",
        "runAggregates", "threadFlowLocations", "translations", "versionControlProvenance",
        "webRequests", "webResponses", "results", "taxonomies"})
    EXPECT_EQ(run[k], base::Json::array()) << k;
  EXPECT_EQ(back["properties"], base::Json::object());
  EXPECT_EQ(run["newlineSequences"], (base::Json{"\r\n", "\n"}));
}

TEST(SARIFFrame, ProducerInfo) {
  auto p = sarif::NewProducerInfo("", At(0, 3600), "salt");
  EXPECT_EQ(p.ToJSON(), (base::Json{{"name", "Quillbeam"},
                                    {"version", ""},
                                    {"source", "salt"},
                                    {"transformedAt", "1970-01-01T01:00:00+01:00"}}));
}

TEST(JSONIO, RawNumbersAndInvalidUTF8) {
  auto j = qb::converters::ParseAnswer(
      "{\"a\":1.50,\"b\":[1e3,-0.0],\"c\":\"x\xc3\x28\",\"d\":18446744073709551616}");
  ASSERT_TRUE(j);
  std::string out = qb::converters::WriteDocument(*j);
  EXPECT_EQ(
      out,
      "{\n  \"a\": 1.50,\n  \"b\": [\n    1e3,\n    -0.0\n  ],\n  \"c\": \"x\xEF\xBF\xBD(\",\n"
      "  \"d\": 18446744073709551616\n}");
}
