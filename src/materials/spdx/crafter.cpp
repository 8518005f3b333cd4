#include "materials/spdx/crafter.h"

#include <algorithm>
#include <cctype>

#include "base/files.h"
#include "base/gotext.h"
#include "materials/spdx/reader.h"
#include "materials/upload.h"
#include "oci/reference.h"

namespace qb::materials {
namespace {

using MainComponent = attestation::v1::Attestation::Material::SBOMArtifact::MainComponent;

base::Result<MainComponent> ExtractMainComponent(const spdx::Document& doc,
                                                 const base::Logger& log) {
  if (doc.packages.empty()) return base::Fail("no packages found in the document");
  std::vector<std::string> described;
  if (doc.packages.size() == 1) {
    described.push_back(doc.packages.front().spdx_id);
  } else {
    for (const auto& r : doc.relationships) {
      if (r.type == "DESCRIBES" && r.element == doc.spdx_id) described.push_back(r.related);
      if (r.type == "DESCRIBED_BY" && r.related == doc.spdx_id) described.push_back(r.element);
    }
    if (described.empty()) return base::Fail("no described packages found in the document");
    // One package may be described twice: in "documentDescribes" and by a
    // DESCRIBES relationship (npm writes both).
    std::sort(described.begin(), described.end());
    described.erase(std::unique(described.begin(), described.end()), described.end());
  }
  if (described.size() > 1) {
    log.Warn("multiple described packages found, using the first one",
             {{"count", described.size()}});
  }
  const std::string& id = described.front();
  auto pkg = std::find_if(doc.packages.begin(), doc.packages.end(),
                          [&](const spdx::Package& p) { return p.spdx_id == id; });
  if (pkg == doc.packages.end()) {
    return base::Failf("described package {} not found in packages list", base::Quote(id));
  }
  std::string kind = pkg->primary_purpose;
  std::transform(kind.begin(), kind.end(), kind.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  std::string name = pkg->name;
  if (kind == "container") {
    if (auto ref = oci::Reference::Parse(name)) {
      name = ref->FullName();
    } else {
      log.Debug("couldn't parse OCI image reference, using original name", {{"name", name}});
    }
  }
  MainComponent m;
  m.set_name(name);
  m.set_version(pkg->version);
  m.set_kind(kind);
  return m;
}

// Tool creators name themselves "name-version", and names hold dashes too:
// the version starts after the last dash that a digit follows
// ("spdx-maven-plugin" has none, "syft-1.4.1-rc.1" gives 1.4.1-rc.1).
Tool SplitToolCreator(const std::string& value) {
  for (size_t dash = value.rfind('-'); dash != std::string::npos;
       dash = dash == 0 ? std::string::npos : value.rfind('-', dash - 1)) {
    if (dash + 1 < value.size() && std::isdigit(static_cast<unsigned char>(value[dash + 1]))) {
      return {value.substr(0, dash), value.substr(dash + 1)};
    }
  }
  return {value, ""};
}

void InjectAnnotations(api::CraftedMaterial& m, const std::vector<spdx::Creator>& creators) {
  std::vector<Tool> tools;
  for (const auto& c : creators) {
    if (c.type == "Tool") tools.push_back(SplitToolCreator(c.value));
  }
  SetToolsAnnotation(m, tools);
  if (tools.empty()) return;
  auto& annotations = *m.mutable_annotations();
  if (!tools.front().name.empty()) annotations["quillbeam.material.tool.name"] = tools.front().name;
  if (!tools.front().version.empty()) {
    annotations["quillbeam.material.tool.version"] = tools.front().version;
  }
}

}  // namespace

base::Result<std::unique_ptr<SPDXJSONCrafter>> NewSPDXJSONCrafter(const ContractMaterial& material,
                                                                  const api::CASBackend& backend,
                                                                  const base::Logger& logger) {
  if (material.type() != workflowcontract::v1::CraftingSchema::Material::SBOM_SPDX_JSON) {
    return base::Fail("material type is not spdx json");
  }
  return std::make_unique<SPDXJSONCrafter>(CrafterCommon{logger, material}, backend);
}

base::Result<CraftResult> SPDXJSONCrafter::Craft(const Context& ctx, std::string_view path) {
  const base::Logger& log = common_.logger;
  auto bytes = base::ReadFile(std::string(path));
  if (!bytes) return base::Fail(base::Wrap("can't open the file", bytes.error()));
  auto doc = spdx::ReadDocument(std::move(*bytes));
  if (!doc) {
    log.Debug("error decoding file", {{"error", doc.error()}});
    return base::Fail(RefusedAsNotOfKind("invalid spdx sbom file", doc.error()));
  }

  api::CraftedMaterial m =
      TRY(UploadAndCraft(ctx, common_.input, backend_, std::string(path), log));
  // Moved, not copied: an inline artifact holds the whole document.
  auto* artifact = m.release_artifact();
  m.mutable_sbom_artifact()->set_allocated_artifact(artifact);

  if (auto main = ExtractMainComponent(*doc, log); main) {
    *m.mutable_sbom_artifact()->mutable_main_component() = std::move(*main);
  } else {
    log.Debug("error extracting main component from spdx sbom, skipping...",
              {{"error", main.error()}});
  }
  // A document without creation information gets no tool annotations.
  if (doc->creators) InjectAnnotations(m, *doc->creators);
  CraftResult res;
  res.material = std::move(m);
  return res;
}

}  // namespace qb::materials
