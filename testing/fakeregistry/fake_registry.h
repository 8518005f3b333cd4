// Registries for tests on 127.0.0.1: an in-memory fake that speaks enough
// of the distribution API (manifests, the referrers API, Basic and Bearer
// logins, stalls and hostile answers), and Debian's registry server started
// on a free port.
//
//   fakeregistry::FakeRegistry reg({.referrers_api = true});
//   std::string d = reg.Put("app", manifest_json, oci::kOCIManifest, "1.0");
//   auto ref = oci::Reference::Parse(reg.host() + "/app:1.0");
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace qb::fakeregistry {

class FakeRegistry {
 public:
  struct Options {
    bool referrers_api = true;
    // The referrers endpoint answers only after this long (or at shutdown).
    std::chrono::milliseconds referrers_stall{0};
    // "basic", "bearer" or empty (anonymous).
    std::string auth;
    std::string user = "alice";
    std::string password = "s3cret";
    // Lifetime of the Bearer tokens handed out, in seconds.
    int token_expires_in = 300;
  };
  // Called before the registry's own handling; returning true means the hook
  // answered.
  using Hook = std::function<bool(const httplib::Request&, httplib::Response&)>;

  explicit FakeRegistry(Options opts);
  FakeRegistry() : FakeRegistry(Options{}) {}
  ~FakeRegistry();

  // "127.0.0.1:<port>".
  std::string host() const;
  // Stores a manifest by its digest and, when given, a tag; returns the digest.
  std::string Put(const std::string& repo, const std::string& bytes, const std::string& media_type,
                  const std::string& tag = "");
  void SetHook(Hook hook);
  // "METHOD /path?query", in arrival order.
  std::vector<std::string> Requests() const;
  // Authorization headers received, in arrival order.
  std::vector<std::string> Authorizations() const;
  // Ends stalls now.
  void Release();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Debian's `docker-registry serve` on a free port of 127.0.0.1 with its own
// storage, killed when the object goes away.
class RealRegistry {
 public:
  // Empty when the server program is not installed.
  static std::string Binary();
  // With a user, the registry requires that login (htpasswd, made with the
  // `htpasswd` program, which must then be installed).
  base::Status Start(std::optional<std::pair<std::string, std::string>> login = std::nullopt);
  ~RealRegistry();

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // Uploads through the registry's HTTP API; return the digest.
  base::Result<std::string> PutBlob(const std::string& repo, const std::string& bytes);
  base::Result<std::string> PutManifest(const std::string& repo, const std::string& reference,
                                        const std::string& bytes, const std::string& media_type);

 private:
  std::optional<base::TempDir> dir_;
  std::optional<std::pair<std::string, std::string>> login_;
  int port_ = 0;
  int pid_ = -1;
};

// A minimal image manifest whose config has `config_type` (and whose
// artifactType is `artifact_type` when not empty), optionally with a subject.
std::string ImageManifest(const std::string& config_type, const std::string& config_digest,
                          const std::string& artifact_type = "",
                          const std::string& subject_digest = "", long long subject_size = 0);

// A free TCP port on 127.0.0.1.
base::Result<int> FreePort();

}  // namespace qb::fakeregistry
