// Projects attached to product versions: each pinned to one project
// version or tracking the project's latest. The backend takes the whole
// list in one EditVersion, so each action reads the version, computes the
// new list and sends it complete, resending what it does not change. The
// write carries no revision: concurrent edits of one version are
// last-writer-wins.
//
//   platform::ProductVersionAttachProject a(opts, "shop", "v1", "api", std::nullopt, true);
//   auto r = TRY(a.Run(ctx));   // r.version->projects: api tracking its latest
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/options.h"
#include "platform/products.h"

namespace qb::platform {

class ProductVersionAttachProject {
 public:
  ProductVersionAttachProject(const ActionOpts& cfg, std::string product, std::string version,
                              std::string project, std::optional<std::string> project_version,
                              bool track_latest)
      : cfg_(cfg),
        product_(std::move(product)),
        version_(std::move(version)),
        project_(std::move(project)),
        project_version_(std::move(project_version)),
        track_latest_(track_latest) {}
  base::Result<ProductVersionDescribeResult> Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
  std::string product_, version_, project_;
  std::optional<std::string> project_version_;
  bool track_latest_;
};

// Frameworks attached to a product version; the backend applies the change
// shortly after the call, as the logged line says.
class ProductVersionAttachFramework {
 public:
  ProductVersionAttachFramework(const ActionOpts& cfg, std::string product, std::string version,
                                std::string framework)
      : cfg_(cfg),
        product_(std::move(product)),
        version_(std::move(version)),
        framework_(std::move(framework)) {}
  base::Status Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
  std::string product_, version_, framework_;
};

class ProductVersionDetachFramework {
 public:
  ProductVersionDetachFramework(const ActionOpts& cfg, std::string product, std::string version,
                                std::string framework)
      : cfg_(cfg),
        product_(std::move(product)),
        version_(std::move(version)),
        framework_(std::move(framework)) {}
  base::Status Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
  std::string product_, version_, framework_;
};

class ProductVersionDetachProject {
 public:
  ProductVersionDetachProject(const ActionOpts& cfg, std::string product, std::string version,
                              std::string project)
      : cfg_(cfg),
        product_(std::move(product)),
        version_(std::move(version)),
        project_(std::move(project)) {}
  base::Result<ProductVersionDescribeResult> Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
  std::string product_, version_, project_;
};

}  // namespace qb::platform
