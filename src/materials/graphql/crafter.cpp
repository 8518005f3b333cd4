#include "materials/graphql/crafter.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/files.h"
#include "graphql/graphql.h"
#include "materials/upload.h"

namespace qb::materials {

base::Result<std::unique_ptr<GraphQLCrafter>> NewGraphQLCrafter(const ContractMaterial& material,
                                                                const api::CASBackend& backend,
                                                                const base::Logger& logger) {
  if (material.type() != workflowcontract::v1::CraftingSchema::Material::GRAPHQL_SPEC) {
    return base::Fail("material type is not GRAPHQL_SPEC format");
  }
  return std::make_unique<GraphQLCrafter>(CrafterCommon{logger, material}, backend);
}

base::Result<CraftResult> GraphQLCrafter::Craft(const Context& ctx, std::string_view path) {
  const base::Logger& log = common_.logger;
  log.Debug("decoding GraphQL SDL file", {{"path", path}});
  auto bytes = base::ReadFile(std::string(path));
  if (!bytes) return base::Fail(base::Wrap("can't open the file", bytes.error()));
  auto doc = graphql::ParseSchema(*bytes, path);
  if (!doc) {
    log.Debug("error decoding file", {{"error", doc.error()}});
    return base::Fail(RefusedAsNotOfKind("invalid GraphQL SDL file", doc.error()));
  }
  auto m = TRY(UploadAndCraft(ctx, common_.input, backend_, std::string(path), log));
  long long types = 0;
  std::vector<std::string> directives;
  for (const graphql::Definition& d : doc->definitions) {
    if (d.IsType()) ++types;
    if (d.kind == graphql::DefinitionKind::kDirective) directives.push_back(d.name);
  }
  auto& annotations = *m.mutable_annotations();
  annotations[std::string(kAnnotationGraphQLTypeCount)] = std::to_string(types);
  if (!directives.empty()) {
    std::sort(directives.begin(), directives.end());
    std::string joined;
    for (const auto& name : directives) joined += (joined.empty() ? "" : ",") + name;
    annotations[std::string(kAnnotationGraphQLDirectives)] = joined;
  }
  CraftResult res;
  res.material = std::move(m);
  return res;
}

}  // namespace qb::materials
