// Adding materials to the crafting state: one value, or every entry of an
// archive.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <unordered_set>

#include "api/contract.h"
#include "api/enum_text.h"
#include "api/error_reason.h"
#include "api/validate.h"
#include "base/gotext.h"
#include "controlplane/v1/signing.grpc.pb.h"
#include "crafter/crafter.h"
#include "crafter/verifier/verifier.h"
#include "materials/archive/archive_naming.h"
#include "materials/craft.h"
#include "materials/oci/crafter.h"
#include "materials/readers/json_value.h"
#include "materials/upload.h"

namespace qb::crafter {
namespace {

namespace av = ::attestation::v1;
namespace wc = workflowcontract::v1;
using materials::MaterialKind;

// Runs the options in call order over one default AddOptions, so a later one wins:
// WithReplace(true) followed by WithReplace(false) leaves replace false.
AddOptions Apply(const std::vector<AddOpt>& opts) {
  AddOptions o;
  for (const auto& opt : opts) opt(o);
  return o;
}

// Go's %q of a list of texts: ["a" "b"].
std::string QuoteList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += " ";
    out += base::Quote(items[i]);
  }
  return out + "]";
}

// Matches the exact enum name, since protobuf's Parse is case-sensitive. An unknown kind fails
// with the list of accepted names, so callers get the choices in the error itself.
base::Result<MaterialKind> LookupKind(std::string_view kind) {
  MaterialKind k{};
  if (!wc::CraftingSchema_Material_MaterialType_Parse(std::string(kind), &k)) {
    return base::Failf("{} kind not found. Available options are {}", base::Quote(kind),
                       QuoteList(api::ListAvailableMaterialKind()));
  }
  return k;
}

// Builds a stand-alone contract entry, so that values outside the contract take the same
// StageMaterial path as contract ones. It is marked optional and sets no annotations.
api::ContractMaterial ContractFree(MaterialKind kind, std::string name) {
  api::ContractMaterial m;
  m.set_type(kind);
  m.set_name(std::move(name));
  m.set_optional(true);
  return m;
}

// The PolicyFailure tag is what FinalForDetection looks for. An error from the policy verifiers
// returned without it would let detection go on to the next kind.
base::Error PolicyErrorOf(std::string_view op, const base::Error& cause) {
  return base::Wrap(op, base::Error::Tag(PolicyFailure{}, cause));
}

// A failure after which trying further kinds is pointless: the value was of
// the kind, or the state or the policies refused it. A coding session that
// fails its checks is one too: the next kinds would store it unredacted.
bool FinalForDetection(const base::Error& err) {
  return base::Is(err, materials::kErrUploadAndCraft) || materials::IsFinalForKind(err) ||
         base::Is(err, materials::kErrNotRegularFile) || base::As<PolicyFailure>(err) != nullptr ||
         api::IsAttestationStateErrorConflict(err) || base::Is(err, ErrMaterialExists()) ||
         base::As<api::ValidationError>(err) != nullptr;
}

base::Error ErrnoErr(int err) { return base::Error::New(std::strerror(err)); }

// mkdtemp under `parent` with the pattern's "*" as the random part.
base::Result<std::filesystem::path> MakeTempDir(const std::filesystem::path& parent,
                                                std::string_view prefix) {
  // mkdtemp overwrites the six X's in place, so the template has to be a mutable string and the
  // X's have to come last; "entry-XXXXXX" might become "entry-a1B2c3". The parent directory must
  // already exist.
  std::string tmpl = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Fail(ErrnoErr(errno));
  return std::filesystem::path(tmpl);
}

// One unpacked archive entry: its name as the archive gives it, used in error messages, a key used
// only for sorting, and the temp file that is later staged as the material's value.
struct ArchiveEntry {
  std::string name;
  std::string sort_key;
  std::filesystem::path tmp_path;
};

