#include "api/crafting_state.h"

#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

namespace qb::api {
namespace {

namespace av = ::attestation::v1;

template <class M>
M Parse(const std::string& text) {
  M m;
  google::protobuf::LogSilencer quiet;  // deprecated-field notes
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &m)) << text;
  return m;
}

const std::string kAbcHex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Annotation values as "key=value" lines, texts quoted, booleans bare.
std::vector<std::string> Annotations(const qb::intoto::v1::ResourceDescriptor& rd) {
  std::vector<std::string> out;
  for (const auto& [k, v] : rd.annotations().fields()) {
    out.push_back(k + "=" +
                  (v.has_bool_value() ? (v.bool_value() ? "true" : "false")
                                      : "\"" + v.string_value() + "\""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CraftingState, IntotoDescriptor) {
  struct Case {
    std::string name;
    std::string material;
    std::string key;
    std::string want_name;
    std::map<std::string, std::string> want_digest;
    std::string want_content;
    std::vector<std::string> want_annotations;
  } const kCases[] = {
      {"text",
       "material_type: STRING string { value: 'abc' digest: 'sha256:" + kAbcHex + "' }",
       "s",
       "",
       {{"sha256", kAbcHex}},
       "abc",
       {"quillbeam.material.name=\"s\"", "quillbeam.material.type=\"STRING\""}},
      {"extra colon",
       "material_type: ARTIFACT artifact { name: 'f' digest: 'sha256:aa:bb' }",
       "f",
       "f",
       {{"sha256", "aa"}},
       "",
       {"quillbeam.material.name=\"f\"", "quillbeam.material.type=\"ARTIFACT\""}},
      {"id as name",
       "id: 'the-id' material_type: ARTIFACT artifact { name: 'f' digest: 'sha256:a' }",
       "",
       "f",
       {{"sha256", "a"}},
       "",
       {"quillbeam.material.name=\"the-id\"", "quillbeam.material.type=\"ARTIFACT\""}},
      {"annotations never override, cas does",
       "material_type: ARTIFACT uploaded_to_cas: true inline_cas: true artifact { name: 'f' "
       "digest: 'sha256:a' content: 'xyz' } annotations { key: 'quillbeam.material.type' value: "
       "'X' } annotations { key: 'quillbeam.material.cas' value: 'false' } annotations { key: "
       "'own' value: 'v' }",
       "f",
       "f",
       {{"sha256", "a"}},
       "xyz",
       {"own=\"v\"", "quillbeam.material.cas=true", "quillbeam.material.name=\"f\"",
        "quillbeam.material.type=\"ARTIFACT\""}},
      {"inline",
       "material_type: ARTIFACT inline_cas: true artifact { name: 'f' digest: 'sha256:a' }",
       "f",
       "f",
       {{"sha256", "a"}},
       "",
       {"quillbeam.material.cas.inline=true", "quillbeam.material.name=\"f\"",
        "quillbeam.material.type=\"ARTIFACT\""}},
      {"image",
       "material_type: CONTAINER_IMAGE container_image { name: 'img' digest: 'sha256:d' "
       "signature: 'sig' }",
       "i",
       "img",
       {{"sha256", "d"}},
       "",
       {"quillbeam.material.image.is_latest_tag=false", "quillbeam.material.name=\"i\"",
        "quillbeam.material.signature=\"sig\"", "quillbeam.material.type=\"CONTAINER_IMAGE\""}},
      {"image tag",
       "material_type: CONTAINER_IMAGE container_image { name: 'img' digest: 'sha256:d' "
       "tag: 'v1' signature_digest: 'sd' signature_provider: 'cosign' has_latest_tag { "
       "value: true } }",
       "i",
       "img",
       {{"sha256", "d"}},
       "",
       {"quillbeam.material.image.is_latest_tag=true", "quillbeam.material.image.tag=\"v1\"",
        "quillbeam.material.name=\"i\"", "quillbeam.material.signature.digest=\"sd\"",
        "quillbeam.material.signature.provider=\"cosign\"",
        "quillbeam.material.type=\"CONTAINER_IMAGE\""}},
      {"sbom without main component",
       "material_type: SBOM_SPDX_JSON sbom_artifact { artifact { name: 'b' digest: 'sha256:e' } }",
       "b",
       "b",
       {{"sha256", "e"}},
       "",
       {"quillbeam.material.name=\"b\"", "quillbeam.material.type=\"SBOM_SPDX_JSON\""}},
      {"sbom empty main component",
       "material_type: SBOM_SPDX_JSON sbom_artifact { artifact { name: 'b' digest: 'sha256:e' } "
       "main_component {} }",
       "b",
       "b",
       {{"sha256", "e"}},
       "",
       {"quillbeam.material.name=\"b\"", "quillbeam.material.sbom.main_component.name=\"\"",
        "quillbeam.material.sbom.main_component.type=\"\"",
        "quillbeam.material.sbom.main_component.version=\"\"",
        "quillbeam.material.type=\"SBOM_SPDX_JSON\""}},
  };
  for (const auto& c : kCases) {
    auto m = Parse<CraftedMaterial>(c.material);
    auto rd = CraftingStateToIntotoDescriptor(m, c.key);
    ASSERT_TRUE(rd) << c.name << ": " << rd.error().Message();
    EXPECT_EQ(rd->name(), c.want_name) << c.name;
    using Digest = std::map<std::string, std::string>;
    EXPECT_EQ(Digest(rd->digest().begin(), rd->digest().end()), c.want_digest) << c.name;
    EXPECT_EQ(rd->content(), c.want_content) << c.name;
    EXPECT_EQ(Annotations(*rd), c.want_annotations) << c.name;
  }

  auto none = CraftingStateToIntotoDescriptor(Parse<CraftedMaterial>("material_type: 47"), "x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "error normalizing material: unknown material: 47");
  EXPECT_EQ(NormalizedOutput(nullptr).error().Message(), "material not provided");
  auto bad_utf8 =
      Parse<CraftedMaterial>("material_type: STRING string { value: 'v' digest: 'sha256:a' }");
  (*bad_utf8.mutable_annotations())["k"] = "\xff";
  EXPECT_TRUE(CraftingStateToIntotoDescriptor(bad_utf8, "x")
                  .error()
                  .Message()
                  .starts_with("error creating annotations: proto: invalid UTF-8 in string: "));
}

TEST(CraftingState, GateQueries) {
  auto v2 = Parse<av::CraftingState>(
      "attestation { block_on_policy_violation: true } schema_v2 { spec { policies { gate: false "
      "materials { ref: 'a' gate: false } materials { embedded { metadata { name: 'emb' } } gate: "
      "false } attestation { ref: 'b' } attestation { ref: 'c' gate: true } } policy_groups { ref: "
      "'g' gate: false } policy_groups { ref: 'h' } } }");
  EXPECT_EQ(IgnoredGateOptOuts(&v2),
            (std::vector<std::string>{"spec.policies.gate", "a", "emb", "g"}));
  EXPECT_EQ(PolicyEnforcementSource(&v2), "organization");

  auto v1 = Parse<av::CraftingState>(
      "attestation { block_on_policy_violation: true } input_schema { policies { gate: true } }");
  EXPECT_EQ(PolicyEnforcementSource(&v1), "contract");
  EXPECT_TRUE(IgnoredGateOptOuts(&v1).empty());
  auto v1_off = Parse<av::CraftingState>(
      "attestation { block_on_policy_violation: true } input_schema { policies { gate: false } }");
  EXPECT_EQ(IgnoredGateOptOuts(&v1_off), std::vector<std::string>{"policies.gate"});

  v2.mutable_attestation()->set_block_on_policy_violation(false);
  EXPECT_TRUE(IgnoredGateOptOuts(&v2).empty());
  EXPECT_EQ(PolicyEnforcementSource(&v2), "");
  EXPECT_EQ(PolicyEnforcementSource(nullptr), "");
}

TEST(CraftingState, ContractAccessors) {
  auto v1 = Parse<av::CraftingState>(
      "input_schema { materials { name: 'm1' } env_allow_list: 'E' annotations { name: 'a' } "
      "policy_groups { ref: 'g' } }");
  auto v2 = Parse<av::CraftingState>(
      "schema_v2 { spec { materials { name: 'm2' } env_allow_list: 'F' policies {} } }");
  EXPECT_EQ(GetMaterials(&v1)[0].name(), "m1");
  EXPECT_EQ(GetEnvAllowList(&v1)[0], "E");
  EXPECT_EQ(GetAnnotations(&v1)[0].name(), "a");
  EXPECT_EQ(GetPolicyGroups(&v1)[0].ref(), "g");
  EXPECT_EQ(GetPolicies(&v1), nullptr);
  EXPECT_EQ(GetMaterials(&v2)[0].name(), "m2");
  EXPECT_EQ(GetEnvAllowList(&v2)[0], "F");
  EXPECT_NE(GetPolicies(&v2), nullptr);
  for (const av::CraftingState* s :
       {static_cast<const av::CraftingState*>(nullptr), &av::CraftingState::default_instance()}) {
    EXPECT_TRUE(GetMaterials(s).empty());
    EXPECT_TRUE(GetEnvAllowList(s).empty());
    EXPECT_TRUE(GetAnnotations(s).empty());
    EXPECT_TRUE(GetPolicyGroups(s).empty());
    EXPECT_EQ(GetPolicies(s), nullptr);
  }
  auto no_spec = Parse<av::CraftingState>("schema_v2 { kind: 'Contract' }");
  EXPECT_TRUE(GetMaterials(&no_spec).empty());
}

TEST(CraftingState, MaterialsPresence) {
  struct Case {
    std::string contract;
    std::set<std::string> crafted;
    std::string want;
  } const kCases[] = {
      {"materials { name: 'a' } materials { name: 'b' }",
       {},
       "some materials have not been crafted yet: a, b"},
      {"materials { name: 'x' optional: true group: 'g' } materials { name: 'y' group: 'g' }",
       {},
       "at least one material from group \"g\" is required: x, y"},
      {"materials { name: 'x' optional: true group: 'g' } materials { name: 'y' group: 'g' }",
       {"x"},
       ""},
      {"materials { name: 'a' } materials { name: 'x' group: 'g' }",
       {},
       "some materials have not been crafted yet: a; at least one material from group \"g\" is "
       "required: x"},
      {"materials { name: 'p' group: 'h' } materials { name: 'q' group: 'g' } materials { name: "
       "'r' group: 'h' }",
       {},
       "at least one material from group \"h\" is required: p, r; at least one material from "
       "group \"g\" is required: q"},
      {"materials { name: 'o' optional: true }", {}, ""},
      {"materials { name: 'x' group: 'g' } materials { name: 'y' group: 'g' }", {"y", "extra"}, ""},
      {"materials { name: 'x' group: 'q\"t' }",
       {},
       "at least one material from group \"q\\\"t\" is required: x"},
  };
  for (const auto& c : kCases) {
    auto contract = Parse<workflowcontract::v1::CraftingSchema>(c.contract);
    auto st = ValidateMaterialsPresence(contract.materials(), c.crafted);
    EXPECT_EQ(st ? "" : st.error().Message(), c.want) << c.contract;
  }
}

TEST(CraftingState, ValidateComplete) {
  const std::string base =
      "attestation { initialized_at {} workflow { name: 'w' workflow_id: 'i' schema_revision: "
      "'1' organization: 'o' contract_name: 'c' } materials { key: 'a' value { id: 'a' "
      "material_type: STRING string { id: 'a' value: 'v' digest: 'sha256:x' } } } ";
  auto ok = Parse<av::CraftingState>(
      base + "} input_schema { schema_version: 'v1' materials { type: STRING name: 'a' } }");
  EXPECT_TRUE(ValidateComplete(ok, false)) << ValidateComplete(ok, false).error().Message();

  auto missing = Parse<av::CraftingState>(
      base + "} input_schema { schema_version: 'v1' materials { type: STRING name: 'b' } }");
  EXPECT_EQ(ValidateComplete(missing, true).error().Message(),
            "some materials have not been crafted yet: b");

  auto broken = Parse<av::CraftingState>(
      base +
      "annotations { key: 'k' value: '' } head { hash: 'h' author_name: 'n' } } "
      "input_schema { schema_version: 'v1' materials { type: STRING name: 'b' } }");
  auto st = ValidateComplete(broken, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "invalid crafting state: validation errors:\n - attestation.annotations[\"k\"]: value "
            "length must be at least 1 characters\n - attestation.head.message: value length "
            "must be at least 1 characters");
  EXPECT_EQ(ValidateComplete(broken, true).error().Message(),
            "some materials have not been crafted yet: b");

  auto no_contract = Parse<av::CraftingState>(base + "}");
  EXPECT_TRUE(ValidateComplete(no_contract, false));
}

}  // namespace
}  // namespace qb::api
