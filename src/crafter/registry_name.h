// Registry names as image references spell them, normalised one way for
// every caller that compares or contacts registries.
//
//   NormalizeRegistryName("")            // "index.docker.io"
//   NormalizeRegistryName("docker.io")   // "index.docker.io"
//   NormalizeRegistryName("ghcr.io:443") // "ghcr.io:443"
//   NormalizeRegistryName("https://x")   // error: not a bare authority
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qb::crafter {

inline constexpr std::string_view kDefaultRegistry = "index.docker.io";
inline constexpr std::string_view kDefaultRegistryAlias = "docker.io";

// The name must be an RFC 3986 authority (host and optional port, nothing
// more); the empty name and the short alias both become the default
// registry.
base::Result<std::string> NormalizeRegistryName(std::string_view name);

}  // namespace qb::crafter
