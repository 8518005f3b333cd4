#include "api/crafting_state.h"

#include <map>
#include <variant>

#include "api/enum_text.h"
#include "api/validate.h"
#include "base/gotext.h"

namespace qb::api {
namespace {

namespace av = ::attestation::v1;
namespace wc = workflowcontract::v1;

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : c & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not text.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
      return false;
    i += n;
  }
  return true;
}

template <class T>
const google::protobuf::RepeatedPtrField<T>& Empty() {
  static const google::protobuf::RepeatedPtrField<T> empty;
  return empty;
}

// The spec of a version-2 contract or the version-1 contract itself; both
// carry the same content fields, so the accessors share one shape.
template <class F1, class F2, class R>
R FromContract(const av::CraftingState* state, F1 v1, F2 v2, R fallback) {
  if (state == nullptr) return fallback;
  switch (state->schema_case()) {
    case av::CraftingState::kInputSchema:
      return v1(state->input_schema());
    case av::CraftingState::kSchemaV2:
      if (!state->schema_v2().has_spec()) return fallback;
      return v2(state->schema_v2().spec());
    default:
      return fallback;
  }
}

bool Blocking(const av::CraftingState* state) {
  return state != nullptr && state->has_attestation() &&
         state->attestation().block_on_policy_violation();
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

base::Result<NormalizedMaterialOutput> NormalizedOutput(const CraftedMaterial* m,
                                                        bool with_content) {
  if (m == nullptr) return base::Fail("material not provided");
  NormalizedMaterialOutput out;
  switch (m->m_case()) {
    case CraftedMaterial::kContainerImage:
      out.name = m->container_image().name();
      out.digest = m->container_image().digest();
      out.is_output = m->container_image().is_subject();
      break;
    case CraftedMaterial::kString:
      out.digest = m->string().digest();
      if (with_content) out.content = m->string().value();
      break;
    case CraftedMaterial::kArtifact:
      out.name = m->artifact().name();
      out.digest = m->artifact().digest();
      out.is_output = m->artifact().is_subject();
      if (with_content) out.content = m->artifact().content();
      break;
    case CraftedMaterial::kSbomArtifact: {
      if (!m->sbom_artifact().has_artifact()) {
        return base::Failf("unknown material: {}: the SBOM has no artifact",
                           EnumText(m->material_type()));
      }
      const auto& a = m->sbom_artifact().artifact();
      out.name = a.name();
      out.digest = a.digest();
      out.is_output = a.is_subject();
      if (with_content) out.content = a.content();
      break;
    }
    default:
      return base::Failf("unknown material: {}", EnumText(m->material_type()));
  }
  return out;
}

base::Result<qb::intoto::v1::ResourceDescriptor> CraftingStateToIntotoDescriptor(
    const CraftedMaterial& material, std::string_view name, bool with_content) {
  const auto kind = material.material_type();
  auto normalized = NormalizedOutput(&material, with_content);
  if (!normalized) {
    return base::Fail(base::Wrap("error normalizing material", normalized.error()));
  }
  qb::intoto::v1::ResourceDescriptor rd;
  if (kind == wc::CraftingSchema::Material::STRING) rd.set_content(normalized->content);
  if (!normalized->digest.empty()) {
    // "sha256:<hex>"; a digest without a colon names no algorithm and is
    // left out of the map.
    std::string_view d = normalized->digest;
    size_t colon = d.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = d.substr(colon + 1);
      value = value.substr(0, value.find(':'));
      (*rd.mutable_digest())[std::string(d.substr(0, colon))] = std::string(value);
    }
    rd.set_name(normalized->name);
    rd.set_content(normalized->content);
  }

  std::map<std::string, std::variant<std::string, bool>> ann;
  ann[std::string(kAnnotationMaterialType)] = EnumText(kind);
  ann[std::string(kAnnotationMaterialName)] = std::string(name.empty() ? material.id() : name);
  if (material.has_container_image()) {
    const auto& img = material.container_image();
    if (!img.tag().empty()) ann[std::string(kAnnotationContainerTag)] = img.tag();
    if (!img.signature_digest().empty()) {
      ann[std::string(kAnnotationMaterialSignatureDigest)] = img.signature_digest();
    }
    if (!img.signature_provider().empty()) {
      ann[std::string(kAnnotationMaterialSignatureProvider)] = img.signature_provider();
    }
    if (!img.signature().empty()) ann[std::string(kAnnotationMaterialSignature)] = img.signature();
    ann[std::string(kAnnotationContainerLatestTag)] = img.has_latest_tag().value();
  }
  if (material.has_sbom_artifact() && material.sbom_artifact().has_main_component()) {
    const auto& mc = material.sbom_artifact().main_component();
    ann[std::string(kAnnotationSBOMMainComponentName)] = mc.name();
    ann[std::string(kAnnotationSBOMMainComponentType)] = mc.kind();
    ann[std::string(kAnnotationSBOMMainComponentVersion)] = mc.version();
  }
  for (const auto& [k, v] : material.annotations()) ann.try_emplace(k, v);
  if (material.uploaded_to_cas()) {
    ann[std::string(kAnnotationMaterialCAS)] = true;
  } else if (material.inline_cas()) {
    ann[std::string(kAnnotationMaterialInlineCAS)] = true;
  }

  auto* fields = rd.mutable_annotations()->mutable_fields();
  for (const auto& [k, v] : ann) {
    const std::string* text = std::get_if<std::string>(&v);
    for (std::string_view s : {std::string_view(k), text ? std::string_view(*text) : ""}) {
      if (!ValidUtf8(s)) {
        return base::Fail(
            base::Wrap("error creating annotations",
                       base::Error::New("proto: invalid UTF-8 in string: " + base::Quote(s))));
      }
    }
    if (text) {
      (*fields)[k].set_string_value(*text);
    } else {
      (*fields)[k].set_bool_value(std::get<bool>(v));
    }
  }
  return rd;
}

