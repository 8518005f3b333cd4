// The framework applicability commands of product versions: describe the
// matrix of every attached framework, set or reset the defaults or one
// project's state for one framework, and remove a framework. Each change
// reads the whole matrix, merges one change in and writes it back in one
// request (or writes nothing when nothing would change); the write carries
// no revision, so concurrent edits of one version are last-writer-wins.
//
//   platform::ProductVersionApplicabilitySet set(opts, "shop", "v1", "soc2", "api",
//                                                {.state = "applicable"});
//   auto r = TRY(set.Run(ctx));   // none when the call attached the framework
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/applicability.h"
#include "platform/applicability_names.h"
#include "platform/options.h"

namespace qb::platform {

// The framework named exactly `name` ("framework %q not found. Attached
// frameworks of product version %q: ..." when the backend knows none).
base::Result<backend::v1::Framework> DescribeFrameworkByName(
    const base::Context& ctx, const platformapi::FrameworksServiceClient& frameworks,
    const backend::v1::ProductVersion& version, const std::string& name);

class ProductVersionApplicabilityDescribe {
 public:
  ProductVersionApplicabilityDescribe(const ActionOpts& cfg, std::string product,
                                      std::string version)
      : cfg_(cfg), product_(std::move(product)), version_(std::move(version)) {}
  base::Result<ProductVersionApplicabilityResult> Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
  std::string product_, version_;
};

class ProductVersionApplicabilitySet {
 public:
  // An empty project sets the product-level defaults.
  ProductVersionApplicabilitySet(const ActionOpts& cfg, std::string product, std::string version,
                                 std::string framework, std::string project,
                                 ApplicabilitySetOpts opts)
      : cfg_(cfg),
        product_(std::move(product)),
        version_(std::move(version)),
        framework_(std::move(framework)),
        project_(std::move(project)),
        opts_(std::move(opts)) {}
  // None when the framework was not attached and this call attached it.
  base::Result<std::optional<ProductVersionApplicabilityResult>> Run(
      const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
  std::string product_, version_, framework_, project_;
  ApplicabilitySetOpts opts_;
};

class ProductVersionApplicabilityReset {
 public:
  ProductVersionApplicabilityReset(const ActionOpts& cfg, std::string product, std::string version,
                                   std::string framework, std::string project)
      : cfg_(cfg),
        product_(std::move(product)),
        version_(std::move(version)),
        framework_(std::move(framework)),
        project_(std::move(project)) {}
  base::Result<ProductVersionApplicabilityResult> Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
  std::string product_, version_, framework_, project_;
};

class ProductVersionApplicabilityRemove {
 public:
  ProductVersionApplicabilityRemove(const ActionOpts& cfg, std::string product, std::string version,
                                    std::string framework)
      : cfg_(cfg),
        product_(std::move(product)),
        version_(std::move(version)),
        framework_(std::move(framework)) {}
  // None after a detach; the whole matrix when the framework was not attached.
  base::Result<std::optional<ProductVersionApplicabilityResult>> Run(
      const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
  std::string product_, version_, framework_;
};

}  // namespace qb::platform
