#include "attestation/status.h"

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/time_util.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <sstream>

#include "api/crafting_state.h"
#include "attestation/attestation_cmd.h"
#include "attestation/deps.h"
#include "crafter/runners/runner.h"
#include "frame/color.h"
#include "frame/output.h"
#include "frame/table.h"

namespace qb::attestation {

namespace {

using workflowcontract::v1::CraftingSchema;

using admin::EscapeControl;

std::string Rfc3339(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch());
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch() - secs);
  std::time_t tt = secs.count();
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string s = buf;
  if (ns.count() > 0) {
    std::string frac = fmt::format("{:09d}", ns.count());
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  return s + "Z";
}

std::string TableTime(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%d %b %y %H:%M UTC", &tm);
  return buf;
}

base::Json AnnotationsJson(const std::vector<Annotation>& a) {
  base::Json arr = base::Json::array();
  for (const auto& x : a) {
    base::Json o = base::Json::object();
    o["name"] = x.name;
    o["value"] = x.value;
    arr.push_back(o);
  }
  return arr;
}

}  // namespace

base::Json ToJson(const AttestationStatusMaterial& m) {
  base::Json o = base::Json::object();
  o["name"] = m.name;
  o["value"] = m.value;
  o["hash"] = m.hash;
  o["tag"] = m.tag;
  o["filename"] = m.filename;
  o["type"] = m.type;
  if (!m.annotations.empty()) o["annotations"] = AnnotationsJson(m.annotations);
  o["Set"] = m.set;
  o["IsOutput"] = m.is_output;
  o["Required"] = m.required;
  o["SkipUpload"] = m.skip_upload;
  if (!m.group.empty()) o["group"] = m.group;
  return o;
}

base::Json ToJson(const AttestationStatusResult& r) {
  base::Json o = base::Json::object();
  o["attestationID"] = r.attestation_id;
  o["initializedAt"] = Rfc3339(r.initialized_at);
  base::Json wm = base::Json::object();
  wm["WorkflowID"] = r.workflow_meta.workflow_id;
  wm["Name"] = r.workflow_meta.name;
  wm["Team"] = r.workflow_meta.team;
  wm["Project"] = r.workflow_meta.project;
  wm["ContractRevision"] = r.workflow_meta.contract_revision;
  wm["ContractName"] = r.workflow_meta.contract_name;
  wm["Organization"] = r.workflow_meta.organization;
  if (r.workflow_meta.project_version) {
    const ProjectVersion& pv = *r.workflow_meta.project_version;
    base::Json p = base::Json::object();
    p["id"] = pv.id;
    if (!pv.version.empty()) p["version"] = pv.version;
    p["prerelease"] = pv.prerelease;
    p["markAsRelease"] = pv.mark_as_released;
    wm["ProjectVersion"] = p;
  } else {
    wm["ProjectVersion"] = nullptr;
  }
  o["workflowMeta"] = wm;
  base::Json mats = base::Json::array();
  for (const auto& m : r.materials) mats.push_back(ToJson(m));
  o["materials"] = mats;
  o["envVars"] = r.env_vars;
  base::Json rc = base::Json::object();
  rc["EnvVars"] = r.runner_context.env_vars;
  rc["JobURL"] = r.runner_context.job_url;
  rc["RunnerType"] = r.runner_context.runner_type;
  rc["RawRunner"] = base::Json::object();
  o["runnerContext"] = rc;
  o["dryRun"] = r.dry_run;
  o["annotations"] = AnnotationsJson(r.annotations);
  o["isPushed"] = r.is_pushed;
  if (!r.policy_evaluations.empty()) {
    base::Json pe = base::Json::object();
    for (const auto& [k, list] : r.policy_evaluations) {
      base::Json arr = base::Json::array();
      for (const auto& e : list) arr.push_back(ToJson(e));
      pe[k] = arr;
    }
    o["policy_evaluations"] = pe;
  }
  o["has_policy_violations"] = r.has_policy_violations;
  o["must_block_on_policy_violations"] = r.must_block_on_policy_violations;
  if (!r.policy_enforcement_source.empty())
    o["policy_enforcement_source"] = r.policy_enforcement_source;
  if (!r.ignored_gate_opt_outs.empty()) o["ignored_gate_opt_outs"] = r.ignored_gate_opt_outs;
  o["timestamp_authority"] = r.timestamp_authority;
  o["attestation_view_url"] = r.attestation_view_url;
  o["digest"] = r.digest;
  if (r.terminal_output) {
    static const char* kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string& in = *r.terminal_output;
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
      uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
      out += kB64[(n >> 18) & 63];
      out += kB64[(n >> 12) & 63];
      out += kB64[(n >> 6) & 63];
      out += kB64[n & 63];
    }
    if (i + 1 == in.size()) {
      uint32_t n = uint8_t(in[i]) << 16;
      out += kB64[(n >> 18) & 63];
      out += kB64[(n >> 12) & 63];
      out += "==";
    } else if (i + 2 == in.size()) {
      uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
      out += kB64[(n >> 18) & 63];
      out += kB64[(n >> 12) & 63];
      out += kB64[(n >> 6) & 63];
      out += '=';
    }
    o["terminal_output"] = out;
  } else {
    o["terminal_output"] = nullptr;
  }
  return o;
}

