#include "materials/evidence/crafter.h"

#include <optional>
#include <thread>

#include "base/files.h"
#include "base/hash.h"
#include "base/tasks.h"
#include "materials/evidence/envelope.h"
#include "materials/readers/file_stream.h"
#include "materials/readers/json_value.h"
#include "materials/upload.h"

namespace qb::materials {

namespace {

// From this size on the digest is taken on another thread while the text
// is parsed.
constexpr size_t kDigestBesideParse = size_t(1) << 20;

}  // namespace

base::Result<std::unique_ptr<EvidenceCrafter>> NewEvidenceCrafter(const ContractMaterial& material,
                                                                  const api::CASBackend& backend,
                                                                  const base::Logger& logger) {
  if (material.type() != workflowcontract::v1::CraftingSchema::Material::EVIDENCE) {
    return base::Fail("material type is not evidence");
  }
  return std::make_unique<EvidenceCrafter>(CrafterCommon{logger, material}, backend);
}

base::Result<CraftResult> EvidenceCrafter::Craft(const Context& ctx, std::string_view path) {
  CraftResult res;
  // A JSON evidence is read once: its mapped text gives the digest and the
  // value the policies evaluate, and the envelope is looked up in that
  // value. Only a text the value cannot judge is parsed again, for the
  // envelope alone.
  std::optional<base::Result<EvidenceEnvelope>> envelope;
  std::vector<UploadOption> upload;
  if (auto file = base::MappedFile::Open(std::string(path)); file && !file->bytes().empty()) {
    const std::string_view bytes = file->bytes();
    auto read = std::make_shared<ReadContent>();
    std::jthread digest;
    if (bytes.size() >= kDigestBesideParse && base::UsableProcessors() > 1)
      digest = std::jthread([&read, bytes] { read->digest = "sha256:" + base::Sha256Hex(bytes); });
    if (std::optional<rego::Value> value = ReadJSONValue(bytes)) {
      if (auto env = EnvelopeOfValue(*value)) envelope = std::move(*env);
      res.document = std::move(*value);
    }
    if (!envelope) envelope = ParseEvidenceEnvelope(bytes);
    if (digest.joinable()) {
      digest.join();
    } else {
      read->digest = "sha256:" + base::Sha256Hex(bytes);
    }
    upload.push_back(WithReadContent(std::move(read)));
  }
  res.material =
      TRY(UploadAndCraft(ctx, common_.input, backend_, std::string(path), common_.logger, upload));
  LiftAnnotations(std::string(path), std::move(envelope), res.material);
  return res;
}

void EvidenceCrafter::LiftAnnotations(const std::string& path,
                                      std::optional<base::Result<EvidenceEnvelope>> env,
                                      CraftedMaterial& material) const {
  const auto& log = common_.logger;
  if (!env) {
    auto file = FileStream::Open(path);
    if (!file) {
      log.Debug("failed to read evidence file for annotation extraction",
                {{"error", file.error()}});
      return;
    }
    try {
      env = ParseEvidenceEnvelope(**file);
    } catch (const std::ios_base::failure&) {
      log.Debug("failed to read evidence file for annotation extraction",
                {{"error", (*file)->ReadError()}});
      return;
    }
  }
  if (!*env) {
    log.Debug("evidence is not valid JSON, skipping annotation extraction",
              {{"error", env->error()}});
    return;
  }
  const EvidenceEnvelope& found = **env;
  const std::string& id = found.evidence_id.empty() ? found.id : found.evidence_id;
  if (id.empty() || !found.has_data) {
    log.Debug(
        "evidence JSON does not have required id and data fields, skipping annotation extraction");
    return;
  }
  auto& ann = *material.mutable_annotations();
  ann[std::string(kAnnotationEvidenceID)] = id;
  if (!found.schema.empty()) ann[std::string(kAnnotationEvidenceSchema)] = found.schema;
  log.Debug("extracted evidence annotations", {{"id", id}, {"schema", found.schema}});
}

}  // namespace qb::materials
