#include "attestation/run_events.h"

#include <filesystem>
#include <set>

#include "api/crafting_state.h"
#include "attestation/deps.h"
#include "base/rpc_status.h"
#include "controlplane/v1/workflow_run.grpc.pb.h"
#include "crafter/runners/runner.h"

namespace qb::attestation {

namespace {

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; k++)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += len;
  }
  return true;
}

std::string TruncateRunes(const std::string& s, size_t n) {
  size_t count = 0, i = 0;
  while (i < s.size()) {
    if (count == n) return s.substr(0, i);
    unsigned char c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    count++;
  }
  return s;
}

void CapViolated(RunEvent::PolicyCounts* p) {
  while (p->violated_policies_size() > 100) p->mutable_violated_policies()->RemoveLast();
}

bool ValidStep(const std::string& step) {
  if (step.size() > 64) return false;
  for (char c : step)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  return true;
}

}  // namespace

std::string TruncateBytes(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  for (size_t n = limit;; n--) {
    if (ValidUTF8(std::string_view(text).substr(0, n))) return text.substr(0, n);
    if (n == 0) return "";
  }
}

RunEventRecorder& RunEventRecorder::WithStep(const std::string& step) {
  if (step.empty()) return *this;
  if (!ValidStep(step)) {
    logger_.Warn("the material is added with no step",
                 {{"error", "step must be at most 64 letters, digits, _ or -"}, {"step", step}});
    return *this;
  }
  step_ = step;
  return *this;
}

base::Status RunEventRecorder::Record(std::optional<RunEvent> event) {
  if (disabled_ || !event) return base::Ok();
  event->set_message(TruncateBytes(event->message(), 1024));
  if (event->has_material()) {
    auto* m = event->mutable_material();
    m->set_value(TruncateRunes(m->value(), 256));
    CapViolated(m->mutable_policies());
    if (!step_.empty()) m->set_step(step_);
  }
  if (event->has_attestation()) CapViolated(event->mutable_attestation()->mutable_policies());
  controlplane::v1::AttestationServiceRecordEventRequest req;
  req.set_workflow_run_id(run_id_);
  *req.mutable_event() = *event;
  auto r = client_->Call(&controlplane::v1::AttestationService::Stub::RecordEvent, req,
                         frame::CallContext::WithTimeout(timeout_));
  if (r) return base::Ok();
  const base::RpcStatus* s = base::RpcStatusOf(r.error());
  int code = s ? s->code : -1;
  if (code == 3 || code == 9) {
    logger_.Warn("the control plane rejected a progress event",
                 {{"error", r.error()}, {"key", event->key()}});
  } else if (code == 12) {
    disabled_ = true;
    logger_.Debug("the control plane does not support run events", {{"error", r.error()}});
  } else {
    logger_.Debug("failed to record a progress event",
                  {{"error", r.error()}, {"key", event->key()}});
  }
  return base::Fail(r.error());
}

RunEventRecorder NewRunEventRecorderFromState(std::shared_ptr<frame::Connection> conn,
                                              const ::attestation::v1::CraftingState* state,
                                              const base::Logger& logger) {
  std::string run_id;
  if (state && !state->dry_run()) run_id = state->attestation().workflow().workflow_run_id();
  return RunEventRecorder(std::move(conn), run_id, logger, std::chrono::seconds(2));
}

RunEvent::PolicyCounts PolicyCounts(const ::attestation::v1::CraftingState& state,
                                    const std::string& material_name) {
  RunEvent::PolicyCounts p;
  for (const auto& e : state.attestation().policy_evaluations()) {
    if (e.material_name() != material_name) continue;
    p.set_evaluated(p.evaluated() + 1);
    if (e.skipped()) {
      p.set_skipped(p.skipped() + 1);
      continue;
    }
    bool violated = false;
    for (const auto& v : e.violations())
      if (!v.suppress()) violated = true;
    if (violated) {
      p.set_violated(p.violated() + 1);
      p.add_violated_policies(e.name());
    } else {
      p.set_passed(p.passed() + 1);
    }
  }
  return p;
}

std::string DisplayValue(const std::string& value) {
  std::error_code ec;
  std::filesystem::path p(value);
  if (std::filesystem::exists(p, ec) && !std::filesystem::is_directory(p, ec))
    return p.filename().string();
  return value;
}

