#include "oci/keychain.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/files.h"
#include "oci/reference.h"

namespace oci {
namespace {

class AnonymousAuth : public Authenticator {
 public:
  base::Result<AuthConfig> Authorization() const override { return AuthConfig{}; }
};

class StaticAuth : public Authenticator {
 public:
  explicit StaticAuth(AuthConfig cfg) : cfg_(std::move(cfg)) {}
  base::Result<AuthConfig> Authorization() const override { return cfg_; }

 private:
  AuthConfig cfg_;
};

base::Result<std::string> Base64Decode(std::string_view text) {
  std::string out((text.size() / 4 + 1) * 3, '\0');
  if (text.size() % 4 != 0) return base::Fail("invalid base64 length");
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  if (n < 0) return base::Fail("invalid base64");
  size_t len = size_t(n);
  // EVP_DecodeBlock counts padding as zero bytes.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --len;
  out.resize(len);
  return out;
}

// The host a login file key names: "https://index.docker.io/v1/" and bare
// "docker.io" both are the default registry.
std::string KeyHost(std::string_view key) {
  if (auto scheme = key.find("://"); scheme != key.npos) key = key.substr(scheme + 3);
  if (auto slash = key.find('/'); slash != key.npos) key = key.substr(0, slash);
  auto norm = NormalizeRegistryName(key);
  return norm ? *norm : std::string(key);
}

std::vector<std::filesystem::path> LoginFiles() {
  std::vector<std::filesystem::path> files;
  if (const char* dir = std::getenv("DOCKER_CONFIG"); dir && *dir) {
    files.emplace_back(std::filesystem::path(dir) / "config.json");
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    files.emplace_back(std::filesystem::path(home) / ".docker" / "config.json");
  }
  if (const char* f = std::getenv("REGISTRY_AUTH_FILE"); f && *f) {
    files.emplace_back(f);
  } else if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    files.emplace_back(std::filesystem::path(run) / "containers" / "auth.json");
  }
  return files;
}

class FileKeychain : public Keychain {
 public:
  explicit FileKeychain(base::Logger logger) : logger_(std::move(logger)) {}

  base::Result<std::shared_ptr<const Authenticator>> Resolve(
      std::string_view registry) const override {
    for (const auto& file : LoginFiles()) {
      std::error_code ec;
      if (!std::filesystem::is_regular_file(file, ec)) continue;
      auto text = base::ReadFile(file);
      if (!text) {
        logger_.Debug("reading registry login file",
                      {{"path", file.string()}, {"error", text.error()}});
        continue;
      }
      auto cfg = LookupLoginFile(*text, registry, logger_);
      if (!cfg) {
        logger_.Debug("reading registry login file",
                      {{"path", file.string()}, {"error", cfg.error()}});
        continue;
      }
      if (!cfg->Anonymous()) {
        return std::shared_ptr<const Authenticator>(std::make_shared<StaticAuth>(std::move(*cfg)));
      }
    }
    return Anonymous();
  }

 private:
  base::Logger logger_;
};

}  // namespace

std::shared_ptr<const Authenticator> Anonymous() {
  static const auto anon = std::make_shared<const AnonymousAuth>();
  return anon;
}

base::Result<AuthConfig> LookupLoginFile(std::string_view json, std::string_view registry,
                                         const base::Logger& logger) {
  auto doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return base::Fail("not a JSON object");
  const std::string want = KeyHost(registry);
  auto str = [](const nlohmann::json& o, const char* k) -> std::string {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (auto auths = doc.find("auths"); auths != doc.end() && auths->is_object()) {
    for (const auto& [key, entry] : auths->items()) {
      if (!entry.is_object() || KeyHost(key) != want) continue;
      if (std::string auth = str(entry, "auth"); !auth.empty()) {
        auto raw = Base64Decode(auth);
        if (!raw) return base::Fail(base::Wrap("decoding auth of " + key, raw.error()));
        auto colon = raw->find(':');
        if (colon == std::string::npos) return base::Failf("auth of {} is not user:password", key);
        return AuthConfig{raw->substr(0, colon), raw->substr(colon + 1)};
      }
      AuthConfig cfg{str(entry, "username"), str(entry, "password")};
      if (!cfg.Anonymous()) return cfg;
      if (!str(entry, "identitytoken").empty()) {
        logger.Debug("registry identity tokens are not supported, using anonymous access",
                     {{"registry", want}});
      }
    }
  }
  if (doc.contains("credHelpers") || doc.contains("credsStore")) {
    logger.Debug("registry credential helpers are not run, using anonymous access",
                 {{"registry", want}});
  }
  return AuthConfig{};
}

std::shared_ptr<const Keychain> DefaultKeychain(base::Logger logger) {
  return std::make_shared<FileKeychain>(std::move(logger));
}

}  // namespace oci
