#include "crafter/predicate_reader.h"

#include <gtest/gtest.h>

namespace qb::crafter {
namespace {

using nlohmann::ordered_json;

ReadPredicate Read(const char* text) {
  auto p = PredicateFromJson(ordered_json::parse(text));
  EXPECT_TRUE(p) << p.error().Message();
  return p ? std::move(*p) : ReadPredicate{};
}

TEST(PredicateReader, MaterialsNormalised) {
  ReadPredicate p = Read(R"({"materials": [
    {"name": "ghcr.io/o/app:1.0", "digest": {"sha256": "aa"},
     "annotations": {"quillbeam.material.name": "image", "quillbeam.material.type": "CONTAINER_IMAGE",
                     "quillbeam.material.image.tag": "1.0"}},
    {"name": "app.tar", "digest": {"sha256": "bb"},
     "annotations": {"quillbeam.material.name": "artifact", "quillbeam.material.type": "ARTIFACT",
                     "quillbeam.material.cas": true, "size": 1234567, "ratio": 0.5, "small": 3,
                     "mid": 123456, "list": [1, "a"], "none": null}},
    {"name": "sbom.json", "digest": {"sha256": "cc"}, "content": "eyJ4IjoxfQ==",
     "annotations": {"quillbeam.material.name": "sbom", "quillbeam.material.type": "SBOM_CYCLONEDX_JSON",
                     "quillbeam.material.cas.inline": true,
                     "quillbeam.material.sbom.main_component.name": "app",
                     "quillbeam.material.sbom.main_component.version": "1.0",
                     "quillbeam.material.sbom.main_component.type": ""}},
    {"content": "aGVsbG8=", "digest": {"sha256": "dd"},
     "annotations": {"quillbeam.material.name": "greeting", "quillbeam.material.type": "STRING"}},
    {"name": "x", "digest": {"sha256": "ee"},
     "annotations": {"quillbeam.material.name": "numbered", "quillbeam.material.type": 3}},
    {"name": "x", "annotations": {"quillbeam.material.name": "no digest", "quillbeam.material.type": "ARTIFACT"}},
    {"name": "x", "digest": {"sha256": "ff"}, "annotations": {"quillbeam.material.type": "ARTIFACT"}},
    {"annotations": {"quillbeam.material.name": "empty string", "quillbeam.material.type": "STRING"}}
  ]})");
  std::vector<NormalizedMaterial> ms = GetMaterials(p);
  ASSERT_EQ(ms.size(), 5u);

  EXPECT_EQ(ms[0].value, "ghcr.io/o/app:1.0");
  EXPECT_EQ(ms[0].filename, "");
  EXPECT_EQ(ms[0].tag, "1.0");
  ASSERT_TRUE(ms[0].hash);
  EXPECT_EQ(ms[0].hash->hex, "aa");

  EXPECT_EQ(ms[1].filename, "app.tar");
  EXPECT_EQ(ms[1].value, "");
  EXPECT_TRUE(ms[1].uploaded_to_cas);
  EXPECT_EQ(ms[1].annotations.at("size"), "1.234567e+06");
  EXPECT_EQ(ms[1].annotations.at("small"), "3");
  EXPECT_EQ(ms[1].annotations.at("mid"), "123456");
  EXPECT_EQ(ms[1].annotations.at("ratio"), "0.5");
  EXPECT_EQ(ms[1].annotations.at("list"), R"([1,"a"])");
  EXPECT_EQ(ms[1].annotations.at("none"), "");
  EXPECT_EQ(ms[1].annotations.at("quillbeam.material.cas"), "true");

  EXPECT_TRUE(ms[2].embedded_inline);
  EXPECT_EQ(ms[2].filename, "sbom.json");
  EXPECT_EQ(ms[2].value, R"({"x":1})");
  ASSERT_TRUE(ms[2].referenced_source_component);
  EXPECT_EQ(ms[2].referenced_source_component->name, "app");
  EXPECT_EQ(ms[2].referenced_source_component->version, "1.0");
  EXPECT_EQ(ms[2].referenced_source_component->type, "");

  EXPECT_EQ(ms[3].type, "STRING");
  EXPECT_EQ(ms[3].value, "hello");
  EXPECT_EQ(ms[3].hash->hex, "dd");

  EXPECT_EQ(ms[4].type, "3");
  EXPECT_EQ(ms[4].value, "x");
}