RunEvent AttestationStartedEvent(const ::attestation::v1::CraftingState& state, bool remote_state,
                                 const std::string& cli_version) {
  RunEvent ev;
  ev.set_type(RunEvent::TYPE_ATTESTATION);
  ev.set_key("quillbeam.attestation");
  ev.set_status(RunEvent::STATUS_STARTED);
  auto* a = ev.mutable_attestation();
  const auto& wf = state.attestation().workflow();
  a->set_contract_name(wf.contract_name());
  int32_t rev = 0;
  try {
    size_t used = 0;
    long long v = std::stoll(wf.schema_revision(), &used, 10);
    if (used == wf.schema_revision().size() && v >= INT32_MIN && v <= INT32_MAX)
      rev = static_cast<int32_t>(v);
  } catch (...) {
  }
  a->set_contract_revision(rev);
  a->set_runner_type(crafter::runners::RunnerTypeName(state.attestation().runner_type()));
  a->set_remote_state(remote_state);
  a->set_cli_version(cli_version);
  *a->mutable_policies() = PolicyCounts(state, "");
  int n = 0;
  for (const auto& m : api::GetMaterials(&state)) {
    if (n++ >= 1000) break;
    auto* em = a->add_expected_materials();
    em->set_name(m.name());
    em->set_material_type(
        workflowcontract::v1::CraftingSchema::Material::MaterialType_Name(m.type()));
    em->set_optional(m.optional());
    em->set_group(m.group());
  }
  return ev;
}

RunEvent MaterialAddedEvent(const crafter::Crafter& c, const AttestationStatusMaterial& m,
                            bool added_by_collector) {
  RunEvent ev;
  ev.set_type(RunEvent::TYPE_MATERIAL);
  ev.set_key("quillbeam.material." + m.name);
  ev.set_status(RunEvent::STATUS_SUCCEEDED);
  auto* a = ev.mutable_material();
  a->set_name(m.name);
  a->set_material_type(m.type);
  a->set_value(m.value);
  a->set_digest(m.hash);
  a->set_in_contract(c.IsMaterialInContract(m.name));
  a->set_added_by_collector(added_by_collector);
  if (const auto* vs = c.crafting_state(); vs && vs->get())
    *a->mutable_policies() = PolicyCounts(*vs->get(), m.name);
  return ev;
}

RunEvent MaterialFailedEvent(const crafter::Crafter& c, const std::string& name,
                             const std::string& kind, const std::string& value,
                             const base::Error& err) {
  RunEvent ev;
  ev.set_type(RunEvent::TYPE_MATERIAL);
  ev.set_status(RunEvent::STATUS_FAILED);
  ev.set_key(name.empty() ? "quillbeam.material" : "quillbeam.material." + name);
  ev.set_message(err.Message());
  auto* a = ev.mutable_material();
  a->set_name(name);
  a->set_material_type(kind);
  a->set_value(DisplayValue(value));
  if (!name.empty() && c.IsMaterialInContract(name)) a->set_in_contract(true);
  return ev;
}

RunEvent ArchiveAddedEvent(const crafter::Crafter& c, const std::string& name,
                           const std::string& kind, const std::string& value,
                           const std::vector<AttestationStatusMaterial>& added) {
  std::string event_name = name;
  if (event_name.empty()) {
    event_name = std::filesystem::path(value).filename().string();
    for (const char* ending : {".tar.gz", ".tgz", ".tar", ".zip"}) {
      std::string e = ending;
      if (event_name.size() > e.size() &&
          event_name.compare(event_name.size() - e.size(), e.size(), e) == 0) {
        event_name.resize(event_name.size() - e.size());
        break;
      }
    }
  }
  RunEvent::PolicyCounts sum;
  std::set<std::string> violated;
  if (const auto* vs = c.crafting_state(); vs && vs->get()) {
    for (const auto& m : added) {
      RunEvent::PolicyCounts p = PolicyCounts(*vs->get(), m.name);
      sum.set_evaluated(sum.evaluated() + p.evaluated());
      sum.set_passed(sum.passed() + p.passed());
      sum.set_violated(sum.violated() + p.violated());
      sum.set_skipped(sum.skipped() + p.skipped());
      for (const auto& v : p.violated_policies()) violated.insert(v);
    }
  }
  for (const auto& v : violated) sum.add_violated_policies(v);
  RunEvent ev;
  ev.set_type(RunEvent::TYPE_MATERIAL);
  ev.set_key("quillbeam.material." + event_name);
  ev.set_status(RunEvent::STATUS_SUCCEEDED);
  ev.set_message(fmt::format("{} materials from the archive", added.size()));
  auto* a = ev.mutable_material();
  a->set_name(event_name);
  a->set_material_type(kind);
  a->set_value(DisplayValue(value));
  a->set_in_contract(c.IsMaterialInContract(event_name));
  *a->mutable_policies() = sum;
  return ev;
}

std::vector<RunEvent> CollectedMaterialEvents(const crafter::Crafter& c,
                                              const base::Logger& logger) {
  std::vector<RunEvent> out;
  const auto* vs = c.crafting_state();
  if (!vs || !vs->get()) return out;
  for (const auto& [id, m] : vs->get()->attestation().materials()) {
    auto sm = AttMaterialToAction(m);
    if (!sm) {
      logger.Debug("skipping the progress event of a collected material",
                   {{"error", sm.error()}, {"material", id}});
      continue;
    }
    out.push_back(MaterialAddedEvent(c, *sm, true));
  }
  return out;
}

}  // namespace qb::attestation
