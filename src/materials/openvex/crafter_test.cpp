#include "materials/openvex/crafter.h"

#include <gtest/gtest.h>

#include <string>

#include "materials/fake_uploader_test.h"
#include "materials/openvex/reader.h"
#include "materials/upload.h"

namespace qb::materials {
namespace {

using Kind = workflowcontract::v1::CraftingSchema::Material;
using testing::Contract;
using testing::CraftOnce;
using testing::FakeUploader;
using testing::Scratch;

std::string Vex(const std::string& id, const std::string& statement) {
  return R"({"@context":"https://openvex.dev/ns/v0.2.0","@id":")" + id +
         R"(","author":"Acme","timestamp":"2024-01-02T03:04:05Z","version":1,"statements":[)" +
         statement + "]}";
}

const char* kStatement =
    R"({"vulnerability":{"name":"CVE-2024-1","aliases":["GHSA-x"]},"products":[{"@id":)"
    R"("pkg:oci/app","hashes":{"sha-256":"ab"},"subcomponents":[{"@id":"pkg:apk/openssl"}]}],)"
    R"("status":"not_affected","justification":"component_not_present"})";

TEST(OpenVEXCrafter, ReadsTheDocumentModel) {
  auto vex = openvex::ReadDocument(Vex("https://acme/vex-1", kStatement));
  ASSERT_TRUE(vex) << vex.error().Message();
  EXPECT_EQ(vex->id, "https://acme/vex-1");
  EXPECT_EQ(vex->version, 1);
  ASSERT_EQ(vex->statements.size(), 1u);
  const auto& st = vex->statements[0];
  EXPECT_EQ(st.vulnerability.name, "CVE-2024-1");
  ASSERT_EQ(st.products.size(), 1u);
  EXPECT_EQ(st.products[0].hashes.front().second, "ab");
  EXPECT_EQ(st.products[0].subcomponents.front().id, "pkg:apk/openssl");
}

TEST(OpenVEXCrafter, TakesADocumentWithAnIdentifier) {
  EXPECT_EQ(NewOpenVEXCrafter(Contract(Kind::CSAF_VEX), {nullptr, 0, "x"}, {}).error().Message(),
            "material type is not OpenVEX format");
  Scratch s;
  auto uploader = std::make_shared<FakeUploader>();
  auto c = NewOpenVEXCrafter(Contract(Kind::OPENVEX), {uploader, 0, "fake"}, {});
  auto res = (*c)->Craft({}, s.Write("vex.json", Vex("https://acme/vex-1", kStatement)));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_TRUE(res->material.annotations().contains(std::string(kAnnotationMaterialSize)));
  EXPECT_EQ(uploader->blobs.size(), 1u);
}

TEST(OpenVEXCrafter, Refusals) {
  const struct Case {
    const char* name;
    std::string bytes;
    std::string cause;
  } cases[] = {
      {"no @id", R"({"@context":"https://openvex.dev/ns/v0.2.0","statements":[]})", "no \"@id\""},
      {"empty @id", Vex("", kStatement), "no \"@id\""},
      {"vulnerability as a plain string (early drafts)",
       Vex("x", R"({"vulnerability":"CVE-2024-1","status":"affected"})"),
       "cannot unmarshal string into field vulnerability of type Vulnerability"},
      {"timestamp not RFC 3339", R"({"@id":"x","timestamp":"yesterday"})",
       "parsing time \"yesterday\" of field timestamp"},
      {"version as a string", R"({"@id":"x","version":"1"})",
       "cannot unmarshal string into field version of type int"},
      {"version beyond 64 bits", R"({"@id":"x","version":184467440737095516160})",
       "cannot unmarshal number 184467440737095516160 into field version of type int"},
      {"not JSON", "@id: x", "invalid JSON at line 1, column 1: unexpected character"},
      {"invalid UTF-8", "{\"@id\":\"\xff\"}",
       "invalid JSON at line 1, column 9: invalid UTF-8 in string"},
  };
  Scratch s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [uploader, res] = CraftOnce(
        [&](const api::CASBackend& b) { return NewOpenVEXCrafter(Contract(Kind::OPENVEX), b, {}); },
        s.Write("vex.json", c.bytes));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(), "invalid OpenVEX file: unexpected material type: " + c.cause);
    EXPECT_TRUE(base::Is(res.error(), kErrUnexpectedMaterialType));
    EXPECT_TRUE(uploader->blobs.empty());
  }
}

}  // namespace
}  // namespace qb::materials