PolicyEvaluation PolicyEvaluationStateToAction(const ::attestation::v1::PolicyEvaluation& e) {
  PolicyEvaluation out;
  out.name = e.name();
  out.material_name = e.material_name();
  out.description = e.description();
  for (const auto& [k, v] : e.annotations()) out.annotations[k] = v;
  if (e.has_policy_reference())
    out.policy_reference = PolicyReference{e.policy_reference().name(), {}};
  for (const auto& v : e.violations()) {
    PolicyViolation pv;
    pv.subject = v.subject();
    pv.message = v.message();
    pv.suppress = v.suppress();
    if (v.has_vulnerability()) pv.vulnerability = admin::FindingJson(v.vulnerability());
    if (v.has_sast()) pv.sast = admin::FindingJson(v.sast());
    if (v.has_license_violation()) pv.license_violation = admin::FindingJson(v.license_violation());
    out.violations.push_back(std::move(pv));
  }
  out.skipped = e.skipped();
  out.skip_reasons.assign(e.skip_reasons().begin(), e.skip_reasons().end());
  out.gate = e.gate();
  return out;
}

std::pair<std::map<std::string, std::vector<PolicyEvaluation>>, bool> GetPolicyEvaluations(
    const ::attestation::v1::CraftingState& state) {
  std::map<std::string, std::vector<PolicyEvaluation>> out;
  bool violations = false;
  for (const auto& e : state.attestation().policy_evaluations()) {
    std::string key = e.material_name().empty() ? kAttestationEvaluationsKey : e.material_name();
    out[key].push_back(PolicyEvaluationStateToAction(e));
    if (e.violations_size() > 0) violations = true;
  }
  return {out, violations};
}

namespace {

base::Status SetMaterialValue(const ::attestation::v1::Attestation::Material& m,
                              AttestationStatusMaterial& out) {
  using M = ::attestation::v1::Attestation::Material;
  switch (m.m_case()) {
    case M::kContainerImage:
      out.value = m.container_image().name();
      out.hash = m.container_image().digest();
      out.tag = m.container_image().tag();
      break;
    case M::kString:
      out.value = m.string().value();
      out.hash = m.string().digest();
      break;
    case M::kArtifact:
      out.value = m.artifact().name();
      out.hash = m.artifact().digest();
      break;
    case M::kSbomArtifact:
      out.value = m.sbom_artifact().artifact().name();
      out.hash = m.sbom_artifact().artifact().digest();
      break;
    default:
      return base::Fail("unknown material type: <nil>");
  }
  out.set = true;
  return base::Ok();
}

}  // namespace

base::Result<AttestationStatusMaterial> AttMaterialToAction(
    const ::attestation::v1::Attestation::Material& m) {
  AttestationStatusMaterial out;
  out.name = m.id();
  out.type = CraftingSchema::Material::MaterialType_Name(m.material_type());
  for (const auto& [k, v] : m.annotations()) out.annotations.push_back({k, v});
  out.is_output = m.output();
  out.required = m.required();
  if (auto st = SetMaterialValue(m, out); !st)
    return base::Fail(base::Wrap("setting material value", st.error()));
  return out;
}

