#include "materials/cyclonedx/crafter.h"

#include <thread>

#include "base/files.h"
#include "base/gotext.h"
#include "base/hash.h"
#include "base/tasks.h"
#include "jsonschema/jsonschema.h"
#include "materials/cyclonedx/reader.h"
#include "materials/readers/file_stream.h"
#include "materials/readers/json_value.h"
#include "materials/schemavalidators/schemavalidators.h"
#include "materials/upload.h"
#include "oci/reference.h"

namespace qb::materials {
namespace {

constexpr std::string_view kAnnotationVulnerabilities =
    "quillbeam.material.sbom.vulnerabilities_report";
constexpr std::string_view kTrivyRepoDigest = "aquasecurity:trivy:RepoDigest";

// From this size on, a bill's digest and its inline copy are taken on other
// threads beside the parse and the schema check; below it, starting a
// thread costs more than reading the file again.
constexpr size_t kReadBesideParse = size_t(1) << 20;

base::Error NotABill(const base::Error& cause) {
  return RefusedAsNotOfKind("invalid cyclonedx sbom file", cause);
}

using MainComponent = attestation::v1::Attestation::Material::SBOMArtifact::MainComponent;

base::Result<MainComponent> ExtractMainComponent(const cyclonedx::Component& c) {
  std::string version = c.version;
  if (version.empty()) {
    // Trivy leaves a container's version empty and names its digest in a
    // property: "alpine@sha256:<hex>".
    for (const auto& [name, value] : c.properties) {
      if (name != kTrivyRepoDigest) continue;
      const size_t at = value.find("sha256:");
      if (at == std::string::npos || value.find("sha256:", at + 1) != std::string::npos) continue;
      version = "sha256:" + value.substr(at + 7);
      break;
    }
  }
  std::string name = c.name;
  if (c.type == "container") {
    auto ref = oci::Reference::Parse(name);
    if (!ref)
      return base::Fail(base::Wrap("couldn't parse OCI image repository name", ref.error()));
    name = ref->FullName();
  }
  MainComponent m;
  m.set_name(name);
  m.set_version(version);
  m.set_kind(c.type);
  return m;
}

}  // namespace

CyclonedxOption WithCycloneDXNoStrictValidation(bool no_strict) {
  return [no_strict](CyclonedxJSONCrafter& c) { c.no_strict_validation = no_strict; };
}

base::Result<std::unique_ptr<CyclonedxJSONCrafter>> NewCyclonedxJSONCrafter(
    const ContractMaterial& material, const api::CASBackend& backend, const base::Logger& logger,
    const std::vector<CyclonedxOption>& options) {
  if (material.type() != workflowcontract::v1::CraftingSchema::Material::SBOM_CYCLONEDX_JSON) {
    return base::Fail("material type is not cyclonedx json");
  }
  auto crafter = std::make_unique<CyclonedxJSONCrafter>(CrafterCommon{logger, material}, backend);
  for (const auto& o : options) o(*crafter);
  return crafter;
}

base::Result<CraftResult> CyclonedxJSONCrafter::Craft(const Context& ctx, std::string_view path) {
  const base::Logger& log = common_.logger;
  // Mapped, not read: a big bill's text then costs no fresh pages and no
  // copy; the values below copy what they keep.
  auto file = base::MappedFile::Open(std::string(path));
  if (!file) return base::Fail(base::Wrap("can't open the file", file.error()));
  std::optional<base::MappedFile> bytes = std::move(*file);
  const size_t size = bytes->bytes().size();

  // The digest is taken from the mapped pages while the parse reads them,
  // and the schemas compiled after it, and a copy kept inline is read while
  // the schema check runs (after the mapping is gone, so the two never hold
  // the file at once); the storing below then reads the file for neither.
  // Both threads end before anything they wrote is read, and with every
  // return.
  auto read = std::make_shared<ReadContent>();
  const bool beside = size >= kReadBesideParse && base::UsableProcessors() > 1;
  std::jthread digest;
  if (beside) {
    digest = std::jthread([&read, &bytes] {
      read->digest = "sha256:" + base::Sha256Hex(bytes->bytes());
      schemavalidators::PrepareCycloneDX();
    });
  }

  // One parse serves the checks below and the policies; text that only the
  // document reader can judge goes through it, for its verdict and errors.
  std::optional<rego::Value> value = ReadJSONValue(bytes->bytes());
  std::jthread copy;
  if (beside && value && !common_.input.skip_upload() && !backend_.uploader &&
      (backend_.max_size <= 0 || int64_t(size) <= backend_.max_size)) {
    digest.join();
    bytes.reset();
    copy = std::jthread([&read, path = std::string(path), size] {
      auto stream = FileStream::Open(path);
      if (!stream) return;
      auto all = ReadAll(**stream, size);
      if (all) read->bytes = std::move(*all);
    });
  }
  std::shared_ptr<const jsonschema::Document> doc;
  if (!value) {
    auto parsed = jsonschema::Document::Parse(std::string(bytes->bytes()));
    if (!parsed) {
      log.Debug("error decoding file", {{"error", parsed.error()}});
      return base::Fail(NotABill(parsed.error()));
    }
    doc = std::move(*parsed);
  }
  const jsonschema::Instance root = doc ? doc->Root() : InstanceOf(*value);
  auto required = cyclonedx::DecodeRequired(root);
  if (!required) {
    log.Debug("error decoding file", {{"error", required.error()}});
    return base::Fail(NotABill(required.error()));
  }
  if (required->bom_format != "CycloneDX" || required->spec_version.empty() ||
      required->version <= 0) {
    log.Debug("missing required CycloneDX fields", {{"bomFormat", required->bom_format},
                                                    {"specVersion", required->spec_version},
                                                    {"version", (long long)required->version}});
    return base::Fail(NotABill(
        base::Errorf("missing required CycloneDX fields: bomFormat {}, specVersion {}, version {}",
                     base::Quote(required->bom_format), base::Quote(required->spec_version),
                     required->version)));
  }

  // 1.6 reads the older layouts as well; 1.7 adds members it refuses.
  const std::string_view schema = required->spec_version == "1.7" ? "1.7" : "";
  auto valid = schemavalidators::ValidateCycloneDX(root, schema);
  if (!valid && !doc) {
    // The errors name members in document order, which only the document keeps.
    if (!bytes) {
      if (auto again = base::MappedFile::Open(std::string(path)); again) bytes = std::move(*again);
    }
    if (bytes) {
      if (auto parsed = jsonschema::Document::Parse(std::string(bytes->bytes())); parsed) {
        valid = schemavalidators::ValidateCycloneDX((*parsed)->Root(), schema);
      }
    }
  }
  if (!valid) {
    if (!no_strict_validation) {
      log.Debug("error decoding file", {{"error", valid.error()}});
      log.Info("you can disable strict validation to skip schema validation");
      return base::Fail(NotABill(valid.error()));
    }
    log.Warn("error decoding file, strict validation disabled, continuing",
             {{"error", valid.error()}});
  }
  if (digest.joinable()) digest.join();
  if (copy.joinable()) copy.join();
  bytes.reset();

  std::vector<UploadOption> upload;
  if (beside) upload.push_back(WithReadContent(read));
  auto crafted = UploadAndCraft(ctx, common_.input, backend_, std::string(path), log, upload);
  if (!crafted) return base::Fail(base::Wrap("error crafting material", crafted.error()));
  api::CraftedMaterial m = std::move(*crafted);
  // Moved, not copied: an inline artifact holds the whole document.
  auto* artifact = m.release_artifact();
  m.mutable_sbom_artifact()->set_allocated_artifact(artifact);

  auto metadata = cyclonedx::DecodeMetadata(root);
  if (!metadata) {
    log.Debug("error decoding file to extract main information, skipping ...",
              {{"error", metadata.error()}});
  } else {
    auto main = ExtractMainComponent(metadata->component);
    if (!main) {
      log.Debug("error extracting main component from sbom, skipping...",
                {{"error", main.error()}});
    } else {
      *m.mutable_sbom_artifact()->mutable_main_component() = std::move(*main);
    }
    SetToolsAnnotation(m, metadata->tools);
    if (!metadata->tools.empty()) {
      const Tool& first = metadata->tools.front();
      auto& annotations = *m.mutable_annotations();
      if (!first.name.empty()) annotations[std::string(kAnnotationToolName)] = first.name;
      if (!first.version.empty()) annotations[std::string(kAnnotationToolVersion)] = first.version;
    }
  }
  if (cyclonedx::HasVulnerabilities(root)) {
    (*m.mutable_annotations())[std::string(kAnnotationVulnerabilities)] = "true";
  }
  CraftResult res;
  res.material = std::move(m);
  if (value) res.document = std::move(*value);
  return res;
}

}  // namespace qb::materials
