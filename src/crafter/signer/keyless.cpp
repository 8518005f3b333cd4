/*
 * Signs with a key pair that is created and certified on the first signature and then reused.
 * SignMessage runs SetUp, which builds a certificate request, sends it to the signing service and
 * stores the returned chain and the key under the mutex. Until that has succeeded, PublicKey fails
 * and Chain is empty.
 */
#include "crafter/signer/keyless.h"

#include <grpcpp/client_context.h>
#include <openssl/rand.h>

#include "api/error_reason.h"
#include "sigstore/csr.h"

namespace qb::crafter::signer::keyless {
namespace {

// A random (version 4) UUID in its 36-character form.
std::string NewUuid() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  // The high four bits become the version, 4, and the low four stay random: 0xab turns into 0x4b.
  b[6] = (b[6] & 0x0f) | 0x40;
  // The top two bits become binary 10, the UUID variant: 0xff turns into 0xbf.
  b[8] = (b[8] & 0x3f) | 0x80;
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
      "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

}  // namespace

std::unique_ptr<Signer> NewSigner(std::shared_ptr<SigningClient> client, base::Logger logger) {
  return std::make_unique<Signer>(std::move(client), std::move(logger));
}

base::Status Signer::SetUp() {
  // Held across the remote call too, so concurrent first signatures wait for one certificate
  // instead of each requesting their own.
  std::lock_guard lock(mu_);
  // A filled inner_ is the mark of a finished set-up.
  if (inner_) return base::Ok();
  logger_.Debug("generating a keyless signer");
  auto attempt = [&]() -> base::Status {
    logger_.Debug("generating new certificate request");
    // Only the common name: the control plane decides the rest.
    auto req = sigstore::CreateCertificateRequest(NewUuid());
    if (!req) return base::Fail(base::Wrap("creating certificate request", req.error()));

    controlplane::v1::GenerateSigningCertRequest request;
    request.set_certificate_signing_request(req->pem);
    controlplane::v1::GenerateSigningCertResponse response;
    grpc::ClientContext ctx;  // a background call, no deadline of the caller's
    if (!client_) {
      return base::Fail(base::Wrap("getting a certificate from quillbeam",
                                   base::Error::New("generating signing cert: no signing client")));
    }
    grpc::Status st = client_->GenerateSigningCert(&ctx, request, &response);
    if (!st.ok()) {
      return base::Fail(base::Wrap("getting a certificate from quillbeam",
                                   base::Wrap("generating signing cert", api::FromGrpcStatus(st))));
    }
    chain_.assign(response.chain().certificates().begin(), response.chain().certificates().end());
    // Filled last, after the chain is stored, so a failed request leaves inner_ empty and the next
    // signature tries again with a new key and name.
    inner_.emplace(req->key, sigstore::HashAlgorithm::kSha256);
    return base::Ok();
  };
  if (auto ok = attempt(); !ok) {
    inner_.reset();
    return base::Fail(base::Wrap("getting a keyless signer", ok.error()));
  }
  return base::Ok();
}

base::Result<std::string> Signer::SignMessage(std::string_view message) {
  TRY(SetUp());
  // The signer holds no mutable state once set up; signing needs no lock.
  return inner_->SignMessage(message);
}

base::Result<sigstore::PublicKey> Signer::PublicKey() {
  std::lock_guard lock(mu_);
  if (!inner_) return base::Fail("keyless signer not initialized");
  return inner_->PublicKey();
}

std::vector<std::string> Signer::Chain() const {
  std::lock_guard lock(mu_);
  return chain_;
}

}  // namespace qb::crafter::signer::keyless
