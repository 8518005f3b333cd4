// attestation init: finds or creates the workflow, fetches its contract,
// opens a workflow run and creates the crafting state of the new
// attestation.
#include "attestation/init_cmd.h"

#include "api/document.h"
#include "attestation/attestation_cmd.h"
#include "attestation/deps.h"
#include "attestation/resource.h"
#include "attestation/run_events.h"
#include "attestation/setup.h"
#include "attestation/status.h"
#include "base/scope.h"
#include "controlplane/v1/workflow_run.grpc.pb.h"
#include "crafter/collectors.h"
#include "crafter/env_resolve.h"
#include "crafter/pr_context.h"
#include "crafter/runners/factory.h"
#include "crafter/statement.h"
#include "frame/errors.h"
#include "frame/output.h"
#include "frame/repository_config.h"
#include "frame/settings.h"
#include "frame/token.h"
#include "policies/verifier/groups.h"

namespace qb::attestation {

namespace pb = controlplane::v1;

ErrRunnerContextNotFound::ErrRunnerContextNotFound(std::string runner)
    : runner_type(std::move(runner)) {}

base::Error RunnerContextNotFoundErr(const std::string& runner_type) {
  return base::Error::WithPayload(
      ErrRunnerContextNotFound{runner_type},
      fmt::format("The contract expects the attestation to be crafted in a runner of type {} but "
                  "couldn't be detected",
                  base::Quote(runner_type)));
}

const base::Error& ErrRemoteStateDryRun() {
  static const base::Error e = base::Error::New("remote state is not compatible with dry-run mode");
  return e;
}

base::Result<std::unique_ptr<AttestationInit>> NewAttestationInit(const AttestationInitOpts& opts) {
  std::unique_ptr<AttestationInit> a(new AttestationInit());
  a->opts_ = opts;
  CrafterStateOpts so{opts.use_remote_state, opts.local_state_path};
  std::vector<crafter::NewOpt> copts;
  std::shared_ptr<frame::Connection> conn;
  if (opts.actions) {
    copts.push_back(crafter::WithLogger(opts.actions->logger));
    copts.push_back(crafter::WithAuthRawToken(opts.actions->auth_token_raw));
    conn = opts.actions->cp_connection;
  }
  auto built = NewCrafter(&so, conn, copts);
  if (!built) return base::Fail(base::Wrap("failed to load crafter", built.error()));
  a->c_ = std::move(*built);
  return a;
}

base::Result<::attestation::v1::Attestation::Auth> ExtractAuthInfo(const std::string& raw) {
  if (raw.empty()) return base::Fail("empty token");
  auto parsed = frame::ParseToken(raw);
  if (!parsed) return base::Fail(base::Wrap("failed to parse token", parsed.error()));
  if (!*parsed) return base::Fail("could not determine auth type from token");
  ::attestation::v1::Attestation::Auth auth;
  auth.set_type((*parsed)->token_type);
  auth.set_id((*parsed)->id);
  auth.set_name((*parsed)->name);
  auth.set_subject((*parsed)->subject);
  return auth;
}

std::string IgnoredGateOptOutsWarning(const ::attestation::v1::CraftingState& state) {
  auto outs = api::IgnoredGateOptOuts(&state);
  if (outs.empty()) return "";
  return fmt::format(
      "gate: false has no effect on {} because policies are enforced by the {}, and enforcement "
      "cannot be relaxed",
      fmt::join(outs, ", "), api::PolicyEnforcementSource(&state));
}

std::optional<workflowcontract::v1::CraftingSchemaV2> ParseContractV2(
    const pb::WorkflowContractVersionItem::RawBody& raw) {
  if (raw.body().empty()) return std::nullopt;
  std::string format = "yaml";
  if (raw.format() == pb::WorkflowContractVersionItem::RawBody::FORMAT_JSON) format = "json";
  if (raw.format() == pb::WorkflowContractVersionItem::RawBody::FORMAT_CUE) format = "cue";
  workflowcontract::v1::CraftingSchemaV2 v2;
  if (!api::FromRaw(raw.body(), format, &v2, true)) return std::nullopt;
  return v2;
}

namespace {

namespace wc = workflowcontract::v1;
using Materials = google::protobuf::RepeatedPtrField<wc::CraftingSchema::Material>;
using GroupAttachments = google::protobuf::RepeatedPtrField<wc::PolicyGroupAttachment>;

base::Result<wc::CraftingSchema::Material> GroupMaterialToCraftingSchemaMaterial(
    const wc::PolicyGroup::Material& gm, const wc::PolicyGroup& group,
    const wc::PolicyGroupAttachment& att, const base::Logger& logger) {
  policies::StringMap with(att.with().begin(), att.with().end());
  auto args = TRY(policies::ComputeArguments(group.metadata().name(), group.spec().inputs(), with,
                                             nullptr, logger));
  auto filled = TRY(policies::InterpolateGroupMaterial(gm, args));
  wc::CraftingSchema::Material out;
  out.set_type(filled.type());
  out.set_name(filled.name());
  out.set_optional(filled.optional());
  return out;
}

// Materials of one group that the list does not hold yet. The contract's
// own declaration wins over a group's.
base::Result<std::vector<wc::CraftingSchema::Material>> GetGroupMaterialsToAdd(
    const wc::PolicyGroup& group, const wc::PolicyGroupAttachment& att, const Materials& so_far,
    const base::Logger& logger) {
  std::vector<wc::CraftingSchema::Material> out;
  for (const auto& gm : group.spec().policies().materials()) {
    if (gm.name().empty()) continue;
    auto m = TRY(GroupMaterialToCraftingSchemaMaterial(gm, group, att, logger));
    if (m.name().empty()) continue;
    auto same = std::find_if(so_far.begin(), so_far.end(),
                             [&](const auto& c) { return c.name() == m.name(); });
    if (same == so_far.end()) {
      out.push_back(std::move(m));
      continue;
    }
    if (same->type() != m.type()) {
      logger.Warn(fmt::format(
          "material '{}' is declared in both the contract ({}) and policy group '{}' ({}); using "
          "the contract definition",
          same->name(), wc::CraftingSchema::Material::MaterialType_Name(same->type()),
          group.metadata().name(), wc::CraftingSchema::Material::MaterialType_Name(m.type())));
    }
  }
  return out;
}

}  // namespace

base::Result<google::protobuf::RepeatedPtrField<workflowcontract::v1::CraftingSchema::Material>>
MergePolicyGroupMaterials(const GroupAttachments& groups, const Materials& materials,
                          const base::Logger& logger, const crafter::AttestationClient& client) {
  Materials merged = materials;
  for (const auto& att : groups) {
    auto loaded = policies::LoadPolicyGroup(policies::Context::Background(), att,
                                            {.client = client, .logger = logger});
    if (!loaded) return base::Fail(base::Wrap("failed to load policy group", loaded.error()));
    const wc::PolicyGroup& group = *loaded->group;
    logger.Debug(fmt::format("adding materials from policy group '{}'", group.metadata().name()));
    // Compared against the list as earlier groups left it, so two materials
    // of one group are never weighed against each other.
    const Materials before = merged;
    for (auto& m : TRY(GetGroupMaterialsToAdd(group, att, before, logger)))
      *merged.Add() = std::move(m);
  }
  return merged;
}

base::Status EnrichContractMaterials(workflowcontract::v1::CraftingSchema& v1,
                                     const base::Logger& logger,
                                     const crafter::AttestationClient& client) {
  auto merged = TRY(MergePolicyGroupMaterials(v1.policy_groups(), v1.materials(), logger, client));
  *v1.mutable_materials() = std::move(merged);
  return base::Ok();
}

base::Status EnrichContractMaterialsV2(workflowcontract::v1::CraftingSchemaV2& v2,
                                       const base::Logger& logger,
                                       const crafter::AttestationClient& client) {
  auto merged = TRY(
      MergePolicyGroupMaterials(v2.spec().policy_groups(), v2.spec().materials(), logger, client));
  *v2.mutable_spec()->mutable_materials() = std::move(merged);
  return base::Ok();
}

base::Result<bool> ResolvePRMode(const crafter::runners::SupportedRunner* runner,
                                 std::optional<bool> given) {
  if (given) return *given;
  auto detected = TRY(crafter::DetectPRContext(runner));
  return detected.in_change_request;
}

base::Result<std::string> AttestationInit::Run(const AttestationInitRunOpts& o) {
  const frame::ActionsOpts& actions = *opts_.actions;
  const base::Logger& log = actions.logger;
  crafter::Crafter& c = *c_.crafter;
  if (opts_.dry_run && opts_.use_remote_state) return base::Fail(ErrRemoteStateDryRun());
  // A retry after this action created the state itself is no second init.
  if (!opts_.use_remote_state && !opts_.force && !state_created_) {
    auto init = c_.store->Initialized(opts_.limits.Step(), "");
    if (init && *init) return base::Fail(ErrAttestationAlreadyExist());
  }
  if (!actions.cp_connection) return base::Fail("no control-plane connection");
  const frame::Connection& cp = *actions.cp_connection;
  log.Debug("Retrieving attestation definition");

  pb::FindOrCreateWorkflowRequest wreq;
  wreq.set_workflow_name(o.workflow_name);
  wreq.set_project_name(o.project_name);
  if (!o.contract_ref.empty()) {
    if (auto bytes = LoadFileOrURL(o.contract_ref); bytes)
      wreq.set_contract_bytes(*bytes);
    else
      wreq.set_contract_name(o.contract_ref);
  }
  auto wresp =
      TRY(cp.Call(&pb::AttestationService::Stub::FindOrCreateWorkflow, wreq, opts_.limits.Call()));
  const pb::WorkflowItem& wf = wresp.result();
  if (o.contract_revision > 0 && wf.contract_revision_latest() > o.contract_revision)
    log.Warn(fmt::format("Newer contract revision available: {}, pinned version: {}",
                         wf.contract_revision_latest(), o.contract_revision));

  pb::AttestationServiceGetContractRequest creq;
  creq.set_contract_revision(static_cast<int32_t>(o.contract_revision));
  creq.set_workflow_name(o.workflow_name);
  creq.set_project_name(o.project_name);
  auto cresp = TRY(cp.Call(&pb::AttestationService::Stub::GetContract, creq, opts_.limits.Call()));
  const pb::WorkflowContractVersionItem& contract = cresp.result().contract();

  ::attestation::v1::WorkflowMetadata meta;
  meta.set_workflow_id(wf.id());
  meta.set_name(wf.name());
  meta.set_project(wf.project());
  meta.set_team(wf.team());
  meta.set_contract_name(wf.contract_name());
  meta.set_schema_revision(std::to_string(cresp.result().has_contract() ? contract.revision() : 0));
  if (!o.project_version.empty() || o.use_latest_version) {
    meta.mutable_version()->set_version(o.project_version);
    meta.mutable_version()->set_mark_as_released(o.project_version_release);
  }
  log.Debug("workflow contract and metadata retrieved from the control plane");

  std::optional<workflowcontract::v1::CraftingSchema> v1;
  if (contract.has_v1()) v1 = contract.v1();
  auto required_runner =
      v1 && v1->has_runner()
          ? v1->runner().type()
          : workflowcontract::v1::CraftingSchema::Runner::RUNNER_TYPE_UNSPECIFIED;
  auto runner = crafter::runners::DiscoverAndEnforceRunner(required_runner, opts_.dry_run,
                                                           actions.auth_token_raw, log);
  if (!runner)
    return base::Fail(RunnerContextNotFoundErr(crafter::runners::RunnerTypeName(required_runner)));
  // Shared with the pull-request collector, which the crafter keeps.
  std::shared_ptr<const crafter::runners::SupportedRunner> detected(std::move(*runner));

  bool pr_mode = false;
  if (auto pr = ResolvePRMode(detected.get(), o.is_pull_request); pr)
    pr_mode = *pr;
  else
    log.Warn("failed to detect PR context", {{"error", pr.error()}});

  std::optional<workflowcontract::v1::CraftingSchemaV2> v2;
  if (contract.has_raw_contract()) v2 = ParseContractV2(contract.raw_contract());
  {
    base::Status enriched = base::Ok();
    if (v2)
      enriched = EnrichContractMaterialsV2(*v2, log, actions.cp_connection);
    else if (v1)
      enriched = EnrichContractMaterials(*v1, log, actions.cp_connection);
    if (!enriched)
      return base::Fail(
          base::Wrap("failed to apply materials from policy groups", enriched.error()));
  }

  std::string attestation_id;
  pb::AttestationServiceInitResponse::Result run;
  if (!opts_.dry_run) {
    // A retried attempt keeps the run the first one opened: the control plane
    // must not see two runs for one attestation.
    if (!opened_run_) {
      pb::AttestationServiceInitRequest ireq;
      ireq.set_runner(detected->ID());
      ireq.set_job_url(detected->RunURI());
      ireq.set_contract_revision(static_cast<int32_t>(o.contract_revision));
      ireq.set_workflow_name(o.workflow_name);
      ireq.set_project_name(o.project_name);
      ireq.set_project_version(o.project_version);
      ireq.set_use_latest_version(o.use_latest_version);
      ireq.set_require_existing_version(o.require_existing_version);
      if (o.mark_as_latest) ireq.set_mark_as_latest(*o.mark_as_latest);
      auto iresp = TRY(cp.Call(&pb::AttestationService::Stub::Init, ireq, opts_.limits.Call()));
      opened_run_ = iresp.result();
    }
    run = *opened_run_;
    attestation_id = run.workflow_run().id();
    meta.set_workflow_run_id(attestation_id);
    meta.set_organization(run.organization());
    if (meta.has_version() && run.workflow_run().has_version()) {
      meta.mutable_version()->set_version(run.workflow_run().version().version());
      meta.mutable_version()->set_prerelease(run.workflow_run().version().prerelease());
    }
    log.Debug("attestation initialized in the control plane",
              {{"workflow-run-id", attestation_id}});
  }

  api::CASBackend backend{.name = "not-set"};
  std::optional<CASBackendRef> backend_ref;
  std::function<void()> closer;
  if (!opts_.dry_run && !attestation_id.empty()) {
    auto got = GetCASBackend(opts_.limits.Call(), cp, attestation_id, opts_.cas_ca_path,
                             opts_.connection_insecure,
                             {.cas_address = opts_.cas_uri,
                              .logger = log,
                              .backend = &backend,
                              .cli_version = actions.cli_version});
    if (!got) {
      log.Warn("unexpected error getting CAS backend", {{"error", got.error()}});
    } else {
      backend_ref = got->ref;
      closer = got->closer;
    }
  }
  base::ScopeExit close_on_exit([&closer] {
    if (closer) closer();
  });

  std::optional<::attestation::v1::Attestation::Auth> auth;
  if (!actions.auth_token_raw.empty()) {
    auto a = ExtractAuthInfo(actions.auth_token_raw);
    if (a)
      auth = *a;
    else
      log.Warn(fmt::format("can't extract info for the auth token: {}", a.error().Message()));
  }

  ::attestation::v1::Attestation::CASBackend cas_ref;
  if (backend_ref) {
    cas_ref.set_cas_backend_id(backend_ref->cas_backend_id);
    cas_ref.set_cas_backend_name(backend_ref->cas_backend_name);
    cas_ref.set_fallback(backend_ref->fallback);
  }
  crafter::InitOpts iopts;
  iopts.wf_info = &meta;
  iopts.schema_v1 = v1 ? &*v1 : nullptr;
  iopts.schema_v2 = v2 ? &*v2 : nullptr;
  iopts.dry_run = opts_.dry_run;
  iopts.attestation_id = attestation_id;
  iopts.runner = detected.get();
  iopts.block_on_policy_violation = run.block_on_policy_violation();
  iopts.signing_options = crafter::SigningOpts{run.signing_options().timestamp_authority_url(),
                                               run.signing_options().signing_ca()};
  iopts.auth = auth ? &*auth : nullptr;
  iopts.policies_allowed_hostnames.assign(run.policies_allowed_hostnames().begin(),
                                          run.policies_allowed_hostnames().end());
  iopts.skip_runner_env_vars = run.skip_runner_env_vars();
  iopts.redacted_env_vars.assign(run.redacted_env_vars().begin(), run.redacted_env_vars().end());
  iopts.cas_backend = backend_ref ? &cas_ref : nullptr;
  iopts.ui_dashboard_url = run.ui_dashboard_url();
  iopts.logger = log;
  iopts.pr_mode = pr_mode;
  if (!iopts.schema_v1 && !iopts.schema_v2) {
    // A control plane that answers no contract form gets an empty one.
    static const workflowcontract::v1::CraftingSchema kEmpty = [] {
      workflowcontract::v1::CraftingSchema s;
      s.set_schema_version("v1");
      return s;
    }();
    iopts.schema_v1 = &kEmpty;
  }
  TRY(c.Init(opts_.limits.Step(), iopts));
  state_created_ = true;

  if (std::string w = IgnoredGateOptOutsWarning(*c.crafting_state()->get()); !w.empty())
    log.Warn(w);

  auto env = crafter::ResolveEnvVars(
      {.state = c.crafting_state(), .runner = c.runner(), .store = c_.store.get(), .logger = log},
      attestation_id);
  if (!env) {
    if (opts_.dry_run) return std::string();
    (void)c_.store->Reset(opts_.limits.Step(), attestation_id);
    return base::Fail(env.error());
  }

  std::vector<std::shared_ptr<crafter::Collector>> collectors = {
      std::make_shared<crafter::PRMetadataCollector>(detected)};
  bool aiconfig = false;
  for (const auto& name : o.collectors) {
    if (name == "aiconfig") {
      collectors.push_back(std::make_shared<crafter::AIAgentConfigCollector>());
      aiconfig = true;
    } else {
      log.Warn("unknown collector, skipping", {{"collector", name}});
    }
  }
  if (run.enable_ai_agent_collector() && !aiconfig) {
    log.Debug("auto-enabling AI agent config collector from org setting");
    collectors.push_back(std::make_shared<crafter::AIAgentConfigCollector>());
  }
  c.RegisterCollectors(std::move(collectors));
  c.RunCollectors(opts_.limits.Step(), attestation_id, backend);

  crafter::RendererV02 renderer(&c.crafting_state()->get()->attestation(),
                                {actions.cli_version, ""}, log);
  auto statement = renderer.Statement();
  if (!statement) return base::Fail(base::Wrap("rendering statement", statement.error()));
  if (auto st = c.EvaluateAttestationPolicies(opts_.limits.Step(), attestation_id, *statement,
                                              crafter::EvalPhase::kInit);
      !st)
    return base::Fail(base::Wrap("evaluating attestation policies", st.error()));

  RunEventRecorder rec(actions.cp_connection, attestation_id, log, std::chrono::seconds(2));
  (void)rec.Record(AttestationStartedEvent(*c.crafting_state()->get(), opts_.use_remote_state,
                                           actions.cli_version));
  for (auto& ev : CollectedMaterialEvents(c, log)) (void)rec.Record(ev);
  return attestation_id;
}

namespace {

struct InitFlags {
  std::string workflow, project, version, contract;
  bool latest_version = false, release = false, existing_version = false, mark_latest = true;
  int contract_revision = 0;
  bool replace = false, dry_run = false, pr = false;
  cli::StringList collectors;
};

const std::vector<std::string> kCollectors = {"aiconfig"};

base::Status InitPreRun(InitFlags& f, cli::Command& cmd) {
  if (f.workflow.empty())
    return base::Fail("workflow name is required, set it via --workflow flag");
  if (f.project.empty() || (f.version.empty() && !f.latest_version)) {
    auto loaded = frame::LoadQuillbeamYML(".");
    if (loaded) {
      frame::ProcessLogger().Debug(
          fmt::format("loaded project metadata from config file {}", loaded->path.string()));
      if (f.project.empty()) f.project = loaded->config.project_name;
      if (f.version.empty() && !f.latest_version) f.version = loaded->config.project_version;
    } else if (!base::Is(loaded.error(), frame::ErrQuillbeamYMLNotFound())) {
      frame::ProcessLogger().Debug(
          fmt::format("failed to load quillbeam config: {}", loaded.error().Message()));
    }
  }
  if (f.latest_version && !f.version.empty())
    return base::Fail("--latest-version and --version are mutually exclusive");
  if (cmd.Flags().Lookup("mark-latest")->Changed() && f.latest_version)
    return base::Fail("--mark-latest and --latest-version are mutually exclusive");
  if (f.release && f.version.empty())
    return base::Fail("project version is required when using --release");
  if (f.existing_version && f.version.empty())
    return base::Fail("project version is required when using --existing-version");
  for (const auto& c : f.collectors) {
    if (std::find(kCollectors.begin(), kCollectors.end(), c) == kCollectors.end())
      return base::Failf("unknown collector {}, valid options: {}", base::Quote(c),
                         fmt::join(kCollectors, ", "));
  }
  if (f.project.empty())
    return base::Fail("project is required, set it via --project or projectName in .quillbeam.yml");
  return base::Ok();
}

base::Status InitRun(const InitFlags& f, const GroupFlags& group, cli::Command& cmd) {
  const frame::ActionsOpts* opts = frame::GlobalActionOpts();
  if (!opts) return base::Fail("missing global action options");
  const frame::Settings& s = frame::Settings::Global();
  auto action = NewAttestationInit({.actions = opts,
                                    .dry_run = f.dry_run,
                                    .force = f.replace,
                                    .use_remote_state = group.remote_state,
                                    .local_state_path = group.local_state_path,
                                    .cas_uri = s.GetString(frame::kKeyCASAPI),
                                    .cas_ca_path = s.GetString(frame::kKeyCASCA),
                                    .connection_insecure = frame::InsecureSetting()});
  if (!action) return base::Fail(base::Wrap("failed to initialize attestation", action.error()));
  AttestationInitRunOpts ro;
  ro.contract_revision = f.contract_revision;
  ro.project_name = f.project;
  ro.project_version = f.version;
  ro.use_latest_version = f.latest_version;
  ro.project_version_release = f.release;
  ro.require_existing_version = f.existing_version;
  ro.workflow_name = f.workflow;
  ro.contract_ref = f.contract;
  ro.collectors = f.collectors;
  if (cmd.Flags().Lookup("mark-latest")->Changed()) ro.mark_as_latest = f.mark_latest;
  if (cmd.Flags().Lookup("pr")->Changed()) ro.is_pull_request = f.pr;

  std::string id;
  base::Status st = RunWithBackoffRetry(
      opts->logger,
      [&]() -> base::Status {
        auto r = (*action)->Run(ro);
        if (!r) return base::Fail(r.error());
        id = *r;
        return base::Ok();
      },
      (*action)->limits().Retry());
  if (!st) {
    if (base::Is(st.error(), ErrAttestationAlreadyExist())) return st;
    base::Error e = st.error();
    if (base::As<ErrRunnerContextNotFound>(e))
      e = base::Error::WithCause(e.Message() + ". Use --dry-run flag if development", e);
    return base::Fail(frame::GracefulErr(e));
  }
  opts->logger.Info("Attestation initialized! now you can check its status or add materials to it");
  auto status = NewAttestationStatus({.actions = opts,
                                      .use_remote_state = group.remote_state,
                                      .is_pushed = false,
                                      .local_state_path = group.local_state_path});
  if (!status) return base::Fail(frame::GracefulErr(status.error()));
  // The attestation exists by now: a passing failure to read it back must
  // not fail the command, or the retry of a pipeline would open a second run.
  std::optional<AttestationStatusResult> res;
  st = RunWithBackoffRetry(opts->logger, [&]() -> base::Status {
    res = TRY((*status)->Run(id));
    return base::Ok();
  });
  if (!st) return base::Fail(frame::GracefulErr(st.error()));
  if (res->dry_run)
    opts->logger.Info(
        "The attestation is being crafted in dry-run mode. It will not get stored once rendered");
  return frame::EncodeOutput<AttestationStatusResult>(opts->output_format, *res, FullStatusTable);
}

}  // namespace

std::unique_ptr<cli::Command> NewAttestationInitCmd(const SharedGroupFlags& group) {
  auto flags = std::make_shared<InitFlags>();
  InitFlags& f = *flags;
  auto cmd = cli::Command::New({
      .use = "init",
      .short_help = "start attestation crafting process",
      .pre_run = [flags](cli::Command& self, const cli::Args&) { return InitPreRun(*flags, self); },
      .run = [flags, group](cli::Command& self,
                            const cli::Args&) { return InitRun(*flags, *group, self); },
      .annotations = {{frame::kWithAPITokenAuth, "true"},
                      {frame::kSupportsFederatedAuth, "true"},
                      {frame::kConfirmWhenUserToken, "true"}},
  });
  cli::FlagSet& fl = cmd->Flags();
  fl.StringVar(&f.workflow, "workflow", "", "", "name of the workflow to run the attestation");
  fl.StringVar(&f.workflow, "name", "", "", "name of the workflow to run the attestation").Hidden();
  fl.StringVar(&f.workflow, "workflow-name", "", "", "name of the workflow to run the attestation")
      .Hidden();
  fl.StringVar(&f.project, "project", "", "", "name of the project of this workflow");
  fl.StringVar(&f.version, "version", "", "", "project version, i.e 0.1.0");
  fl.BoolVar(&f.latest_version, "latest-version", "", false,
             "use the latest existing project version instead of specifying one");
  fl.BoolVar(&f.release, "release", "", false, "promote the provided version as a release");
  fl.BoolVar(&f.existing_version, "existing-version", "", false,
             "return an error if the version doesn't exist in the project");
  fl.BoolVar(&f.mark_latest, "mark-latest", "", true,
             "explicitly mark the project version as latest (default: automatic for new versions; "
             "use =false to skip promotion)");
  fl.StringVar(&f.contract, "contract", "", "",
               "name of an existing contract or the path/URL to a contract file, to attach it to "
               "the auto-created workflow (it doesn't update an existing one)");
  fl.IntVar(&f.contract_revision, "contract-revision", "", 0,
            "revision of the contract to retrieve, \"latest\" by default");
  fl.BoolVar(&f.replace, "replace", "f", false, "replace any existing in-progress attestation");
  fl.BoolVar(&f.dry_run, "dry-run", "", false,
             "do not record attestation in the control plane, useful for development");
  fl.BoolVar(&group->remote_state, "remote-state", "", false,
             "Store the attestation state remotely");
  fl.StringListVar(&f.collectors, "collectors", "", {},
                   "comma-separated list of additional collectors to enable (e.g. aiconfig)");
  fl.BoolVar(&f.pr, "pr", "", false,
             "mark this attestation as a pull/merge request build (sets the " +
                 crafter::PullRequestAnnotationKey() +
                 " annotation); auto-detected from CI env if not set");
  return cmd;
}

}  // namespace qb::attestation
