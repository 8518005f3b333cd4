// Constants stamped in by the build, and the product's fixed names.
//
//   if (IsDevBuild()) ...;          // version "dev"
//   CLIVersion()                    // "1.2.3-oss": the version header value
#pragma once

#include <string>

namespace qb::frame {

// The version of this build ("dev" for a development build).
const std::string& Version();
// Short lower-case edition code.
const std::string& Edition();
// Version, "-" and the edition code.
std::string CLIVersion();
bool IsDevBuild();

// The product's web domain, used in every identifier that embeds one.
inline constexpr const char* kProductDomain = "quillbeam.dev";
inline constexpr const char* kDefaultControlPlane = "api.cp.quillbeam.dev:443";
inline constexpr const char* kDefaultArtifactCAS = "api.cas.quillbeam.dev:443";
inline constexpr const char* kDefaultPlatform = "api.platform.quillbeam.dev:443";
inline constexpr const char* kCommandReferenceURL = "https://docs.quillbeam.dev/cli-reference";

}  // namespace qb::frame
