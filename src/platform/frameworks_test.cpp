#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "platform/apply_single.h"
#include "platform/backend_fixture_test.h"
#include "platform/frameworks.h"

namespace qb::platform {
namespace {

namespace pb = backend::v1;
using testing::kCtx;
const std::string kRequirements = "/backend.v1.RequirementsService/";

TEST(Frameworks, EnumerationTexts) {
  EXPECT_EQ(RequirementScopeText(pb::PROJECT), "Project");
  EXPECT_EQ(RequirementScopeText(pb::PRODUCT), "Product");
  EXPECT_EQ(RequirementScopeText(0), "Unknown");
  EXPECT_EQ(RequirementScopeText(9), "Unknown");
  EXPECT_EQ(RequirementStatusText(pb::REQUIREMENT_STATUS_INACTIVE), "Inactive");
  EXPECT_EQ(RequirementStatusText(0), "Unknown");
  EXPECT_EQ(PeriodicityText(pb::annually), "Yearly");
  EXPECT_EQ(PeriodicityText(pb::yearly), "Yearly");
  EXPECT_EQ(PeriodicityText(pb::biweekly), "Biweekly");
  EXPECT_EQ(PeriodicityText(pb::unknown_period), "");
  EXPECT_EQ(PeriodicityText(42), "");
}

TEST(Frameworks, ConversionRules) {
  pb::Framework f;
  f.set_id("f");
  f.set_name("own");
  f.mutable_raw_schema()->set_body("kind: Framework\n");
  auto own = ToJson(FrameworkDescribeOf(f));
  EXPECT_EQ(own["totalRequirements"], 0);
  EXPECT_FALSE(own.contains("requirements"));
  EXPECT_EQ(own["description"], "");
  EXPECT_EQ(own["rawContent"], "kind: Framework\n");
  f.set_built_in(true);
  EXPECT_FALSE(ToJson(FrameworkDescribeOf(f)).contains("rawContent"));

  pb::Requirement r;
  for (int rev : {1, 3, 2}) {
    auto* v = r.add_version_references();
    v->set_id("v" + std::to_string(rev));
    v->set_revision(rev);
  }
  auto d = RequirementDescribeOf(r);
  ASSERT_EQ(d.versions.size(), 3u);
  EXPECT_FALSE(d.versions[0].latest);
  EXPECT_TRUE(d.versions[1].latest);
  EXPECT_FALSE(d.versions[2].latest);
  EXPECT_EQ(ToJson(d)["status"], "Unknown");

  pb::RequirementListItem bare;
  bare.set_id("r");
  bare.add_frameworks();
  bare.add_frameworks();
  auto item = ToJson(RequirementListItemOf(bare));
  EXPECT_FALSE(item.contains("displayName"));
  EXPECT_FALSE(item.contains("scope"));
  EXPECT_EQ(item["frameworkCount"], 2);
}

template <class M>
M FromText(const std::string& text) {
  M m;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &m)) << text;
  return m;
}

