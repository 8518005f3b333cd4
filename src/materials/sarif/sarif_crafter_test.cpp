#include "materials/sarif/sarif_crafter.h"

#include <gtest/gtest.h>

#include <map>

#include "materials/fake_uploader_test.h"

namespace qb::materials {
namespace {

using Kind = workflowcontract::v1::CraftingSchema::Material;
using Annotations = std::map<std::string, std::string>;
using testing::Contract;
using testing::FakeUploader;
using testing::Scratch;

constexpr std::string_view kSchema =
    R"j("$schema": "https://json.schemastore.org/sarif-2.1.0.json", "version": "2.1.0")j";

std::string Log(std::string_view runs) {
  return "{" + std::string(kSchema) + ", \"runs\": " + std::string(runs) + "}";
}

Annotations AnnotationsOf(const api::CraftedMaterial& m) {
  return Annotations(m.annotations().begin(), m.annotations().end());
}

TEST(SARIFCrafter, AnnotatesToolAndCheckmarxEngines) {
  const std::string checkmarx_results =
      R"j("results": [{"ruleId": "sql (SAST)"}, {"ruleId": " cfg (kics) "}, {"ruleId": "x (KICS)"},
                     {"ruleId": "y (dast)"}, {"ruleId": "no-paren"}, {"ruleId": "(sast) tail"},
                     {"ruleId": "empty ( )"}, {}, null])j";
  struct Case {
    std::string name;
    std::string log;
    Annotations want;  // "size" stands for the upload step's size annotation
  } cases[] = {
      {"no runs", Log("[]"), {{"size", ""}}},
      {"first run without a driver keeps the upload annotations",
       Log(R"j([{"tool": {}}, {"tool": {"driver": {"name": "Checkmarx"}}, )j" + checkmarx_results +
           "}]"),
       {{"size", ""}}},
      {"null first run", Log(R"j([null])j"), {{"size", ""}}},
      {"driver replaces the upload annotations",
       Log(R"j([{"tool": {"driver": {"name": "clang", "version": "14.0.6"}}, "results": []}])j"),
       {{"quillbeam.material.tool.name", "clang"}, {"quillbeam.material.tool.version", "14.0.6"}}},
      {"empty driver name and version are left out",
       Log(R"j([{"tool": {"driver": {"name": "", "version": null}}}])j"),
       {}},
      {"engines of a later checkmarx run only",
       Log(R"j([{"tool": {"driver": {"name": "flawfinder"}}, "results": [{"ruleId": "a (sast)"}]},
               {"tool": {"driver": {"name": "CheckMarx One"}}, )j" +
           checkmarx_results + "}]"),
       {{"quillbeam.material.tool.name", "flawfinder"},
        {"quillbeam.material.scan.types", "iac,sast"}}},
      {"checkmarx by rule tag in any case",
       Log(R"j([{"tool": {"driver": {"name": "scanner", "rules": [null, {"id": "r"},
               {"properties": {"tags": ["security", "ChecKmarx"]}}]}},
               "results": [{"ruleId": "r (containers)"}, {"ruleId": "s (sscs)"}]}])j"),
       {{"quillbeam.material.tool.name", "scanner"},
        {"quillbeam.material.scan.types", "container,supply-chain"}}},
      {"a tag merely containing the word is not checkmarx",
       Log(R"j([{"tool": {"driver": {"name": "scanner", "rules": [
               {"properties": {"tags": ["checkmarx-one"]}}]}},
               "results": [{"ruleId": "r (sast)"}]}])j"),
       {{"quillbeam.material.tool.name", "scanner"}}},
      {"member names regardless of case",
       R"j({"$SCHEMA": "s", "Version": "2.1.0", "Runs": [{"Tool": {"Driver": {"Name": "gosec"}}}]})j",
       {{"quillbeam.material.tool.name", "gosec"}}},
      // "$schema" is optional: ESLint's formatter writes none.
      {"no schema",
       R"j({"version": "2.1.0", "runs": [{"tool": {"driver": {"name": "ESLint"}}, "results": []}]})j",
       {{"quillbeam.material.tool.name", "ESLint"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    auto path = s.Write("report.sarif", c.log);
    auto uploader = std::make_shared<FakeUploader>();
    auto crafter = NewSARIFCrafter(Contract(Kind::SARIF), {uploader, 0, "fake"}, {});
    ASSERT_TRUE(crafter);
    auto res = (*crafter)->Craft({}, path);
    ASSERT_TRUE(res) << res.error().Message();
    Annotations want = c.want;
    if (want.erase("size")) want["quillbeam.material.size"] = std::to_string(c.log.size());
    EXPECT_EQ(AnnotationsOf(res->material), want);
    ASSERT_EQ(uploader->blobs.size(), 1u);
    EXPECT_EQ(uploader->blobs[0].bytes, c.log);
  }
}

TEST(SARIFCrafter, RefusesWhatIsNotASARIFLog) {
  Scratch s;
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: the file does not exist
    std::string want;
  } cases[] = {
      {"no version",
       R"j({"$schema": "https://json.schemastore.org/sarif-2.1.0.json", "runs": []})j",
       "invalid SARIF file (\"version\" is not \"2.1.0\"): unexpected material type"},
      {"another version", R"j({"version": "2.0.0", "runs": []})j",
       "invalid SARIF file (\"version\" is not \"2.1.0\"): unexpected material type"},
      {"no runs", R"j({"version": "2.1.0", "$schema": "s"})j",
       "invalid SARIF file (missing \"runs\" array): unexpected material type"},
      {"null runs", R"j({"version": "2.1.0", "runs": null})j",
       "invalid SARIF file (missing \"runs\" array): unexpected material type"},
      {"a JSON Schema",
       R"j({"$schema": "https://json-schema.org/draft/2020-12/schema", "type": "object"})j",
       "invalid SARIF file (\"version\" is not \"2.1.0\"): unexpected material type"},
      {"a CycloneDX bill",
       R"j({"$schema": "http://cyclonedx.org/schema/bom-1.6.schema.json", "bomFormat": "CycloneDX",
           "specVersion": "1.6", "version": 1})j",
       "invalid SARIF file (cannot decode number into \"version\": want string): unexpected "
       "material type"},
      {"null", "null",
       "invalid SARIF file (\"version\" is not \"2.1.0\"): unexpected material type"},
      {"runs of the wrong type", Log("{}"),
       "invalid SARIF file (cannot decode object into \"runs\": want array): unexpected material "
       "type"},
      {"driver name of the wrong type", Log(R"j([{"tool": {"driver": {"name": 7}}}])j"),
       "invalid SARIF file (cannot decode number into \"name\": want string): unexpected material "
       "type"},
      {"tag of the wrong type",
       Log(R"j([{"tool": {"driver": {"rules": [{"properties": {"tags": [true]}}]}}}])j"),
       "invalid SARIF file (cannot decode bool into \"tags\": want string): unexpected material "
       "type"},
      {"two values", Log("[]") + Log("[]"), ""},
      {"not JSON", "<?xml version=\"1.0\"?>", ""},
      {"missing file", std::nullopt,
       "invalid SARIF file (the provided file path doesn't have a file): unexpected material type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = c.content ? s.Write("in.sarif", *c.content) : s.Path("absent.sarif");
    auto uploader = std::make_shared<FakeUploader>();
    auto crafter = NewSARIFCrafter(Contract(Kind::SARIF), {uploader, 0, "fake"}, {});
    ASSERT_TRUE(crafter);
    auto res = (*crafter)->Craft({}, path);
    ASSERT_FALSE(res);
    EXPECT_TRUE(base::Is(res.error(), kErrUnexpectedMaterialType));
    const std::string msg = res.error().Message();
    if (c.want.empty()) {
      EXPECT_EQ(msg.rfind("invalid SARIF file (", 0), 0u) << msg;
      EXPECT_TRUE(msg.ends_with("): unexpected material type")) << msg;
    } else {
      EXPECT_EQ(msg, c.want);
    }
    EXPECT_TRUE(uploader->blobs.empty());
  }
}

