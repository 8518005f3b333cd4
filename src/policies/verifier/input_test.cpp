// The policy input of the tool-report kinds: each reader's JSON form, as
// policies see it (objects in sorted key order), against a golden.
#include "policies/verifier/input.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "peakmem/peak_memory.h"
#include "sigstore/encoding.h"

namespace qb::policies {
namespace {

namespace wc = workflowcontract::v1;
using Kind = wc::CraftingSchema::Material;

api::CraftedMaterial Inline(Kind::MaterialType kind, const std::string& content) {
  api::CraftedMaterial m;
  m.set_material_type(kind);
  m.mutable_artifact()->set_content(content);
  m.set_inline_cas(true);
  return m;
}

// The input without its descriptor, which these goldens do not test.
std::string ContentPart(const std::string& input) {
  auto doc = nlohmann::json::parse(input);
  doc.erase("quillbeam_metadata");
  return doc.dump();
}

TEST(Input, ToolReports) {
  const std::string kAccessChk =
      "Accesschk v6.15 - Reports effective permissions\n"
      "C:\\a\n  RW Everyone\nC:\\b\n  RW Everyone\n";
  struct Case {
    std::string name;
    Kind::MaterialType kind;
    std::string content;
    std::string want;  // the content part of the input, or the error
    bool fails = false;
  } cases[] = {
      {"jacoco", Kind::JACOCO_XML,
       R"(<?xml version="1.0"?><report name="r"><counter type="LINE" missed="1" covered="3"/></report>)",
       R"({"counters":[{"covered":3,"missed":1,"type":"LINE"}]})"},
      {"jacoco refused", Kind::JACOCO_XML, "not xml", "invalid Jacoco report file: ", true},
      {"cobertura nan rate", Kind::COBERTURA_XML,
       R"(<?xml version="1.0"?><coverage line-rate="NaN" branch-rate="0.5" lines-covered="1" lines-valid="2" version="6.5" timestamp="7"/>)",
       R"({"branch-rate":0.5,"branches-covered":0,"branches-valid":0,"complexity":0.0,)"
       R"("line-rate":null,"lines-covered":1,"lines-valid":2,"packages":null,"sources":null,)"
       R"("timestamp":7,"version":"6.5"})"},
      {"pit", Kind::PITEST_XML,
       R"(<?xml version="1.0"?><mutations partial="true"><mutation detected="true" status="KILLED" numberOfTestsRun="2"><sourceFile>A.java</sourceFile><lineNumber>4</lineNumber></mutation></mutations>)",
       R"({"mutations":[{"blocks":null,"description":"","detected":true,"indexes":null,)"
       R"("lineNumber":4,"methodDescription":"","mutatedClass":"","mutatedMethod":"",)"
       R"("mutator":"","numberOfTestsRun":2,"sourceFile":"A.java","status":"KILLED"}],)"
       R"("partial":true})"},
      {"trufflehog lines", Kind::TRUFFLEHOG_JSON,
       "{\"DetectorName\":\"AWS\",\"SourceMetadata\":{\"Data\":{\"Git\":{\"line\":3}}}}\n"
       "{\"detectorname\":\"Slack\",\"Verified\":true}\n",
       R"({"elements":[{"DecoderName":"","DetectorName":"AWS","DetectorType":0,"Raw":"","Redacted":"",)"
       R"("SourceID":0,"SourceMetadata":{"Data":{"Git":{"line":3}}},"SourceName":"","SourceType":0,)"
       R"("Verified":false},{"DecoderName":"","DetectorName":"Slack","DetectorType":0,"Raw":"",)"
       R"("Redacted":"","SourceID":0,"SourceMetadata":{},"SourceName":"","SourceType":0,"Verified":true}]})"},
      {"trufflehog refused", Kind::TRUFFLEHOG_JSON, "[][]",
       "invalid trufflehog report: unexpected content after trufflehog JSON array", true},
      {"sigcheck", Kind::SYSINTERNALS_SIGCHECK, "Path,Verified\nC:\\a.exe,Signed\n",
       R"({"elements":[{"Path":"C:\\a.exe","Verified":"Signed"}]})"},
      {"sigcheck refused", Kind::SYSINTERNALS_SIGCHECK, " ",
       "failed to ingest sigcheck report: empty tabular input", true},
      {"accesschk projection", Kind::SYSINTERNALS_ACCESSCHK, kAccessChk,
       R"({"descriptors":[{"access_entries":[{"access":"RW","principal":"Everyone","rights":[]}]}],)"
       R"("objects":[{"descriptor":0,"name":"C:\\a","raw_lines":["  RW Everyone"]},)"
       R"({"descriptor":0,"name":"C:\\b","raw_lines":["  RW Everyone"]}],"raw":)" +
           nlohmann::json(kAccessChk).dump() + R"(,"tool":{"name":"AccessChk","version":"6.15"}})"},
      {"accesschk refused", Kind::SYSINTERNALS_ACCESSCHK, "\xff\n",
       "invalid accesschk material: input is not valid UTF-8 text", true},
      {"other kinds unchanged", Kind::GITLEAKS_JSON, R"([{"Fingerprint":"f"}])",
       R"({"elements":[{"Fingerprint":"f"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = GetEvaluableContent(Inline(c.kind, c.content), "", "");
    if (c.fails) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(ContentPart(*got), c.want);
  }
}

std::string WriteZip(const std::string& path,
                     const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(za, nullptr);
  for (const auto& [name, bytes] : entries) {
    zip_source_t* src = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
    zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  }
  EXPECT_EQ(zip_close(za), 0);
  return path;
}

TEST(Input, JUnitReadsTheLocalPath) {
  auto dir = base::TempDir::Create("qb-input-junit");
  ASSERT_TRUE(dir);
  const std::string a =
      R"(<?xml version="1.0"?><testsuite name="a" tests="1"><testcase name="t1"/></testsuite>)";
  const std::string b =
      R"(<?xml version="1.0"?><testsuites><testsuite name="b" tests="1"><testcase name="t2">)"
      R"(<failure message="boom"/></testcase></testsuite></testsuites>)";
  const std::string zip =
      WriteZip((dir->path() / "reports.zip").string(), {{"a.xml", a}, {"sub/b.xml", b}});

  api::CraftedMaterial m;
  m.set_material_type(Kind::JUNIT_XML);
  m.mutable_artifact()->set_name("reports.zip");
  auto got = GetEvaluableContent(m, zip, "");
  ASSERT_TRUE(got) << got.error().Message();
  auto doc = nlohmann::json::parse(*got);
  ASSERT_EQ(doc["elements"].size(), 2u);
  EXPECT_EQ(doc["elements"][0]["name"], "a");
  EXPECT_EQ(doc["elements"][1]["name"], "b");
  EXPECT_EQ(doc["elements"][1]["tests"][0]["status"], "failed");

  auto missing = GetEvaluableContent(m, (dir->path() / "none.xml").string(), "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("failed to ingest junit xml: "))
      << missing.error().Message();

  // Suites nested deeper than a policy input may be are refused, not
  // written out recursively.
  std::string deep = "<?xml version=\"1.0\"?>";
  for (int i = 0; i < 600; ++i) deep += "<testsuite>";
  for (int i = 0; i < 600; ++i) deep += "</testsuite>";
  const std::string deep_path = (dir->path() / "deep.xml").string();
  ASSERT_TRUE(base::WriteFileAtomic(deep_path, deep, 0600));
  auto too_deep = GetEvaluableContent(m, deep_path, "");
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().Message(),
            "failed to ingest junit xml: JSON document exceeds the maximum nesting depth of 1000");
}

// A scanner's log of millions of small results: an empty object or array,
// or a small number, costs its slot in the list as a null does, not a node
// of its own.
TEST(Input, SmallResultsCostTheirSlots) {
  if (peakmem::kInstrumented) GTEST_SKIP() << "a sanitizer's memory is not the code's";
  constexpr int kResults = 2'000'000;
  // Each the same length, so that only the values differ.
  const auto log_of = [](std::string_view result) {
    std::string log = R"({"version":"2.1.0","runs":[{"tool":{"driver":{"name":"x"}},"results":[)";
    log.reserve(log.size() + kResults * (result.size() + 1) + 4);
    for (int i = 0; i < kResults; ++i) {
      if (i) log += ',';
      log += result;
    }
    return log + "]}]}";
  };
  // On one processor: a big text is read on as many threads as the
  // machine gives, each with its own blocks, and the bound is of the tree.
  const auto peak_of = [](const api::CraftedMaterial& m) {
    auto peak = peakmem::Measure([&] { (void)GetEvaluableValue(m, "", ""); }, 1);
    EXPECT_TRUE(peak.ok);
    return peak.growth_bytes;
  };
  const api::CraftedMaterial null_log = Inline(Kind::SARIF, log_of("null"));
  ASSERT_TRUE(GetEvaluableValue(null_log, "", ""));  // what a first read sets up is not counted
  const uint64_t nulls = peak_of(null_log);
  for (const std::string_view result : {"{  }", "[  ]", "   7", "1023"}) {
    const api::CraftedMaterial m = Inline(Kind::SARIF, log_of(result));
    auto value = GetEvaluableValue(m, "", "");
    ASSERT_TRUE(value) << value.error().Message();
    const rego::Value results = value->Get(rego::Value::Str("runs"))
                                    .Get(rego::Value::Int(0))
                                    .Get(rego::Value::Str("results"));
    ASSERT_EQ(results.Size(), size_t(kResults));
    std::string want(result);
    std::erase(want, ' ');
    EXPECT_EQ(results.Get(rego::Value::Int(kResults - 1)).ToString(), want);
    // A node apiece took 2.8 times the nulls' memory (numbers 5.2 times).
    EXPECT_LT(peak_of(m), 2 * nulls) << result << ": nulls take " << nulls;
  }
}

// An inline artifact's base64 text is counted at its length before any
// policy reads it, and made to that length.
TEST(Input, InlineBytesAreMeasuredBeforeTheyAreEncoded) {
  for (const std::string bytes : {"{}", "{ }", "{  }", "{   }", "[1,2,3,4,5,6,7]"}) {
    SCOPED_TRACE(bytes);
    api::CraftedMaterial m = Inline(Kind::EVIDENCE, bytes);
    m.mutable_artifact()->set_digest("sha256:" + std::string(64, 'a'));
    auto value = GetEvaluableValue(m, "", "");
    ASSERT_TRUE(value) << value.error().Message();
    const rego::Value content =
        value->Get(rego::Value::Str(std::string(kMetadataKey))).Get(rego::Value::Str("content"));
    ASSERT_TRUE(content.Is(rego::Kind::kString));
    const size_t counted = content.Size();
    EXPECT_EQ(content.StringView(), sigstore::Base64Encode(bytes));
    EXPECT_EQ(counted, content.StringView().size());
  }
}

}  // namespace
}  // namespace qb::policies
