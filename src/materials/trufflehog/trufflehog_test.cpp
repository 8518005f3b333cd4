#include "materials/trufflehog/trufflehog.h"

#include <gtest/gtest.h>

#include "materials/fake_uploader_test.h"
#include "materials/trufflehog/finding_scanner.h"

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
      {"byte-order mark before lines", "\xEF\xBB\xBF{\"DetectorName\": \"A\"}\n", {"A"}},
      {"byte-order mark before an array", "\xEF\xBB\xBF [{\"DetectorName\": \"A\"}]", {"A"}},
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
      {"{}\n\xEF\xBB\xBF{}", "invalid trufflehog JSONL: "},
      {"\f{}", "invalid trufflehog JSONL: "},
      {"{} 5", "invalid trufflehog JSONL: "},
      {"{\"Verified\": \"yes\"}", "invalid trufflehog JSONL: "},
      // Past INT64_MAX is refused, not wrapped round to a negative number.
      {"{\"SourceID\": 9223372036854775808}",
       "invalid trufflehog JSONL: cannot decode number into \"SourceID\": want a 64-bit integer"},
  };
  for (const auto& c : cases) {
    auto got = trufflehog::Parse(c.input);
    ASSERT_FALSE(got) << c.input;
    EXPECT_EQ(got.error().Message().rfind(c.want_prefix, 0), 0u) << got.error().Message();
  }
}

// The one-pass reader reads the common forms itself and leaves the rest to
// the tree reader; where it reads, both read the same findings.
TEST(TrufflehogParse, ScannerReadsWhatTheTreesRead) {
  struct Case {
    std::string name, input;
    bool scanned;
  } cases[] = {
      {"the tool's lines",
       R"({"SourceMetadata":{"Data":{"Git":{"commit":"ab","file":"a.py","line":3,"n":-2,)"
       R"("big":18446744073709551615,"e":[],"o":{},"t":true,"f":false,"z":null}}},)"
       R"("SourceID":1,"SourceType":16,"SourceName":"trufflehog - git","DetectorType":2,)"
       R"("DetectorName":"AWS","DecoderName":"PLAIN","Verified":true,"Raw":"AKIA",)"
       R"("Redacted":"AKIA****","ExtraData":{"x":[1.5,{"y":"z"}]},"StructuredData":null})"
       "\n\n",
       true},
      {"escapes, re-escaped under Data",
       R"({"Detector\u004eame":"a\"b\\\/\u00e9\ud83d\ude00","SourceMetadata":{"data":)"
       R"({"k\"":"tab\there\u0001\u007f","é":"ü"}},"raw":"\b\f\n\r\t"})",
       true},
      {"an array with nulls", " [ {\"Raw\" : \"x\"} , null ,{}]\n", true},
      {"Data null and absent", R"({"SourceMetadata":{"Data":null}} {"SourceMetadata":{}})", true},
      {"objects back to back", R"({"Raw":"a"}{"Raw":"b"}null)", true},
      {"a member twice in other cases", R"({"Raw":"a","RAW":"b"})", false},
      {"a repeated key under Data", R"({"SourceMetadata":{"Data":{"a":1,"a":2}}})", false},
      {"a float under Data", R"({"SourceMetadata":{"Data":{"a":1.0}}})", false},
      {"minus zero under Data", R"({"SourceMetadata":{"Data":{"a":-0}}})", false},
      {"an exponent anywhere", R"({"Other":1e3})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scanned = trufflehog::ScanFindings(c.input);
    EXPECT_EQ(scanned.has_value(), c.scanned);
    auto trees = trufflehog::ParseWithTrees(c.input);
    ASSERT_TRUE(trees) << trees.error().Message();
    auto parsed = trufflehog::Parse(c.input);
    ASSERT_TRUE(parsed) << parsed.error().Message();
    EXPECT_EQ(trufflehog::FindingsJSON(*parsed).dump(), trufflehog::FindingsJSON(*trees).dump());
    if (!scanned) continue;
    ASSERT_EQ(scanned->size(), trees->size());
    for (size_t i = 0; i < trees->size(); ++i) {
      EXPECT_EQ((*scanned)[i].source_metadata_data, (*trees)[i].source_metadata_data);
    }
    EXPECT_EQ(trufflehog::FindingsJSON(*scanned).dump(), trufflehog::FindingsJSON(*trees).dump());
  }
}

// Hostile lines: Data nested far deeper than any finding (once a crash when
// the kept value was written back), and one object of many keys (once
// quadratic in both readers). Both read each the same way.
TEST(TrufflehogParse, HostileData) {
  const std::string deep = R"({"DetectorName":"A","SourceMetadata":{"Data":)" +
                           std::string(200000, '[') + std::string(200000, ']') + "}}\n";
  std::string wide = R"({"DetectorName":"A","SourceMetadata":{"Data":{)";
  for (int i = 0; i < 100000; ++i) wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  wide += "}}}\n";
  auto refused = trufflehog::Parse(deep);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("exceeds the maximum nesting depth"), std::string::npos)
      << refused.error().Message();
  EXPECT_FALSE(trufflehog::ScanFindings(deep));
  EXPECT_FALSE(trufflehog::ParseWithTrees(deep));

  auto read = trufflehog::Parse(wide);
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(trufflehog::FindingsJSON(*read)[0]["SourceMetadata"]["Data"].size(), 100000u);
  auto trees = trufflehog::ParseWithTrees(wide);
  ASSERT_TRUE(trees);
  EXPECT_EQ((*trees)[0].source_metadata_data, (*read)[0].source_metadata_data);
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
