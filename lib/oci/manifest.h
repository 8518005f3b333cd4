// OCI and Docker manifests, indexes and content descriptors.
//
//   auto m = TRY(oci::ParseManifest(bytes));     // image manifest or index
//   std::string type = oci::ArtifactType(bytes); // artifactType, else config type
//   std::string json = oci::DescriptorJson(m.manifests[0]);
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace oci {

inline constexpr std::string_view kOCIManifest = "application/vnd.oci.image.manifest.v1+json";
inline constexpr std::string_view kOCIIndex = "application/vnd.oci.image.index.v1+json";
inline constexpr std::string_view kDockerManifest =
    "application/vnd.docker.distribution.manifest.v2+json";
inline constexpr std::string_view kDockerManifestList =
    "application/vnd.docker.distribution.manifest.list.v2+json";
inline constexpr std::string_view kOCIEmpty = "application/vnd.oci.empty.v1+json";

struct Platform {
  std::string architecture;
  std::string os;
  std::string os_version;
  std::vector<std::string> os_features;
  std::string variant;
  std::vector<std::string> features;
};

struct Descriptor {
  std::string media_type;
  long long size = 0;
  std::string digest;
  std::string data;  // base64, as written
  std::vector<std::string> urls;
  std::map<std::string, std::string> annotations;
  std::optional<Platform> platform;
  std::string artifact_type;
};

// An image manifest or an index: the members of both, the absent ones empty.
struct Manifest {
  int schema_version = 0;
  std::string media_type;
  std::string artifact_type;
  std::optional<Descriptor> config;
  std::vector<Descriptor> layers;
  std::vector<Descriptor> manifests;
  std::optional<Descriptor> subject;
  std::map<std::string, std::string> annotations;
};

// Fails on anything that is not a JSON object of that shape.
base::Result<Manifest> ParseManifest(std::string_view bytes);

// The manifest's `artifactType` when not empty, else its config's media
// type; empty for an index or an unparsable document.
std::string ArtifactType(std::string_view bytes);

// The descriptor as JSON, members in the order mediaType, size, digest,
// data, urls, annotations, platform, artifactType (the last five omitted when
// empty), annotation keys sorted.
std::string DescriptorJson(const Descriptor& d);

}  // namespace oci
