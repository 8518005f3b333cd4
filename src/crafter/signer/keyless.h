// The keyless signer: a fresh ECDSA P-256 key pair in memory, certified by
// the control plane's signing service on first use. The chain it returns
// (PEM texts, leaf first) goes into the bundle.
//
//   auto signer = keyless::NewSigner(signing_client, logger);
//   auto sig = signer->SignMessage(pae);     // first call: key, CSR, certificate
//   signer->Chain();                         // the control plane's chain
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "controlplane/v1/signing.grpc.pb.h"
#include "sigstore/keys.h"

namespace qb::crafter::signer::keyless {

using SigningClient = controlplane::v1::SigningService::StubInterface;

class Signer : public sigstore::Signer {
 public:
  Signer(std::shared_ptr<SigningClient> client, base::Logger logger)
      : client_(std::move(client)), logger_(std::move(logger)) {}

  // ECDSA with SHA-256, ASN.1 DER signature.
  base::Result<std::string> SignMessage(std::string_view message) override;
  // Valid after the first SignMessage.
  base::Result<sigstore::PublicKey> PublicKey() override;

  std::vector<std::string> Chain() const;

 private:
  base::Status SetUp();

  std::shared_ptr<SigningClient> client_;
  base::Logger logger_;
  mutable std::mutex mu_;
  std::optional<sigstore::KeySigner> inner_;
  std::vector<std::string> chain_;
};

std::unique_ptr<Signer> NewSigner(std::shared_ptr<SigningClient> client, base::Logger logger);

}  // namespace qb::crafter::signer::keyless
