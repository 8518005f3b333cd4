#include "platformapi/shared_messages.h"

#include <unordered_set>
#include <utility>

#include "base/gotext.h"

namespace qb::platformapi {
namespace {

namespace pb = backend::v1;
using Framework = pb::PlatformFramework;
using Section = pb::PlatformFramework_Spec_PlatformFrameworkSection;

const pb::PlatformFramework_Spec* SpecOf(const Framework* fw) {
  return fw != nullptr && fw->has_spec() ? &fw->spec() : nullptr;
}

std::string Annotation(const pb::Metadata* md, const std::string& key) {
  if (md == nullptr) return "";
  auto it = md->annotations().find(key);
  return it == md->annotations().end() ? "" : it->second;
}

// Calls visit on every section below `roots` in depth-first pre-order, with
// a stack of pending siblings instead of recursion; stops at the first
// failure visit returns.
template <class Visit>
base::Status WalkSections(const google::protobuf::RepeatedPtrField<Section>& roots, Visit&& visit) {
  // Each entry is one level of the tree and the index of its next section.
  std::vector<std::pair<const google::protobuf::RepeatedPtrField<Section>*, int>> levels;
  if (!roots.empty()) levels.emplace_back(&roots, 0);
  while (!levels.empty()) {
    auto& [level, next] = levels.back();
    if (next >= level->size()) {
      levels.pop_back();
      continue;
    }
    const Section& s = level->Get(next++);
    TRY(visit(s));
    if (!s.sections().empty()) levels.emplace_back(&s.sections(), 0);
  }
  return {};
}

}  // namespace

base::Result<std::chrono::seconds> ParseNaturalInterval(pb::PeriodicityValue v) {
  using std::chrono::hours;
  static const std::pair<const char*, std::chrono::seconds> kIntervals[] = {
      {"hourly", hours(1)},         {"daily", hours(24)},          {"weekly", hours(24 * 7)},
      {"biweekly", hours(24 * 14)}, {"monthly", hours(24 * 30)},   {"quarterly", hours(24 * 90)},
      {"yearly", hours(24 * 365)},  {"annually", hours(24 * 365)},
  };
  const auto* value = pb::PeriodicityValue_descriptor()->FindValueByNumber(v);
  const std::string name = value != nullptr ? std::string(value->name()) : std::to_string(v);
  const std::string lower = base::AsciiLower(name);
  for (const auto& [n, d] : kIntervals) {
    if (lower == n) return d;
  }
  return base::Fail(base::Errorf("unknown interval {}", base::Quote(name)));
}

std::optional<ContractMaterialType> MaterialTypeToContract(pb::MaterialType v) {
  const auto* value = pb::MaterialType_descriptor()->FindValueByNumber(v);
  if (value == nullptr) return std::nullopt;
  const auto* other =
      workflowcontract::v1::CraftingSchema_Material_MaterialType_descriptor()->FindValueByName(
          std::string(value->name()));
  if (other == nullptr) return std::nullopt;
  return static_cast<ContractMaterialType>(other->number());
}

std::optional<pb::MaterialType> MaterialTypeFromContract(ContractMaterialType v) {
  const auto* value =
      workflowcontract::v1::CraftingSchema_Material_MaterialType_descriptor()->FindValueByNumber(v);
  if (value == nullptr) return std::nullopt;
  const auto* other = pb::MaterialType_descriptor()->FindValueByName(std::string(value->name()));
  if (other == nullptr) return std::nullopt;
  return static_cast<pb::MaterialType>(other->number());
}

std::string GetQuillbeamID(const pb::PlatformFramework* fw) {
  return Annotation(fw != nullptr && fw->has_metadata() ? &fw->metadata() : nullptr, "quillbeamID");
}

std::string GetQuillbeamID(const pb::PlatformRequirement* req) {
  return Annotation(req != nullptr && req->has_metadata() ? &req->metadata() : nullptr,
                    "quillbeamID");
}

std::string GetScope(const pb::PlatformRequirement* req) {
  return Annotation(req != nullptr && req->has_metadata() ? &req->metadata() : nullptr, "scope");
}

std::vector<SectionRef> GetFlattenedSections(const pb::PlatformFramework* fw) {
  std::vector<SectionRef> out;
  const auto* spec = SpecOf(fw);
  if (spec == nullptr) return out;
  (void)WalkSections(spec->sections(), [&](const Section& s) -> base::Status {
    out.push_back(&s);
    return {};
  });
  return out;
}

std::vector<RequirementRef> GetAllRequirementReferencesFromSections(
    const pb::PlatformFramework* fw) {
  std::vector<RequirementRef> out;
  for (SectionRef s : GetFlattenedSections(fw)) {
    for (const auto& r : s->requirements()) out.push_back(&r);
  }
  return out;
}

std::vector<RequirementRef> GetAllRequirementReferences(const pb::PlatformFramework* fw) {
  std::vector<RequirementRef> out;
  const auto* spec = SpecOf(fw);
  if (spec == nullptr) return out;
  for (const auto& r : spec->requirements()) out.push_back(&r);
  for (RequirementRef r : GetAllRequirementReferencesFromSections(fw)) out.push_back(r);
  return out;
}

base::Status CheckForDuplicatedFrameworkSectionNames(const pb::PlatformFramework* fw) {
  const auto* spec = SpecOf(fw);
  if (spec == nullptr) return {};
  std::unordered_set<std::string> seen;
  return WalkSections(spec->sections(), [&](const Section& s) -> base::Status {
    if (!seen.insert(s.name()).second) {
      return base::Fail(base::Errorf("duplicate section name found: {}", s.name()));
    }
    return {};
  });
}

base::Status CheckForDuplicatedRequirements(const pb::PlatformFramework* fw) {
  std::unordered_set<std::string> seen;
  for (RequirementRef r : GetAllRequirementReferences(fw)) {
    if (!seen.insert(r->ref()).second) {
      return base::Fail(base::Errorf(
          "requirement reference is present if both requirements, sections field or in another "
          "section inside the framework spec, choose one {}",
          r->ref()));
    }
  }
  return {};
}

base::Status ValidateFramework(const pb::PlatformFramework* fw) {
  if (auto st = CheckForDuplicatedFrameworkSectionNames(fw); !st) {
    return base::Fail(base::Wrap("failed to validate unique section names", st.error()));
  }
  if (auto st = CheckForDuplicatedRequirements(fw); !st) {
    return base::Fail(
        base::Wrap("failed to validate unique requirements in framework", st.error()));
  }
  return {};
}

}  // namespace qb::platformapi
