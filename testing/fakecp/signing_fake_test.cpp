// The fake signing authority issues what a verifier of keyless bundles
// relies on, and only to a requester that holds the key.
#include "fakecp/signing_fake.h"

#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include "controlplane/v1/signing.grpc.pb.h"
#include "sigstore/csr.h"
#include "sigstore/pem.h"
#include "sigstore/timestamp.h"
#include "sigstore/verify.h"
#include "sigstore/x509.h"

namespace qb::fakecp {
namespace {

namespace pb = controlplane::v1;

class SigningFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cp = FakeServer::Start();
    ASSERT_TRUE(cp);
    cp_ = std::move(*cp);
    auto s = SigningFake::Install(*cp_, {.organization = "acme",
                                         .leaf_lifetime = std::chrono::seconds(300),
                                         .timestamp_authority = true});
    ASSERT_TRUE(s) << s.error().Message();
    signing_ = *s;
    stub_ = pb::SigningService::NewStub(
        grpc::CreateChannel(cp_->Address(), grpc::InsecureChannelCredentials()));
  }

  grpc::Status Certify(const std::string& csr_pem, pb::GenerateSigningCertResponse* resp) {
    grpc::ClientContext ctx;
    pb::GenerateSigningCertRequest req;
    req.set_certificate_signing_request(csr_pem);
    return stub_->GenerateSigningCert(&ctx, req, resp);
  }

  std::unique_ptr<FakeServer> cp_;
  std::shared_ptr<SigningFake> signing_;
  std::unique_ptr<pb::SigningService::Stub> stub_;
};

TEST_F(SigningFakeTest, LeafChainsToThePublishedRootForCodeSigning) {
  auto req = sigstore::CreateCertificateRequest("3f1e");
  ASSERT_TRUE(req);
  pb::GenerateSigningCertResponse resp;
  ASSERT_TRUE(Certify(req->pem, &resp).ok());
  ASSERT_EQ(resp.chain().certificates_size(), 2);
  auto leaf = sigstore::ParseCertificatePem(resp.chain().certificates(0));
  auto ca = sigstore::ParseCertificatePem(resp.chain().certificates(1));
  ASSERT_TRUE(leaf && ca);

  // Certified for the requester's key, under the CA the trusted root names.
  EXPECT_EQ(leaf->PublicKey()->ToDer(), req->key.Public().ToDer());
  EXPECT_EQ(leaf->SubjectOrganizations(), std::vector<std::string>{"acme"});
  ASSERT_TRUE(leaf->AuthorityKeyId() && leaf->SubjectKeyId());
  EXPECT_EQ(leaf->AuthorityKeyId(), ca->SubjectKeyId());
  EXPECT_LE(leaf->NotAfter() - leaf->NotBefore(), std::chrono::seconds(360));
  EXPECT_TRUE(sigstore::VerifyCertificateChain(*leaf, {}, std::vector{*ca}, leaf->NotBefore(),
                                               sigstore::KeyUsage::kCodeSigning));
  EXPECT_FALSE(sigstore::VerifyCertificateChain(*leaf, {}, std::vector{*ca}, leaf->NotBefore(),
                                                sigstore::KeyUsage::kTimeStamping));
  auto* san = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(leaf->get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(san, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(san), 1);
  const GENERAL_NAME* name = sk_GENERAL_NAME_value(san, 0);
  ASSERT_EQ(name->type, GEN_URI);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(
                ASN1_STRING_get0_data(name->d.uniformResourceIdentifier))),
            SigningIdentity("acme"));
  GENERAL_NAMES_free(san);

  grpc::ClientContext ctx;
  pb::GetTrustedRootResponse root;
  ASSERT_TRUE(stub_->GetTrustedRoot(&ctx, pb::GetTrustedRootRequest(), &root).ok());
  ASSERT_EQ(root.keys().count(*sigstore::KeyIdentifierOf(*ca)), 1u);
  EXPECT_EQ(root.keys().at(*sigstore::KeyIdentifierOf(*ca)).certificates(0), ca->Pem());
  ASSERT_EQ(root.timestamp_authorities_size(), 1);
  EXPECT_EQ(signing_->Issued(), std::vector<std::string>{leaf->Pem()});
}

TEST_F(SigningFakeTest, RequestsWithoutProofOfPossessionAreRefused) {
  auto req = sigstore::CreateCertificateRequest("3f1e");
  ASSERT_TRUE(req);
  auto block = sigstore::DecodeFirstPemBlock(req->pem);
  ASSERT_TRUE(block);
  std::string forged = block->bytes;
  forged.back() ^= 0x01;  // inside the request's signature
  struct Case {
    const char* name;
    std::string csr;
  };
  const Case kCases[] = {
      {"bad signature", sigstore::EncodePem("CERTIFICATE REQUEST", forged)},
      {"not a request",
       "-----BEGIN CERTIFICATE REQUEST-----\nAAAA\n-----END CERTIFICATE REQUEST-----\n"},
  };
  for (const auto& c : kCases) {
    pb::GenerateSigningCertResponse resp;
    auto st = Certify(c.csr, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.name;
  }
  EXPECT_TRUE(signing_->Issued().empty());
}

TEST_F(SigningFakeTest, TimestampAuthorityStampsWithItsPublishedChain) {
  auto stamp = sigstore::FetchTimestamp(signing_->TimestampAuthorityURL(), "signature bytes");
  ASSERT_TRUE(stamp) << stamp.error().Message();
  auto chain = signing_->TimestampAuthorityChain();
  ASSERT_EQ(chain.size(), 2u);
  auto leaf = sigstore::ParseCertificatePem(chain[0]);
  auto root = sigstore::ParseCertificatePem(chain[1]);
  ASSERT_TRUE(leaf && root);
  auto info =
      sigstore::VerifyTimestampResponse(*stamp, "signature bytes", *leaf, {}, std::vector{*root});
  EXPECT_TRUE(info) << info.error().Message();
  EXPECT_FALSE(
      sigstore::VerifyTimestampResponse(*stamp, "other bytes", *leaf, {}, std::vector{*root}));
}

}  // namespace
}  // namespace qb::fakecp
