// Picks the signer for a key reference: none gives the keyless signer
// (certified by the control plane), "signserver..." a SignServer worker,
// anything else a key loaded through its reference.
//
//   auto signer = TRY(GetSigner(key_ref, {.signing_client = client}, logger));
//   TRY(auto env, sigstore::SignEnvelope(*signer, sigstore::kInTotoPayloadType, statement));
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "base/log.h"
#include "crafter/signer/keyless.h"
#include "crafter/signer/signserver.h"
#include "sigstore/keys.h"

namespace qb::crafter::signer {

struct SignServerOpts {
  std::string ca_path;
  std::string auth_client_cert_path;
  std::string auth_client_cert_pass;
};

struct SignerOpts {
  std::optional<SignServerOpts> sign_server_opts;
  // Used by the keyless signer only.
  std::shared_ptr<keyless::SigningClient> signing_client;
};

// Nothing is loaded or contacted until the first signature.
base::Result<std::unique_ptr<sigstore::Signer>> GetSigner(std::string_view key_ref,
                                                          const SignerOpts& opts,
                                                          base::Logger logger = {});

}  // namespace qb::crafter::signer
