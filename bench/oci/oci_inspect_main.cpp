// Prints the digest of an image: from a registry, from an OCI layout, or
// through the container-image crafter's whole registry path (descriptor,
// latest tag, both signature lookups). bench/oci/run.sh times it.
//
//   qb-oci-inspect ref 127.0.0.1:5000/app:1.0
//   qb-oci-inspect layout ./img[@sha256:...]
//   qb-oci-inspect craft 127.0.0.1:5000/app:1.0
#include <cstdio>
#include <string>

#include "materials/oci/crafter.h"
#include "oci/client.h"
#include "oci/layout.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: qb-oci-inspect ref|layout|craft VALUE\n");
    return 2;
  }
  const std::string mode = argv[1], value = argv[2];
  auto fail = [](const base::Error& e) {
    std::fprintf(stderr, "%s\n", e.Message().c_str());
    return 1;
  };
  if (mode == "ref") {
    auto ref = oci::Reference::Parse(value);
    if (!ref) return fail(ref.error());
    oci::Client client({.keychain = oci::DefaultKeychain()});
    auto got = client.Get(*ref);
    if (!got) return fail(got.error());
    std::printf("%s\n", got->descriptor.digest.c_str());
    return 0;
  }
  if (mode == "layout") {
    auto layout = oci::Layout::Open(value);
    if (!layout) return fail(layout.error());
    auto index = layout->Index();
    if (!index) return fail(index.error());
    for (const auto& d : index->manifests) std::printf("%s\n", d.digest.c_str());
    return 0;
  }
  if (mode == "craft") {
    qb::api::ContractMaterial material;
    material.set_type(workflowcontract::v1::CraftingSchema::Material::CONTAINER_IMAGE);
    material.set_name("image");
    auto crafter = qb::materials::NewOCIImageCrafter(material, oci::DefaultKeychain(), {});
    auto res = crafter->Craft({}, value);
    if (!res) return fail(res.error());
    const auto& img = res->material.container_image();
    std::printf("%s latest=%s signature=%s\n", img.digest().c_str(),
                img.has_latest_tag().value() ? "true" : "false",
                img.signature_provider().empty() ? "none" : img.signature_provider().c_str());
    return 0;
  }
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
