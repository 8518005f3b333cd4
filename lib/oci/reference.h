// OCI image references: "[registry/]path[:tag][@digest]", with the Docker
// defaults filled in (registry "index.docker.io", "library/" before a
// one-segment path on it).
//
//   auto ref = TRY(oci::ParseReference("alpine:3.20"));
//   ref.FullName();   // "index.docker.io/library/alpine"
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace oci {

struct Reference {
  std::string registry;    // "index.docker.io", "ghcr.io", "localhost:5000"
  std::string repository;  // "library/alpine"
  std::string tag;         // empty when none was given
  std::string digest;      // "sha256:<hex>", empty when none was given

  // "registry/repository", without tag or digest.
  std::string FullName() const { return registry + "/" + repository; }
};

// Fails with a message naming the part that is malformed.
base::Result<Reference> ParseReference(std::string_view text);

}  // namespace oci