base::Result<std::unique_ptr<AttestationStatus>> NewAttestationStatus(
    const AttestationStatusOpts& opts) {
  std::unique_ptr<AttestationStatus> a(new AttestationStatus());
  a->actions_ = opts.actions;
  a->is_pushed_ = opts.is_pushed;
  CrafterStateOpts so{opts.use_remote_state, opts.local_state_path};
  std::vector<crafter::NewOpt> copts;
  if (opts.actions) {
    copts.push_back(crafter::WithLogger(opts.actions->logger));
    copts.push_back(crafter::WithAuthRawToken(opts.actions->auth_token_raw));
  }
  auto built = NewCrafter(&so, opts.actions ? opts.actions->cp_connection : nullptr, copts);
  if (!built) return base::Fail(base::Wrap("failed to load crafter", built.error()));
  a->c_ = std::move(*built);
  return a;
}

base::Result<AttestationStatusResult> AttestationStatus::Run(const std::string& attestation_id) {
  crafter::Crafter& c = *c_.crafter;
  auto init = c_.store->Initialized(NoDeadline(), attestation_id);
  if (!init)
    return base::Fail(base::Wrap("checking if attestation is already initialized", init.error()));
  if (!*init) return base::Fail(ErrAttestationNotInitialized());
  if (auto st = c.LoadCraftingState(NoDeadline(), attestation_id); !st) {
    c.logger().Error("loading existing attestation", {{"error", st.error()}});
    return base::Fail(st.error());
  }
  const ::attestation::v1::CraftingState& state = *c.crafting_state()->get();
  const auto& att = state.attestation();
  const auto& wf = att.workflow();

  AttestationStatusResult r;
  r.attestation_id = wf.workflow_run_id();
  r.initialized_at = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(
          google::protobuf::util::TimeUtil::TimestampToNanoseconds(att.initialized_at()))));
  r.workflow_meta = {wf.workflow_id(),     wf.name(),          wf.team(),         wf.project(),
                     wf.schema_revision(), wf.contract_name(), wf.organization(), std::nullopt};
  r.dry_run = state.dry_run();
  r.is_pushed = is_pushed_;
  r.must_block_on_policy_violations = att.block_on_policy_violation();
  r.policy_enforcement_source = api::PolicyEnforcementSource(&state);
  r.ignored_gate_opt_outs = api::IgnoredGateOptOuts(&state);
  if (att.has_signing_options())
    r.timestamp_authority = att.signing_options().timestamp_authority_url();

  for (const auto& a : api::GetAnnotations(&state)) r.annotations.push_back({a.name(), a.value()});
  std::tie(r.policy_evaluations, r.has_policy_violations) = GetPolicyEvaluations(state);
  if (wf.has_version()) {
    r.workflow_meta.project_version = ProjectVersion{
        "", wf.version().version(), wf.version().prerelease(), wf.version().mark_as_released()};
  }

  // Contract materials in contract order, then the others by name.
  std::set<std::string> seen;
  for (const auto& cm : api::GetMaterials(&state)) {
    AttestationStatusMaterial m;
    m.name = cm.name();
    m.type = CraftingSchema::Material::MaterialType_Name(cm.type());
    for (const auto& a : cm.annotations()) m.annotations.push_back({a.name(), a.value()});
    m.required = !cm.optional() && cm.group().empty();
    m.is_output = cm.output();
    m.skip_upload = cm.skip_upload();
    m.group = cm.group();
    if (auto it = att.materials().find(cm.name()); it != att.materials().end()) {
      if (auto st = SetMaterialValue(it->second, m); !st)
        return base::Fail(base::Wrap("populating materials",
                                     base::Wrap("adding materials from the contract",
                                                base::Wrap("setting material value", st.error()))));
      for (const auto& [k, v] : it->second.annotations()) {
        for (auto& ma : m.annotations) {
          if (ma.name == k) {
            ma.value = v;
            break;
          }
        }
      }
    }
    r.materials.push_back(std::move(m));
    seen.insert(cm.name());
  }
  std::vector<std::string> extra;
  for (const auto& [name, _] : att.materials())
    if (!seen.count(name)) extra.push_back(name);
  std::sort(extra.begin(), extra.end());
  for (const auto& name : extra) {
    auto m = AttMaterialToAction(att.materials().at(name));
    if (!m)
      return base::Fail(base::Wrap("populating materials",
                                   base::Wrap("adding materials outside the contract",
                                              base::Wrap("setting material value", m.error()))));
    r.materials.push_back(std::move(*m));
  }

  for (const auto& name : api::GetEnvAllowList(&state)) {
    auto it = att.env_vars().find(name);
    r.env_vars[name] = it == att.env_vars().end() ? "" : it->second;
  }

  if (const crafter::runners::SupportedRunner* runner = c.runner()) {
    crafter::runners::ResolvedEnvVars resolved = runner->ResolveEnvVars();
    if (!resolved.errors.empty() && !state.dry_run()) {
      std::string text;
      for (const auto& e : resolved.errors) text += e.Message() + "\n";
      return base::Failf("error resolving env vars: {}", text);
    }
    if (resolved.vars) r.runner_context.env_vars = *resolved.vars;
  }
  r.runner_context.job_url = att.runner_url();
  r.runner_context.runner_type = crafter::runners::RunnerTypeName(att.runner_type());
  return r;
}