// Streams through one 64 KiB buffer, so memory use does not grow with the entry's size. A read of
// 0 bytes means the end, a read error returns through TRY, and a short write is a failure. The
// caller still owns `out` and closes it on both outcomes.
base::Status CopyEntry(materials::EntryStream& in, std::FILE* out) {
  std::array<char, 64 * 1024> buf;
  while (true) {
    size_t n = TRY(in.Read(std::span<char>(buf.data(), buf.size())));
    if (n == 0) return base::Ok();
    if (std::fwrite(buf.data(), 1, n, out) != n) return base::Fail(ErrnoErr(errno));
  }
}

}  // namespace

AddOpt WithReplace(bool replace) {
  return [replace](AddOptions& o) { o.replace = replace; };
}

AddOpt WithRuntimeInputs(std::shared_ptr<const policies::RuntimeInputs> inputs) {
  // The pointer is copied into the options rather than moved, because auto-detection applies the
  // same option list again for each kind it tries.
  return [inputs = std::move(inputs)](AddOptions& o) { o.runtime_inputs = inputs; };
}

AddOpt WithSourceArchiveEvidence() {
  // Read only by AddMaterialsFromArchive; adding a single value ignores it.
  return [](AddOptions& o) { o.record_source_archive = true; };
}

AddOpt WithDocumentKeptUntilExit() {
  return [](AddOptions& o) { o.keep_document_until_exit = true; };
}

// False also when no state is loaded, so a false answer alone does not prove that the contract
// lacks the name.
bool Crafter::IsMaterialInContract(std::string_view name) const {
  if (!Loaded()) return false;
  for (const auto& m : api::GetMaterials(crafting_state_->get())) {
    if (m.name() == name) return true;
  }
  return false;
}

base::Result<api::CraftedMaterial> Crafter::AddMaterialFromContract(
    Deadline deadline, std::string_view attestation_id, std::string_view name,
    std::string_view value, const api::CASBackend& backend, const RuntimeAnnotations& annotations,
    const std::vector<AddOpt>& opts) {
  if (!Loaded()) {
    return base::Fail(base::Wrap("adding materials outisde from contract", ErrStateNotLoaded()));
  }
  // Passes on the contract's own entry, so its type and settings govern the crafting; the caller
  // supplies just the value and annotations. The first entry with a matching name is used.
  for (const auto& m : api::GetMaterials(crafting_state_->get())) {
    if (m.name() == name) {
      return AddMaterial(deadline, attestation_id, m, value, backend, annotations, opts);
    }
  }
  return base::Failf("material with id {} not found in the schema", base::Quote(name));
}

base::Result<api::CraftedMaterial> Crafter::AddMaterialContractFree(
    Deadline deadline, std::string_view attestation_id, std::string_view kind,
    std::string_view name, std::string_view value, const api::CASBackend& backend,
    const RuntimeAnnotations& annotations, const std::vector<AddOpt>& opts) {
  if (!Loaded()) {
    return base::Fail(base::Wrap("adding materials outisde the contract", ErrStateNotLoaded()));
  }
  MaterialKind k = TRY(LookupKind(kind));
  std::string material_name(name);
  // An unnamed material is named after the current time in nanoseconds, such as
  // "material-1700000000000000000". StageMaterial still checks the result against the names
  // already in the attestation.
  if (material_name.empty()) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    material_name = fmt::format("material-{}",
                                std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  }
  return AddMaterial(deadline, attestation_id, ContractFree(k, std::move(material_name)), value,
                     backend, annotations, opts);
}

