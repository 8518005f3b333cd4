// Image references and digests in the grammar of the distribution
// specification: `[registry/]repository[:tag][@digest]`.
//
//   auto ref = TRY(oci::Reference::Parse("alpine"));
//   ref.FullName();   // "index.docker.io/library/alpine"
//   ref.tag();        // "latest"
//   auto d = TRY(oci::Digest::Parse("sha256:" + hex));   // sha256 64 / sha512 128 hex digits
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace oci {

inline constexpr std::string_view kDefaultRegistry = "index.docker.io";
inline constexpr std::string_view kDefaultRegistryAlias = "docker.io";
inline constexpr std::string_view kDefaultTag = "latest";

// The name must be an RFC 3986 authority (host and optional port, nothing
// more); the empty name and the short alias both become the default
// registry.
base::Result<std::string> NormalizeRegistryName(std::string_view name);

// True for hosts reached over plain HTTP: localhost, 127.0.0.0/8, [::1],
// with or without a port.
bool IsLoopbackRegistry(std::string_view registry);

// "alg:hex" with lower-case hex of the algorithm's length; no other
// algorithm is accepted, so the text is always safe in a path or URL.
class Digest {
 public:
  static base::Result<Digest> Parse(std::string_view text);
  // The digest of `bytes` under `algorithm` ("sha256" or "sha512").
  static Digest Of(std::string_view bytes, std::string_view algorithm = "sha256");

  const std::string& algorithm() const { return algorithm_; }
  const std::string& hex() const { return hex_; }
  std::string String() const { return algorithm_ + ":" + hex_; }
  bool operator==(const Digest&) const = default;

 private:
  std::string algorithm_;
  std::string hex_;
};

// The registry of references that name none, for the whole process:
// kDefaultRegistry unless a test points it at a fake registry, which it
// must do before any reference is parsed.
std::string DefaultRegistry();
void SetDefaultRegistryForTesting(std::string registry);

struct ParseOptions {
  std::string default_registry = DefaultRegistry();
};

// A tag or digest reference. With both a tag and a digest written, the
// digest identifies the object and the tag is kept for display only.
class Reference {
 public:
  // Fails with "could not parse reference: <text>" on anything outside the
  // grammar.
  static base::Result<Reference> Parse(std::string_view text, const ParseOptions& opts = {});

  const std::string& registry() const { return registry_; }
  const std::string& repository() const { return repository_; }
  // The written tag, or "latest" when neither a tag nor a digest was given.
  const std::string& tag() const { return tag_; }
  const std::string& digest() const { return digest_; }
  bool is_digest() const { return !digest_.empty(); }
  // What the manifest URL names: the digest, else the tag.
  const std::string& Identifier() const { return is_digest() ? digest_ : tag_; }
  // "registry/repository".
  std::string FullName() const { return registry_ + "/" + repository_; }
  // "registry/repository:tag" or "registry/repository@digest".
  std::string String() const;

 private:
  std::string registry_;
  std::string repository_;
  std::string tag_;
  std::string digest_;
};

}  // namespace oci
