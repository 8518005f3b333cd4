#include "crafter/renderer/renderer.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "crafter/signer/fake_signing_test.h"
#include "crafter/signer/keyless.h"
#include "crafter/verifier/verifier.h"

namespace qb::crafter::renderer {
namespace {

::attestation::v1::CraftingState State(const std::string& extra = "") {
  ::attestation::v1::CraftingState state;
  std::string text = R"pb(attestation { initialized_at { seconds: 1700000000 }
                                        workflow { name: "build" project: "shop" }
                     )pb" +
                     extra + "}";
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &state)) << text;
  return state;
}

// Counts signatures so that a test can tell whether signing happened.
class CountingSigner : public sigstore::KeySigner {
 public:
  using KeySigner::KeySigner;
  base::Result<std::string> SignMessage(std::string_view m) override {
    ++calls;
    return KeySigner::SignMessage(m);
  }
  int calls = 0;
};

TEST(Renderer, KeySignerGivesBundleWithoutCertificate) {
  auto key = *sigstore::PrivateKey::Generate(sigstore::KeyKind::kEcdsaP256);
  CountingSigner signer(key);
  auto state = State();
  auto r = NewAttestationRenderer(&state, "v1.0.0", "sha256:abc", &signer,
                                  {.bundle_output_path = "out.json"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->BundleOutputPath(), "out.json");
  ASSERT_TRUE((*r)->RenderStatement());
  auto out = (*r)->Render();
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->envelope.payload_type, "application/vnd.in-toto+json");
  ASSERT_EQ(out->envelope.signatures.size(), 1u);
  EXPECT_EQ(out->envelope.signatures[0].keyid, "");
  EXPECT_TRUE(sigstore::VerifyEnvelope(out->envelope, sigstore::KeyVerifier(key.Public())));
  EXPECT_EQ(out->bundle.media_type(), "application/vnd.dev.sigstore.bundle+json;version=0.3");
  EXPECT_FALSE(out->bundle.verification_material().has_certificate());
  EXPECT_FALSE(out->bundle.verification_material().has_timestamp_verification_data());
  // Without verification material the bundle has nothing to verify with.
  auto v = verifier::VerifyBundle(*sigstore::BundleToJson(out->bundle), {});
  ASSERT_FALSE(v);
  EXPECT_TRUE(base::Is(v.error(), verifier::kErrMissingMaterial));
}

TEST(Renderer, Failures) {
  auto key = *sigstore::PrivateKey::Generate(sigstore::KeyKind::kEcdsaP256);
  ::attestation::v1::CraftingState empty;
  auto none = NewAttestationRenderer(&empty, "v", "d", nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "attestation not initialized");

  // A subject digest that is not hex is refused before anything is signed.
  CountingSigner signer(key);
  auto bad = State(R"pb(materials {
                          key: "image"
                          value {
                            material_type: CONTAINER_IMAGE
                            id: "image"
                            container_image { name: "img" digest: "sha256:zz" is_subject: true }
                          }
                        })pb");
  auto r = NewAttestationRenderer(&bad, "v", "d", &signer);
  ASSERT_TRUE(r);
  auto out = (*r)->Render();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message().rfind("validating intoto statement: ", 0), 0u)
      << out.error().Message();
  EXPECT_EQ(signer.calls, 0);

  // A timestamp authority that cannot be reached fails the render.
  auto with_tsa =
      State(R"pb(signing_options { timestamp_authority_url: "http://127.0.0.1:1/tsa" })pb");
  auto rt = NewAttestationRenderer(&with_tsa, "v", "d", &signer);
  ASSERT_TRUE(rt);
  auto ts = (*rt)->Render();
  ASSERT_FALSE(ts);
  EXPECT_EQ(ts.error().Message().rfind("adding timestamp: getting timestamp signature: ", 0), 0u)
      << ts.error().Message();
}

class KeylessRender : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    client_ = controlplane::v1::SigningService::NewStub(server_->InProcessChannel({}));
  }
  void TearDown() override { server_->Shutdown(); }

  signer::testing::FakeSigning service_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<signer::keyless::SigningClient> client_;
};

TEST_F(KeylessRender, BundleCarriesTheFirstCertificateAndVerifies) {
  auto signer = signer::keyless::NewSigner(client_, {});
  auto state = State();
  auto r = NewAttestationRenderer(&state, "v", "d", signer.get());
  ASSERT_TRUE(r);
  auto out = (*r)->Render();
  ASSERT_TRUE(out) << out.error().Message();
  auto leaf = sigstore::ParseCertificatePem(signer->Chain()[0]);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(out->bundle.verification_material().certificate().raw_bytes(), leaf->Der());

  controlplane::v1::GetTrustedRootResponse resp;
  (*resp.mutable_keys())[*sigstore::KeyIdentifierOf(*service_.ca_)].add_certificates(
      service_.ca_->Pem());
  auto root = verifier::TrustedRootFromResponse(resp);
  ASSERT_TRUE(root);
  auto ok = verifier::VerifyBundle(*sigstore::BundleToJson(out->bundle), *root);
  EXPECT_TRUE(ok) << ok.error().Message();
}

TEST_F(KeylessRender, BadChainsFailTheBundle) {
  struct Case {
    std::vector<std::string> chain;
    const char* error;
  };
  const Case kCases[] = {
      {{}, "loading bundle: certificate chain is empty"},
      {{"not pem"}, "loading bundle: failed to decode PEM block"},
  };
  for (const auto& c : kCases) {
    service_.fixed_chain = c.chain;
    auto signer = signer::keyless::NewSigner(client_, {});
    auto state = State();
    auto r = NewAttestationRenderer(&state, "v", "d", signer.get());
    ASSERT_TRUE(r);
    auto out = (*r)->Render();
    ASSERT_FALSE(out) << c.error;
    EXPECT_EQ(out.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace qb::crafter::renderer
