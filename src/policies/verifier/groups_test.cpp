#include "policies/verifier/groups.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/files.h"

namespace qb::policies {
namespace {

namespace wc = workflowcontract::v1;

class GroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Create("qb-groups");
    ASSERT_TRUE(d.has_value());
    dir_ = std::make_unique<base::TempDir>(std::move(*d));
    Write("p.yaml",
          "apiVersion: quillbeam.dev/v1\nkind: Policy\nmetadata:\n  name: pol\nspec:\n"
          "  policies:\n    - kind: EVIDENCE\n      embedded: |\n        package quillbeam.main\n\n"
          "        import rego.v1\n\n        violations contains \"v\" if true\n");
    Write("other.yaml",
          "apiVersion: quillbeam.dev/v1\nkind: Policy\nmetadata:\n  name: other\nspec:\n"
          "  policies:\n    - kind: EVIDENCE\n      embedded: |\n        package quillbeam.main\n");
    std::string p = "file://" + (dir_->path() / "p.yaml").string();
    std::string o = "file://" + (dir_->path() / "other.yaml").string();
    group_ =
        "file://" +
        Write(
            "g.yaml",
            "apiVersion: quillbeam.dev/v1\nkind: PolicyGroup\nmetadata:\n"
            "  name: grp\nspec:\n  inputs:\n    - name: component\n"
            "      default: app\n  policies:\n    materials:\n"
            "      - name: sbom-{{ inputs.component }}\n        type: EVIDENCE\n        policies:\n"
            "          - ref: " +
                p +
                "\n            gate: false\n"
                "          - ref: " +
                o +
                "\n"
                "      - policies:\n          - ref: " +
                p + "\n");
  }
  std::string Write(const std::string& name, const std::string& text) {
    auto path = dir_->path() / name;
    std::ofstream(path) << text;
    return path.string();
  }
  api::CraftedMaterial Material(const std::string& id) {
    api::CraftedMaterial m;
    m.set_id(id);
    m.set_material_type(wc::CraftingSchema::Material::EVIDENCE);
    m.mutable_artifact()->set_name("f");
    m.mutable_artifact()->set_digest("sha256:00");
    m.mutable_artifact()->set_content("{}");
    m.set_inline_cas(true);
    return m;
  }
  std::unique_ptr<base::TempDir> dir_;
  std::string group_;
};

TEST_F(GroupTest, MaterialSelectionBindingsGateAndSkip) {
  struct Case {
    std::string name;
    std::string material;
    std::map<std::string, std::string> with;
    std::vector<std::string> skip;
    bool gate;
    std::vector<std::string> want;  // policy names, in order
  } cases[] = {
      {"default binding selects", "sbom-app", {}, {}, false, {"pol", "other", "pol"}},
      {"argument binding selects",
       "sbom-x",
       {{"component", "x"}},
       {},
       false,
       {"pol", "other", "pol"}},
      {"unnamed group material only", "else", {}, {}, false, {"pol"}},
      {"skip list", "sbom-app", {}, {"other"}, true, {"pol", "pol"}},
  };
  for (const auto& c : cases) {
    google::protobuf::RepeatedPtrField<wc::PolicyGroupAttachment> groups;
    auto* g = groups.Add();
    g->set_ref(group_);
    g->mutable_with()->insert(c.with.begin(), c.with.end());
    for (const auto& s : c.skip) g->add_skip(s);
    if (c.gate) g->set_gate(true);
    PolicyVerifier inner(nullptr, nullptr, base::Logger());
    PolicyGroupVerifier gv{.groups = &groups, .verifier = &inner};
    auto evals = gv.VerifyMaterial(Context::Background(), Material(c.material), "", "");
    ASSERT_TRUE(evals) << c.name << ": " << evals.error().Message();
    std::vector<std::string> names;
    for (const auto& e : *evals) {
      names.push_back(e.name());
      EXPECT_EQ(e.group_reference().name(), "grp");
      EXPECT_EQ(e.policy_reference().name(), e.name());
      EXPECT_EQ(e.gate(), c.gate) << c.name;
    }
    EXPECT_EQ(names, c.want) << c.name;
  }
}

TEST_F(GroupTest, MissingGroup) {
  google::protobuf::RepeatedPtrField<wc::PolicyGroupAttachment> groups;
  groups.Add()->set_ref("file://" + (dir_->path() / "missing.yaml").string());
  groups.Add()->set_ref(group_);
  PolicyVerifier inner(nullptr, nullptr, base::Logger());
  PolicyGroupVerifier gv{.groups = &groups, .verifier = &inner};
  // At statement time a missing group is skipped; at material time it fails.
  auto st = gv.VerifyStatement(Context::Background(), in_toto_attestation::v1::Statement());
  EXPECT_TRUE(st) << st.error().Message();
  auto mt = gv.VerifyMaterial(Context::Background(), Material("sbom-app"), "", "");
  ASSERT_FALSE(mt);
  EXPECT_TRUE(base::As<PolicyError>(mt.error()));
  // A pinned wrong digest on a gated group is a failure, not a skip.
  google::protobuf::RepeatedPtrField<wc::PolicyGroupAttachment> gated;
  auto* g = gated.Add();
  g->set_ref("https://127.0.0.1:1/g.yaml");
  g->set_gate(true);
  PolicyGroupVerifier gv2{.groups = &gated, .verifier = &inner};
  EXPECT_FALSE(gv2.VerifyStatement(Context::Background(), in_toto_attestation::v1::Statement()));
}

}  // namespace
}  // namespace qb::policies
