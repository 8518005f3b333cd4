#include <gtest/gtest.h>

#include "base/hash.h"
#include "materials/artifact/crafter.h"
#include "materials/attestation/crafter.h"
#include "materials/evidence/crafter.h"
#include "materials/evidence/envelope.h"
#include "materials/fake_uploader_test.h"
#include "materials/readers/json_value.h"
#include "materials/string/crafter.h"
#include "materials/upload.h"
#include "sigstore/bundle.h"
#include "sigstore/encoding.h"
#include "sigstore/pki_fixture.h"

namespace qb::materials {
namespace {

using Kind = workflowcontract::v1::CraftingSchema::Material;
using testing::Contract;
using testing::FakeUploader;
using testing::Scratch;

const api::CASBackend kInlineCAS{nullptr, 0, "inline"};

TEST(Constructors, RefuseOtherKinds) {
  auto other = Contract(Kind::SARIF);
  EXPECT_EQ(NewArtifactCrafter(other, kInlineCAS, {}).error().Message(),
            "material type is not artifact");
  EXPECT_EQ(NewStringCrafter(other).error().Message(), "material type is not string");
  EXPECT_EQ(NewEvidenceCrafter(other, kInlineCAS, {}).error().Message(),
            "material type is not evidence");
  EXPECT_EQ(NewAttestationCrafter(other, kInlineCAS, {}).error().Message(),
            "material type is not attestation");
}

TEST(StringCrafter, RecordsTheTextAndItsDigest) {
  struct Case {
    std::string value;
    std::string want_digest;
  } cases[] = {
      {"", "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"v1.2.3", "sha256:" + base::Sha256Hex("v1.2.3")},
      {"größe", "sha256:" + base::Sha256Hex("größe")},
  };
  for (const auto& c : cases) {
    auto crafter = NewStringCrafter(Contract(Kind::STRING, "version"));
    ASSERT_TRUE(crafter);
    auto res = (*crafter)->Craft({}, c.value);
    ASSERT_TRUE(res) << res.error().Message();
    const auto& m = res->material;
    EXPECT_EQ(m.material_type(), Kind::STRING);
    EXPECT_EQ(m.string().id(), "version");
    EXPECT_EQ(m.string().value(), c.value);
    EXPECT_EQ(m.string().digest(), c.want_digest);
    EXPECT_EQ(m.annotations().at("quillbeam.material.size"), std::to_string(c.value.size()));
    EXPECT_FALSE(m.uploaded_to_cas());
    EXPECT_FALSE(m.inline_cas());
    EXPECT_TRUE(res->content.empty());
  }
}

TEST(ArtifactCrafter, StoresTheFile) {
  Scratch s;
  auto uploader = std::make_shared<FakeUploader>();
  auto crafter = NewArtifactCrafter(Contract(Kind::ARTIFACT), {uploader, 0, "fake"}, {});
  ASSERT_TRUE(crafter);
  auto res = (*crafter)->Craft({}, s.Write("app.bin",
                                           "\x7f"
                                           "ELF"));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->material.artifact().name(), "app.bin");
  EXPECT_TRUE(res->material.uploaded_to_cas());
  ASSERT_EQ(uploader->blobs.size(), 1u);
  EXPECT_EQ(uploader->blobs[0].bytes,
            "\x7f"
            "ELF");
}

TEST(EvidenceCrafter, LiftsTheEnvelopeAnnotations) {
  Scratch s;
  struct Case {
    std::string name;
    std::string file;
    std::string want_id;      // empty: no id annotation
    std::string want_schema;  // empty: no schema annotation
    bool document = false;    // handed to the policies as read
  } cases[] = {
      {"not JSON", "plain text evidence", "", ""},
      {"JSON but not an object", "[1,2]", "", "", true},
      {"both identifiers",
       R"({"quillbeam.material.evidence.id":"A","id":"B","schema":"s","data":{}})", "A", "s", true},
      {"only id", R"({"id":"B","data":[1]})", "B", "", true},
      {"empty primary falls back to id",
       R"({"quillbeam.material.evidence.id":"","id":"B","data":1})", "B", "", true},
      {"identifier without data", R"({"id":"B","schema":"s"})", "", "", true},
      {"data without identifier", R"({"data":{"id":"nested"}})", "", "", true},
      {"member names regardless of case", R"({"ID":"B","Schema":"s","DATA":null})", "B", "s", true},
      {"the last of two spellings wins", R"({"id":"first","data":1,"ID":"last"})", "last", "",
       true},
      {"identifier of the wrong type", R"({"id":5,"data":{}})", "", "", true},
      {"trailing garbage", R"({"id":"B","data":{}} x)", "", ""},
      {"deep data is skipped",
       R"({"data":)" + std::string(5000, '[') + std::string(5000, ']') + R"(,"id":"deep"})", "deep",
       ""},
      {"a big envelope", R"({"id":"big","data":")" + std::string(3 << 20, 'x') + R"("})", "big", "",
       true},
  };
  for (const auto& c : cases) {
    auto crafter = NewEvidenceCrafter(Contract(Kind::EVIDENCE), kInlineCAS, {});
    ASSERT_TRUE(crafter);
    auto res = (*crafter)->Craft({}, s.Write("evidence.json", c.file));
    ASSERT_TRUE(res) << c.name << ": " << res.error().Message();
    const auto& ann = res->material.annotations();
    EXPECT_EQ(res->material.material_type(), Kind::EVIDENCE) << c.name;
    EXPECT_EQ(res->material.artifact().content(), c.file) << c.name;
    EXPECT_EQ(res->material.artifact().digest(), "sha256:" + base::Sha256Hex(c.file)) << c.name;
    EXPECT_EQ(res->document.IsDefined(), c.document) << c.name;
    EXPECT_EQ(ann.at("quillbeam.material.size"), std::to_string(c.file.size())) << c.name;
    auto id = ann.find("quillbeam.material.evidence.id");
    auto schema = ann.find("quillbeam.material.evidence.schema");
    EXPECT_EQ(id == ann.end() ? "" : id->second, c.want_id) << c.name;
    EXPECT_EQ(schema == ann.end() ? "" : schema->second, c.want_schema) << c.name;
  }
}

// The envelope found in the value read for the policies is the one the
// text's own parse finds, or the value leaves the text to decide.
TEST(EvidenceCrafter, EnvelopeOfTheValueIsTheTextsEnvelope) {
  struct Case {
    std::string text;
    bool value_tells;
  } cases[] = {
      {R"({"id":"A","data":1})", true},
      {R"({"quillbeam.material.evidence.id":"E","id":"A","schema":"s","data":{"id":"n"}})", true},
      {R"({"id":null,"schema":null,"data":null})", true},
      {R"({"\u0069d":"escaped","d\u0061ta":[]})", true},
      {R"({"Quillbeam.Material.Evidence.ID":"E","DaTa":"x","other":{"schema":5}})", true},
      {R"({"id":"a","ID":"b","data":1})", false},
      {R"({"schema":"a","SCHEMA":null,"data":1})", false},
      {R"({"data":1,"Data":2,"id":"a"})", false},
      {R"({"id":5,"data":{}})", false},
      {R"({"schema":["s"],"id":"a"})", false},
      {R"({"id":{},"data":1})", false},
      {R"([{"id":"a","data":1}])", false},
      {R"("id")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = ReadJSONValue(c.text);
    ASSERT_TRUE(value);
    auto from_value = EnvelopeOfValue(*value);
    EXPECT_EQ(from_value.has_value(), c.value_tells);
    auto from_text = ParseEvidenceEnvelope(std::string_view(c.text));
    if (!from_value) continue;
    ASSERT_TRUE(from_text) << from_text.error().Message();
    EXPECT_EQ(from_value->evidence_id, from_text->evidence_id);
    EXPECT_EQ(from_value->id, from_text->id);
    EXPECT_EQ(from_value->schema, from_text->schema);
    EXPECT_EQ(from_value->has_data, from_text->has_data);
  }
}

TEST(EvidenceCrafter, UploadFailureIsReturned) {
  Scratch s;
  auto crafter = NewEvidenceCrafter(Contract(Kind::EVIDENCE), kInlineCAS, {});
  auto res = (*crafter)->Craft({}, s.Write("e.json", ""));
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), kErrUploadAndCraft));
}