// Scripts read these documents: with every field set, each key stands in its
// place.
TEST(Frameworks, EveryKeyInItsPlace) {
  const std::string entry = R"(id: "i" name: "n" display_name: "d" description: "t"
      organization_id: "o" created_at { seconds: 1 } updated_at { seconds: 2 })";
  const std::string document = R"( raw_schema { body: "kind: x\n" })";
  struct Case {
    base::Json json;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {ToJson(FrameworkListItemOf(FromText<pb::FrameworkListItem>(entry))),
       {"id", "name", "displayName", "description", "builtin", "preview", "organizationId",
        "totalRequirements", "createdAt", "updatedAt"}},
      {ToJson(FrameworkDescribeOf(FromText<pb::Framework>(
           entry + document + R"( requirements { id: "r" } sections { id: "s" })"))),
       {"id", "name", "displayName", "description", "builtin", "preview", "organizationId",
        "totalRequirements", "requirements", "sections", "createdAt", "updatedAt", "rawContent"}},
      {ToJson(RequirementListItemOf(FromText<pb::RequirementListItem>(
           R"(id: "i" name: "n" versions { display_name: "d" scope: PROJECT }
              organization_id: "o" created_at { seconds: 1 } updated_at { seconds: 2 })"))),
       {"id", "name", "displayName", "scope", "status", "builtin", "preview", "organizationId",
        "frameworkCount", "createdAt", "updatedAt"}},
      {ToJson(RequirementDescribeOf(FromText<pb::Requirement>(
           entry + document +
           R"( scope: PROJECT version_references { id: "v" revision: 1 } frameworks { id: "f" })"))),
       {"id", "name", "displayName", "description", "builtin", "preview", "organizationId",
        "status", "scope", "versions", "frameworks", "createdAt", "updatedAt", "rawContent"}},
      {ToJson(RequirementVersionDescribeOf(
           FromText<pb::RequirementVersion>(
               R"(id: "v" revision: 2 description: "t" display_name: "d" scope: PROJECT
                  categories: "c" policies { name: "p" } manual_evidence_definitions { name: "m" }
                  created_at { seconds: 1 } updated_at { seconds: 2 })" +
               document),
           false)),
       {"id", "revision", "description", "displayName", "scope", "latest", "builtin", "categories",
        "policies", "manualProofs", "createdAt", "updatedAt", "rawContent"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : c.json.items()) keys.push_back(key);
    EXPECT_EQ(keys, c.keys) << c.json.dump();
  }
}

TEST(Frameworks, ListDescribeDelete) {
  testing::Backend b;
  auto list = FrameworkList(b.opts).Run(kCtx, 1, 10);
  ASSERT_TRUE(list) << list.error().Message();
  auto j = ToJson(*list);
  ASSERT_EQ(j["frameworks"].size(), 2u);
  EXPECT_EQ(j["pagination"]["totalCount"], 2);
  EXPECT_EQ(j["frameworks"][0]["builtin"], true);

  auto fw = FrameworkDescribe(b.opts).Run(kCtx, "supply-chain-baseline");
  ASSERT_TRUE(fw) << fw.error().Message();
  EXPECT_EQ(fw->total_requirements, 5);
  EXPECT_TRUE(fw->raw_content.empty());
  // Three levels of sections, each with its requirements.
  ASSERT_EQ(fw->sections.size(), 2u);
  const auto& build = fw->sections[0];
  EXPECT_EQ(build.requirements[0].name, "code-review");
  ASSERT_EQ(build.sub_sections.size(), 1u);
  EXPECT_EQ(build.sub_sections[0].requirements[0].scope, "Project");
  ASSERT_EQ(build.sub_sections[0].sub_sections.size(), 1u);
  EXPECT_EQ(build.sub_sections[0].sub_sections[0].requirements[0].name,
            "no-critical-vulnerabilities");
  EXPECT_FALSE(ToJson(build.sub_sections[0].sub_sections[0]).contains("subSections"));

  EXPECT_EQ(FrameworkDescribe(b.opts).Run(kCtx, "").error().Message(),
            "framework name is required");
  auto missing = FrameworkDescribe(b.opts).Run(kCtx, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("describe framework 'nope': not_found"));
  auto builtin = FrameworkDelete(b.opts).Run(kCtx, "supply-chain-baseline");
  ASSERT_FALSE(builtin);
  EXPECT_TRUE(
      builtin.error().Message().starts_with("failed to delete framework: permission_denied"));

  ActionOpts none;
  EXPECT_EQ(FrameworkDelete(none).Run(kCtx, "").error().Message(), "framework name is required");
  EXPECT_TRUE(FrameworkList(none)
                  .Run(kCtx, 1, 1)
                  .error()
                  .Message()
                  .starts_with("failed to create client: error: code = 401"));
}

TEST(Frameworks, ApplyFromAFile) {
  testing::Backend b;
  auto dir = base::TempDir::Create("qb-pl-fw-apply");
  ASSERT_TRUE(dir);
  // A framework refers to requirements the organisation applied.
  std::string req_path = (dir->path() / "req.yaml").string();
  ASSERT_TRUE(base::WriteFileAtomic(
      req_path,
      "apiVersion: quillbeam.dev/v1\nkind: Requirement\nmetadata:\n  name: signed\nspec:\n"
      "  policies:\n  - ref: sbom-present\n",
      0644));
  auto req = RequirementApply(b.opts).Run(kCtx, req_path);
  ASSERT_TRUE(req) << req.error().Message();
  std::string doc =
      "apiVersion: quillbeam.dev/v1\nkind: Framework\nmetadata:\n  name: gates\nspec:\n"
      "  sections:\n  - name: s\n    requirements:\n    - ref: signed\n";
  std::string path = (dir->path() / "gates.yaml").string();
  ASSERT_TRUE(base::WriteFileAtomic(path, doc, 0644));

  auto first = FrameworkApply(b.opts).Run(kCtx, path);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(first->first);
  EXPECT_TRUE(first->second);
  EXPECT_EQ(first->first->name, "gates");
  EXPECT_FALSE(first->first->id.empty());
  EXPECT_EQ(first->first->raw_content, doc);
  // The record alone: requirements are not resolved by an apply.
  EXPECT_EQ(first->first->total_requirements, 0);
  EXPECT_TRUE(first->first->sections.empty());
  EXPECT_FALSE(b.Requests<pb::FrameworksServiceApplyRequest>("/backend.v1.FrameworksService/Apply")
                   .back()
                   .dry_run());
  auto again = FrameworkApply(b.opts).Run(kCtx, path);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(again->second);

  struct Case {
    std::string path, want;
  } cases[] = {
      {"", "framework file path is required"},
      {(dir->path() / "missing.yaml").string(), "reading framework file: "},
  };
  for (const auto& c : cases) {
    auto r = FrameworkApply(b.opts).Run(kCtx, c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
  }
  ASSERT_TRUE(base::WriteFileAtomic(
      path, "kind: Framework\nmetadata:\n  name: supply-chain-baseline\nspec: {}\n", 0644));
  auto builtin = FrameworkApply(b.opts).Run(kCtx, path);
  ASSERT_FALSE(builtin);
  EXPECT_TRUE(builtin.error().Message().starts_with("apply framework: "))
      << builtin.error().Message();
}

TEST(Requirements, ListDescribeRevisions) {
  testing::Backend b;
  auto all = RequirementList(b.opts).Run(kCtx, 1, 50, "");
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->requirements.size(), 6u);
  EXPECT_EQ(
      b.Requests<pb::RequirementsServiceListRequest>(kRequirements + "List")[0].framework_name(),
      "");
  auto of = RequirementList(b.opts).Run(kCtx, 1, 50, "incident-readiness");
  ASSERT_TRUE(of);
  ASSERT_EQ(of->requirements.size(), 2u);
  for (const auto& r : all->requirements) {
    if (r.name == "legacy-signing") {
      EXPECT_EQ(r.status, "Inactive");
    }
  }

  auto sbom = RequirementDescribe(b.opts).Run(kCtx, "sbom-present");
  ASSERT_TRUE(sbom) << sbom.error().Message();
  ASSERT_EQ(sbom->versions.size(), 3u);
  EXPECT_TRUE(sbom->versions[2].latest);
  EXPECT_EQ(sbom->frameworks.size(), 1u);
  EXPECT_TRUE(sbom->raw_content.empty());

  auto rev = RequirementDescribe(b.opts).RunVersion(kCtx, "security-training", 1);
  ASSERT_TRUE(rev) << rev.error().Message();
  auto j = ToJson(*rev);
  EXPECT_EQ(j["builtin"], true);
  EXPECT_FALSE(j.contains("rawContent"));
  ASSERT_EQ(j["manualProofs"].size(), 2u);
  EXPECT_EQ(j["manualProofs"][0]["periodicity"], "Yearly");
  EXPECT_FALSE(j["manualProofs"][1].contains("description"));
  auto plan = RequirementDescribe(b.opts).RunVersion(kCtx, "incident-response-plan", 1);
  ASSERT_TRUE(plan);
  EXPECT_EQ(ToJson(*plan)["manualProofs"][0]["name"], "");
  EXPECT_FALSE(ToJson(*plan)["manualProofs"][0].contains("periodicity"));

  auto latest = RequirementDescribe(b.opts).RunVersion(kCtx, "sbom-present", 3);
  ASSERT_TRUE(latest) << latest.error().Message();
  auto lj = ToJson(*latest);
  EXPECT_EQ(lj["policies"][0].dump(), R"({"name":"sbom-present","builtIn":true})");
  EXPECT_EQ(lj["latest"], true);
  EXPECT_EQ(lj["categories"][0], "supply-chain");

  size_t before = b.server->CallsOf(kRequirements + "DescribeRequirementVersion").size();
  auto nine = RequirementDescribe(b.opts).RunVersion(kCtx, "sbom-present", 9);
  ASSERT_FALSE(nine);
  EXPECT_EQ(nine.error().Message(), "revision 9 not found for requirement 'sbom-present'");
  EXPECT_EQ(b.server->CallsOf(kRequirements + "DescribeRequirementVersion").size(), before);

  EXPECT_EQ(RequirementDelete(b.opts).Run(kCtx, "").error().Message(),
            "requirement name is required");
  auto gone = RequirementDescribe(b.opts).Run(kCtx, "nope");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Message().starts_with("describe requirement 'nope': not_found"));
}

}  // namespace
}  // namespace qb::platform
