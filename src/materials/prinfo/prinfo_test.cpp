#include "materials/prinfo/prinfo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "materials/fake_uploader_test.h"
#include "materials/prinfo/crafter.h"

namespace qb::materials {
namespace {

using Kind = workflowcontract::v1::CraftingSchema::Material;
using testing::Contract;
using testing::CraftOnce;
using testing::FakeUploader;
using testing::Scratch;

std::string Doc(const std::string& data_members, const std::string& schema_version = "1.3") {
  return R"({"quillbeam.material.evidence.id":"QUILLBEAM_PR_INFO","schema":")" +
         prinfo::SchemaURI(schema_version) +
         R"(","data":{"platform":"github","type":"pull_request","number":"42",)"
         R"("url":"https://github.com/acme/app/pull/42")" +
         data_members + "}}";
}

TEST(PRInfo, ValidateVersions) {
  auto doc = jsonschema::Document::Parse(
      R"({"platform":"gitlab","type":"merge_request","number":"7","url":"https://g/x",)"
      R"("author":{"login":"a","type":"Bot"}})");
  ASSERT_TRUE(doc);
  EXPECT_TRUE(prinfo::Validate((*doc)->Root(), ""));  // 1.3
  EXPECT_TRUE(prinfo::Validate((*doc)->Root(), "1.3"));
  EXPECT_FALSE(prinfo::Validate((*doc)->Root(), "1.0"));  // the author was a string then
  auto unknown = prinfo::Validate((*doc)->Root(), "2.0");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "invalid PR info schema version \"2.0\"");
}

TEST(PRInfo, ValidatesFromManyThreads) {
  auto doc = jsonschema::Document::Parse(
      R"({"platform":"github","type":"pull_request","number":"1","url":"https://x/1"})");
  ASSERT_TRUE(doc);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (const char* v : {"1.0", "1.3", ""}) EXPECT_TRUE(prinfo::Validate((*doc)->Root(), v));
    });
  }
  for (auto& t : threads) t.join();
}