std::string Statement(const std::string& predicate_type) {
  return R"({"_type":"https://in-toto.io/Statement/v1","subject":[{"name":"?????","digest":{"sha256":")" +
         std::string(64, 'a') + R"("}}],"predicateType":")" + predicate_type +
         R"(","predicate":{"k":"v"}})";
}

std::string EnvelopeJson(const std::string& payload_type, const std::string& payload_b64) {
  sigstore::Envelope env{payload_type, payload_b64, {{"key-1", sigstore::Base64Encode("sig")}}};
  return sigstore::EnvelopeToJson(env);
}

std::string UrlSafe(std::string b64) {
  for (char& c : b64) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return b64;
}

TEST(AttestationCrafter, AcceptsOwnAttestationsOnly) {
  Scratch s;
  const std::string ours = Statement(kAttestationPredicateType);
  const std::string payload = sigstore::Base64Encode(ours);
  // A run of "?" encodes to "Pz8/", so the two alphabets differ on this payload.
  ASSERT_NE(UrlSafe(payload), payload);

  sigstore::Envelope env{std::string(sigstore::kInTotoPayloadType),
                         payload,
                         {{"key-1", sigstore::Base64Encode("raw-sig")}}};
  auto bundle = sigstore::BundleFromDSSEEnvelope(env);
  ASSERT_TRUE(bundle);
  auto bundle_json = sigstore::BundleToJson(*bundle);
  ASSERT_TRUE(bundle_json);

  struct Case {
    std::string name;
    std::string file;
    std::string want_error;  // empty: accepted
  } cases[] = {
      {"envelope", EnvelopeJson("application/vnd.in-toto+json", payload), ""},
      {"bundle", *bundle_json, ""},
      {"URL-safe payload", EnvelopeJson("application/vnd.in-toto+json", UrlSafe(payload)), ""},
      {"payload type in other case", EnvelopeJson("application/vnd.in-toto+JSON", payload),
       R"(the payload "application/vnd.in-toto+JSON" is not of type in-toto)"},
      {"other payload type", EnvelopeJson("text/plain", payload),
       R"(the payload "text/plain" is not of type in-toto)"},
      {"not base64", EnvelopeJson("application/vnd.in-toto+json", "!!!"),
       "failed to decode the DSSE payload: unable to base64 decode payload (is payload in the "
       "right format?)"},
      {"other predicate",
       EnvelopeJson("application/vnd.in-toto+json",
                    sigstore::Base64Encode(Statement("https://slsa.dev/provenance/v0.2"))),
       R"(the provided predicate is not a valid quillbeam attestation: found="https://slsa.dev/provenance/v0.2")"},
      {"not a statement",
       EnvelopeJson("application/vnd.in-toto+json", sigstore::Base64Encode(R"({"unknown":1})")),
       "failed to parse the DSSE payload as an in-toto statement: "},
      {"not JSON", "garbage", "failed to parse the provided file as a DSSE envelope: "},
      {"hostile nesting", std::string(200000, '['),
       "failed to parse the provided file as a DSSE envelope: "},
      {"nested payload",
       EnvelopeJson("application/vnd.in-toto+json",
                    sigstore::Base64Encode(R"({"predicate":)" + std::string(200000, '['))),
       "failed to parse the DSSE payload as an in-toto statement: "},
  };
  for (const auto& c : cases) {
    auto uploader = std::make_shared<FakeUploader>();
    auto crafter = NewAttestationCrafter(Contract(Kind::ATTESTATION), {uploader, 0, "fake"}, {});
    ASSERT_TRUE(crafter);
    auto res = (*crafter)->Craft({}, s.Write("att.json", c.file));
    if (!c.want_error.empty()) {
      ASSERT_FALSE(res) << c.name;
      EXPECT_EQ(res.error().Message().substr(0, c.want_error.size()), c.want_error) << c.name;
      EXPECT_FALSE(base::Is(res.error(), kErrUploadAndCraft)) << c.name;
      EXPECT_TRUE(uploader->blobs.empty()) << c.name << ": a refused file was stored";
      continue;
    }
    ASSERT_TRUE(res) << c.name << ": " << res.error().Message();
    EXPECT_EQ(res->material.material_type(), Kind::ATTESTATION);
    ASSERT_EQ(uploader->blobs.size(), 1u) << c.name;
    EXPECT_EQ(uploader->blobs[0].bytes, c.file) << c.name << ": the file as given is stored";
  }
}

TEST(AttestationCrafter, BundlesMustHoldTogether) {
  Scratch s;
  sigstore::testutil::SigningPki pki;
  const std::string statement = Statement(kAttestationPredicateType);
  auto leaf = pki.IssueLeaf();
  sigstore::Bundle genuine = sigstore::testutil::MakeBundle(leaf, nullptr, statement);
  sigstore::Bundle junk = genuine;  // a 5-byte DER integer for a certificate
  junk.mutable_verification_material()->mutable_certificate()->set_raw_bytes(
      std::string("\x02\x03\x01\x00\x01", 5));
  junk.mutable_dsse_envelope()->mutable_signatures(0)->set_sig("not a signature");
  sigstore::Bundle other_key = genuine;
  other_key.mutable_dsse_envelope()->mutable_signatures(0)->set_sig(
      sigstore::testutil::MakeBundle(pki.IssueLeaf(), nullptr, statement)
          .dsse_envelope()
          .signatures(0)
          .sig());

  auto root_of = [](const sigstore::testutil::SigningPki& p) -> TrustedRootSource {
    auto root = std::make_shared<sigstore::TrustedRoot>();
    root->keys[p.KeyId()] = {p.ca};
    return [root]() -> base::Result<std::shared_ptr<const sigstore::TrustedRoot>> { return root; };
  };
  sigstore::testutil::SigningPki stranger;
  const TrustedRootSource unavailable =
      []() -> base::Result<std::shared_ptr<const sigstore::TrustedRoot>> {
    return base::Fail("no trusted root");
  };
  struct Case {
    const char* name;
    sigstore::Bundle bundle;
    TrustedRootSource root;
    std::string want_error;  // prefix; empty: accepted
    std::string signature, trusted_root;
  };
  const Case kCases[] = {
      {"chains to the root", genuine, root_of(pki), "", "verified", "verified"},
      // Another system's attestation is added on purpose: recorded, not refused.
      {"another system's CA", genuine, root_of(stranger), "", "verified", "not verified"},
      {"no root to check with", genuine, nullptr, "", "verified", "not checked"},
      {"root unavailable", genuine, unavailable, "", "verified", "not checked"},
      {"certificate does not parse", junk, root_of(pki),
       "the bundle is not self-consistent: could not get verification material: ", "", ""},
      {"signature of another key", other_key, root_of(pki),
       "the bundle is not self-consistent: validating the DSSE envelope: ", "", ""},
  };
  for (const auto& c : kCases) {
    auto uploader = std::make_shared<FakeUploader>();
    auto crafter =
        NewAttestationCrafter(Contract(Kind::ATTESTATION), {uploader, 0, "fake"}, {}, c.root);
    ASSERT_TRUE(crafter);
    auto res = (*crafter)->Craft({}, s.Write("att.json", *sigstore::BundleToJson(c.bundle)));
    if (!c.want_error.empty()) {
      ASSERT_FALSE(res) << c.name;
      EXPECT_EQ(res.error().Message().rfind(c.want_error, 0), 0u)
          << c.name << ": " << res.error().Message();
      EXPECT_TRUE(uploader->blobs.empty()) << c.name << ": a refused file was stored";
      continue;
    }
    ASSERT_TRUE(res) << c.name << ": " << res.error().Message();
    const auto& ann = res->material.annotations();
    EXPECT_EQ(ann.at(kAnnotationAttestationSignature), c.signature) << c.name;
    EXPECT_EQ(ann.at(kAnnotationAttestationTrustedRoot), c.trusted_root) << c.name;
  }

  // A plain envelope names no key: nothing to check it with.
  auto crafter = NewAttestationCrafter(Contract(Kind::ATTESTATION), kInlineCAS, {}, root_of(pki));
  auto res = (*crafter)->Craft(
      {}, s.Write("env.json",
                  EnvelopeJson("application/vnd.in-toto+json", sigstore::Base64Encode(statement))));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->material.annotations().at(kAnnotationAttestationSignature), "not checked");
  EXPECT_EQ(res->material.annotations().at(kAnnotationAttestationTrustedRoot), "not checked");
}

TEST(AttestationCrafter, UnreadableFile) {
  auto crafter = NewAttestationCrafter(Contract(Kind::ATTESTATION), kInlineCAS, {});
  auto res = (*crafter)->Craft({}, "/no/such/attestation.json");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message().rfind("artifact file cannot be read: ", 0), 0u)
      << res.error().Message();
}

}  // namespace
}  // namespace qb::materials
