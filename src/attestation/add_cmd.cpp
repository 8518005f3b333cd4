// attestation add: one material (or an archive's entries) into the
// attestation in progress.
#include "attestation/add_cmd.h"

#include <google/protobuf/util/message_differencer.h>

#include <cstdlib>
#include <filesystem>
#include <limits>

#include "api/contract.h"
#include "attestation/attestation_cmd.h"
#include "attestation/deps.h"
#include "attestation/resource.h"
#include "attestation/run_events.h"
#include "attestation/setup.h"
#include "base/gotext.h"
#include "frame/errors.h"
#include "frame/output.h"
#include "frame/settings.h"
#include "materials/upload.h"
#include "policies/verifier/arguments.h"
#include "policies/verifier/verifier.h"

namespace qb::attestation {

namespace {

// A value that is an archive is expanded into materials when it comes with one of these kinds;
// with another kind, or none, it goes to the crafter as a single value. SourceArchiveEvidence
// relies on the same list, so a kind added here changes both the adding and the events recorded
// after it.
const std::vector<std::string> kExplodableKinds = {"SBOM_CYCLONEDX_JSON", "SBOM_SPDX_JSON",
                                                   "SARIF"};

bool IsExplodable(const std::string& kind) {
  return std::find(kExplodableKinds.begin(), kExplodableKinds.end(), kind) !=
         kExplodableKinds.end();
}

// The crafter hands the inputs to the policy engine only when one of the
// maps holds an entry: an empty set must not mask the contract's values.
std::shared_ptr<const policies::RuntimeInputs> EngineInputs(
    const std::optional<PolicyRuntimeInputs>& in) {
  // Null makes AddMaterial leave out the runtime-inputs option altogether. Otherwise all four maps
  // are copied, so the result does not depend on the lifetime of the parsed flags.
  if (!in || in->Empty()) return nullptr;
  auto out = std::make_shared<policies::RuntimeInputs>();
  out->global = in->global;
  out->scoped = in->scoped;
  out->global_override = in->global_override;
  out->scoped_override = in->scoped_override;
  return out;
}

// The archive's own evidence material, when `value` was expanded as an
// archive of `kind` and the entries point to it.
std::optional<api::CraftedMaterial> SourceArchiveEvidence(
    const ::attestation::v1::CraftingState& state, const std::string& name,
    const std::string& value, const std::string& kind,
    const std::vector<AttestationStatusMaterial>& added) {
  // Repeats the test by which AddMaterial chose to expand the value. A detection error yields
  // nothing instead of a failure, because the result serves one extra timeline event and the
  // materials are already in.
  if (!IsExplodable(kind) || added.empty()) return std::nullopt;
  auto format = materials::DetectPath(value);
  if (!format || *format == materials::Format::kNone) return std::nullopt;
  // The evidence name is worked out again here and has to agree with the one the crafter gave the
  // archive. A sanitized name "scan" leads to "scan-archive"; a name with nothing left after
  // sanitizing leads to "material-archive".
  std::string base = materials::SanitizeMaterialName(name);
  if (base.empty()) base = "material";
  const std::string evidence = base + "-archive";
  const auto& mats = state.attestation().materials();
  // The first added entry stands for the whole set. If it is not in the state, or has no
  // references annotation, the archive is taken to have no evidence material.
  auto entry = mats.find(added.front().name);
  if (entry == mats.end()) return std::nullopt;
  auto refs =
      entry->second.annotations().find(std::string(materials::kAnnotationMaterialReferences));
  if (refs == entry->second.annotations().end()) return std::nullopt;
  bool referenced = false;
  std::string_view list = refs->second;
  // Compares whole items of the comma-separated list, so "old-scan-archive" does not pass for
  // "scan-archive". With "a,scan-archive" the first round compares "a" and cuts the list to
  // "scan-archive"; the second finds no comma, compares the rest, matches and ends the loop.
  while (!referenced && !list.empty()) {
    auto comma = list.find(',');
    referenced = list.substr(0, comma) == evidence;
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  // The reference alone is not enough: the material it names must exist in the state as well. It
  // is returned as a copy, independent of later changes to the state.
  auto it = mats.find(evidence);
  if (!referenced || it == mats.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// Turns the flag's text into a signed byte count, so "1GiB" becomes 1073741824. Errors quote the
// text as the user typed it.
base::Result<int64_t> ParseMaxExtractSize(const std::string& text) {
  static const base::Error kUnit = base::Error::New(
      "byte quantity must be a positive integer with a unit of measurement like M, MB, MiB, G, "
      "GiB, or GB");
  auto n = base::ParseHumanBytes(text);
  // The parser's overflow is recognized by the words "too large" in its message. If that wording
  // changes, an oversized value is reported as a bad unit instead.
  if (!n && n.error().Message().find("too large") != std::string::npos)
    return base::Failf("--max-extract-size {} is too large", base::Quote(text));
  if (!n)
    return base::Fail(base::Error::WithCause(
        fmt::format("invalid --max-extract-size {}: {}", base::Quote(text), kUnit.Message()),
        kUnit));
  // The parser returns an unsigned number, while the extraction limit is signed. A result of
  // 9223372036854775808 (2^63) is one above the signed maximum and would turn negative in the cast
  // below.
  if (*n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return base::Failf("--max-extract-size {} is too large", base::Quote(text));
  return static_cast<int64_t>(*n);
}

// Copies the options and prepares the crafter options once, so repeated calls of Run share them.
// `actions` stays a plain pointer: it must be non-null here and outlive the returned object.
std::unique_ptr<AttestationAdd> NewAttestationAdd(const AttestationAddOpts& o) {
  std::unique_ptr<AttestationAdd> a(new AttestationAdd());
  a->opts_ = o;
  // Limits below 1 are replaced by the defaults, 10000 entries and 1 GiB, so zero does not mean
  // "unlimited" and a caller may leave the fields unset.
  if (a->opts_.max_extract_entries < 1) a->opts_.max_extract_entries = 10000;
  if (a->opts_.max_extract_size < 1) a->opts_.max_extract_size = 1073741824;
  const base::Logger& log = o.actions->logger;
  a->crafter_opts_.push_back(crafter::WithLogger(log));
  // The credentials are used as a set of three. If one is empty, the option is left out without an
  // error and the crafter works without them. The log line names the server and the user but not
  // the password.
  if (!o.registry_server.empty() && !o.registry_username.empty() && !o.registry_password.empty()) {
    log.Debug("using OCI registry credentials",
              {{"server", o.registry_server}, {"username", o.registry_username}});
    a->crafter_opts_.push_back(
        crafter::WithOCIAuth(o.registry_server, o.registry_username, o.registry_password));
  }
  if (o.no_strict_validation) a->crafter_opts_.push_back(crafter::WithNoStrictValidation(true));
  if (o.skip_secret_redaction) {
    // Logged at construction, so the warning appears once however often the run is retried.
    log.Warn("secret redaction is disabled, evidence will be stored exactly as captured");
    a->crafter_opts_.push_back(crafter::WithSkipSecretRedaction(true));
  }
  return a;
}

// Adds advice on the flags to the "material exists" failure and passes other errors through
// untouched. The original stays as the cause, so callers can still find it in the chain.
base::Error WithMaterialExistsHint(const base::Error& err) {
  if (base::Is(err, crafter::ErrMaterialExists()))
    return base::Error::WithCause(
        err.Message() + ": use a different --name, or pass --replace to overwrite it", err);
  return err;
}

// One complete attempt: it builds a crafter, loads the state, adds the material and records the
// outcome. Nothing loaded is kept in the object between calls, so an attempt repeated after a
// conflict reads the state afresh.
base::Result<std::vector<AttestationStatusMaterial>> AttestationAdd::Run(
    const std::string& attestation_id, const std::string& name, const std::string& value,
    const std::string& kind, const crafter::RuntimeAnnotations& annotations,
    const std::vector<PolicyInputFromFile>& input_files, const std::vector<PolicyInput>& inputs) {
  const frame::ActionsOpts& actions = *opts_.actions;
  // Inputs are parsed before a crafter exists, so a bad one fails without touching the store.
  auto runtime_inputs = EngineInputs(TRY(BuildRuntimeInputs(input_files, inputs)));
  // A non-empty attestation id selects the remote store; without one the state is the local file.
  // GetPolicyEvaluations makes the same choice, and the two must agree or it would read a
  // different state from the one written here.
  CrafterStateOpts so{!attestation_id.empty(), opts_.local_state_path};
  auto built = NewCrafter(&so, actions.cp_connection, crafter_opts_);
  if (!built) return base::Fail(base::Wrap("failed to load crafter", built.error()));
  crafter::Crafter& c = *built->crafter;
  // Checked ahead of loading, so that a missing attestation gives the fixed "not yet initialized"
  // error and a store that cannot be asked gives a different one.
  auto init = built->store->Initialized(opts_.limits.Step(), attestation_id);
  if (!init)
    return base::Fail(base::Wrap("checking if attestation is already initialized", init.error()));
  if (!*init) return base::Fail(ErrAttestationNotInitialized());
  if (auto st = c.LoadCraftingState(opts_.limits.Step(), attestation_id); !st) {
    actions.logger.Error("loading existing attestation", {{"error", st.error()}});
    return base::Fail(st.error());
  }
  // The recorder is set up from the loaded state, so this has to follow LoadCraftingState. The
  // failure and success events below both go through it and carry the step set on it.
  RunEventRecorder rec = NewRunEventRecorderFromState(actions.cp_connection,
                                                      c.crafting_state()->get(), actions.logger);
  rec.WithStep(opts_.step);

  // A failure after the material went in (its input files' evidence
  // refused) takes it out again, so a retry meets the state it started from.
  const ::attestation::v1::CraftingState before = *c.crafting_state()->get();
  auto added =
      AddMaterial(c, attestation_id, name, value, kind, annotations, input_files, runtime_inputs);
  if (!added) {
    // `before` is a full copy, not a reference, so it still shows the state as loaded after
    // AddMaterial has edited the live one. If the two are equal nothing went in and the write is
    // skipped. Should the write-back fail, that is just logged: the caller still gets the error
    // that stopped the add, which also decides whether the run is retried.
    if (!google::protobuf::util::MessageDifferencer::Equals(before, *c.crafting_state()->get())) {
      *c.crafting_state()->get() = before;
      if (auto st = built->store->Write(opts_.limits.Step(), attestation_id, c.crafting_state());
          !st) {
        actions.logger.Warn("could not take the material out of the attestation again",
                            {{"name", name}, {"error", st.error()}});
      }
    }
    (void)rec.Record(MaterialFailedEvent(c, name, kind, value, added.error()));
    return base::Fail(added.error());
  }
  RecordMaterialsAdded(rec, c, name, kind, value, *added);
  return added;
}

// Reports the outcome to the run timeline. The results of recording are dropped on purpose: the
// materials are in the attestation by now, and a lost event must not turn that into a failure.
void RecordMaterialsAdded(RunEventRecorder& rec, const crafter::Crafter& c, const std::string& name,
                          const std::string& kind, const std::string& value,
                          const std::vector<AttestationStatusMaterial>& added) {
  // Keeps a large archive from flooding the timeline: 20 materials give 20 events, 21 give a
  // single archive event.
  if (added.size() > 20) {
    (void)rec.Record(ArchiveAddedEvent(c, name, kind, value, added));
  } else {
    for (const auto& m : added) (void)rec.Record(MaterialAddedEvent(c, m, false));
  }
  const auto* vs = c.crafting_state();
  if (!vs || !vs->get()) return;
  // The archive's own evidence material is not among `added`, so it gets an event of its own, also
  // when the entries were summed up in one.
  if (auto ev = SourceArchiveEvidence(*vs->get(), name, value, kind, added)) {
    if (auto sm = AttMaterialToAction(*ev)) (void)rec.Record(MaterialAddedEvent(c, *sm, false));
  }
}

// Adds the value by one of four routes: archive expansion, a contract material, a given kind, or a
// detected kind. It edits the state held by `c` and may fail after the main material is in, when
// an input file's evidence is refused; Run then restores the earlier state.
base::Result<std::vector<AttestationStatusMaterial>> AttestationAdd::AddMaterial(
    crafter::Crafter& c, const std::string& attestation_id, const std::string& name,
    const std::string& value, const std::string& kind,
    const crafter::RuntimeAnnotations& annotations,
    const std::vector<PolicyInputFromFile>& input_files,
    const std::shared_ptr<const policies::RuntimeInputs>& runtime_inputs) {
  const frame::ActionsOpts& actions = *opts_.actions;
  // A dry run keeps this placeholder and asks for no backend. Otherwise GetCASBackend receives its
  // address to fill it in, and the control-plane connection must be non-null because it is
  // dereferenced.
  api::CASBackend backend{.name = "not-set"};
  std::function<void()> closer;
  const ::attestation::v1::CraftingState& state = *c.crafting_state()->get();
  if (!state.dry_run()) {
    auto got = GetCASBackend(opts_.limits.Call(), *actions.cp_connection,
                             state.attestation().workflow().workflow_run_id(), opts_.cas_ca_path,
                             opts_.connection_insecure,
                             {.cas_address = opts_.cas_uri,
                              .logger = actions.logger,
                              .backend = &backend,
                              .cli_version = actions.cli_version});
    if (!got) return base::Fail(base::Wrap("failed to get CAS backend", got.error()));
    closer = got->closer;
  }
  // Runs the backend's closer on every return below, early errors included. It refers to `closer`,
  // which is declared earlier and therefore destroyed later. In a dry run the function is empty
  // and nothing is called.
  struct Closer {
    std::function<void()>& f;
    ~Closer() {
      if (f) f();
    }
  } close_on_exit{closer};

  // The command exits once the material is added: a big document's tree is
  // left to the process exit.
  std::vector<crafter::AddOpt> add_opts = {crafter::WithReplace(opts_.replace),
                                           crafter::WithDocumentKeptUntilExit()};
  if (runtime_inputs) add_opts.push_back(crafter::WithRuntimeInputs(runtime_inputs));

  materials::Format format = materials::Format::kNone;
  // The file is examined just for the expandable kinds. For these a detection error ends the add,
  // while kNone means an ordinary file that continues on the single-material route.
  if (IsExplodable(kind)) {
    auto f = materials::DetectPath(value);
    if (!f) return base::Fail(base::Wrap("detecting archive", f.error()));
    format = *f;
  }
  if (format != materials::Format::kNone) {
    // This route returns before the code that records input files as evidence, hence the warning.
    // The inputs themselves still reach the policies through the option added above.
    if (!input_files.empty())
      actions.logger.Warn(
          "policy input files apply to policy evaluation but are not recorded as evidence "
          "materials when expanding an archive");
    // Asks the crafter to keep the archive itself as an evidence material, the one
    // SourceArchiveEvidence looks up afterwards by its "-archive" name.
    add_opts.push_back(crafter::WithSourceArchiveEvidence());
    auto mats = c.AddMaterialsFromArchive(
        opts_.limits.Step(), attestation_id, kind, name, value, format, backend, annotations,
        {.max_entries = opts_.max_extract_entries, .max_total_size = opts_.max_extract_size},
        add_opts);
    // A failure here ends the add without a partial list. Run compares the state to find out
    // whether some entries had already gone in.
    if (!mats) return base::Fail(base::Wrap("adding materials from archive", mats.error()));
    std::vector<AttestationStatusMaterial> out;
    for (const auto& m : *mats) {
      auto sm = AttMaterialToAction(m);
      if (!sm) return base::Fail(base::Wrap("converting material to action", sm.error()));
      out.push_back(std::move(*sm));
    }
    return out;
  }

  // Each input file becomes evidence beside the material: one the backend
  // would refuse stops the command before the material is added.
  for (const auto& f : input_files) {
    std::error_code ec;
    auto size = std::filesystem::file_size(f.file, ec);
    if (ec) continue;  // the evidence's own crafting says why
    if (auto fits = materials::CheckFitsBackend(backend, static_cast<int64_t>(size)); !fits)
      return base::Fail(
          base::Wrap("recording policy input evidence",
                     base::Wrapf(fits.error(), "policy input file {}: {}", base::Quote(f.file))));
  }

  // The result type needs a value or an error from the start; this error is replaced in each of
  // the three branches below.
  base::Result<api::CraftedMaterial> m = base::Fail("no material");
  bool auto_detect = false;
  // The contract comes first: a name it declares is added under the contract's terms, even if a
  // kind was given too. An unknown name falls through, and is then used as the name of a material
  // outside the contract.
  if (!name.empty() && c.IsMaterialInContract(name)) {
    m = c.AddMaterialFromContract(opts_.limits.Step(), attestation_id, name, value, backend,
                                  annotations, add_opts);
  } else if (!kind.empty()) {
    m = c.AddMaterialContractFree(opts_.limits.Step(), attestation_id, kind, name, value, backend,
                                  annotations, add_opts);
  } else {
    // Remembered so that the detected kind can be shown to the user, who did not state one.
    auto_detect = true;
    m = c.AddMaterialContactFreeWithAutoDetectedKind(opts_.limits.Step(), attestation_id, name,
                                                     value, backend, annotations, add_opts);
  }
  // The hint is applied to the inner error before wrapping, so the advice about --name and
  // --replace follows directly on the message it explains.
  if (!m) return base::Fail(base::Wrap("adding material", WithMaterialExistsHint(m.error())));
  if (auto_detect)
    actions.logger.Info("material kind detected",
                        {{"kind", workflowcontract::v1::CraftingSchema::Material::MaterialType_Name(
                                      m->material_type())}});

  // Each input file is recorded as evidence that points to the material.
  std::vector<std::string> names = PolicyInputEvidenceNames(m->id(), input_files);
  if (!names.empty()) {
    auto& mats = *c.crafting_state()->get()->mutable_attestation()->mutable_materials();
    // `m` is a copy of the stored material. The references are therefore added to the one in the
    // state, and `m` is then refreshed from it; without that the returned summary would lack them.
    // AppendReferences starts from the present value, so existing references are taken into
    // account.
    if (auto it = mats.find(m->id()); it != mats.end()) {
      auto& anns = *it->second.mutable_annotations();
      anns["quillbeam.material.references"] =
          materials::AppendReferences(anns["quillbeam.material.references"], names);
      *m = it->second;
    }
    // names[i] belongs to input_files[i], so the name list needs an entry for each file, in the
    // same order. The link runs both ways: the material lists the evidence names, and the evidence
    // carries the material's id. With id "sbom" and two files, both evidence materials refer to
    // "sbom". They are added without runtime inputs, and --replace applies to them as well.
    for (size_t i = 0; i < input_files.size(); i++) {
      auto ev = c.AddMaterialContractFree(
          opts_.limits.Step(), attestation_id, "EVIDENCE", names[i], input_files[i].file, backend,
          {{"quillbeam.material.references", m->id()},
           {std::string(policies::kAnnotationPolicyInput), input_files[i].input}},
          {crafter::WithReplace(opts_.replace)});
      if (!ev)
        return base::Fail(
            base::Wrap("recording policy input evidence",
                       base::Wrapf(WithMaterialExistsHint(ev.error()),
                                   "adding evidence material {}: {}", base::Quote(names[i]))));
    }
  }
  // `m` also holds the references written above, so the summary is made last.
  auto sm = AttMaterialToAction(*m);
  if (!sm) return base::Fail(base::Wrap("converting material to action", sm.error()));
  return std::vector<AttestationStatusMaterial>{std::move(*sm)};
}

// Reads the evaluations back from the store through a new crafter, so it reflects what was saved
// and not what Run held in memory. Call it after Run, with the same attestation id.
base::Result<std::map<std::string, std::vector<PolicyEvaluation>>>
AttestationAdd::GetPolicyEvaluations(const std::string& attestation_id) {
  CrafterStateOpts so{!attestation_id.empty(), opts_.local_state_path};
  auto built = NewCrafter(&so, opts_.actions->cp_connection, crafter_opts_);
  if (!built) return base::Fail(base::Wrap("failed to load crafter", built.error()));
  auto init = built->store->Initialized(opts_.limits.Step(), attestation_id);
  if (!init)
    return base::Fail(base::Wrap("checking if attestation is already initialized", init.error()));
  if (!*init) return base::Fail(ErrAttestationNotInitialized());
  if (auto st = built->crafter->LoadCraftingState(opts_.limits.Step(), attestation_id); !st) {
    opts_.actions->logger.Error("loading existing attestation", {{"error", st.error()}});
    return base::Fail(st.error());
  }
  // The namespace is spelled out because the member function of the same name hides the free one.
  return qb::attestation::GetPolicyEvaluations(*built->crafter->crafting_state()->get()).first;
}

// Prints one material as a two-column table on standard output. Optional parts bring their own
// separator along, so an absent one leaves no empty row or doubled line.
void DisplayMaterialInfo(const AttestationStatusMaterial& m,
                         const std::vector<PolicyEvaluation>& evals) {
  auto t = frame::NewTableWriterWithWriter(frame::Stdout());
  t->AppendRow({"Name", m.name});
  t->AppendSeparator();
  t->AppendRow({"Type", m.type});
  t->AppendSeparator();
  t->AppendRow({"Required", m.required ? "Yes" : "No"});
  // Within a group, "Required" describes the single material, so the group's rule is shown next to
  // it.
  if (!m.group.empty()) {
    t->AppendSeparator();
    t->AppendRow({"Group", m.group});
    t->AppendSeparator();
    t->AppendRow({"Rule", "at least one of the group required"});
  }
  if (m.is_output) {
    t->AppendSeparator();
    t->AppendRow({"Is output", "Yes"});
  }
  if (!m.value.empty()) {
    t->AppendSeparator();
    // A tag is joined to the value with a colon: "app" and "v1" show as "app:v1". Control
    // characters are escaped before the wrap at 100 columns, so they do not reach the terminal raw
    // and the wrap counts the text as shown.
    t->AppendRow(
        {"Value", frame::HardWrap(
                      admin::EscapeControl(m.tag.empty() ? m.value : m.value + ":" + m.tag), 100)});
  }
  if (!m.hash.empty()) {
    t->AppendSeparator();
    t->AppendRow({"Digest", m.hash});
  }
  if (!m.annotations.empty()) {
    t->AppendSeparator();
    t->AppendRow({"Annotations", "------"});
    // The heading row has dashes in its second column, and the annotations follow with an empty
    // first one. An annotation without a value is still listed, as "[NOT SET]", which tells the
    // user what remains to be filled in.
    for (const auto& a : m.annotations) {
      t->AppendSeparator();
      t->AppendRow({"", fmt::format("{}: {}", a.name, a.value.empty() ? "[NOT SET]" : a.value)});
    }
  }
  if (!evals.empty()) {
    t->AppendSeparator();
    t->AppendRow({"Policy evaluations", "------"});
    PoliciesTable(evals, *t, frame::Flags().debug);
  }
  t->Render();
}

namespace {

// Targets of the command-line flags. The size stays text until AddRun parses it, so a bad unit is
// reported by ParseMaxExtractSize.
struct AddFlags {
  std::string name, value, kind, step, max_extract_size = "1GiB";
  cli::StringList annotations, policy_input_files, policy_inputs;
  bool replace = false, no_strict = false, skip_redaction = false, append = false;
  std::string registry_server, registry_username, registry_password;
  int max_extract_entries = 10000;
};

// Parses all flags first, then retries the add, then prints. Malformed annotations, inputs or
// sizes thus fail at once, outside the retry loop.
base::Status AddRun(const AddFlags& f, const GroupFlags& group) {
  const frame::ActionsOpts* opts = frame::GlobalActionOpts();
  if (!opts) return base::Fail("missing global action options");
  int64_t max_size = TRY(ParseMaxExtractSize(f.max_extract_size));
  const frame::Settings& s = frame::Settings::Global();
  auto action = NewAttestationAdd({.actions = opts,
                                   .cas_uri = s.GetString(frame::kKeyCASAPI),
                                   .cas_ca_path = s.GetString(frame::kKeyCASCA),
                                   .connection_insecure = frame::InsecureSetting(),
                                   .registry_server = f.registry_server,
                                   .registry_username = f.registry_username,
                                   .registry_password = f.registry_password,
                                   .local_state_path = group.local_state_path,
                                   .no_strict_validation = f.no_strict,
                                   .skip_secret_redaction = f.skip_redaction,
                                   .max_extract_entries = f.max_extract_entries,
                                   .max_extract_size = max_size,
                                   .replace = f.replace,
                                   .step = f.step});
  auto annotations = TRY(ExtractAnnotations(f.annotations));
  auto input_files = TRY(ResolvePolicyInputFiles(f.policy_input_files));
  auto inputs = TRY(ParsePolicyInputs(f.policy_inputs));
  std::vector<AttestationStatusMaterial> added;
  std::map<std::string, std::vector<PolicyEvaluation>> evals;
  // `added` and `evals` live outside the lambda and are assigned anew in each attempt, so the
  // output below shows the last successful one.
  TRY(RunWithBackoffRetry(
      opts->logger,
      [&]() -> base::Status {
        // A value that is no file, env:// or web address (an image reference,
        // oci://, a plain word) goes to the crafter as it is.
        auto resolved = GetPathForResource(f.value);
        // Just the unrecognized-scheme error is let through. Other failures, such as a file that
        // cannot be resolved, are returned before the crafter is involved.
        if (!resolved && !base::As<UnrecognizedSchemeError>(resolved.error())) {
          return base::Fail(resolved.error());
        }
        // Resolved inside the retried function, so each attempt works with the path from its own
        // resolution.
        std::string value = resolved ? resolved->path : f.value;
        added = TRY(action->Run(group.attestation_id, f.name, value, f.kind, annotations,
                                input_files, inputs));
        opts->logger.Info("material(s) added to attestation", {{"materials", added.size()}});
        evals = TRY(action->GetPolicyEvaluations(group.attestation_id));
        return base::Ok();
      },
      action->limits().Retry()));
  return frame::EncodeOutput<std::vector<AttestationStatusMaterial>>(
      opts->output_format, added, [&](const std::vector<AttestationStatusMaterial>& list) {
        for (const auto& m : list) {
          // Evaluations are keyed by material name. A material without any gets an empty list, and
          // its table then has no policy section.
          auto it = evals.find(m.name);
          DisplayMaterialInfo(m, it == evals.end() ? std::vector<PolicyEvaluation>{} : it->second);
        }
        return base::Ok();
      });
}

}  // namespace

std::unique_ptr<cli::Command> NewAttestationAddCmd(const SharedGroupFlags& group) {
  // The flag targets must live as long as the command that writes to them. The run function holds
  // the shared pointer, while `f` is just a short name for use in this function.
  auto flags = std::make_shared<AddFlags>();
  AddFlags& f = *flags;
  auto cmd = cli::Command::New({
      .use = "add",
      .short_help = "add a material to the attestation",
      .example = R"(  # Add a material of the contract by its name
  quillbeam attestation add --name <material-name> --value <material-value>

  # Add a material outside the contract by its kind
  quillbeam attestation add --kind <material-kind> --value <material-value>

  # Add a material with only its value, which enables automatic detection
  quillbeam attestation add --value <material-value>

  # Replace a material already in the attestation (without --replace, a name that already exists fails)
  quillbeam attestation add --name <material-name> --value <material-value> --replace

  # Show the material in the custom step of an event
  quillbeam attestation add --name sast-report --value report.sarif --step sast-scan

  # An HTTP address as the value will be downloaded to a temporary folder first
  quillbeam attestation add --value https://example.com/sbom.json)",
      .run = [flags, group](cli::Command&, const cli::Args&) { return AddRun(*flags, *group); },
      .annotations = {{frame::kWithAPITokenAuth, "true"}, {frame::kSupportsFederatedAuth, "true"}},
  });
  cli::FlagSet& fl = cmd->Flags();
  fl.StringVar(&f.name, "name", "", "", "name of the material as shown in the contract");
  fl.StringVar(&f.value, "value", "", "", "value to be recorded").Required();
  // The kinds come from the contract's descriptor, which costs a pool
  // build: only help needs them.
  fl.StringVar(&f.kind, "kind", "", "", "")
      .LazyUsage([] {
        return fmt::format("kind of the material to be recorded: {}",
                           fmt::join(api::ListAvailableMaterialKind(), ", "));
      })
      .CompletionValues(api::ListAvailableMaterialKind);
  fl.StringListVar(&f.annotations, "annotation", "", {},
                   "additional annotation in the format of key=value");
  fl.BoolVar(&f.replace, "replace", "", false,
             "replace a material with the same name that is already in the attestation, instead "
             "of failing");
  fl.StringVar(&f.step, "step", "", "",
               "custom step that adds the material, as in quillbeam attestation event --step. It "
               "shows the material in that step of the run timeline");
  fl.BoolVar(&f.no_strict, "no-strict-validation", "", false,
             "skip strict schema validation for structured materials (SBOM_CYCLONEDX_JSON, "
             "OPENAPI_SPEC, ASYNCAPI_SPEC, OSSF_SCORECARD_JSON)");
  fl.BoolVar(&f.skip_redaction, "skip-secret-redaction", "", false,
             "store evidence exactly as captured, without redacting detected secrets first "
             "(QUILLBEAM_AI_CODING_SESSION). Recorded in the attestation so policies can reject "
             "it");
  fl.StringListVar(
      &f.policy_input_files, "policy-input-from-file", "", {},
      "feed a policy input from a column of a CSV or JSON file, in the format "
      "[<policy>:]<input>=<file>[:<column>] (e.g. ignored_paths=exception.csv:Path); the values "
      "are APPENDED to any contract-declared value; an optional <policy>: prefix scopes the input "
      "to a single policy (matched by name or ref), otherwise it applies to every declaring "
      "policy; <column> is a single top-level column/field name and defaults to the input name; "
      "repeatable. The file is also recorded as EVIDENCE.");
  fl.StringListVar(
      &f.policy_inputs, "policy-input", "", {},
      "set a policy input to a literal value that REPLACES (overrides) any contract-declared "
      "value for the input, in the format [<policy>:]<input>=<value> (e.g. min_iterations=10); "
      "use this to override a scalar input at run time; an optional <policy>: prefix scopes it "
      "to a single policy (matched by name or ref), otherwise it applies to every declaring "
      "policy; repeatable.");
  fl.BoolVar(&f.append, "append", "", false,
             "reserved for a future release: will control whether --policy-input and "
             "--policy-input-from-file append to (rather than replace) the contract-declared "
             "value; has no effect yet");
  // The environment is read while the command is being built, and its values become the flags'
  // defaults, so a flag on the command line wins. An unset variable gives an empty string, which
  // NewAttestationAdd treats as a missing credential.
  auto env = [](const char* n) {
    const char* v = std::getenv(n);
    return std::string(v ? v : "");
  };
  fl.StringVar(&f.registry_server, "registry-server", "", env("QUILLBEAM_REGISTRY_SERVER"),
               "OCI repository server, ($QUILLBEAM_REGISTRY_SERVER)");
  fl.StringVar(&f.registry_username, "registry-username", "", env("QUILLBEAM_REGISTRY_USERNAME"),
               "registry username, ($QUILLBEAM_REGISTRY_USERNAME)");
  fl.StringVar(&f.registry_password, "registry-password", "", env("QUILLBEAM_REGISTRY_PASSWORD"),
               "registry password, ($QUILLBEAM_REGISTRY_PASSWORD)");
  // The default of 10000 also stands in AddFlags and in NewAttestationAdd; change the three
  // together.
  fl.IntVar(&f.max_extract_entries, "max-extract-entries", "", 10000,
            "max number of files to extract when --value is an archive");
  // "1GiB" matches the 1073741824 bytes that NewAttestationAdd falls back to, so both ways of
  // leaving the limit unset agree.
  fl.StringVar(&f.max_extract_size, "max-extract-size", "", "1GiB",
               "max total uncompressed size to extract when --value is an archive");
  // Binds the attestation id into the shared group flags, where AddRun reads it; left empty, the
  // local state is used.
  FlagAttestationID(*cmd, *group);
  return cmd;
}

}  // namespace qb::attestation
