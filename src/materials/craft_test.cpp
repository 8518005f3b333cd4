#include "materials/craft.h"

#include <gtest/gtest.h>

#include <set>

#include "api/validate.h"
#include "materials/fake_uploader_test.h"
#include "materials/kinds.h"
#include "materials/schemavalidators/schemavalidators.h"
#include "materials/upload.h"

namespace qb::materials {
namespace {

using Kind = workflowcontract::v1::CraftingSchema::Material;
using testing::Contract;
using testing::FakeUploader;
using testing::Scratch;

const api::CASBackend kInline{nullptr, 0, "inline"};

base::Result<CraftResult> CraftValue(const ContractMaterial& m, std::string_view value,
                                     const api::CASBackend& backend = kInline) {
  return Craft({}, m, value, backend, nullptr, base::Logger(), std::nullopt);
}

TEST(Craft, ValidatesTheContractMaterialFirst) {
  struct Case {
    std::string name;
    int kind;
    std::string annotation;
    std::string group;
    bool valid;
  } cases[] = {
      {"a", Kind::STRING, "", "", true},
      {"7", Kind::STRING, "", "", true},
      {"my-value-2", Kind::STRING, "ok_name-1", "grp", true},
      {"Upper", Kind::STRING, "", "", false},
      {"with space", Kind::STRING, "", "", false},
      {"-lead", Kind::STRING, "", "", false},
      {"trail-", Kind::STRING, "", "", false},
      {"", Kind::STRING, "", "", false},
      {"ok", Kind::STRING, "bad name", "", false},
      {"ok", Kind::STRING, "", "Bad", false},
      {"ok", Kind::MATERIAL_TYPE_UNSPECIFIED, "", "", false},
      {"ok", 99, "", "", false},
  };
  for (const auto& c : cases) {
    auto m = Contract(Kind::STRING, c.name);
    m.set_type(static_cast<MaterialKind>(c.kind));
    m.set_group(c.group);
    if (!c.annotation.empty()) {
      auto* a = m.add_annotations();
      a->set_name(c.annotation);
      a->set_value("v");
    }
    auto res = CraftValue(m, "text");
    if (c.valid) {
      EXPECT_TRUE(res) << c.name << ": " << res.error().Message();
      continue;
    }
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().Message().rfind("validating material: ", 0), 0u) << res.error().Message();
    EXPECT_NE(base::As<api::ValidationError>(res.error()), nullptr) << c.name;
  }
}

TEST(Craft, NameRuleMessage) {
  auto res = CraftValue(Contract(Kind::STRING, "Bad"), "x");
  ASSERT_FALSE(res);
  EXPECT_NE(
      res.error().Message().find("must contain only lowercase letters, numbers, and hyphens."),
      std::string::npos)
      << res.error().Message();
}

TEST(Craft, FinishesTheMaterial) {
  auto m = Contract(Kind::STRING, "version");
  m.set_optional(true);
  m.set_output(true);
  // Contract annotation names cannot hold dots, so they never meet the
  // crafters' dotted keys; a later duplicate replaces an earlier one.
  for (auto [k, v] : {std::pair{"team", "a"}, {"empty", ""}, {"team", "b"}}) {
    auto* a = m.add_annotations();
    a->set_name(k);
    a->set_value(v);
  }
  auto before = std::chrono::system_clock::now();
  auto res = CraftValue(m, "1.0");
  ASSERT_TRUE(res) << res.error().Message();
  const auto& out = res->material;
  EXPECT_EQ(out.id(), "version");
  EXPECT_TRUE(out.output());
  EXPECT_FALSE(out.required());
  EXPECT_EQ(out.material_type(), Kind::STRING);
  EXPECT_GE(out.added_at().seconds(),
            std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
  EXPECT_GE(out.added_at().nanos(), 0);
  EXPECT_LT(out.added_at().nanos(), 1000000000);
  std::map<std::string, std::string> ann(out.annotations().begin(), out.annotations().end());
  EXPECT_EQ(ann, (std::map<std::string, std::string>{
                     {"quillbeam.material.size", "3"}, {"team", "b"}, {"empty", ""}}));

  m.set_optional(false);
  m.set_output(false);
  res = CraftValue(m, "1.0");
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->material.required());
  EXPECT_FALSE(res->material.output());
}

TEST(Craft, CrafterFailuresKeepTheirCause) {
  Scratch s;
  auto empty = s.Write("empty", "");
  auto res = CraftValue(Contract(Kind::ARTIFACT), empty);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "crafting material: upload and craft error: file is empty");
  EXPECT_TRUE(base::Is(res.error(), kErrUploadAndCraft));

