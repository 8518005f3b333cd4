#include "crafter/registry_credentials.h"

#include "oci/reference.h"

namespace qb::crafter {
base::Result<std::shared_ptr<const Authenticator>> Credentials::Resolve(
    std::string_view registry) const {
  auto name = oci::NormalizeRegistryName(registry);
  if (name && *name == server_) {
    return std::static_pointer_cast<const Authenticator>(shared_from_this());
  }
  return Anonymous();
}

base::Result<AuthConfig> Credentials::Authorization() const {
  return AuthConfig{username_, password_};
}

base::Result<std::shared_ptr<const CredentialSource>> NewCredentialsFromRegistry(
    std::string_view server, std::string_view username, std::string_view password) {
  auto name = oci::NormalizeRegistryName(server);
  if (!name) return base::Fail(base::Wrap("invalid registry server URI", name.error()));
  if (username.empty() || password.empty() || name->empty()) {
    return base::Fail("OCI credentials require a username, password and a server name");
  }
  if (*name == "http:" || *name == "https:") {
    return base::Fail("credentials server name must not contain a scheme (\"http://\")");
  }
  return std::static_pointer_cast<const CredentialSource>(std::make_shared<Credentials>(
      std::string(username), std::string(password), std::move(*name)));
}

}  // namespace qb::crafter