base::Result<api::CraftedMaterial> Crafter::AddMaterialContactFreeWithAutoDetectedKind(
    Deadline deadline, std::string_view attestation_id, std::string_view name,
    std::string_view value, const api::CASBackend& backend, const RuntimeAnnotations& annotations,
    const std::vector<AddOpt>& opts) {
  // Each attempt is a complete add, including the write of the state, so the first kind that
  // succeeds ends the search and the detection order decides between kinds that would both accept
  // the value.
  for (MaterialKind kind : materials::MaterialKindDetectionOrder()) {
    // Values that cannot be an image reference skip this kind, which spares them an attempt at
    // crafting an image.
    if (kind == workflowcontract::v1::CraftingSchema::Material::CONTAINER_IMAGE &&
        !materials::MayBeContainerImage(value)) {
      continue;
    }
    const std::string kind_name = api::EnumText(kind);
    auto m = AddMaterialContractFree(deadline, attestation_id, kind_name, name, value, backend,
                                     annotations, opts);
    if (m) return m;
    // The reason a kind was rejected goes to the debug log only. If every kind fails without a
    // final error, the caller gets just the general message below.
    logger_.Debug("failed to add material", {{"error", m.error()}, {"kind", kind_name}});
    if (FinalForDetection(m.error())) return base::Fail(m.error());
  }
  return base::Fail("failed to auto-discover material kind");
}

// Stages in memory first and writes the state afterwards, so a material that fails crafting,
// validation or policies never reaches the state manager's Write.
base::Result<api::CraftedMaterial> Crafter::AddMaterial(
    Deadline deadline, std::string_view attestation_id, const api::ContractMaterial& material,
    std::string_view value, const api::CASBackend& backend, const RuntimeAnnotations& annotations,
    const std::vector<AddOpt>& opts) {
  auto crafted = TRY(StageMaterial(deadline, material, value, backend, annotations, Apply(opts)));
  if (auto st = state_manager_->Write(deadline, attestation_id, crafting_state_.get()); !st) {
    return base::Fail(base::Wrap("failed to persist crafting state", st.error()));
  }
  logger_.Debug("added to state", {{"key", material.name()}});
  return crafted;
}

namespace {

// The control plane's trusted root, asked for only when a material needs it.
materials::TrustedRootSource TrustedRootOf(const AttestationClient& client) {
  // Without a client there is nowhere to fetch the root from, so the source itself is null instead
  // of a callable that fails.
  if (!client) return nullptr;
  // Captures the client by value, so the callable does not depend on the caller's reference. Each
  // call sends a new request with its own 30-second timeout, independent of the deadline for
  // adding the material.
  return [client]() -> base::Result<std::shared_ptr<const verifier::TrustedRoot>> {
    auto answer =
        TRY_WRAP("getting the trusted root",
                 api::Call(*client, &controlplane::v1::SigningService::Stub::GetTrustedRoot,
                           controlplane::v1::GetTrustedRootRequest(),
                           api::CallContext::WithTimeout(std::chrono::seconds(30))));
    auto root = TRY_WRAP("getting roots", verifier::TrustedRootFromResponse(answer));
    return std::make_shared<const verifier::TrustedRoot>(std::move(root));
  };
}

}  // namespace

