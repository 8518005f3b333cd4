#include "materials/prinfo/prinfo.h"

#include <gtest/gtest.h>

#include <string>

#include "materials/fake_uploader_test.h"
#include "materials/prinfo/crafter.h"
#include "materials/runnercontext/crafter.h"

namespace qb::materials {
namespace {

using Kind = workflowcontract::v1::CraftingSchema::Material;
using testing::Contract;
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
  EXPECT_EQ(NewQuillbeamPRInfoCrafter(Contract(Kind::ARTIFACT), {nullptr, 0, "x"}, {})
                .error()
                .Message(),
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
    auto uploader = std::make_shared<FakeUploader>();
    auto crafter =
        NewQuillbeamPRInfoCrafter(Contract(Kind::QUILLBEAM_PR_INFO), {uploader, 0, "fake"}, {});
    auto res = (*crafter)->Craft({}, s.Write("pr.json", c.bytes));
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

TEST(RunnerContextCrafter, Verdicts) {
  EXPECT_EQ(
      NewRunnerContextCrafter(Contract(Kind::ARTIFACT), {nullptr, 0, "x"}, {}).error().Message(),
      "material type is not Quillbeam runner context");
  const char* kRule = R"({"meta":{"id":"r"},"data":{"tool":"t","provider":"github","repos":[)"
                      R"({"repository":"acme/app","branches":[{"name":"main","active_rules":[)"
                      R"({"name":"pr","enabled":ENABLED}]}]}]}})";
  auto rule = [&](const std::string& enabled) {
    std::string s = kRule;
    return s.replace(s.find("ENABLED"), 7, enabled);
  };
  const struct Case {
    const char* name;
    std::string bytes;
    bool crafted;
  } cases[] = {
      {"rule enabled as a string", rule("\"true\""), true},
      {"rule enabled as a boolean", rule("true"), false},
      {"extra top-level member", R"({"meta":{"id":"r"},"data":{"tool":"t","provider":"p"},"x":1})",
       false},
      {"not JSON", "meta: {}", false},
  };
  Scratch s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto uploader = std::make_shared<FakeUploader>();
    auto crafter = NewRunnerContextCrafter(Contract(Kind::QUILLBEAM_RUNNER_CONTEXT),
                                           {uploader, 0, "fake"}, {});
    auto res = (*crafter)->Craft({}, s.Write("rc.json", c.bytes));
    EXPECT_EQ(res.has_value(), c.crafted);
    EXPECT_EQ(uploader->blobs.size(), c.crafted ? 1u : 0u);
    if (!res) {
      EXPECT_EQ(res.error().Message(),
                "invalid Quillbeam runner context file: unexpected material type");
      EXPECT_TRUE(base::Is(res.error(), kErrUnexpectedMaterialType));
    }
  }
}

}  // namespace
}  // namespace qb::materials