// One object of many keys (once quadratic to read: the ordered map looked
// each key up among all before it) and nesting past the readers' bound.
TEST(SARIFCrafter, HostileShapes) {
  std::string wide = "{" + std::string(kSchema) + R"(, "runs": [{"properties": {)";
  for (int i = 0; i < 100000; ++i) wide += (i ? ",\"p" : "\"p") + std::to_string(i) + "\":0";
  wide += R"(}, "results": [{"ruleId": "r1"}]}]})";
  auto log = sarif::Decode(wide);
  ASSERT_TRUE(log) << log.error().Message();
  ASSERT_EQ(log->run_count, 1u);
  ASSERT_TRUE(log->first_run);
  ASSERT_EQ(log->first_run->result_count, 1u);

  const std::string deep = "{" + std::string(kSchema) + R"(, "runs": [)" +
                           std::string(100000, '[') + std::string(100000, ']') + "]}";
  auto refused = sarif::Decode(deep);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("exceeds the maximum nesting depth"), std::string::npos)
      << refused.error().Message();
}

// Results are condensed as they are read (a tree of 3·10^7 results took
// 3.7 GB): counted, their engines kept once each; members are still chosen
// exactly spelled first, else regardless of case.
TEST(SARIFCrafter, ResultsReadCondensed) {
  std::string log = R"j({"version": "2.1.0", "runs": [{"tool": {"driver": {"name": "Checkmarx"}},
    "results": [)j";
  for (int i = 0; i < 200000; ++i)
    log += i ? R"j(,{"ruleId": "q (sast)"})j" : R"j({"ruleId": "q (sast)"})j";
  log +=
      R"j(, null, {"RULEID": "x (kics)", "ruleid": "y (KICS)"}, {"ruleId": "z (SAST)", "RuleId": 5}]},
    {"tool": {"driver": {"name": "other"}}, "results": [{"ruleId": "o (sca)"}]}, null],
    "Runs": 7})j";
  auto decoded = sarif::Decode(log);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_EQ(decoded->run_count, 3u);
  ASSERT_TRUE(decoded->first_run);
  EXPECT_EQ(decoded->first_run->result_count, 200003u);
  EXPECT_EQ(decoded->first_run->engines, (std::vector<std::string>{"sast", "KICS", "SAST"}));
  EXPECT_EQ(decoded->checkmarx_engines, (std::vector<std::string>{"sast", "KICS", "SAST"}));
  base::Logger logger;
  EXPECT_EQ(sarif::CheckmarxScanTypes(*decoded, logger), "iac,sast");

  struct Case {
    std::string log, want;
  } refusals[] = {
      {R"j({"version": "2.1.0", "runs": [{"results": [{}, 4]}]})j",
       R"j(cannot decode number into "results": want object)j"},
      {R"j({"version": "2.1.0", "runs": [{"results": [{"ruleId": []}], "tool": 1}]})j",
       R"j(cannot decode number into "tool": want object)j"},
      {R"j({"version": "2.1.0", "runs": [{"tool": {"driver": {"rules": [{"properties": {"tags": [1]}}]}}}]})j",
       R"j(cannot decode number into "tags": want string)j"},
      {R"j({"runs": [{"results": [{"ruleId": 1}]}], "version": 2})j",
       R"j(cannot decode number into "version": want string)j"},
      {R"j({"version": "2.1.0", "runs": [{"results": [{"ruleId": 1}]}] x})j", ""},
  };
  for (const auto& c : refusals) {
    auto r = sarif::Decode(c.log);
    ASSERT_FALSE(r) << c.log;
    if (c.want.empty()) {
      // The parser's sentence, without its own tag.
      EXPECT_EQ(r.error().Message().rfind("parse error at line ", 0), 0u) << r.error().Message();
      EXPECT_EQ(r.error().Message().find("json.exception"), std::string::npos);
    } else {
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

TEST(SARIFCrafter, RuleIDEngineSuffix) {
  struct Case {
    std::string id, want;
  } cases[] = {
      {"sql (SAST)", "SAST"},
      {"  a ( kics )  ", "kics"},
      {"a (b) (sca)", "sca"},
      {"a (sca", ""},
      {"a sca)", ""},
      {"a ()", ""},
      {"", ""},
      {")", ""},
      {"(sast) x", ""},
      {"a(x)(y", ""},
      {"(c)", "c"},
  };
  for (const auto& c : cases) EXPECT_EQ(sarif::RuleIDEngineSuffix(c.id), c.want) << c.id;
}

TEST(CheckmarxCrafter, AnnotatesEngines) {
  struct Case {
    std::string name;
    std::string report;
    std::optional<std::string> want_types;
  } cases[] = {
      {"empty results", R"j({"scanID": "s1", "totalCount": 0, "results": []})j", std::nullopt},
      {"null results count as present", R"j({"scanID": "s1", "results": null})j", std::nullopt},
      {"engines in any case",
       R"j({"scanID": "s1", "results": [{"type": "SAST", "data": {}}, {"type": "sast", "data": 1},
           {"type": "sca", "data": null}]})j",
       "sast,sca"},
      {"unknown engines are left out",
       R"j({"scanID": "s1", "results": [{"type": "dast", "data": {}}, {"type": "kics", "data": {}}]})j",
       "iac"},
      {"only unknown engines", R"j({"ScanId": "s1", "Results": [{"Type": "dast", "Data": {}}]})j",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    auto path = s.Write("cx.json", c.report);
    auto uploader = std::make_shared<FakeUploader>();
    auto crafter = NewCheckmarxCrafter(Contract(Kind::CHECKMARX_JSON), {uploader, 0, "fake"}, {});
    ASSERT_TRUE(crafter);
    auto res = (*crafter)->Craft({}, path);
    ASSERT_TRUE(res) << res.error().Message();
    Annotations want = {{"quillbeam.material.tool.name", "checkmarx"},
                        {"quillbeam.material.size", std::to_string(c.report.size())}};
    if (c.want_types) want["quillbeam.material.scan.types"] = *c.want_types;
    EXPECT_EQ(AnnotationsOf(res->material), want);
    EXPECT_EQ(uploader->blobs.size(), 1u);
  }
}

