#include "oci/reference.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/hash.h"
#include "oci/challenge.h"
#include "oci/keychain.h"

namespace oci {
namespace {

const std::string kHex(64, 'a');

TEST(Reference, Parse) {
  struct Case {
    std::string in;
    const char* registry;  // null: refused
    const char* repository;
    const char* tag;
    std::string digest;
    const char* full_name;
  };
  const Case kCases[] = {
      {"alpine", "index.docker.io", "library/alpine", "latest", "",
       "index.docker.io/library/alpine"},
      {"docker.io/alpine:3", "index.docker.io", "library/alpine", "3", "",
       "index.docker.io/library/alpine"},
      {"org/app", "index.docker.io", "org/app", "latest", "", "index.docker.io/org/app"},
      {"127.0.0.1:5000/app:1.0", "127.0.0.1:5000", "app", "1.0", "", "127.0.0.1:5000/app"},
      {"localhost/a/b/c", "localhost", "a/b/c", "latest", "", "localhost/a/b/c"},
      {"ghcr.io/org/app@sha256:" + kHex, "ghcr.io", "org/app", "", "sha256:" + kHex,
       "ghcr.io/org/app"},
      {"ghcr.io/org/app:1.0@sha256:" + kHex, "ghcr.io", "org/app", "", "sha256:" + kHex,
       "ghcr.io/org/app"},
      {"[::1]:5000/x.y_z__w-v:T_1.a-b", "[::1]:5000", "x.y_z__w-v", "T_1.a-b", "",
       "[::1]:5000/x.y_z__w-v"},
      // Outside the grammar.
      {"", nullptr},
      {"UPPER", nullptr},
      {"app:", nullptr},
      {"app:-x", nullptr},
      {"ghcr.io/", nullptr},
      {"a//b", nullptr},
      {"a_-b", nullptr},
      {"app@sha256:abc", nullptr},
      {"app@md5:" + std::string(32, 'a'), nullptr},
      {"app@sha256:" + std::string(64, 'A'), nullptr},
      {"report.json/../x", nullptr},
      {"gh cr.io/app", nullptr},
  };
  for (const auto& c : kCases) {
    auto got = Reference::Parse(c.in);
    if (!c.registry) {
      EXPECT_FALSE(got.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got->registry(), c.registry) << c.in;
    EXPECT_EQ(got->repository(), c.repository) << c.in;
    EXPECT_EQ(got->tag(), c.tag) << c.in;
    EXPECT_EQ(got->digest(), c.digest) << c.in;
    EXPECT_EQ(got->FullName(), c.full_name) << c.in;
    // The printed form reads back as the same reference.
    auto again = Reference::Parse(got->String());
    ASSERT_TRUE(again.has_value()) << got->String();
    EXPECT_EQ(again->String(), got->String());
  }
}

TEST(Reference, DefaultRegistryOption) {
  auto got = Reference::Parse("app:1", {.default_registry = "127.0.0.1:9"});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->FullName(), "127.0.0.1:9/app");  // no "library/" off the public registry
}

TEST(Digest, Forms) {
  struct Case {
    std::string in;
    bool ok;
  };
  const Case kCases[] = {
      {"sha256:" + kHex, true},
      {"sha512:" + std::string(128, '0'), true},
      {"sha512:" + kHex, false},
      {"sha256:../../x", false},
      {"sha256:" + std::string(63, 'a') + "/", false},
      {"sha384:" + std::string(96, 'a'), false},
      {kHex, false},
  };
  for (const auto& c : kCases) EXPECT_EQ(Digest::Parse(c.in).has_value(), c.ok) << c.in;
  EXPECT_EQ(Digest::Of("").String(),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(Digest::Of("", "sha512").hex().starts_with("cf83e1357eefb8bd"));
  // Manifests of any length, block edges and a megabyte included, hash as
  // the crypto library hashes them.
  for (size_t n : {55, 56, 63, 64, 65, 119, 120, 4099, (1 << 20) + 3}) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) bytes[i] = char(i * 131 + (i >> 7));
    EXPECT_EQ(Digest::Of(bytes).hex(), base::Sha256Hex(bytes)) << n;
  }
}

TEST(NormalizeRegistryName, Forms) {
  struct Case {
    const char* in;
    const char* want;  // null: refused
  };
  const Case kCases[] = {
      {"", "index.docker.io"},
      {"docker.io", "index.docker.io"},
      {"index.docker.io", "index.docker.io"},
      {"ghcr.io", "ghcr.io"},
      {"localhost:5000", "localhost:5000"},
      {"[::1]:5000", "[::1]:5000"},
      {"https:", "https:"},
      {"https://ghcr.io", nullptr},
      {"ghcr.io/org", nullptr},
      {"user@ghcr.io", nullptr},
      {"ghcr.io:port", nullptr},
      {"gh cr.io", nullptr},
  };
  for (const auto& c : kCases) {
    auto got = NormalizeRegistryName(c.in);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      EXPECT_FALSE(got.has_value()) << c.in;
    }
  }
}