// The normalised data documents of the crafter's cases, with python3-
// jsonschema's reading of the same 1.3 text as the reference.
TEST(PRInfo, VerdictsEqualPythonJsonschema) {
  const struct Case {
    std::string doc;
    bool valid;
    // python3-jsonschema asserts "uri" only where the rfc3987 module is
    // installed; without it an empty url passes there. Such rows are not
    // compared.
    bool format_only = false;
  } cases[] = {
      {R"({"platform":"github","type":"pull_request","number":"1","url":"https://x/1"})", true},
      {R"({"platform":"github","type":"pull_request","number":"1","url":"https://x/1",)"
       R"("author":"a"})",
       true},
      {R"({"platform":"github","type":"pull_request","number":"1","url":"https://x/1",)"
       R"("author":{"login":"a","type":"Robot"}})",
       false},
      {R"({"platform":"bitbucket","type":"pull_request","number":"1","url":"https://x/1"})", false},
      {R"({"platform":"gitlab","type":"merge_request","number":"1","url":""})", false, true},
      {R"({"platform":"gitlab","type":"merge_request","number":"1","url":"https://x",)"
       R"("reviewers":[{"login":"r","type":"User"}]})",
       false},  // "requested" is required since 1.2
  };
  std::string input;
  for (const auto& c : cases) {
    auto doc = jsonschema::Document::Parse(c.doc);
    ASSERT_TRUE(doc);
    EXPECT_EQ(prinfo::Validate((*doc)->Root(), "1.3").has_value(), c.valid) << c.doc;
    if (!c.format_only) input += "pr-info-1.3.json\t" + c.doc + "\n";
  }
  const char* src = std::getenv("QB_SOURCE_DIR");
  if (src == nullptr || base::LookPath("python3").empty()) {
    GTEST_SKIP() << "python3 or the source folder is not known";
  }
  auto run = base::RunProcess(
      {.argv = {"python3", std::string(src) + "/src/materials/schemavalidators/python_verdicts.py",
                std::string(src) + "/src/materials/schemas"},
       .stdin_text = input,
       .timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(run) << run.error().Message();
  if (run->stderr_text.find("No module named") != std::string::npos) {
    GTEST_SKIP() << "python3-jsonschema is not installed";
  }
  std::string want;
  for (const auto& c : cases) {
    if (!c.format_only) want += c.valid ? "valid\n" : "invalid\n";
  }
  EXPECT_EQ(run->stdout_text, want) << run->stderr_text;
}

TEST(PRInfo, ReadsTheAuthorTolerantly) {
  const struct Case {
    const char* name;
    std::string data;
    bool has_author;
    std::string login, type;
    std::string error;
  } cases[] = {
      {"object", R"({"author":{"login":"octo","type":"User","x":1}})", true, "octo", "User", ""},
      {"older string form", R"({"author":"octo"})", true, "octo", "unknown", ""},
      {"null", R"({"author":null})", false, "", "", ""},
      {"absent", R"({})", false, "", "", ""},
      {"number", R"({"author":5})", false, "", "",
       "author field must be a string or an object with login and type fields"},
      {"object with a numeric login", R"({"author":{"login":5}})", false, "", "",
       "author field must be a string or an object with login and type fields"},
      {"title of the wrong type", R"({"title":5})", false, "", "",
       "cannot unmarshal number into field title of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = jsonschema::Document::Parse(c.data);
    ASSERT_TRUE(doc);
    auto data = prinfo::ReadData((*doc)->Root());
    if (!c.error.empty()) {
      ASSERT_FALSE(data);
      EXPECT_EQ(data.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(data) << data.error().Message();
    ASSERT_EQ(data->author.has_value(), c.has_author);
    if (c.has_author) {
      EXPECT_EQ(data->author->login, c.login);
      EXPECT_EQ(data->author->type, c.type);
    }
  }
}

TEST(QuillbeamPRInfoCrafter, ChecksTheNormalisedDocumentAgainst13) {
  EXPECT_EQ(
      NewQuillbeamPRInfoCrafter(Contract(Kind::ARTIFACT), {nullptr, 0, "x"}, {}).error().Message(),
      "material type is not quillbeam_pr_info");
  const struct Case {
    const char* name;
    std::string bytes;
    std::string error_prefix;  // empty: crafted
  } cases[] = {
      {"object author and reviewers",
       Doc(R"(,"author":{"login":"a","type":"User"},"reviewers":[{"login":"r","type":"Bot",)"
           R"("requested":true,"review_status":"APPROVED"}])"),
       ""},
      {"string author", Doc(R"(,"author":"a")"), ""},
      {"schema naming 1.0 is still checked against 1.3", Doc(R"(,"author":"a")", "1.0"), ""},
      {"extra member inside data", Doc(R"(,"labels":["x"])"), ""},
      {"numeric author", Doc(R"(,"author":5)"),
       "invalid JSON format: author field must be a string or an object with login and type "
       "fields"},
      {"not JSON", "platform: github", "invalid JSON format: "},
      {"bitbucket", Doc("").replace(Doc("").find("github"), 6, "bitbucket"),
       "PR info validation failed: "},
      {"empty url", Doc("").replace(Doc("").find("https://github.com/acme/app/pull/42"), 35, ""),
       "PR info validation failed: "},
      {"reviewer type outside the three", Doc(R"(,"reviewers":[{"login":"r","type":"Robot"}])"),
       "PR info validation failed: "},
      {"review state outside the five",
       Doc(R"(,"reviewers":[{"login":"r","type":"User","review_status":"LGTM"}])"),
       "PR info validation failed: "},
  };
  Scratch s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [uploader, res] = CraftOnce(
        [&](const api::CASBackend& b) {
          return NewQuillbeamPRInfoCrafter(Contract(Kind::QUILLBEAM_PR_INFO), b, {});
        },
        s.Write("pr.json", c.bytes));
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(res) << res.error().Message();
      ASSERT_EQ(uploader->blobs.size(), 1u);
      EXPECT_EQ(uploader->blobs[0].bytes, c.bytes);
      continue;
    }
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Message().starts_with(c.error_prefix)) << res.error().Message();
    EXPECT_FALSE(base::Is(res.error(), kErrUnexpectedMaterialType));
    EXPECT_TRUE(uploader->blobs.empty());
  }
}

}  // namespace
}  // namespace qb::materials
