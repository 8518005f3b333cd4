// Registry credentials for one registry: the given user name and password
// there, anonymous access everywhere else.
//
//   auto keychain = TRY(NewCredentialsFromRegistry("ghcr.io", user, token));
//   auto auth = TRY(keychain->Resolve("ghcr.io"));
//   AuthConfig cfg = TRY(auth->Authorization());   // {user, token}
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "oci/keychain.h"

namespace qb::crafter {

// The registry client's credential types; the attestation crafter's
// registry options are one more keychain.
using oci::Anonymous;
using oci::AuthConfig;
using oci::Authenticator;
using CredentialSource = oci::Keychain;

// Credentials for one registry; built once, never changed.
class Credentials : public CredentialSource,
                    public Authenticator,
                    public std::enable_shared_from_this<Credentials> {
 public:
  Credentials(std::string username, std::string password, std::string server)
      : username_(std::move(username)),
        password_(std::move(password)),
        server_(std::move(server)) {}

  // Itself for its own registry (compared after normalising both names),
  // anonymous access for any other. Never fails.
  base::Result<std::shared_ptr<const Authenticator>> Resolve(
      std::string_view registry) const override;
  // The user name and password, nothing else. Never fails.
  base::Result<AuthConfig> Authorization() const override;

  const std::string& server() const { return server_; }

 private:
  std::string username_;
  std::string password_;
  std::string server_;
};

// Fails with "invalid registry server URI: ..." for a server that is no
// bare authority, "OCI credentials require a username, password and a
// server name" when one is empty, and a scheme-only server name.
base::Result<std::shared_ptr<const CredentialSource>> NewCredentialsFromRegistry(
    std::string_view server, std::string_view username, std::string_view password);

}  // namespace qb::crafter