TEST(CheckmarxCrafter, Refusals) {
  Scratch s;
  struct Case {
    std::string report;
    std::string want;
    bool wrong_kind = true;
  } cases[] = {
      {"not json", "invalid Checkmarx native JSON report: unexpected material type"},
      {"[]", "invalid Checkmarx native JSON report: unexpected material type"},
      {R"j({"scanID": 5, "results": []})j",
       "invalid Checkmarx native JSON report: unexpected material type"},
      {R"j({"scanID": "a", "totalCount": 1.5, "results": []})j",
       "invalid Checkmarx native JSON report: unexpected material type"},
      {R"j({"scanID": "", "results": []})j",
       "missing required Checkmarx report fields: unexpected material type"},
      {R"j({"scanID": "a"})j",
       "missing required Checkmarx report fields: unexpected material type"},
      {"null", "missing required Checkmarx report fields: unexpected material type"},
      {R"j({"scanID": "a", "results": {}})j",
       "invalid Checkmarx results array: unexpected material type"},
      {R"j({"scanID": "a", "results": [{"type": 1, "data": {}}]})j",
       "invalid Checkmarx results array: unexpected material type"},
      {R"j({"scanID": "a", "results": [{"type": "sast", "data": {}}, {"type": "sca"}]})j",
       "checkmarx result 1 is missing type or data: unexpected material type"},
      {R"j({"scanID": "a", "results": [{"type": "", "data": {}}]})j",
       "checkmarx result 0 is missing type or data: unexpected material type"},
      {R"j({"scanID": "a", "results": [null]})j",
       "checkmarx result 0 is missing type or data: unexpected material type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    auto uploader = std::make_shared<FakeUploader>();
    auto crafter = NewCheckmarxCrafter(Contract(Kind::CHECKMARX_JSON), {uploader, 0, "fake"}, {});
    ASSERT_TRUE(crafter);
    auto res = (*crafter)->Craft({}, s.Write("cx.json", c.report));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(), c.want);
    EXPECT_EQ(base::Is(res.error(), kErrUnexpectedMaterialType), c.wrong_kind);
    EXPECT_TRUE(uploader->blobs.empty());
  }
  auto crafter = NewCheckmarxCrafter(Contract(Kind::CHECKMARX_JSON), {nullptr, 0, "inline"}, {});
  auto res = (*crafter)->Craft({}, s.Path("absent.json"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message().rfind("can't open the file: ", 0), 0u);
  EXPECT_FALSE(base::Is(res.error(), kErrUnexpectedMaterialType));
}

TEST(SARIFCrafter, ConstructorsRefuseOtherKinds) {
  const api::CASBackend inline_backend{nullptr, 0, "inline"};
  EXPECT_EQ(NewSARIFCrafter(Contract(Kind::CHECKMARX_JSON), inline_backend, {}).error().Message(),
            "material type is not SARIF format");
  EXPECT_EQ(NewCheckmarxCrafter(Contract(Kind::SARIF), inline_backend, {}).error().Message(),
            "material type is not a Checkmarx native JSON report");
}

}  // namespace
}  // namespace qb::materials