  auto uploader = std::make_shared<FakeUploader>();
  auto big = s.Write("big", std::string(1536, 'x'));
  res = CraftValue(Contract(Kind::ARTIFACT), big, {uploader, 1024, "fake"});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(),
            "crafting material: upload and craft error: this file is too big for the fake CAS "
            "backend, please contact your administrator: fileSize=1.5K, maxSize=1K");
  EXPECT_TRUE(uploader->blobs.empty());

  res = CraftValue(Contract(Kind::EVIDENCE), s.Path("missing"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message().rfind("crafting material: getting file stats: ", 0), 0u);
  EXPECT_FALSE(base::Is(res.error(), kErrUploadAndCraft));
}

TEST(Craft, InlineBackendAndOptionsAbsent) {
  Scratch s;
  auto path = s.Write("readme.md", "# hi");
  auto res = Craft({}, Contract(Kind::ARTIFACT), path, kInline, nullptr, base::Logger(),
                   CraftOptions{.no_strict_validation = true, .skip_secret_redaction = true});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_TRUE(res->material.inline_cas());
  EXPECT_EQ(res->material.artifact().content(), "# hi");
  EXPECT_TRUE(res->content.empty());
}

TEST(Craft, KindsWithoutACrafterYet) {
  // Every defined kind reaches a crafter or the guard, never a crash.
  Scratch s;
  auto file = s.Write("f", "{}");
  const std::set<MaterialKind> built = {Kind::STRING,
                                        Kind::ARTIFACT,
                                        Kind::EVIDENCE,
                                        Kind::ATTESTATION,
                                        Kind::CONTAINER_IMAGE,
                                        Kind::HELM_CHART,
                                        Kind::SBOM_CYCLONEDX_JSON,
                                        Kind::SBOM_SPDX_JSON,
                                        Kind::SARIF,
                                        Kind::CHECKMARX_JSON,
                                        Kind::JUNIT_XML,
                                        Kind::JACOCO_XML,
                                        Kind::COBERTURA_XML,
                                        Kind::PITEST_XML,
                                        Kind::TRUFFLEHOG_JSON,
                                        Kind::GITLEAKS_JSON,
                                        Kind::BLACKDUCK_SCA_JSON,
                                        Kind::TWISTCLI_SCAN_JSON,
                                        Kind::YELP_DETECT_SECRETS_BASELINE,
                                        Kind::OVERSECURED_JSON,
                                        Kind::GHAS_CODE_SCAN,
                                        Kind::GHAS_SECRET_SCAN,
                                        Kind::GHAS_DEPENDENCY_SCAN,
                                        Kind::GITLAB_SECURITY_REPORT,
                                        Kind::ZAP_DAST_ZIP,
                                        Kind::OSSF_SCORECARD_JSON,
                                        Kind::SYSINTERNALS_SIGCHECK,
                                        Kind::SYSINTERNALS_ACCESSCHK,
                                        Kind::QUILLBEAM_AI_AGENT_CONFIG,
                                        Kind::QUILLBEAM_AI_CODING_SESSION,
                                        Kind::QUILLBEAM_AI_SECURITY_CONTEXT,
                                        Kind::OPENVEX,
                                        Kind::CSAF_VEX,
                                        Kind::CSAF_INFORMATIONAL_ADVISORY,
                                        Kind::CSAF_SECURITY_ADVISORY,
                                        Kind::CSAF_SECURITY_INCIDENT_RESPONSE,
                                        Kind::SLSA_PROVENANCE,
                                        Kind::QUILLBEAM_RUNNER_CONTEXT,
                                        Kind::QUILLBEAM_PR_INFO,
                                        Kind::OPENAPI_SPEC,
                                        Kind::ASYNCAPI_SPEC,
                                        Kind::GRAPHQL_SPEC,
                                        Kind::CERTCC_DRANZER,
                                        Kind::RADAMSA_REPORT,
                                        Kind::RADAMSA_CRASHES,
                                        Kind::MSBUILD_LOG};
  for (int k = 1; k <= 46; ++k) {
    auto kind = static_cast<MaterialKind>(k);
    ASSERT_TRUE(workflowcontract::v1::CraftingSchema_Material_MaterialType_IsValid(k)) << k;
    auto res = CraftValue(Contract(kind), file);
    if (built.count(kind)) continue;
    ASSERT_FALSE(res) << k;
    EXPECT_EQ(res.error().Message(),
              "material of type \"" +
                  workflowcontract::v1::CraftingSchema_Material_MaterialType_Name(kind) +
                  "\" not supported yet");
  }
}

