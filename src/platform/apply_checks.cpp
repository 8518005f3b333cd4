#include "platform/apply_checks.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "base/gotext.h"
#include "materials/readers/document_tree.h"
#include "policies/verifier/loaders.h"

namespace qb::platform {

namespace {

using materials::TreeValue;
using Kind = jsonschema::Kind;

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The member `key` of an object, matched without regard to case (the last
// one wins, as a JSON decoder into a struct would leave it); null otherwise.
const TreeValue* Get(const TreeValue* v, std::string_view key) {
  if (!v || v->kind != Kind::kObject) return nullptr;
  const TreeValue* found = nullptr;
  for (const auto& [k, m] : v->members) {
    if (EqualFold(k, key)) found = &m;
  }
  return found;
}

const TreeValue* Path(const TreeValue* v, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) v = Get(v, k);
  return v;
}

// The items of a list, none for anything else.
const std::vector<TreeValue>& Items(const TreeValue* v) {
  static const std::vector<TreeValue> kNone;
  return v && v->kind == Kind::kArray ? v->items : kNone;
}

// A text leaf; numbers and booleans are not text to a strict decoder.
base::Result<std::string> Text(const TreeValue* v, std::string_view what) {
  if (!v || v->kind == Kind::kNull) return std::string();
  if (v->kind != Kind::kString) return base::Failf("{} is not a string", what);
  return v->text;
}

// The document's shape: only objects and lists where the shape expects
// them; anything else fails the decoding, as a typed decoder would.
base::Status Expect(const TreeValue* v, Kind kind, std::string_view what) {
  if (!v || v->kind == Kind::kNull || v->kind == kind) return base::Ok();
  return base::Failf("{} has the wrong type", what);
}

base::Result<materials::DocumentTree> Decode(std::string_view raw) {
  return materials::DecodeYAML(raw);
}

using Refs = std::vector<std::string>;

// Every "ref" of a list of objects, in order; empty ones kept.
base::Status CollectRefs(const TreeValue* list, std::string_view what, Refs* out) {
  TRY(Expect(list, Kind::kArray, what));
  for (const auto& item : Items(list)) {
    TRY(Expect(&item, Kind::kObject, what));
    out->push_back(TRY(Text(Get(&item, "ref"), "ref")));
  }
  return base::Ok();
}

base::Status CollectTexts(const TreeValue* list, std::string_view what, Refs* out) {
  TRY(Expect(list, Kind::kArray, what));
  for (const auto& item : Items(list)) out->push_back(TRY(Text(&item, what)));
  return base::Ok();
}

Refs NonEmpty(Refs refs) {
  std::erase(refs, std::string());
  return refs;
}

// Attachments ("ref" and "requirements") of a contract or group policy list.
struct Attachment {
  std::string ref;
  Refs requirements;
};
base::Result<std::vector<Attachment>> Attachments(const TreeValue* list, std::string_view what) {
  TRY(Expect(list, Kind::kArray, what));
  std::vector<Attachment> out;
  for (const auto& item : Items(list)) {
    TRY(Expect(&item, Kind::kObject, what));
    Attachment a;
    a.ref = TRY(Text(Get(&item, "ref"), "ref"));
    TRY(CollectTexts(Get(&item, "requirements"), "requirements", &a.requirements));
    out.push_back(std::move(a));
  }
  return out;
}

// A policy group's attestation entries, then its materials' policies.
base::Result<std::vector<Attachment>> GroupAttachments(std::string_view raw) {
  auto tree = TRY(Decode(raw));
  const TreeValue* policies = Path(&tree.Value(), {"spec", "policies"});
  TRY(Expect(policies, Kind::kObject, "spec.policies"));
  auto out = TRY(Attachments(Get(policies, "attestation"), "attestation"));
  const TreeValue* materials = Get(policies, "materials");
  TRY(Expect(materials, Kind::kArray, "materials"));
  for (const auto& m : Items(materials)) {
    TRY(Expect(&m, Kind::kObject, "materials"));
    auto more = TRY(Attachments(Get(&m, "policies"), "policies"));
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

// A contract's attestation entries, then its materials.
base::Result<std::vector<Attachment>> ContractAttachments(std::string_view raw) {
  auto tree = TRY(Decode(raw));
  const TreeValue* policies = Path(&tree.Value(), {"spec", "policies"});
  TRY(Expect(policies, Kind::kObject, "spec.policies"));
  auto out = TRY(Attachments(Get(policies, "attestation"), "attestation"));
  auto more = TRY(Attachments(Get(policies, "materials"), "materials"));
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

void FrameworkSectionRefs(const TreeValue* sections, Refs* out, base::Status* st) {
  // Depth-first with a stack of its own: nesting is the author's choice.
  std::vector<const TreeValue*> stack;
  auto push_children = [&](const TreeValue* list) {
    if (auto e = Expect(list, Kind::kArray, "sections"); !e) {
      *st = e;
      return;
    }
    const auto& items = Items(list);
    for (auto it = items.rbegin(); it != items.rend(); ++it) stack.push_back(&*it);
  };
  push_children(sections);
  while (*st && !stack.empty()) {
    const TreeValue* s = stack.back();
    stack.pop_back();
    if (auto e = Expect(s, Kind::kObject, "sections"); !e) {
      *st = e;
      return;
    }
    if (auto e = CollectRefs(Get(s, "requirements"), "requirements", out); !e) {
      *st = e;
      return;
    }
    push_children(Get(s, "sections"));
  }
}

std::string NotFound(std::string_view kind, const std::string& name, std::string_view what,
                     const std::string& ref) {
  return fmt::format("{}/{} references {} {} which is not in the batch and not found on the server",
                     kind, name, what, base::Quote(ref));
}

}  // namespace

std::vector<DuplicateWarning> ValidateBatchDuplicates(const KindTable& table) {
  std::vector<DuplicateWarning> out;
  for (auto kind : KindOrder()) {
    auto it = table.find(kind);
    if (it == table.end() || it->second.size() < 2) continue;
    std::vector<std::string> names;
    std::map<std::string, std::vector<std::string>> files;
    for (const auto& d : it->second) {
      auto& f = files[d.doc.name];
      if (f.empty()) names.push_back(d.doc.name);
      if (std::find(f.begin(), f.end(), d.file) == f.end()) f.push_back(d.file);
    }
    for (const auto& n : names) {
      if (files[n].size() >= 2) out.push_back({std::string(kind), n, files[n]});
    }
  }
  return out;
}

std::string RequirementNameFromRef(std::string_view ref) {
  if (auto slash = ref.rfind('/'); slash != std::string_view::npos) ref = ref.substr(slash + 1);
  if (auto at = ref.find('@'); at != std::string_view::npos) ref = ref.substr(0, at);
  return std::string(ref);
}

std::string LocalPolicyRefName(std::string_view ref) {
  if (ref.empty()) return "";
  auto [scheme, rest] = qb::policies::RefParts(ref);
  if (!scheme.empty() && scheme != "quillbeam") return "";
  auto parts = qb::policies::ProviderParts(ref);
  if (!parts.provider.empty() || !parts.org_name.empty()) return "";
  std::string name = parts.name;
  if (auto at = name.find('@'); at != std::string::npos) name.resize(at);
  return name;
}

base::Result<std::string> WorkflowTemplateContractRef(std::string_view raw) {
  auto tree = TRY(Decode(raw));
  return Text(Path(&tree.Value(), {"spec", "contract_ref"}), "contract_ref");
}

base::Result<Refs> ExtractPolicyRefsFromRequirement(std::string_view raw) {
  auto tree = TRY(Decode(raw));
  Refs refs;
  TRY(CollectRefs(Path(&tree.Value(), {"spec", "policies"}), "policies", &refs));
  return NonEmpty(std::move(refs));
}

base::Result<Refs> FindDuplicateManualProofNames(std::string_view raw) {
  auto tree = TRY(Decode(raw));
  const TreeValue* proofs = Path(&tree.Value(), {"spec", "manual_proofs"});
  TRY(Expect(proofs, Kind::kArray, "manual_proofs"));
  std::map<std::string, int> seen;
  Refs dups;
  for (const auto& p : Items(proofs)) {
    TRY(Expect(&p, Kind::kObject, "manual_proofs"));
    std::string name = TRY(Text(Get(&p, "name"), "name"));
    if (name.empty()) continue;
    if (++seen[name] == 2) dups.push_back(name);
  }
  return dups;
}

base::Result<Refs> ExtractRequirementRefsFromFramework(std::string_view raw) {
  auto tree = TRY(Decode(raw));
  const TreeValue* spec = Get(&tree.Value(), "spec");
  TRY(Expect(spec, Kind::kObject, "spec"));
  Refs refs;
  TRY(CollectRefs(Get(spec, "requirements"), "requirements", &refs));
  base::Status st = base::Ok();
  FrameworkSectionRefs(Get(spec, "sections"), &refs, &st);
  TRY(st);
  return NonEmpty(std::move(refs));
}

base::Result<Refs> ExtractRequirementRefsFromPolicyGroup(std::string_view raw) {
  Refs out;
  for (const auto& a : TRY(GroupAttachments(raw)))
    out.insert(out.end(), a.requirements.begin(), a.requirements.end());
  return out;
}

base::Result<Refs> ExtractPolicyRefsFromPolicyGroup(std::string_view raw) {
  Refs out;
  for (const auto& a : TRY(GroupAttachments(raw))) out.push_back(a.ref);
  return NonEmpty(std::move(out));
}

base::Result<Refs> ExtractPolicyRefsFromContract(std::string_view raw) {
  Refs out;
  for (const auto& a : TRY(ContractAttachments(raw))) out.push_back(a.ref);
  return NonEmpty(std::move(out));
}

base::Result<Refs> ExtractRequirementRefsFromContract(std::string_view raw) {
  Refs out;
  for (const auto& a : TRY(ContractAttachments(raw)))
    out.insert(out.end(), a.requirements.begin(), a.requirements.end());
  return out;
}

base::Result<Refs> ExtractPolicyGroupRefsFromContract(std::string_view raw) {
  auto tree = TRY(Decode(raw));
  Refs refs;
  TRY(CollectRefs(Path(&tree.Value(), {"spec", "policyGroups"}), "policyGroups", &refs));
  return NonEmpty(std::move(refs));
}

base::Status ValidateCrossReferences(const KindTable& table, const ServerNames& server) {
  auto names_of = [&](std::string_view kind, const std::vector<std::string>& platform) {
    std::set<std::string, std::less<>> set(platform.begin(), platform.end());
    if (auto it = table.find(kind); it != table.end()) {
      for (const auto& d : it->second) {
        if (!d.doc.name.empty()) set.insert(d.doc.name);
      }
    }
    return set;
  };
  auto policies = names_of("Policy", server.policies);
  auto requirements = names_of("Requirement", server.requirements);
  auto groups = names_of("PolicyGroup", server.policy_groups);
  auto contracts = names_of("Contract", server.contracts);

  std::vector<std::string> problems;
  auto docs = [&](std::string_view kind) -> const std::vector<DocWithFile>& {
    static const std::vector<DocWithFile> kNone;
    auto it = table.find(kind);
    return it == table.end() ? kNone : it->second;
  };
  using Reader = std::function<base::Result<Refs>(std::string_view)>;
  // One check over the documents of a kind; undecodable documents are left
  // to the platform's own dry run.
  auto check = [&](const DocWithFile& d, std::string_view kind, const Reader& read,
                   const std::function<std::string(const std::string&)>& reduce,
                   const std::set<std::string, std::less<>>& found, std::string_view what) {
    auto refs = read(d.doc.raw_data);
    if (!refs) return;
    for (const auto& ref : *refs) {
      std::string key = reduce ? reduce(ref) : ref;
      if (reduce && key.empty() && what != "requirement") continue;
      if (!found.contains(key)) problems.push_back(NotFound(kind, d.doc.name, what, ref));
    }
  };
  auto req_name = [](const std::string& r) { return RequirementNameFromRef(r); };
  auto local = [](const std::string& r) { return LocalPolicyRefName(r); };

  for (const auto& d : docs("Requirement"))
    check(d, "Requirement", ExtractPolicyRefsFromRequirement, nullptr, policies, "policy");
  for (const auto& d : docs("Framework"))
    check(d, "Framework", ExtractRequirementRefsFromFramework, nullptr, requirements,
          "requirement");
  for (const auto& d : docs("PolicyGroup"))
    check(d, "PolicyGroup", ExtractRequirementRefsFromPolicyGroup, req_name, requirements,
          "requirement");
  for (const auto& d : docs("PolicyGroup"))
    check(d, "PolicyGroup", ExtractPolicyRefsFromPolicyGroup, nullptr, policies, "policy");
  for (const auto& d : docs("Contract")) {
    check(d, "Contract", ExtractPolicyRefsFromContract, local, policies, "policy");
    check(d, "Contract", ExtractPolicyGroupRefsFromContract, local, groups, "policy group");
    check(d, "Contract", ExtractRequirementRefsFromContract, req_name, requirements, "requirement");
  }
  for (const auto& d : docs("WorkflowTemplate")) {
    auto ref = WorkflowTemplateContractRef(d.doc.raw_data);
    if (ref && !ref->empty() && !contracts.contains(*ref))
      problems.push_back(NotFound("WorkflowTemplate", d.doc.name, "contract", *ref));
  }
  for (const auto& d : docs("Requirement")) {
    auto dups = FindDuplicateManualProofNames(d.doc.raw_data);
    if (!dups) continue;
    for (const auto& n : *dups)
      problems.push_back(fmt::format("Requirement/{} has duplicate manual proof name {}",
                                     d.doc.name, base::Quote(n)));
  }
  if (problems.empty()) return base::Ok();
  return base::Failf("cross-reference validation failed:\n  {}", fmt::join(problems, "\n  "));
}

}  // namespace qb::platform