TEST(IsLoopbackRegistry, Hosts) {
  struct Case {
    const char* host;
    bool want;
  };
  const Case kCases[] = {
      {"localhost", true},          {"localhost:5000", true}, {"127.0.0.1:5000", true},
      {"127.255.0.9", true},        {"[::1]:5000", true},     {"[::1]", true},
      {"127.0.0.1.evil.io", false}, {"128.0.0.1", false},     {"localhost.evil.io", false},
      {"127.0.0.256", false},       {"ghcr.io", false},       {"[::2]:5000", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(IsLoopbackRegistry(c.host), c.want) << c.host;
}

TEST(ParseChallenges, Headers) {
  auto cs = ParseChallenges(
      R"(Bearer realm="https://auth.example/token",service="reg,istry", scope="repository:a:pull",)"
      R"( Basic realm="b \"q\"")");
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[0].scheme, "bearer");
  EXPECT_EQ(cs[0].params["realm"], "https://auth.example/token");
  EXPECT_EQ(cs[0].params["service"], "reg,istry");
  EXPECT_EQ(cs[0].params["scope"], "repository:a:pull");
  EXPECT_EQ(cs[1].scheme, "basic");
  EXPECT_EQ(cs[1].params["realm"], "b \"q\"");

  auto bare = ParseChallenges("BASIC");
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].scheme, "basic");
  for (const char* junk : {"", "\"", "=,=", "Bearer realm=\"unterminated", ",,,"}) {
    (void)ParseChallenges(junk);  // never loops or crashes
  }
}

TEST(LookupLoginFile, Entries) {
  const std::string file = R"({"auths":{
    "https://index.docker.io/v1/":{"auth":"dXNlcjpwYXNz"},
    "ghcr.io":{"username":"u","password":"p"},
    "quay.io":{"identitytoken":"t"},
    "bad.io":{"auth":"!!!"}},
    "credHelpers":{"gcr.io":"gcloud"}})";
  struct Case {
    const char* registry;
    AuthConfig want;
    bool fails = false;
  };
  const Case kCases[] = {
      {"index.docker.io", {"user", "pass"}},
      {"docker.io", {"user", "pass"}},
      {"ghcr.io", {"u", "p"}},
      {"quay.io", {}},
      {"gcr.io", {}},
      {"127.0.0.1:5000", {}},
      {"bad.io", {}, true},
  };
  for (const auto& c : kCases) {
    auto got = LookupLoginFile(file, c.registry, {});
    if (c.fails) {
      EXPECT_FALSE(got.has_value()) << c.registry;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.registry << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.registry;
  }
}

}  // namespace
}  // namespace oci

namespace oci {
namespace {

// The first login file with an entry for the registry wins.
TEST(DefaultKeychain, LoginFileOrder) {
  auto dir = base::TempDir::Create("qb-keychain");
  ASSERT_TRUE(dir.has_value());
  const auto docker = dir->path() / "docker";
  std::filesystem::create_directories(docker);
  std::ofstream(docker / "config.json")
      << R"({"auths":{"a.io":{"username":"docker","password":"1"}}})";
  std::ofstream(dir->path() / "auth.json")
      << R"({"auths":{"a.io":{"username":"podman","password":"2"},"b.io":{"username":"podman","password":"3"}}})";
  setenv("DOCKER_CONFIG", docker.c_str(), 1);
  setenv("REGISTRY_AUTH_FILE", (dir->path() / "auth.json").c_str(), 1);
  struct Case {
    const char* registry;
    AuthConfig want;
  };
  const Case kCases[] = {
      {"a.io", {"docker", "1"}},
      {"b.io", {"podman", "3"}},
      {"c.io", {}},
  };
  auto keychain = DefaultKeychain();
  for (const auto& c : kCases) {
    auto auth = keychain->Resolve(c.registry);
    ASSERT_TRUE(auth.has_value());
    EXPECT_EQ(*(*auth)->Authorization(), c.want) << c.registry;
  }
  unsetenv("DOCKER_CONFIG");
  unsetenv("REGISTRY_AUTH_FILE");
}

}  // namespace
}  // namespace oci