TEST(Craft, HandsNoStrictValidationToCycloneDX) {
  Scratch s;
  // A bill with a component missing its required "name".
  auto file = s.Write("bom.json", R"({"bomFormat":"CycloneDX","specVersion":"1.6","version":1,)"
                                  R"("components":[{"type":"library"}]})");
  const auto contract = Contract(Kind::SBOM_CYCLONEDX_JSON);
  auto strict = CraftValue(contract, file);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().Message(),
            "crafting material: invalid cyclonedx sbom file: unexpected material type: "
            "/components/0: missing required property \"name\"");
  EXPECT_TRUE(base::Is(strict.error(), kErrUnexpectedMaterialType));
  auto relaxed = Craft({}, contract, file, kInline, nullptr, base::Logger(),
                       CraftOptions{.no_strict_validation = true});
  ASSERT_TRUE(relaxed) << relaxed.error().Message();
  EXPECT_TRUE(relaxed->material.has_sbom_artifact());
}

TEST(KindTables, DetectionOrderAndExplodableKinds) {
  const auto order = MaterialKindDetectionOrder();
  EXPECT_EQ(order.front(), Kind::OPENVEX);
  const auto n = order.size();
  EXPECT_EQ(order[n - 4], Kind::ATTESTATION);
  EXPECT_EQ(order[n - 3], Kind::CONTAINER_IMAGE);
  EXPECT_EQ(order[n - 2], Kind::ARTIFACT);
  EXPECT_EQ(order[n - 1], Kind::STRING);
  std::set<MaterialKind> unique(order.begin(), order.end());
  EXPECT_EQ(unique.size(), 33u);
  for (auto never :
       {Kind::EVIDENCE, Kind::GHAS_CODE_SCAN, Kind::GHAS_SECRET_SCAN, Kind::GHAS_DEPENDENCY_SCAN,
        Kind::QUILLBEAM_PR_INFO, Kind::SYSINTERNALS_ACCESSCHK, Kind::CERTCC_DRANZER,
        Kind::RADAMSA_REPORT, Kind::RADAMSA_CRASHES, Kind::TRUFFLEHOG_JSON, Kind::CHECKMARX_JSON,
        Kind::OVERSECURED_JSON, Kind::MSBUILD_LOG}) {
    EXPECT_EQ(unique.count(never), 0u) << never;
  }
  EXPECT_TRUE(IsArchiveExplodable(Kind::SARIF));
  EXPECT_TRUE(IsArchiveExplodable(Kind::SBOM_SPDX_JSON));
  EXPECT_TRUE(IsArchiveExplodable(Kind::SBOM_CYCLONEDX_JSON));
  EXPECT_FALSE(IsArchiveExplodable(Kind::ARTIFACT));
}

// A kind the schema gains without a row would be refused as "not supported
// yet"; a second row of a kind would never be reached.
TEST(KindTables, EverySchemaKindHasOneRow) {
  const auto* kinds = workflowcontract::v1::CraftingSchema_Material_MaterialType_descriptor();
  std::set<MaterialKind> rows;
  for (const auto& row : MaterialKinds()) {
    EXPECT_TRUE(rows.insert(row.kind).second) << row.kind;
    EXPECT_NE(row.make, nullptr) << row.kind;
  }
  for (int i = 0; i < kinds->value_count(); ++i) {
    const auto kind = MaterialKind(kinds->value(i)->number());
    if (kind == Kind::MATERIAL_TYPE_UNSPECIFIED) continue;
    EXPECT_EQ(rows.count(kind), 1u) << kinds->value(i)->name();
  }
  EXPECT_EQ(rows.size(), size_t(kinds->value_count() - 1));
}

// The schema families are compiled on their first document, so a STRING
// compiles none. Run in a fresh process: other tests compile families.
TEST(Craft, StringCompilesNoSchema) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto res = CraftValue(Contract(Kind::STRING), "plain words");
        int compiled = 0;
        for (const char* f :
             {"cyclonedx", "csaf", "runner-context", "ai-agent-config", "ai-coding-session",
              "ai-security-context", "scorecard", "openapi", "asyncapi"}) {
          compiled += schemavalidators::CompileCount(f);
        }
        std::exit(res && compiled == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Craft, SARIFThroughTheDispatcher) {
  Scratch s;
  auto path =
      s.Write("a.sarif",
              R"j({"$schema": "https://json.schemastore.org/sarif-2.1.0.json", )j"
              R"j("version": "2.1.0", "runs": [{"tool": {"driver": {"name": "flawfinder"}}}]})j");
  auto res = Craft({}, Contract(Kind::SARIF, "sast"), path, kInline, nullptr, {});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->material.annotations().at("quillbeam.material.tool.name"), "flawfinder");
  EXPECT_EQ(res->material.id(), "sast");
}

}  // namespace
}  // namespace qb::materials