const google::protobuf::RepeatedPtrField<std::string>& GetEnvAllowList(
    const av::CraftingState* state) {
  using Ref = std::reference_wrapper<const google::protobuf::RepeatedPtrField<std::string>>;
  return FromContract<>(
             state, [](const wc::CraftingSchema& c) -> Ref { return c.env_allow_list(); },
             [](const wc::CraftingSchemaV2Spec& s) -> Ref { return s.env_allow_list(); },
             Ref(Empty<std::string>()))
      .get();
}

const google::protobuf::RepeatedPtrField<ContractMaterial>& GetMaterials(
    const av::CraftingState* state) {
  using Ref = std::reference_wrapper<const google::protobuf::RepeatedPtrField<ContractMaterial>>;
  return FromContract<>(
             state, [](const wc::CraftingSchema& c) -> Ref { return c.materials(); },
             [](const wc::CraftingSchemaV2Spec& s) -> Ref { return s.materials(); },
             Ref(Empty<ContractMaterial>()))
      .get();
}

const google::protobuf::RepeatedPtrField<wc::Annotation>& GetAnnotations(
    const av::CraftingState* state) {
  using Ref = std::reference_wrapper<const google::protobuf::RepeatedPtrField<wc::Annotation>>;
  return FromContract<>(
             state, [](const wc::CraftingSchema& c) -> Ref { return c.annotations(); },
             [](const wc::CraftingSchemaV2Spec& s) -> Ref { return s.annotations(); },
             Ref(Empty<wc::Annotation>()))
      .get();
}

const wc::Policies* GetPolicies(const av::CraftingState* state) {
  return FromContract<>(
      state,
      [](const wc::CraftingSchema& c) -> const wc::Policies* {
        return c.has_policies() ? &c.policies() : nullptr;
      },
      [](const wc::CraftingSchemaV2Spec& s) -> const wc::Policies* {
        return s.has_policies() ? &s.policies() : nullptr;
      },
      static_cast<const wc::Policies*>(nullptr));
}

