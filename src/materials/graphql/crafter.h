// GRAPHQL_SPEC: a GraphQL schema in the schema definition language, checked
// for its syntax, stored through the upload step and annotated with its
// number of type definitions and the names of the directives it defines.
//
//   auto c = TRY(NewGraphQLCrafter(material, backend, logger));
//   auto res = TRY(c->Craft(ctx, "schema.graphql"));
#pragma once

#include <memory>
#include <string_view>

#include "materials/crafter.h"
#include "materials/crafter_common.h"

namespace qb::materials {

inline constexpr std::string_view kAnnotationGraphQLTypeCount =
    "quillbeam.material.graphql.type_count";
inline constexpr std::string_view kAnnotationGraphQLDirectives =
    "quillbeam.material.graphql.directives";

class GraphQLCrafter : public Craftable {
 public:
  GraphQLCrafter(CrafterCommon common, api::CASBackend backend)
      : common_(std::move(common)), backend_(std::move(backend)) {}
  base::Result<CraftResult> Craft(const Context& ctx, std::string_view path) override;

 private:
  CrafterCommon common_;
  api::CASBackend backend_;
};

// Refuses another kind with "material type is not GRAPHQL_SPEC format".
base::Result<std::unique_ptr<GraphQLCrafter>> NewGraphQLCrafter(const ContractMaterial& material,
                                                                const api::CASBackend& backend,
                                                                const base::Logger& logger);

}  // namespace qb::materials
