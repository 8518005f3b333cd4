#include "materials/slsa/crafter.h"

#include <gtest/gtest.h>

#include <string>

#include "materials/fake_uploader_test.h"
#include "sigstore/encoding.h"

namespace qb::materials {
namespace {

using Kind = workflowcontract::v1::CraftingSchema::Material;
using testing::Contract;
using testing::CraftOnce;
using testing::FakeUploader;
using testing::Scratch;

std::string Statement(const std::string& predicate_type, const std::string& extra = "") {
  return R"({"_type":"https://in-toto.io/Statement/v1","subject":[{"name":"app",)"
         R"("digest":{"sha256":"ab"}}],"predicateType":")" +
         predicate_type + R"(","predicate":{"buildDefinition":{}})" + extra + "}";
}

std::string Envelope(const std::string& statement) {
  return R"({"payloadType":"application/vnd.in-toto+json","payload":")" +
         sigstore::Base64Encode(statement) + R"(","signatures":[{"sig":"c2ln","keyid":""}]})";
}

std::string Bundle(const std::string& content) {
  return R"({"mediaType":"application/vnd.dev.sigstore.bundle.v0.3+json",)"
         R"("verificationMaterial":{"publicKey":{"hint":"k"}},)" +
         content + "}";
}

TEST(SLSAProvenanceCrafter, Verdicts) {
  EXPECT_EQ(
      NewSLSAProvenanceCrafter(Contract(Kind::ARTIFACT), {nullptr, 0, "x"}, {}).error().Message(),
      "material type is not SLSA Provenance");
  const struct Case {
    const char* name;
    std::string bytes;
    std::string error_prefix;  // empty: crafted
  } cases[] = {
      {"v1 provenance",
       Bundle(R"("dsseEnvelope":)" + Envelope(Statement("https://slsa.dev/provenance/v1"))), ""},
      {"proto field names are accepted too",
       R"({"media_type":"application/vnd.dev.sigstore.bundle.v0.3+json","dsse_envelope":)" +
           Envelope(Statement("https://slsa.dev/provenance/v1")) + "}",
       ""},
      {"a bare DSSE envelope", Envelope(Statement("https://slsa.dev/provenance/v1")),
       "failed to unmarshal bundle: "},
      {"not JSON", "provenance", "failed to unmarshal bundle: "},
      {"v0.2 predicate",
       Bundle(R"("dsseEnvelope":)" + Envelope(Statement("https://slsa.dev/provenance/v0.2"))),
       "the provided predicate is not a valid SLSA Provenance: "
       "found=\"https://slsa.dev/provenance/v0.2\""},
      {"extra statement member",
       Bundle(R"("dsseEnvelope":)" +
              Envelope(Statement("https://slsa.dev/provenance/v1", R"(,"extra":1)"))),
       "failed to unmarshal statement: "},
      {"message signature, no payload",
       Bundle(R"("messageSignature":{"messageDigest":{"algorithm":"SHA2_256","digest":"YQ=="},)"
              R"("signature":"c2ln"})"),
       "failed to unmarshal statement: "},
  };
  Scratch s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [uploader, res] = CraftOnce(
        [&](const api::CASBackend& b) {
          return NewSLSAProvenanceCrafter(Contract(Kind::SLSA_PROVENANCE), b, {});
        },
        s.Write("p.json", c.bytes));
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(res) << res.error().Message();
      ASSERT_EQ(uploader->blobs.size(), 1u);
      EXPECT_EQ(uploader->blobs[0].bytes, c.bytes);  // the bundle as read
      continue;
    }
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Message().starts_with(c.error_prefix)) << res.error().Message();
    EXPECT_TRUE(uploader->blobs.empty());
  }
  auto crafter = NewSLSAProvenanceCrafter(Contract(Kind::SLSA_PROVENANCE), {nullptr, 0, "x"}, {});
  auto missing = (*crafter)->Craft({}, s.Path("absent.json"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("artifact file cannot be read: "));
}

}  // namespace
}  // namespace qb::materials
