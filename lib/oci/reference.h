// OCI image references: "[registry/]path[:tag][@digest]", with the Docker
// defaults filled in (registry "index.docker.io", "library/" before a
// one-segment path on it).
//
//   auto ref = TRY(oci::Reference::Parse("alpine:3.20"));
//   ref.FullName();   // "index.docker.io/library/alpine"
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace oci {

class Reference {
 public:
  // Fails with "could not parse reference: <text>: <the malformed part>".
  static base::Result<Reference> Parse(std::string_view text);

  const std::string& registry() const { return registry_; }      // "index.docker.io"
  const std::string& repository() const { return repository_; }  // "library/alpine"
  const std::string& tag() const { return tag_; }                // empty when none was given
  const std::string& digest() const { return digest_; }          // empty when none was given
  // "registry/repository", without tag or digest.
  std::string FullName() const { return registry_ + "/" + repository_; }

 private:
  std::string registry_;
  std::string repository_;
  std::string tag_;
  std::string digest_;
};

}  // namespace oci
