#include "crafter/registry_credentials.h"

#include <gtest/gtest.h>

namespace qb::crafter {
namespace {

TEST(NewCredentialsFromRegistry, Refusals) {
  struct Case {
    const char* server;
    const char* user;
    const char* password;
    const char* want_prefix;
  };
  const Case kCases[] = {
      {"https://ghcr.io", "u", "p", "invalid registry server URI: "},
      {"ghcr.io", "", "p", "OCI credentials require a username, password and a server name"},
      {"ghcr.io", "u", "", "OCI credentials require a username, password and a server name"},
      {"https:", "u", "p", "credentials server name must not contain a scheme (\"http://\")"},
      {"http:", "u", "p", "credentials server name must not contain a scheme (\"http://\")"},
  };
  for (const auto& c : kCases) {
    auto got = NewCredentialsFromRegistry(c.server, c.user, c.password);
    ASSERT_FALSE(got.has_value()) << c.server;
    EXPECT_TRUE(got.error().Message().starts_with(c.want_prefix)) << got.error().Message();
  }
}

TEST(Credentials, ResolveOnlyForTheirRegistry) {
  struct Case {
    const char* server;
    const char* registry;
    bool want_credentials;
  };
  const Case kCases[] = {
      {"registry.example.com:5000", "registry.example.com:5000", true},
      {"registry.example.com:5000", "registry.example.com", false},
      {"docker.io", "index.docker.io", true},
      {"docker.io", "docker.io", true},
      {"docker.io", "", true},
      {"", "docker.io", true},  // an empty server names the default registry
      {"ghcr.io", "quay.io", false},
      {"ghcr.io", "not a registry", false},
  };
  for (const auto& c : kCases) {
    auto source = NewCredentialsFromRegistry(c.server, "alice", "s3cret");
    ASSERT_TRUE(source.has_value()) << c.server << ": " << source.error().Message();
    auto auth = (*source)->Resolve(c.registry);
    ASSERT_TRUE(auth.has_value());
    auto cfg = (*auth)->Authorization();
    ASSERT_TRUE(cfg.has_value());
    AuthConfig want = c.want_credentials ? AuthConfig{"alice", "s3cret"} : AuthConfig{};
    EXPECT_EQ(*cfg, want) << c.server << " vs " << c.registry;
    if (!c.want_credentials) {
      EXPECT_EQ(*auth, Anonymous());
    }
  }
}

}  // namespace
}  // namespace qb::crafter
