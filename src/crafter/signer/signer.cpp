/*
 * Chooses and constructs one of three signers by the text of the key reference. Only a SignServer
 * reference is parsed here, so its syntax errors surface at once; those of other references wait
 * for the first signature.
 */
#include "crafter/signer/signer.h"

#include "crafter/signer/keyref.h"

namespace qb::crafter::signer {

base::Result<std::unique_ptr<sigstore::Signer>> GetSigner(std::string_view key_ref,
                                                          const SignerOpts& opts,
                                                          base::Logger logger) {
  if (key_ref.empty())
    return std::unique_ptr<sigstore::Signer>(keyless::NewSigner(opts.signing_client, logger));
  // Matched without "://", so a misspelt "signserver:/host/w" gets a parse error rather than being
  // taken for a file path.
  if (key_ref.starts_with("signserver")) {
    SignServerOpts so = opts.sign_server_opts.value_or(SignServerOpts{});
    auto parts = signserver::ParseKeyReference(key_ref);
    if (!parts) return base::Fail(base::Wrap("failed to parse key", parts.error()));
    return std::unique_ptr<sigstore::Signer>(
        signserver::NewSigner(parts->first, parts->second,
                              {.ca_path = so.ca_path,
                               .client_cert_path = so.auth_client_cert_path,
                               .client_cert_pass = so.auth_client_cert_pass}));
  }
  return std::unique_ptr<sigstore::Signer>(keyref::NewSigner(std::string(key_ref), logger));
}

}  // namespace qb::crafter::signer
