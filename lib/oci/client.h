// A client of OCI distribution registries: manifest descriptors and bytes,
// and the referrers of a manifest, with the registries' Basic and Bearer
// token logins.
//
//   oci::Client client({.keychain = oci::DefaultKeychain()});
//   auto ref = TRY(oci::Reference::Parse("ghcr.io/org/app:1.0"));
//   oci::Fetched m = TRY(client.Get(ref));   // m.descriptor.digest, m.bytes
//
// Registries are reached over HTTPS with the system's roots; loopback hosts
// (localhost, 127.0.0.0/8, [::1]) over plain HTTP, as container tools do.
// Credentials and tokens go only to the registry they belong to and to the
// token service it names, never across a redirect to another host. Every
// call takes an optional stop token; a stopped call ends within a fraction of
// a second with kErrCanceled.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "oci/keychain.h"
#include "oci/manifest.h"
#include "oci/reference.h"

namespace oci {

// Body limits: a registry cannot make a client hold more than this.
inline constexpr size_t kMaxManifestBytes = 4 << 20;
inline constexpr size_t kMaxTokenBytes = 1 << 20;
inline constexpr size_t kMaxErrorBytes = 64 << 10;

// "request canceled": a call stopped through its stop token.
extern const base::Error kErrCanceled;

// The payload of a registry's refusal: "METHOD URL: CODE: message" with the
// codes of the answer's error list, or "METHOD URL: unexpected status code
// N" when it has none.
struct RegistryError {
  struct Code {
    std::string code;
    std::string message;
  };
  std::string method;
  std::string url;
  long status = 0;
  std::vector<Code> errors;
};

struct ClientOptions {
  // Null: every registry anonymously.
  std::shared_ptr<const Keychain> keychain;
  std::chrono::milliseconds connect_timeout{10'000};
  // Per request, so a silent registry cannot stall the caller.
  std::chrono::milliseconds request_timeout{60'000};
  std::string user_agent = "oci-client/1";
  base::Logger logger;
};

struct Fetched {
  Descriptor descriptor;  // media type, size and digest of `bytes`
  std::string bytes;
};

// Safe for concurrent use; connections are kept and reused.
class Client {
 public:
  explicit Client(ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The descriptor of the manifest or index that `ref` names, from a HEAD
  // request; when the registry gives no digest, from the fetched bytes.
  base::Result<Descriptor> Head(const Reference& ref, std::stop_token stop = {}) const;

  // The raw manifest or index. The digest is the registry's
  // Docker-Content-Digest when it gives one (checked against the bytes),
  // else the SHA-256 of the bytes; bytes fetched by digest must hash to it.
  base::Result<Fetched> Get(const Reference& ref, std::stop_token stop = {}) const;

  // The index of the manifests that refer to `digest` in the repository of
  // `repo`: the referrers API, else the referrers tag ("sha256-<hex>"), else
  // an empty index.
  base::Result<std::string> Referrers(const Reference& repo, std::string_view digest,
                                      std::stop_token stop = {}) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace oci