// ---- Tables.

namespace {

std::string VersionString(const std::optional<ProjectVersion>& pv, bool pushed) {
  if (!pv || pv->version.empty()) return "";
  if (pushed) {
    if (pv->prerelease && !pv->mark_as_released) return pv->version + " (prerelease)";
    return pv->version;
  }
  if (pv->prerelease && pv->mark_as_released) return pv->version + " (will be released)";
  if (pv->prerelease) return pv->version + " (prerelease)";
  return pv->version + " (already released)";
}

void AppendAnnotationRows(frame::TableWriter& t, const std::vector<Annotation>& anns) {
  t.AppendRow({"Annotations", "------"});
  for (const auto& a : anns)
    t.AppendRow({"", fmt::format("{}: {}", EscapeControl(a.name),
                                 a.value.empty() ? "[NOT SET]" : EscapeControl(a.value))});
}

void AppendMaterialRows(frame::TableWriter& t, const AttestationStatusMaterial& m,
                        const AttestationStatusResult& r, bool full, bool in_group) {
  t.AppendRow({"Name", (in_group ? "↳ " : "") + m.name});
  t.AppendRow({"Type", m.type});
  t.AppendRow({"Set", m.set ? "Yes" : "No"});
  if (!in_group) t.AppendRow({"Required", m.required ? "Yes" : "No"});
  if (m.is_output) t.AppendRow({"Is output", "Yes"});
  if (m.skip_upload) t.AppendRow({"Skip upload", "Yes"});
  if (full) {
    if (!m.value.empty()) {
      std::string v = m.tag.empty() ? m.value : m.value + ":" + m.tag;
      t.AppendRow({"Value", frame::HardWrap(EscapeControl(v), 100)});
    }
    if (!m.hash.empty()) t.AppendRow({"Digest", m.hash});
  }
  if (!m.annotations.empty()) AppendAnnotationRows(t, m.annotations);
  if (auto it = r.policy_evaluations.find(m.name);
      it != r.policy_evaluations.end() && !it->second.empty()) {
    t.AppendRow({"Policies", "------"});
    PoliciesTable(it->second, t, frame::Flags().debug);
  }
}

}  // namespace

