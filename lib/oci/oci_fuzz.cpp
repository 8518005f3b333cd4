// Everything a registry or a layout hands the client: references, login
// challenges, manifests, indexes, login files.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "oci/challenge.h"
#include "oci/keychain.h"
#include "oci/manifest.h"
#include "oci/reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto ref = oci::Reference::Parse(in)) {
    (void)ref->String();
    (void)oci::Reference::Parse(ref->String());
  }
  (void)oci::Digest::Parse(in);
  (void)oci::NormalizeRegistryName(in);
  (void)oci::IsLoopbackRegistry(in);
  for (const auto& c : oci::ParseChallenges(in)) (void)c.params.size();
  if (auto m = oci::ParseManifest(in)) {
    for (const auto& d : m->manifests) (void)oci::DescriptorJson(d);
    if (m->config) (void)oci::DescriptorJson(*m->config);
  }
  (void)oci::ArtifactType(in);
  (void)oci::LookupLoginFile(in, "index.docker.io", {});
  return 0;
}
