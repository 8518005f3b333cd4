// OPENAPI_SPEC: an OpenAPI 3.x or Swagger 2.0 description in JSON or YAML,
// validated against the OpenAPI schemas (3.2, 3.1, 3.0, 2.0; strictly
// unless told otherwise), stored through the upload step and annotated with
// its spec version, title and version.
//
//   auto c = TRY(NewOpenAPICrafter(material, backend, logger,
//                                  {WithOpenAPINoStrictValidation(true)}));
//   auto res = TRY(c->Craft(ctx, "openapi.yaml"));
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "materials/crafter.h"
#include "materials/crafter_common.h"

namespace qb::materials {

inline constexpr std::string_view kAnnotationAPISpecVersion = "quillbeam.material.api.spec_version";
inline constexpr std::string_view kAnnotationAPIName = "quillbeam.material.api.name";
inline constexpr std::string_view kAnnotationAPIVersion = "quillbeam.material.api.version";
inline constexpr std::string_view kAnnotationAPIProtocol = "quillbeam.material.api.protocol";

class OpenAPICrafter : public Craftable {
 public:
  OpenAPICrafter(CrafterCommon common, api::CASBackend backend)
      : common_(std::move(common)), backend_(std::move(backend)) {}
  base::Result<CraftResult> Craft(const Context& ctx, std::string_view path) override;

  // When set, a schema failure is logged as a warning and crafting goes on.
  bool no_strict_validation = false;

 private:
  CrafterCommon common_;
  api::CASBackend backend_;
};

using OpenAPIOption = std::function<void(OpenAPICrafter&)>;
OpenAPIOption WithOpenAPINoStrictValidation(bool no_strict);

// Refuses another kind with "material type is not OPENAPI_SPEC format".
base::Result<std::unique_ptr<OpenAPICrafter>> NewOpenAPICrafter(
    const ContractMaterial& material, const api::CASBackend& backend, const base::Logger& logger,
    const std::vector<OpenAPIOption>& options = {});

}  // namespace qb::materials