base::Status AttestationStatusTableOutput(const AttestationStatusResult& r, std::ostream& out,
                                          bool full) {
  auto t = frame::NewTableWriterWithWriter(out);
  t->AppendRow({"Initialized At", TableTime(r.initialized_at)});
  t->AppendSeparator();
  t->AppendRow({"Attestation ID", r.attestation_id});
  if (!r.digest.empty()) t->AppendRow({"Digest", r.digest});
  t->AppendRow({"Organization", r.workflow_meta.organization});
  t->AppendRow({"Name", r.workflow_meta.name});
  t->AppendRow({"Project", r.workflow_meta.project});
  t->AppendRow({"Version", VersionString(r.workflow_meta.project_version, r.is_pushed)});
  t->AppendRow({"Contract", fmt::format("{} (revision {})", r.workflow_meta.contract_name,
                                        r.workflow_meta.contract_revision)});
  if (!r.runner_context.job_url.empty()) {
    t->AppendRow({"Runner Type", r.runner_context.runner_type});
    t->AppendRow({"Runner URL", r.runner_context.job_url});
  }
  if (!r.annotations.empty()) AppendAnnotationRows(*t, r.annotations);
  if (!r.timestamp_authority.empty()) t->AppendRow({"Timestamp Authority", r.timestamp_authority});
  if (r.must_block_on_policy_violations)
    t->AppendRow({"Policy violation strategy",
                  frame::Colorize(frame::kBrightYellow, fmt::format("{} (by {})", "ENFORCED",
                                                                    r.policy_enforcement_source))});
  if (!r.ignored_gate_opt_outs.empty())
    t->AppendRow({"Ignored gate: false",
                  frame::Colorize(frame::kBrightYellow,
                                  fmt::format("{} (enforcement cannot be relaxed)",
                                              fmt::join(r.ignored_gate_opt_outs, ", ")))});
  if (auto it = r.policy_evaluations.find(kAttestationEvaluationsKey);
      it != r.policy_evaluations.end() && !it->second.empty()) {
    t->AppendRow({"Policies", "------"});
    PoliciesTable(it->second, *t, frame::Flags().debug);
  }
  if (!r.attestation_view_url.empty())
    t->AppendRow({"Attestation View URL", r.attestation_view_url});
  t->Render();

  // Materials: ungrouped by name, then the groups by name.
  if (!r.materials.empty()) {
    auto mt = frame::NewTableWriterWithWriter(out);
    mt->SetTitle("Materials");
    std::vector<const AttestationStatusMaterial*> plain;
    std::map<std::string, std::vector<const AttestationStatusMaterial*>> groups;
    for (const auto& m : r.materials) {
      if (m.group.empty())
        plain.push_back(&m);
      else
        groups[m.group].push_back(&m);
    }
    auto by_name = [](const AttestationStatusMaterial* a, const AttestationStatusMaterial* b) {
      return a->name < b->name;
    };
    std::sort(plain.begin(), plain.end(), by_name);
    for (const auto* m : plain) {
      AppendMaterialRows(*mt, *m, r, full, false);
      mt->AppendSeparator();
    }
    for (auto& [g, members] : groups) {
      std::sort(members.begin(), members.end(), by_name);
      bool satisfied = std::any_of(members.begin(), members.end(),
                                   [](const AttestationStatusMaterial* m) { return m->set; });
      mt->AppendRow({"Group", g});
      mt->AppendRow({"Rule", fmt::format("at least one of {} required", members.size())});
      mt->AppendRow({"Satisfied", satisfied ? "Yes" : "No"});
      mt->AppendSeparator();
      for (const auto* m : members) {
        AppendMaterialRows(*mt, *m, r, full, true);
        mt->AppendSeparator();
      }
    }
    mt->Render();
  }

  // Variables.
  if (!r.env_vars.empty()) {
    auto et = frame::NewTableWriterWithWriter(out);
    et->SetTitle("Env Variables");
    for (const auto& [k, v] : r.env_vars) et->AppendRow({k, v.empty() ? "NOT FOUND" : v});
    et->Render();
  }
  if (full && !r.runner_context.env_vars.empty()) {
    auto et = frame::NewTableWriterWithWriter(out);
    et->SetTitle("Runner context");
    for (const auto& [k, v] : r.runner_context.env_vars)
      et->AppendRow({k, v.empty() ? "NOT FOUND" : v});
    et->Render();
  }
  return base::Ok();
}

base::Status SimpleStatusTable(const AttestationStatusResult& r) {
  return AttestationStatusTableOutput(r, frame::Stdout(), false);
}

base::Status FullStatusTable(const AttestationStatusResult& r) {
  return AttestationStatusTableOutput(r, frame::Stdout(), true);
}

std::unique_ptr<cli::Command> NewAttestationStatusCmd(const SharedGroupFlags& group) {
  auto full = std::make_shared<bool>(false);
  auto cmd = cli::Command::New({
      .use = "status",
      .short_help = "check the status of the current attestation process",
      .run = [group, full](cli::Command&, const cli::Args&) -> base::Status {
        const frame::ActionsOpts* opts = frame::GlobalActionOpts();
        auto action = NewAttestationStatus({.actions = opts,
                                            .use_remote_state = !group->attestation_id.empty(),
                                            .is_pushed = false,
                                            .local_state_path = group->local_state_path});
        if (!action) return base::Fail(base::Wrap("failed to load action", action.error()));
        auto res = TRY((*action)->Run(group->attestation_id));
        return frame::EncodeOutput<AttestationStatusResult>(
            opts ? opts->output_format : "table", res, *full ? FullStatusTable : SimpleStatusTable);
      },
      .annotations = {{frame::kWithAPITokenAuth, "true"}, {frame::kSupportsFederatedAuth, "true"}},
  });
  cmd->Flags().BoolVar(full.get(), "full", "", false,
                       "full report including current recorded values");
  FlagAttestationID(*cmd, *group);
  return cmd;
}

}  // namespace qb::attestation
