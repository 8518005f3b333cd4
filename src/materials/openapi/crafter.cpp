#include "materials/openapi/crafter.h"

#include <fmt/core.h>

#include <cstdlib>

#include "base/files.h"
#include "materials/readers/document_tree.h"
#include "materials/schemavalidators/schemavalidators.h"
#include "materials/upload.h"

namespace qb::materials {
namespace {

using jsonschema::Kind;

base::Error NotOpenAPI(const base::Error& cause) {
  return RefusedAsNotOfKind("invalid OpenAPI spec file", cause);
}

// Swagger 2.0 documents often write their version as a number; the schema
// wants the text, so a floating-point number becomes its one-decimal text.
// Only then is a JSON document copied into a tree of its own (reading it in
// place costs a third of the copy).
void SwaggerNumberToText(DocumentTree& tree) {
  if (const jsonschema::Document* json = tree.JSON()) {
    const jsonschema::Instance swagger = json->Root().Find("swagger");
    if (!swagger.Valid() || swagger.GetKind() != Kind::kNumber) return;
  }
  TreeValue* swagger = tree.Value().Member("swagger");
  if (swagger == nullptr || swagger->kind != Kind::kNumber || !swagger->is_float) return;
  swagger->kind = Kind::kString;
  swagger->text = fmt::format("{:.1f}", std::strtod(swagger->text.c_str(), nullptr));
  swagger->is_float = false;
}

}  // namespace

OpenAPIOption WithOpenAPINoStrictValidation(bool no_strict) {
  return [no_strict](OpenAPICrafter& c) { c.no_strict_validation = no_strict; };
}

base::Result<std::unique_ptr<OpenAPICrafter>> NewOpenAPICrafter(
    const ContractMaterial& material, const api::CASBackend& backend, const base::Logger& logger,
    const std::vector<OpenAPIOption>& options) {
  if (material.type() != workflowcontract::v1::CraftingSchema::Material::OPENAPI_SPEC) {
    return base::Fail("material type is not OPENAPI_SPEC format");
  }
  auto crafter = std::make_unique<OpenAPICrafter>(CrafterCommon{logger, material}, backend);
  for (const auto& o : options) o(*crafter);
  return crafter;
}

base::Result<CraftResult> OpenAPICrafter::Craft(const Context& ctx, std::string_view path) {
  const base::Logger& log = common_.logger;
  log.Debug("decoding OpenAPI spec file", {{"path", path}});
  auto bytes = base::ReadFile(std::string(path));
  if (!bytes) return base::Fail(base::Wrap("can't open the file", bytes.error()));
  auto tree = DecodeJSONOrYAML(*bytes);
  // The tree holds its own texts; the file's bytes would sit beside it.
  std::string().swap(*bytes);
  if (!tree) {
    log.Debug("error decoding file", {{"error", tree.error()}});
    return base::Fail(NotOpenAPI(tree.error()));
  }
  if (tree->Root().GetKind() != Kind::kObject) {
    return base::Fail(NotOpenAPI(base::Error::New("not an object")));
  }
  SwaggerNumberToText(*tree);
  const jsonschema::Instance openapi = tree->Root().Find("openapi");
  const jsonschema::Instance swagger = tree->Root().Find("swagger");
  const bool has_version = (openapi.Valid() && openapi.GetKind() == Kind::kString) ||
                           (swagger.Valid() && swagger.GetKind() == Kind::kString);
  if (!has_version) {
    return base::Fail(NotOpenAPI(base::Error::New("no \"openapi\" or \"swagger\" version text")));
  }

  if (auto valid = schemavalidators::ValidateOpenAPI(tree->Root()); !valid) {
    if (!no_strict_validation) {
      log.Info(
          "if the OpenAPI spec is valid but does not pass strict schema validation, consider "
          "using --no-strict-validation");
      return base::Fail(base::Wrap("invalid OpenAPI spec file", valid.error()));
    }
    log.Warn("OpenAPI spec validation failed but strict validation is disabled, continuing",
             {{"error", valid.error()}});
  }

  auto m = TRY(UploadAndCraft(ctx, common_.input, backend_, std::string(path), log));
  auto& annotations = *m.mutable_annotations();
  const jsonschema::Instance doc = tree->Root();
  std::string spec_version = StringAt(doc, {"openapi"});
  if (spec_version.empty()) spec_version = StringAt(doc, {"swagger"});
  if (!spec_version.empty()) annotations[std::string(kAnnotationAPISpecVersion)] = spec_version;
  if (std::string name = StringAt(doc, {"info", "title"}); !name.empty())
    annotations[std::string(kAnnotationAPIName)] = name;
  if (std::string version = StringAt(doc, {"info", "version"}); !version.empty())
    annotations[std::string(kAnnotationAPIVersion)] = version;
  CraftResult res;
  res.material = std::move(m);
  return res;
}

}  // namespace qb::materials
