// Registry credentials: a keychain names the authenticator of each registry
// a client contacts.
//
//   auto keychain = oci::DefaultKeychain();             // the user's login files
//   auto auth = TRY(keychain->Resolve("ghcr.io"));
//   oci::AuthConfig cfg = TRY(auth->Authorization());  // empty: anonymous
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace oci {

// What a client sends to log in; both empty for anonymous access.
struct AuthConfig {
  std::string username;
  std::string password;

  bool operator==(const AuthConfig&) const = default;
  bool Anonymous() const { return username.empty() && password.empty(); }
};

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual base::Result<AuthConfig> Authorization() const = 0;
};

// The authenticator of anonymous access.
std::shared_ptr<const Authenticator> Anonymous();

// Chooses the authenticator for a registry, named as a reference names it
// ("index.docker.io", "ghcr.io:443").
class Keychain {
 public:
  virtual ~Keychain() = default;
  virtual base::Result<std::shared_ptr<const Authenticator>> Resolve(
      std::string_view registry) const = 0;
};

// The user's registry logins: `$DOCKER_CONFIG/config.json` (else
// `~/.docker/config.json`), then `$REGISTRY_AUTH_FILE` (else
// `$XDG_RUNTIME_DIR/containers/auth.json`); the first file with an entry for
// the registry wins. Entries carry `auth` (base64 "user:pass") or
// `username`/`password`; identity tokens and credential helper programs are
// not used (the registry is then reached anonymously, with a debug line).
// Files are read on each Resolve, so a login made meanwhile counts.
std::shared_ptr<const Keychain> DefaultKeychain(base::Logger logger = {});

// Reads one login file's entry for `registry`; none gives anonymous access.
// Exposed for tests and tools.
base::Result<AuthConfig> LookupLoginFile(std::string_view json, std::string_view registry,
                                         const base::Logger& logger);

}  // namespace oci