// Crafts one material and records it, with its policy evaluations, in the in-memory attestation;
// persisting is left to the caller. This lets AddMaterial write after one material and
// AddMaterialsFromArchive write once after many.
base::Result<api::CraftedMaterial> Crafter::StageMaterial(
    Deadline deadline, const api::ContractMaterial& material, std::string_view value,
    const api::CASBackend& backend, const RuntimeAnnotations& annotations, const AddOptions& opts) {
  av::Attestation* att = State().mutable_attestation();
  const std::string& name = material.name();
  const bool exists = att->materials().contains(name);
  // Checked before Craft, so a duplicate name is refused before any upload is started.
  if (exists && !opts.replace) {
    return base::Fail(base::Error::WithCause(
        fmt::format("{}: {}", ErrMaterialExists().Message(), base::Quote(name)),
        ErrMaterialExists()));
  }

  // The caller's deadline is for the state and the policies; an upload
  // takes as long as it takes.
  auto result =
      materials::Craft(api::CallContext{}, material, value, backend, oci_registry_auth_, logger_,
                       materials::CraftOptions{
                           .no_strict_validation = no_strict_validation_,
                           .skip_secret_redaction = skip_secret_redaction_,
                           .trusted_root = TrustedRootOf(att_client_),
                       });
  if (!result) return base::Fail(result.error());
  api::CraftedMaterial& crafted = result->material;

  auto& ann = *crafted.mutable_annotations();
  for (const auto& [k, v] : annotations) {
    auto it = ann.find(k);
    // A non-empty value already on the material wins over the caller's, while an empty one is a
    // slot to fill. With {env: "prod", team: ""} and caller values {env: "dev", team: "core"}, the
    // result is env "prod" and team "core".
    if (it != ann.end() && !it->second.empty()) {
      logger_.Info("annotation value is set in the contract, can not be overridden, skipping",
                   {{"annotation", k}, {"value", v}});
      continue;
    }
    ann[k] = v;
  }
  std::vector<std::string> keys;
  for (const auto& [k, _] : ann) keys.push_back(k);
  // Protobuf maps have no defined iteration order. Sorting means that, with several empty
  // annotations, the error names the same one every time.
  std::sort(keys.begin(), keys.end());
  for (const auto& k : keys) {
    // Runs after the merge, so it catches slots the caller left unfilled as well as empty values
    // the caller passed.
    if (ann.at(k).empty()) {
      return base::Failf("annotations {} required for material {}", QuoteList({k}),
                         base::Quote(name));
    }
  }
  if (auto st = api::Validate(crafted); !st) {
    return base::Fail(base::Wrap("validation error", st.error()));
  }

  auto* evals = att->mutable_policy_evaluations();
  // Drops earlier evaluations of this name so that they do not sit beside the new ones. It goes
  // backwards because a deletion shifts the later elements down: removing index 2 leaves indices 1
  // and 0 where they were.
  for (int i = evals->size() - 1; i >= 0; --i) {
    if (evals->Get(i).material_name() == name) evals->DeleteSubrange(i, 1);
  }

  std::optional<std::string> content;
  // Empty content is passed as no value at all, so the verifiers cannot tell an empty payload from
  // an absent one by this argument; they also receive the path.
  if (!result->content.empty()) content = std::move(result->content);
  const std::string path(value);
  const PolicyVerifierOptions base_opts = VerifierOptions();
  const auto* policies = api::GetPolicies(crafting_state_->get());

  auto groups = policies_->NewPolicyGroupVerifier(api::GetPolicyGroups(crafting_state_->get()),
                                                  policies, att_client_, logger_, base_opts);
  // Takes the finished material, so annotations must be merged and validated before this point.
  // Groups are evaluated ahead of the single policies, and their results come first in the
  // attestation.
  auto group_evals = groups->VerifyMaterial(deadline, crafted, path, content, result->document);
  if (!group_evals) {
    return base::Fail(
        PolicyErrorOf("error applying policy groups to material", group_evals.error()));
  }
  for (auto& ev : *group_evals) *evals->Add() = ev;
  policies_->LogPolicyEvaluations(*group_evals, logger_);

  PolicyVerifierOptions with_inputs = base_opts;
  // Runtime inputs are set on a copy of the options and reach only this verifier; the policy group
  // verifier above ran with the base options.
  with_inputs.runtime_inputs = opts.runtime_inputs;
  auto verifier = policies_->NewPolicyVerifier(policies, att_client_, logger_, with_inputs);
  auto policy_evals = verifier->VerifyMaterial(deadline, crafted, path, content, result->document);
  if (!policy_evals) {
    return base::Fail(PolicyErrorOf("error applying policies to material", policy_evals.error()));
  }
  for (auto& ev : *policy_evals) *evals->Add() = ev;
  policies_->LogPolicyEvaluations(*policy_evals, logger_);

  // The material enters the map only here, after both verifiers have returned without error.
  // Assigning by name overwrites an existing entry, which the check at the top allows only with
  // replace.
  if (exists) logger_.Info("material already set, replacing it", {{"name", name}});
  (*att->mutable_materials())[name] = crafted;
  // Has to come last, because the move empties the result and both verifiers read the document
  // through it.
  if (opts.keep_document_until_exit) materials::KeepUntilExit(std::move(result->document));
  return crafted;
}

