#include "materials/prinfo/crafter.h"

#include "base/files.h"
#include "materials/prinfo/prinfo.h"
#include "materials/upload.h"

namespace qb::materials {

base::Result<std::unique_ptr<QuillbeamPRInfoCrafter>> NewQuillbeamPRInfoCrafter(
    const ContractMaterial& material, const api::CASBackend& backend, const base::Logger& logger) {
  if (material.type() != workflowcontract::v1::CraftingSchema::Material::QUILLBEAM_PR_INFO) {
    return base::Fail("material type is not quillbeam_pr_info");
  }
  return std::make_unique<QuillbeamPRInfoCrafter>(CrafterCommon{logger, material}, backend);
}

base::Result<CraftResult> QuillbeamPRInfoCrafter::Craft(const Context& ctx, std::string_view path) {
  const base::Logger& log = common_.logger;
  auto bytes = base::ReadFile(std::string(path));
  if (!bytes) return base::Fail(base::Wrap("can't open the file", bytes.error()));
  auto evidence = prinfo::ReadEvidence(*bytes);
  if (!evidence) {
    log.Debug("error decoding file", {{"error", evidence.error()}});
    return base::Fail(base::Wrap("invalid JSON format", evidence.error()));
  }
  // The normalised record is what is checked, against 1.3 whatever the
  // document's "schema" names: the collector has written 1.3 since the
  // author became an object.
  std::string normalised;
  try {
    normalised = prinfo::ToJson(evidence->data).dump();
  } catch (const std::exception& e) {
    return base::Fail(
        base::Wrap("failed to marshal data for validation", base::Error::New(e.what())));
  }
  auto tree = jsonschema::Document::Parse(std::move(normalised));
  if (!tree) return base::Fail(base::Wrap("failed to unmarshal data for validation", tree.error()));
  if (auto valid = prinfo::Validate((*tree)->Root(), "1.3"); !valid) {
    log.Debug("schema validation failed", {{"error", valid.error()}});
    return base::Fail(base::Wrap("PR info validation failed", valid.error()));
  }
  CraftResult res;
  res.material = TRY(UploadAndCraft(ctx, common_.input, backend_, std::string(path), log));
  return res;
}

}  // namespace qb::materials
