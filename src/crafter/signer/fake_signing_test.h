// A fake of the control plane's signing service for tests: certifies each
// request with a test CA, or fails, or answers a fixed chain.
//
//   testing::FakeSigning service;
//   grpc::ServerBuilder b; b.RegisterService(&service); auto server = b.BuildAndStart();
#pragma once

#include <grpcpp/grpcpp.h>
#include <openssl/pem.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controlplane/v1/signing.grpc.pb.h"
#include "sigstore/test_support.h"

namespace qb::crafter::signer::testing {

// A signing service that certifies every request with a test CA.
class FakeSigning final : public controlplane::v1::SigningService::Service {
 public:
  FakeSigning() {
    ca_key_ = *sigstore::PrivateKey::Generate(sigstore::KeyKind::kEcdsaP256);
    ca_ = std::make_unique<sigstore::Certificate>(sigstore::testutil::Issue(
        ca_key_->Public(), *ca_key_, nullptr,
        {.common_name = "CA", .is_ca = true, .not_before_offset = std::chrono::hours(-48)}));
  }
  grpc::Status GenerateSigningCert(grpc::ServerContext*,
                                   const controlplane::v1::GenerateSigningCertRequest* req,
                                   controlplane::v1::GenerateSigningCertResponse* resp) override {
    ++calls;
    last_csr = req->certificate_signing_request();
    if (fail) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "keyless signing is off");
    if (fixed_chain) {
      for (const auto& c : *fixed_chain) resp->mutable_chain()->add_certificates(c);
      return grpc::Status::OK;
    }
    BIO* bio = BIO_new_mem_buf(last_csr.data(), int(last_csr.size()));
    X509_REQ* csr = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!csr) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad csr");
    sigstore::PublicKey key(std::shared_ptr<EVP_PKEY>(X509_REQ_get_pubkey(csr), EVP_PKEY_free));
    X509_REQ_free(csr);
    auto leaf = sigstore::testutil::Issue(key, *ca_key_, ca_.get(), {.eku = {"codeSigning"}});
    resp->mutable_chain()->add_certificates(leaf.Pem());
    resp->mutable_chain()->add_certificates(ca_->Pem());
    return grpc::Status::OK;
  }

  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  std::string last_csr;
  // Answered instead of a real chain when set.
  std::optional<std::vector<std::string>> fixed_chain;
  std::optional<sigstore::PrivateKey> ca_key_;
  std::unique_ptr<sigstore::Certificate> ca_;
};

}  // namespace qb::crafter::signer::testing