// Works in two phases: unpack every entry to temp files, then stage them one by one in memory. The
// state is written once at the end, so no partly added archive is persisted along the way.
base::Result<std::vector<api::CraftedMaterial>> Crafter::AddMaterialsFromArchive(
    Deadline deadline, std::string_view attestation_id, std::string_view kind,
    std::string_view material_name, const std::string& archive_path, materials::Format format,
    const api::CASBackend& backend, const RuntimeAnnotations& annotations, materials::Limits limits,
    const std::vector<AddOpt>& opts) {
  if (!Loaded())
    return base::Fail(base::Wrap("adding materials from archive", ErrStateNotLoaded()));
  const AddOptions options = Apply(opts);
  const MaterialKind k = TRY(LookupKind(kind));

  av::Attestation* att = State().mutable_attestation();
  // Seeds the allocator with the names already in the attestation, since StageMaterial refuses an
  // existing name unless replace is set.
  std::unordered_set<std::string> taken;
  for (const auto& [name, _] : att->materials()) taken.insert(name);
  materials::NameAllocator names(std::move(taken));

  std::error_code ec;
  auto tmp_root = std::filesystem::temp_directory_path(ec);
  if (ec)
    return base::Fail(
        base::Wrap("creating temp dir for archive expansion", base::Error::New(ec.message())));
  auto tmp = MakeTempDir(tmp_root, "quillbeam-archive-");
  if (!tmp) return base::Fail(base::Wrap("creating temp dir for archive expansion", tmp.error()));
  // Removes the unpacked files on every return path. The directory must outlive the staging loop,
  // which reads the entries from it, and the error_code overload keeps the destructor from
  // throwing on a filesystem error.
  struct RemoveAll {
    std::filesystem::path p;
    ~RemoveAll() {
      std::error_code ignored;
      std::filesystem::remove_all(p, ignored);
    }
  } cleanup{*tmp};

  // Taken before the first entry is staged; undo uses it as the length to cut the evaluations back
  // to.
  const int evals_before = att->policy_evaluations_size();

  std::vector<ArchiveEntry> entries;
  // The walk finishes before anything is staged, so an archive that turns out unreadable halfway
  // leaves the attestation as it was.
  auto walked = materials::WalkPath(
      archive_path, format, limits,
      [&](std::string_view entry, materials::EntryStream& in) -> base::Status {
        const std::string quoted = base::Quote(entry);
        std::string base_name = materials::ArchiveEntryBaseName(entry);
        // Each entry gets a directory of its own, so the file can keep its base name without
        // clashing. In a shared directory, "a/report.json" and "b/report.json" would both open
        // report.json, and the second would truncate the first.
        auto dir = MakeTempDir(*tmp, "entry-");
        if (!dir) {
          return base::Fail(base::Wrapf(dir.error(), "creating temp dir for entry {}: {}", quoted));
        }
        std::filesystem::path file = *dir / base_name;
        std::FILE* out = std::fopen(file.c_str(), "w+b");
        if (out == nullptr) {
          return base::Fail(
              base::Wrapf(ErrnoErr(errno), "creating temp file for entry {}: {}", quoted));
        }
        if (auto st = CopyEntry(in, out); !st) {
          std::fclose(out);
          return base::Fail(base::Wrapf(st.error(), "writing entry {} to temp file: {}", quoted));
        }
        // Buffered data may reach the disk only at fclose, so a full disk can show up here even
        // though every fwrite succeeded.
        if (std::fclose(out) != 0) {
          return base::Fail(
              base::Wrapf(ErrnoErr(errno), "closing temp file for entry {}: {}", quoted));
        }
        std::string sort_key(entry);
        // Treats both separators alike, so "a\x.json" and "a/x.json" get equal keys. The original
        // name is kept for messages.
        std::replace(sort_key.begin(), sort_key.end(), '\\', '/');
        entries.push_back({std::string(entry), std::move(sort_key), std::move(file)});
        return base::Ok();
      });
  if (!walked) {
    return base::Fail(
        base::Wrapf(walked.error(), "expanding archive {}: {}", base::Quote(archive_path)));
  }
  if (entries.empty()) {
    return base::Failf("archive {} contains no processable entries", base::Quote(archive_path));
  }
  // Names are handed out in this order, so it should follow the paths rather than the archive's
  // layout. The stable sort keeps archive order for entries with equal keys.
  std::stable_sort(
      entries.begin(), entries.end(),
      [](const ArchiveEntry& a, const ArchiveEntry& b) { return a.sort_key < b.sort_key; });

  std::vector<std::string> staged;
  auto undo = [&] {
    for (const auto& name : staged) att->mutable_materials()->erase(name);
    auto* evals = att->mutable_policy_evaluations();
    // Also covers an entry that failed after its group evaluations were added but before its name
    // reached `staged`. With 3 evaluations before and 5 now, the last 2 go; the guard avoids
    // passing a negative count.
    if (evals->size() > evals_before)
      evals->DeleteSubrange(evals_before, evals->size() - evals_before);
  };

  std::vector<std::string> entry_names;
  for (const auto& e : entries) {
    std::string name = names.AllocateNamed(material_name);
    auto m = StageMaterial(deadline, ContractFree(k, name), e.tmp_path.string(), backend,
                           annotations, options);
    if (!m) {
      undo();
      return base::Fail(base::Wrapf(m.error(), "staging entry {} as material {}: {}",
                                    base::Quote(e.name), base::Quote(name)));
    }
    staged.push_back(name);
    entry_names.push_back(name);
  }

  if (options.record_source_archive) {
    std::string cleaned = materials::SanitizeMaterialName(material_name);
    if (cleaned.empty()) cleaned = "material";
    // This name is derived, not allocated: "sbom", if sanitizing leaves it unchanged, gives
    // "sbom-archive". If the attestation already holds that name, staging fails unless replace is
    // set.
    const std::string evidence_name = cleaned + "-archive";
    api::ContractMaterial evidence =
        ContractFree(wc::CraftingSchema::Material::EVIDENCE, evidence_name);
    std::string ids;
    for (size_t i = 0; i < entry_names.size(); ++i) {
      if (i > 0) ids += ",";
      // The ids come from the staged materials, which is why the evidence follows the entries.
      // They are joined in staging order, as in "id1,id2".
      ids += att->materials().at(entry_names[i]).id();
    }
    // The caller's annotations describe the entries, not the archive.
    const RuntimeAnnotations refs{{std::string(materials::kAnnotationMaterialReferences), ids}};
    auto m = StageMaterial(deadline, evidence, archive_path, backend, refs, options);
    if (!m) {
      undo();
      return base::Fail(base::Wrapf(m.error(), "recording source archive {} as evidence {}: {}",
                                    base::Quote(archive_path), base::Quote(evidence_name)));
    }
    staged.push_back(evidence_name);
    // Adds the link back from each entry to the evidence. This happens after the entries passed
    // validation and policies, so those checks saw them without this reference. Existing
    // references are extended, not replaced.
    for (const auto& name : entry_names) {
      auto& ann = *(*att->mutable_materials())[name].mutable_annotations();
      const std::string key(materials::kAnnotationMaterialReferences);
      ann[key] = materials::AppendReferences(ann[key], {evidence_name});
    }
  }

  if (auto st = state_manager_->Write(deadline, attestation_id, crafting_state_.get()); !st) {
    undo();
    return base::Fail(base::Wrap("failed to persist crafting state", st.error()));
  }
  logger_.Debug("added archive materials to state",
                {{"count", static_cast<long long>(entry_names.size())}, {"archive", archive_path}});
  std::vector<api::CraftedMaterial> out;
  // Copied from the attestation and not from StageMaterial's results, so that the returned
  // materials include the references added above. The evidence material is not part of the
  // returned list.
  for (const auto& name : entry_names) out.push_back(att->materials().at(name));
  return out;
}

}  // namespace qb::crafter