TEST(PredicateReader, NormaliseErrors) {
  struct Case {
    const char* descriptor;
    const char* error;
  } cases[] = {
      {R"({"annotations": {"quillbeam.material.name": "n"}})", "material type not found"},
      {R"({"annotations": {"quillbeam.material.type": "ARTIFACT"}})", "material name not found"},
      {R"({"annotations": {"quillbeam.material.name": "n", "quillbeam.material.type": "STRING"}})",
       "material content not found"},
      {R"({"name": "a", "annotations": {"quillbeam.material.name": "n", "quillbeam.material.type": "ARTIFACT"}})",
       "material digest not found"},
      {R"({"digest": {"sha256": "a"}, "annotations": {"quillbeam.material.name": "n", "quillbeam.material.type": "ARTIFACT"}})",
       "material name not found"},
  };
  for (const auto& c : cases) {
    auto p = PredicateFromJson(
        ordered_json::parse(std::string(R"({"materials": [)") + c.descriptor + "]}"));
    ASSERT_TRUE(p) << c.descriptor;
    auto m = NormalizeMaterial(p->predicate.materials[0]);
    ASSERT_FALSE(m) << c.descriptor;
    EXPECT_EQ(m.error().Message(), c.error) << c.descriptor;
  }
}

TEST(PredicateReader, PolicyStatus) {
  struct Case {
    const char* name;
    const char* predicate;
    int64_t skipped, passed;
    bool has_gates;
  } cases[] = {
      {"older predicate is recounted",
       R"({"policyEvaluationsCount": 3, "policyCheckBlockingStrategy": "ADVISORY",
           "policyEvaluations": {"m": [{"name": "a", "skipped": true}, {"name": "b"}, {"name": "c"}]}})",
       1, 2, false},
      {"older key", R"({"policyEvaluationsCount": 2, "policy_evaluations": {"m": [{"name": "a"},
           {"name": "b", "gate": true, "violations": [{"subject": "s", "message": "m"}]}]}})",
       0, 1, true},
      {"counts kept",
       R"({"policyEvaluationsCount": 3, "policySkippedCount": 1, "policyPassedCount": 1,
           "policyEvaluations": {"m": [{"name": "a"}, {"name": "b"}, {"name": "c"}]}})",
       1, 1, false},
      {"enforced means gated", R"({"policyCheckBlockingStrategy": "ENFORCED"})", 0, 0, true},
      {"gate found without recount", R"({"policyEvaluationsCount": 1, "policyPassedCount": 1,
           "policyEvaluations": {"m": [{"name": "a", "gate": true}]}})",
       0, 1, true},
  };
  for (const auto& c : cases) {
    PolicyEvaluationStatus s = GetPolicyEvaluationStatus(Read(c.predicate));
    EXPECT_EQ(s.skipped_count, c.skipped) << c.name;
    EXPECT_EQ(s.passed_count, c.passed) << c.name;
    EXPECT_EQ(s.has_gates, c.has_gates) << c.name;
  }
  ReadPredicate flags = Read(R"({"policyBlockBypassEnabled": true, "policyAttBlocked": true,
      "policyHasViolations": true, "policyHasGatedViolations": true, "policyViolationsCount": 4,
      "policySuppressedCount": 2, "policyEvaluationsCount": 5, "policyPassedCount": 1})");
  PolicyEvaluationStatus s = GetPolicyEvaluationStatus(flags);
  EXPECT_TRUE(s.bypassed && s.blocked && s.has_violations && s.has_gated_violations);
  EXPECT_EQ(s.violations_count, 4);
  EXPECT_EQ(s.suppressed_count, 2);
  EXPECT_EQ(s.evaluations_count, 5);
}

TEST(PredicateReader, EnforcedAndSize) {
  PolicyEvaluationStatus advisory{.strategy = "ADVISORY"};
  auto [enforced, changed] = Enforced(advisory);
  ASSERT_TRUE(enforced);
  EXPECT_TRUE(changed);
  EXPECT_EQ(enforced->strategy, "ENFORCED");
  EXPECT_TRUE(enforced->has_gates);
  EXPECT_EQ(advisory.strategy, "ADVISORY");
  auto [again, changed_again] = Enforced(enforced);
  EXPECT_FALSE(changed_again);
  EXPECT_EQ(again->strategy, "ENFORCED");
  auto [none, changed_none] = Enforced(std::nullopt);
  EXPECT_FALSE(none);
  EXPECT_FALSE(changed_none);

  EXPECT_EQ(GetSizeBytes(std::nullopt), 0);
  EXPECT_EQ(GetSizeBytes(PolicyEvaluationsRef{.size = -5}), 0);
  ReadPredicate p = Read(R"({"policyEvaluationsRef": {"name": "policy-evaluations",
      "digest": {"sha256": "ab"}, "size": 2048}})");
  EXPECT_EQ(GetSizeBytes(p.predicate.policy_evaluations_ref), 2048);
}

}  // namespace
}  // namespace qb::crafter