const google::protobuf::RepeatedPtrField<wc::PolicyGroupAttachment>& GetPolicyGroups(
    const av::CraftingState* state) {
  using Ref =
      std::reference_wrapper<const google::protobuf::RepeatedPtrField<wc::PolicyGroupAttachment>>;
  return FromContract<>(
             state, [](const wc::CraftingSchema& c) -> Ref { return c.policy_groups(); },
             [](const wc::CraftingSchemaV2Spec& s) -> Ref { return s.policy_groups(); },
             Ref(Empty<wc::PolicyGroupAttachment>()))
      .get();
}

std::string PolicyEnforcementSource(const av::CraftingState* state) {
  if (!Blocking(state)) return "";
  const wc::Policies* p = GetPolicies(state);
  if (p != nullptr && p->has_gate() && p->gate()) return "contract";
  return "organization";
}

std::vector<std::string> IgnoredGateOptOuts(const av::CraftingState* state) {
  std::vector<std::string> out;
  if (!Blocking(state)) return out;
  if (const wc::Policies* p = GetPolicies(state)) {
    if (p->has_gate() && !p->gate()) {
      out.push_back(state->schema_case() == av::CraftingState::kSchemaV2 ? "spec.policies.gate"
                                                                         : "policies.gate");
    }
    for (const auto* list : {&p->materials(), &p->attestation()}) {
      for (const auto& a : *list) {
        if (!a.has_gate() || a.gate()) continue;
        if (a.policy_case() == wc::PolicyAttachment::kRef && !a.ref().empty()) {
          out.push_back(a.ref());
        } else if (a.has_embedded()) {
          out.push_back(a.embedded().metadata().name());
        } else {
          out.push_back("");
        }
      }
    }
  }
  for (const auto& g : GetPolicyGroups(state)) {
    if (g.has_gate() && !g.gate()) out.push_back(g.ref());
  }
  return out;
}

base::Status ValidateComplete(const av::CraftingState& state, bool dry_run) {
  if (!dry_run) {
    if (auto st = Validate(state); !st) {
      return base::Fail(base::Wrap("invalid crafting state", st.error()));
    }
  }
  std::set<std::string> crafted;
  if (state.has_attestation()) {
    for (const auto& [name, _] : state.attestation().materials()) crafted.insert(name);
  }
  return ValidateMaterialsPresence(GetMaterials(&state), crafted);
}

base::Status ValidateMaterialsPresence(
    const google::protobuf::RepeatedPtrField<ContractMaterial>& materials,
    const std::set<std::string>& crafted) {
  std::vector<std::string> missing;
  struct Group {
    std::string name;
    std::vector<std::string> members;
    bool satisfied = false;
  };
  std::vector<Group> groups;
  for (const auto& m : materials) {
    const bool c = crafted.contains(m.name());
    if (!m.group().empty()) {
      auto it = std::find_if(groups.begin(), groups.end(),
                             [&](const Group& g) { return g.name == m.group(); });
      if (it == groups.end()) it = groups.insert(groups.end(), Group{m.group(), {}, false});
      it->members.push_back(m.name());
      it->satisfied = it->satisfied || c;
    } else if (!c && !m.optional()) {
      missing.push_back(m.name());
    }
  }
  std::vector<std::string> problems;
  if (!missing.empty()) {
    problems.push_back("some materials have not been crafted yet: " + Join(missing, ", "));
  }
  for (const auto& g : groups) {
    if (g.satisfied) continue;
    problems.push_back("at least one material from group " + base::Quote(g.name) +
                       " is required: " + Join(g.members, ", "));
  }
  if (problems.empty()) return base::Ok();
  return base::Fail(Join(problems, "; "));
}

}  // namespace qb::api
