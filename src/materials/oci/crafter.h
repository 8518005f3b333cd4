// CONTAINER_IMAGE: a registry reference or a local OCI image layout
// ("dir" or "dir@sha256:..."), recorded as repository name, manifest digest,
// tag, whether "latest" points at the same digest, and a signature found
// beside it (a cosign ".sig" tag or a cosign/notary referrer). Nothing is
// uploaded.
//
//   OCIImageCrafter c(CrafterCommon{logger, material}, keychain);
//   auto res = TRY(c.Craft(ctx, "ghcr.io/org/app:1.0"));
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "materials/crafter.h"
#include "materials/crafter_common.h"
#include "oci/client.h"

namespace qb::materials {

inline constexpr std::string_view kCosignSignatureType =
    "application/vnd.dev.cosign.simplesigning.v1+json";
inline constexpr std::string_view kNotarySignatureType = "application/vnd.cncf.notary.signature";

struct ContainerSignatureInfo {
  std::string digest;
  std::string provider;  // "cosign" or "notary"
  std::string payload;   // standard base64
};

struct OCIImageOptions {
  // Empty: no check.
  std::string artifact_type_validation;
  // The registry of references that name none, and the client's limits.
  oci::ParseOptions parse;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds request_timeout{60'000};
};
using OCIImageOption = std::function<void(OCIImageOptions&)>;
OCIImageOption WithArtifactTypeValidation(std::string artifact_type);
// For tests and tools: another default registry and shorter time-outs.
OCIImageOption WithRegistryOptions(oci::ParseOptions parse, std::chrono::milliseconds timeout);

class OCIImageCrafter : public Craftable {
 public:
  // A null keychain reaches registries anonymously.
  OCIImageCrafter(CrafterCommon common, std::shared_ptr<const oci::Keychain> keychain,
                  const std::vector<OCIImageOption>& opts = {});
  base::Result<CraftResult> Craft(const Context& ctx, std::string_view value) override;

 private:
  base::Result<CraftResult> CraftFromLayout(const std::string& path, const std::string& digest);
  // Runs `meanwhile` on the calling thread while the two lookups race.
  std::optional<ContainerSignatureInfo> CheckForSignature(const oci::Reference& ref,
                                                          const oci::Descriptor& desc,
                                                          const std::function<void()>& meanwhile);
  std::optional<ContainerSignatureInfo> CheckForSignatureTag(const oci::Reference& ref,
                                                             const oci::Descriptor& desc,
                                                             std::stop_token stop) const;
  std::optional<ContainerSignatureInfo> CheckForSignatureReferrers(const oci::Reference& ref,
                                                                   const oci::Descriptor& desc,
                                                                   std::stop_token stop) const;
  bool IsLatestTag(const oci::Reference& ref, const std::string& digest) const;
  CraftResult Material(const std::string& name, const std::string& digest, const std::string& tag,
                       const std::optional<ContainerSignatureInfo>& sig,
                       std::optional<bool> has_latest) const;

  CrafterCommon common_;
  std::shared_ptr<const oci::Keychain> keychain_;
  OCIImageOptions opts_;
  std::unique_ptr<oci::Client> client_;
};

// Whether guessing CONTAINER_IMAGE for `value` makes sense: not for an
// existing file or a directory that is no OCI layout, which would otherwise
// be looked up on the public default registry ("report.json" is a valid
// reference there).
bool MayBeContainerImage(std::string_view value);

std::unique_ptr<OCIImageCrafter> NewOCIImageCrafter(const ContractMaterial& material,
                                                    std::shared_ptr<const oci::Keychain> keychain,
                                                    const base::Logger& logger,
                                                    const std::vector<OCIImageOption>& opts = {});

}  // namespace qb::materials
