#include "materials/csaf/crafter.h"

#include <gtest/gtest.h>

#include <string>

#include "materials/fake_uploader_test.h"
#include "materials/upload.h"

namespace qb::materials {
namespace {

using Kind = workflowcontract::v1::CraftingSchema::Material;
using testing::Contract;
using testing::CraftOnce;
using testing::FakeUploader;
using testing::Scratch;

// Valid under CSAF 2.1 only (2.0 knows no "distribution" requirement but
// refuses "csaf_version" 2.1).
std::string Csaf21(const std::string& category, const std::string& generator) {
  return R"({"$schema":"https://docs.oasis-open.org/csaf/csaf/v2.1/schema/csaf.json",)"
         R"("document":{"category":")" +
         category +
         R"(","csaf_version":"2.1","distribution":{"tlp":{"label":"CLEAR"}},)"
         R"("publisher":{"category":"vendor","name":"Acme","namespace":"https://acme.example"},)"
         R"("title":"t","tracking":{"current_release_date":"2024-01-01T00:00:00Z",)" +
         generator +
         R"("id":"A-1","initial_release_date":"2024-01-01T00:00:00Z","revision_history":)"
         R"([{"date":"2024-01-01T00:00:00Z","number":"1","summary":"first"}],)"
         R"("status":"final","version":"1"}}})";
}

// Valid under CSAF 2.0 only.
std::string Csaf20(const std::string& category) {
  return R"({"document":{"category":")" + category +
         R"(","csaf_version":"2.0","publisher":{"category":"vendor","name":"Acme",)"
         R"("namespace":"https://acme.example"},"title":"t","tracking":{)"
         R"("current_release_date":"2024-01-01T00:00:00Z","id":"A-1",)"
         R"("initial_release_date":"2024-01-01T00:00:00Z","revision_history":[{"date":)"
         R"("2024-01-01T00:00:00Z","number":"1","summary":"first"}],"status":"final",)"
         R"("version":"1"}}})";
}

using Constructor = base::Result<std::unique_ptr<CSAFCrafter>> (*)(const ContractMaterial&,
                                                                   const api::CASBackend&,
                                                                   const base::Logger&);

struct Family {
  Kind::MaterialType kind;
  Constructor make;
  const char* category;
  const char* refusal;
};
const Family kFamily[] = {
    {Kind::CSAF_VEX, NewCSAFVEXCrafter, "csaf_vex", "material type is not CSAF_VEX format"},
    {Kind::CSAF_INFORMATIONAL_ADVISORY, NewCSAFInformationalAdvisoryCrafter,
     "csaf_informational_advisory", "material type is not CSAF_INFORMATIONAL_ADVISORY format"},
    {Kind::CSAF_SECURITY_ADVISORY, NewCSAFSecurityAdvisoryCrafter, "csaf_security_advisory",
     "material type is not CSAF_SECURITY_ADVISORY format"},
    {Kind::CSAF_SECURITY_INCIDENT_RESPONSE, NewCSAFSecurityIncidentResponseCrafter,
     "csaf_security_incident_response",
     "material type is not CSAF_SECURITY_INCIDENT_RESPONSE format"},
};

TEST(CSAFCrafter, EachConstructorTakesItsKindAndCategory) {
  Scratch s;
  for (const Family& f : kFamily) {
    SCOPED_TRACE(f.category);
    EXPECT_EQ(f.make(Contract(Kind::OPENVEX), {nullptr, 0, "x"}, {}).error().Message(), f.refusal);
    auto uploader = std::make_shared<FakeUploader>();
    auto c = f.make(Contract(f.kind), {uploader, 0, "fake"}, {});
    ASSERT_TRUE(c);
    auto res = (*c)->Craft({}, s.Write("a.json", Csaf20(f.category)));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(uploader->blobs.size(), 1u);
  }
}

TEST(CSAFCrafter, Refusals) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
    bool wrong_kind;
  } cases[] = {
      {"advisory given as VEX", Csaf20("csaf_security_advisory"),
       "invalid CSAF category field in file, expected: csaf_vex", false},
      {"not JSON", "document: {}",
       "invalid CSAF file: unexpected material type: invalid JSON at line 1, column 1: unexpected "
       "character",
       true},
      {"not an object", "[1]",
       "invalid CSAF file: unexpected material type: no \"document\" object", true},
      {"document not an object", R"({"document":"x"})",
       "invalid CSAF file: unexpected material type: no \"document\" object", true},
      // A missing category is left to the schema, which requires it; a
      // document of version 2.0 is refused for what 2.0 wants.
      {"no category", R"({"document":{"csaf_version":"2.0"}})",
       "invalid CSAF file: unexpected material type: /document: missing required properties "
       "\"category\", \"publisher\", \"title\", \"tracking\"",
       true},
      {"non-string category passes the check, fails the schema", R"({"document":{"category":7}})",
       "invalid CSAF file: unexpected material type: (root): missing required property \"$schema\"",
       true},
      {"nested too deep", std::string(100000, '[') + std::string(100000, ']'),
       "invalid CSAF file: unexpected material type: invalid JSON at line 1, column 1001: nesting "
       "too deep",
       true},
  };
  Scratch s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [uploader, res] = CraftOnce(
        [&](const api::CASBackend& b) {
          return NewCSAFVEXCrafter(Contract(Kind::CSAF_VEX), b, {});
        },
        s.Write("a.json", c.bytes));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(), c.message);
    EXPECT_EQ(base::Is(res.error(), kErrUnexpectedMaterialType), c.wrong_kind);
    EXPECT_TRUE(uploader->blobs.empty());
  }
  auto crafter = NewCSAFVEXCrafter(Contract(Kind::CSAF_VEX), {nullptr, 0, "x"}, {});
  auto missing = (*crafter)->Craft({}, s.Path("absent.json"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("can't open the file: "));
  EXPECT_TRUE(missing.error().Message().ends_with(" - unexpected material type"));
  EXPECT_TRUE(base::Is(missing.error(), kErrUnexpectedMaterialType));
}

TEST(CSAFCrafter, AnnotationsAreTheGeneratorEngineOnly) {
  struct Case {
    const char* name;
    std::string bytes;
    std::map<std::string, std::string> annotations;
  } cases[] = {
      {"2.1 with an engine",
       Csaf21("csaf_vex", R"("generator":{"engine":{"name":"Secvisogram","version":"2.5.0"}},)"),
       {{"quillbeam.material.tool.name", "Secvisogram"},
        {"quillbeam.material.tool.version", "2.5.0"}}},
      {"2.1 engine without version",
       Csaf21("csaf_vex", R"("generator":{"engine":{"name":"x"}},)"),
       {{"quillbeam.material.tool.name", "x"}}},
      {"2.0 without a generator", Csaf20("csaf_vex"), {}},
  };
  Scratch s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [uploader, res] = CraftOnce(
        [&](const api::CASBackend& b) {
          return NewCSAFVEXCrafter(Contract(Kind::CSAF_VEX), b, {});
        },
        s.Write("a.json", c.bytes));
    ASSERT_TRUE(res) << res.error().Message();
    std::map<std::string, std::string> got(res->material.annotations().begin(),
                                           res->material.annotations().end());
    EXPECT_EQ(got, c.annotations);  // not even the size
    EXPECT_EQ(res->material.material_type(), Kind::CSAF_VEX);
    EXPECT_TRUE(res->material.has_artifact());
    EXPECT_EQ(uploader->blobs.size(), 1u);
  }
}

}  // namespace
}  // namespace qb::materials
