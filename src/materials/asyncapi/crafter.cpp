#include "materials/asyncapi/crafter.h"

#include <algorithm>

#include "base/files.h"
#include "materials/openapi/crafter.h"
#include "materials/readers/document_tree.h"
#include "materials/schemavalidators/schemavalidators.h"
#include "materials/upload.h"

namespace qb::materials {
namespace {

using jsonschema::Kind;

base::Error NotAsyncAPI(const base::Error& cause) {
  return RefusedAsNotOfKind("invalid AsyncAPI spec file", cause);
}

// The protocol of the first server, by name in byte order, that has one.
std::string FirstServerProtocol(jsonschema::Instance doc) {
  jsonschema::Instance servers = ValueAt(doc, {"servers"});
  if (!servers.Valid() || servers.GetKind() != Kind::kObject) return "";
  std::vector<size_t> order(servers.Size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return servers.Key(a) < servers.Key(b); });
  for (size_t i : order) {
    if (std::string protocol = StringAt(servers.Member(i), {"protocol"}); !protocol.empty())
      return protocol;
  }
  return "";
}

}  // namespace

AsyncAPIOption WithAsyncAPINoStrictValidation(bool no_strict) {
  return [no_strict](AsyncAPICrafter& c) { c.no_strict_validation = no_strict; };
}

base::Result<std::unique_ptr<AsyncAPICrafter>> NewAsyncAPICrafter(
    const ContractMaterial& material, const api::CASBackend& backend, const base::Logger& logger,
    const std::vector<AsyncAPIOption>& options) {
  if (material.type() != workflowcontract::v1::CraftingSchema::Material::ASYNCAPI_SPEC) {
    return base::Fail("material type is not AsyncAPI spec");
  }
  auto crafter = std::make_unique<AsyncAPICrafter>(CrafterCommon{logger, material}, backend);
  for (const auto& o : options) o(*crafter);
  return crafter;
}

base::Result<CraftResult> AsyncAPICrafter::Craft(const Context& ctx, std::string_view path) {
  const base::Logger& log = common_.logger;
  log.Debug("decoding AsyncAPI spec file", {{"path", path}});
  auto bytes = base::ReadFile(std::string(path));
  if (!bytes) {
    return base::Fail(
        base::Wrap("can't open the file",
                   base::Error::Join({bytes.error(), kErrUnexpectedMaterialType}, " - ")));
  }
  auto tree = DecodeJSONOrYAML(*bytes);
  // The tree holds its own texts; the file's bytes would sit beside it.
  std::string().swap(*bytes);
  if (!tree) {
    log.Debug("error decoding file", {{"error", tree.error()}});
    return base::Fail(NotAsyncAPI(tree.error()));
  }
  const jsonschema::Instance doc = tree->Root();
  const jsonschema::Instance version = ValueAt(doc, {"asyncapi"});
  if (!version.Valid() || version.GetKind() != Kind::kString) {
    return base::Fail(NotAsyncAPI(base::Error::New("no \"asyncapi\" version text")));
  }

  if (auto valid = schemavalidators::ValidateAsyncAPI(doc); !valid) {
    if (!no_strict_validation) {
      log.Debug("error validating AsyncAPI spec", {{"error", valid.error()}});
      log.Info("you can disable strict validation to skip schema validation");
      return base::Fail(NotAsyncAPI(valid.error()));
    }
    log.Warn("error validating AsyncAPI spec, strict validation disabled, continuing",
             {{"error", valid.error()}});
  }

  auto m = TRY(UploadAndCraft(ctx, common_.input, backend_, std::string(path), log));
  auto& annotations = *m.mutable_annotations();
  if (std::string spec = StringAt(doc, {"asyncapi"}); !spec.empty())
    annotations[std::string(kAnnotationAPISpecVersion)] = spec;
  if (std::string name = StringAt(doc, {"info", "title"}); !name.empty())
    annotations[std::string(kAnnotationAPIName)] = name;
  if (std::string v = StringAt(doc, {"info", "version"}); !v.empty())
    annotations[std::string(kAnnotationAPIVersion)] = v;
  if (std::string protocol = FirstServerProtocol(doc); !protocol.empty())
    annotations[std::string(kAnnotationAPIProtocol)] = protocol;
  CraftResult res;
  res.material = std::move(m);
  return res;
}

}  // namespace qb::materials
