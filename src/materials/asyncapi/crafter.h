// ASYNCAPI_SPEC: an AsyncAPI 3.0 or 2.6 description in JSON or YAML,
// validated against the AsyncAPI schemas (strictly unless told otherwise),
// stored through the upload step and annotated with its spec version,
// title, version and the protocol of its first server by name.
//
//   auto c = TRY(NewAsyncAPICrafter(material, backend, logger));
//   auto res = TRY(c->Craft(ctx, "asyncapi.yaml"));
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "materials/crafter.h"
#include "materials/crafter_common.h"

namespace qb::materials {

class AsyncAPICrafter : public Craftable {
 public:
  AsyncAPICrafter(CrafterCommon common, api::CASBackend backend)
      : common_(std::move(common)), backend_(std::move(backend)) {}
  base::Result<CraftResult> Craft(const Context& ctx, std::string_view path) override;

  // When set, a schema failure is logged as a warning and crafting goes on.
  bool no_strict_validation = false;

 private:
  CrafterCommon common_;
  api::CASBackend backend_;
};

using AsyncAPIOption = std::function<void(AsyncAPICrafter&)>;
AsyncAPIOption WithAsyncAPINoStrictValidation(bool no_strict);

// Refuses another kind with "material type is not AsyncAPI spec".
base::Result<std::unique_ptr<AsyncAPICrafter>> NewAsyncAPICrafter(
    const ContractMaterial& material, const api::CASBackend& backend, const base::Logger& logger,
    const std::vector<AsyncAPIOption>& options = {});

}  // namespace qb::materials
