#include "materials/trufflehog/trufflehog.h"

#include <gtest/gtest.h>

#include "materials/fake_uploader_test.h"

namespace qb::materials {
namespace {

using Kind = workflowcontract::v1::CraftingSchema::Material;
using testing::Contract;
using testing::FakeUploader;
using testing::Scratch;

TEST(TrufflehogParse, ArraysAndLines) {
  struct Case {
    std::string name, input;
    std::vector<std::string> want_detectors;
  } cases[] = {
      {"empty", "", {}},
      {"blank lines", "\n\r\n \t\n", {}},
      {"empty array and a line feed", "[]\n", {}},
      {"array",
       R"([{"DetectorName": "AWS"}, null, {"detectorname": "Slack"}])",
       {"AWS", "", "Slack"}},
      {"two objects on one line", R"({"DetectorName": "A"} {"DetectorName": "B"})", {"A", "B"}},
      {"objects across lines", "{\n\"DetectorName\":\n\"A\"\n}\nnull\n", {"A", ""}},
      {"braces inside strings", R"({"Raw": "}{[", "DetectorName": "x\"}"})", {"x\"}"}},
  };
  for (const auto& c : cases) {
    auto got = trufflehog::Parse(c.input);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    std::vector<std::string> names;
    for (const auto& f : *got) names.push_back(f.detector_name);
    EXPECT_EQ(names, c.want_detectors) << c.name;
  }
}

TEST(TrufflehogParse, Failures) {
  struct Case {
    std::string input, want_prefix;
  } cases[] = {
      {"[][]", "unexpected content after trufflehog JSON array"},
      {"[] x", "unexpected content after trufflehog JSON array"},
      {"[{\"DetectorName\": 1}]", "invalid trufflehog JSON array: "},
      {"[{]", "invalid trufflehog JSON array: "},
      {"{\"DetectorName\": \"A\"}\n{\"DetectorName\": \"B\"", "invalid trufflehog JSONL: "},
      {"\xEF\xBB\xBF{}", "invalid trufflehog JSONL: "},
      {"\f{}", "invalid trufflehog JSONL: "},
      {"{} 5", "invalid trufflehog JSONL: "},
      {"{\"Verified\": \"yes\"}", "invalid trufflehog JSONL: "},
  };
  for (const auto& c : cases) {
    auto got = trufflehog::Parse(c.input);
    ASSERT_FALSE(got) << c.input;
    EXPECT_EQ(got.error().Message().rfind(c.want_prefix, 0), 0u) << got.error().Message();
  }
}

TEST(TrufflehogParse, WritesMembersInOrder) {
  auto got = trufflehog::Parse(
      R"({"Redacted": "r", "SourceMetadata": {"Data": {"Git": {"line": 3}}}, "Verified": true,
          "DetectorType": 2, "DetectorName": "AWS", "SourceID": 9}
         {"SourceMetadata": {}})");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(trufflehog::FindingsJSON(*got).dump(),
            R"([{"SourceMetadata":{"Data":{"Git":{"line":3}}},"SourceID":9,"SourceType":0,)"
            R"("SourceName":"","DetectorType":2,"DetectorName":"AWS","DecoderName":"",)"
            R"("Verified":true,"Raw":"","Redacted":"r"},)"
            R"({"SourceMetadata":{},"SourceID":0,"SourceType":0,"SourceName":"","DetectorType":0,)"
            R"("DetectorName":"","DecoderName":"","Verified":false,"Raw":"","Redacted":""}])");
}

TEST(TrufflehogCrafter, StoresAndRefuses) {
  Scratch s;
  struct Case {
    std::string name, content;
    std::string want_error;   // empty: accepted
    std::string want_stored;  // what the uploader got
  } cases[] = {
      {"zero bytes are stored as []", "", "", "[]"},
      {"white space is stored unchanged", "\n\n", "", "\n\n"},
      {"findings", "{\"DetectorName\": \"AWS\"}\n", "", "{\"DetectorName\": \"AWS\"}\n"},
      {"first finding without a detector", "[{\"Raw\": \"x\"}, {\"DetectorName\": \"A\"}]",
       "'DetectorName' field not found in trufflehog report: unexpected material type", ""},
      {"not a report", "[][]", "invalid trufflehog report file: unexpected material type", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto uploader = std::make_shared<FakeUploader>();
    auto crafter = NewTrufflehogCrafter(Contract(Kind::TRUFFLEHOG_JSON), {uploader, 0, "fake"}, {});
    ASSERT_TRUE(crafter);
    auto res = (*crafter)->Craft({}, s.Write("th.json", c.content));
    if (!c.want_error.empty()) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().Message(), c.want_error);
      EXPECT_TRUE(base::Is(res.error(), kErrUnexpectedMaterialType));
      EXPECT_TRUE(uploader->blobs.empty());
      continue;
    }
    ASSERT_TRUE(res) << res.error().Message();
    ASSERT_EQ(uploader->blobs.size(), 1u);
    EXPECT_EQ(uploader->blobs[0].bytes, c.want_stored);
    EXPECT_EQ(res->material.annotations().at("quillbeam.material.tool.name"), "trufflehog");
    EXPECT_EQ(res->material.annotations().at("quillbeam.material.size"),
              std::to_string(c.want_stored.size()));
    if (c.content.empty()) {
      EXPECT_EQ(res->material.artifact().digest(),
                "sha256:4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
      EXPECT_EQ(res->material.artifact().name(), "th.json");
    }
  }
  EXPECT_EQ(
      NewTrufflehogCrafter(Contract(Kind::SARIF), {nullptr, 0, "inline"}, {}).error().Message(),
      "material type is not a TruffleHog report");
}

}  // namespace
}  // namespace qb::materials
