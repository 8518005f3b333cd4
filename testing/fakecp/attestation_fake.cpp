#include "fakecp/attestation_fake.h"

#include "fakecp/cas_credentials_fake.h"

#include <google/protobuf/util/json_util.h>

#include <atomic>
#include <cctype>
#include <random>
#include <thread>

#include "api/document.h"
#include "api/error_reason.h"
#include "base/hash.h"
#include "controlplane/v1/attestation_state.pb.h"
#include "controlplane/v1/signing.pb.h"
#include "controlplane/v1/workflow_run.pb.h"

namespace qb::fakecp {

namespace pb = controlplane::v1;

namespace {

// The names a redaction setting hides. A custom list the command line
// would have refused (none, an empty name, white space around one) hides
// nothing.
std::vector<std::string> RedactedEnvVars(const pb::EnvVarRedaction& red) {
  if (red.type() == pb::EnvVarRedaction::TYPE_KNOWN_IDENTITY) return KnownIdentityEnvVars();
  if (red.type() != pb::EnvVarRedaction::TYPE_CUSTOM || red.env_vars().empty()) return {};
  for (const std::string& name : red.env_vars()) {
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    if (name.empty() || space(name.front()) || space(name.back())) return {};
  }
  return {red.env_vars().begin(), red.env_vars().end()};
}

}  // namespace

std::vector<std::string> KnownIdentityEnvVars() {
  // Sorted, as the control plane lists them.
  return {"BUILD_REQUESTEDFOR",
          "BUILD_REQUESTEDFOREMAIL",
          "GITHUB_ACTOR",
          "GITLAB_USER_EMAIL",
          "GITLAB_USER_LOGIN",
          "HOME",
          "USER"};
}

struct AttestationFake::Impl {
  AttestationFakeOptions opts;
  std::shared_ptr<Model> model;
  mutable std::mutex mu;
  std::vector<StoredAttestation> stored;
  int upload_creds_calls = 0;
  RecordEventMode event_mode = RecordEventMode::kAccept;
  std::chrono::milliseconds event_delay{0};
  std::optional<std::map<std::string, std::vector<std::string>>> trusted_root;
  std::string timestamp_authority_url;
  struct RemoteState {
    std::string bytes;  // serialized CraftingState
    std::string digest;
  };
  std::map<std::string, RemoteState> states;
};

namespace {

template <class Req>
bool Parse(const RecordedCall& call, Req* req) {
  return req->ParseFromString(call.request);
}

grpc::Status Bad(const std::string& m) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "fake: " + m);
}

}  // namespace

std::string MintUploadToken(const std::string& run_id, std::chrono::system_clock::time_point exp,
                            int64_t max_bytes) {
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(exp.time_since_epoch()).count();
  base::Json claims = {{"exp", secs}, {"role", "uploader"}, {"run", run_id}};
  if (max_bytes > 0) claims["max_bytes"] = max_bytes;
  return MintJWT(claims);
}

namespace {

// The limit of the backend uploads go to: the fake's own, or that of the
// organisation's default backend as `cas-backend update --max-bytes` set it.
// The caller holds im.mu.
int64_t BackendMaxBytes(AttestationFake::Impl& im, const RecordedCall& call) {
  int64_t max_bytes = im.opts.cas_max_bytes > 0 ? im.opts.cas_max_bytes : 0;
  std::lock_guard ml(im.model->mu);
  std::string org_id = im.model->OrgOfCall(call, im.opts.organization);
  for (const auto& cb : im.model->cas_backends) {
    if (cb.org_id == org_id && cb.item.default_() && cb.item.limits().max_bytes() > 0)
      max_bytes = cb.item.limits().max_bytes();
  }
  return max_bytes;
}

}  // namespace

std::shared_ptr<AttestationFake> AttestationFake::Install(FakeServer& cp, FakeServer* cas,
                                                          AttestationFakeOptions opts) {
  auto fake = std::make_shared<AttestationFake>();
  fake->impl_ = std::make_shared<Impl>();
  fake->impl_->model = opts.model ? opts.model : std::make_shared<Model>();
  fake->impl_->opts = std::move(opts);
  std::shared_ptr<Impl> im = fake->impl_;

  cp.SetHandler(kFindOrCreateWorkflow, [im](const RecordedCall& call, std::string* out) {
    pb::FindOrCreateWorkflowRequest req;
    if (!Parse(call, &req)) return Bad("bad request");
    if (req.workflow_name().empty() || req.project_name().empty())
      return Bad("workflow_name and project_name are required");
    Model& m = *im->model;
    std::lock_guard l(m.mu);
    Caller caller;
    if (auto st = m.Authorize(call, Access::kOrgWrite, &caller); !st.ok()) return st;
    std::string org = m.OrgOfCall(call, im->opts.organization);
    grpc::Status failure;
    auto w = m.FindOrCreateWorkflow(org, req.workflow_name(), req.project_name(),
                                    req.contract_name(), req.contract_bytes(), &failure);
    if (!w) return failure;
    pb::FindOrCreateWorkflowResponse resp;
    *resp.mutable_result() = m.WorkflowMessage(**w);
    *out = resp.SerializeAsString();
    return grpc::Status::OK;
  });

  cp.SetHandler(kGetContract, [im](const RecordedCall& call, std::string* out) {
    pb::AttestationServiceGetContractRequest req;
    if (!Parse(call, &req)) return Bad("bad request");
    Model& m = *im->model;
    std::lock_guard l(m.mu);
    Caller caller;
    if (auto st = m.Authorize(call, Access::kOrgRead, &caller); !st.ok()) return st;
    std::string org = m.OrgOfCall(call, im->opts.organization);
    FakeWorkflow* w = m.Workflow(org, req.workflow_name(), req.project_name());
    if (!w) return NotFound("workflow");
    std::string body = w->contract_body;
    int32_t revision = w->contract_revision;
    if (FakeContract* c = m.Contract(org, w->contract_name)) {
      const FakeContractRevision* rev = &c->revisions.back();
      for (const auto& r : c->revisions)
        if (req.contract_revision() > 0 && r.revision == req.contract_revision()) rev = &r;
      body = rev->body;
      revision = rev->revision;
    }
    pb::AttestationServiceGetContractResponse resp;
    auto* c = resp.mutable_result()->mutable_contract();
    c->set_revision(revision);
    c->set_contract_name(w->contract_name);
    auto* v1 = c->mutable_v1();
    v1->set_schema_version("v1");
    if (!body.empty()) {
      bool json = body.find_first_not_of(" \t\r\n") != std::string::npos &&
                  body[body.find_first_not_of(" \t\r\n")] == '{';
      c->mutable_raw_contract()->set_body(body);
      c->mutable_raw_contract()->set_format(
          json ? pb::WorkflowContractVersionItem::RawBody::FORMAT_JSON
               : pb::WorkflowContractVersionItem::RawBody::FORMAT_YAML);
      auto as_json = json ? base::Result<std::string>(body) : api::LoadJSONBytes(body, ".yaml");
      if (as_json) {
        google::protobuf::util::JsonParseOptions po;
        po.ignore_unknown_fields = true;
        workflowcontract::v1::CraftingSchema parsed;
        if (google::protobuf::util::JsonStringToMessage(*as_json, &parsed, po).ok()) *v1 = parsed;
      }
    }
    *out = resp.SerializeAsString();
    return grpc::Status::OK;
  });

  cp.SetHandler(kAttestationInit, [im](const RecordedCall& call, std::string* out) {
    pb::AttestationServiceInitRequest req;
    if (!Parse(call, &req)) return Bad("bad request");
    std::string tsa_url;
    {
      std::lock_guard l2(im->mu);
      tsa_url = im->timestamp_authority_url;
    }
    Model& m = *im->model;
    std::lock_guard l(m.mu);
    Caller caller;
    if (auto st = m.Authorize(call, Access::kOrgWrite, &caller); !st.ok()) return st;
    std::string org_id = m.OrgOfCall(call, im->opts.organization);
    FakeWorkflow* w = m.Workflow(org_id, req.workflow_name(), req.project_name());
    if (!w) return NotFound("workflow");
    FakeRun run = FakeRun::Of(*w, NewUUID(), Clock::now());
    run.project_version = req.project_version();
    // Asked for the latest version, the control plane names it: the one of
    // the project's newest run that had one, else the project's first ("v1").
    if (run.project_version.empty() && req.use_latest_version()) {
      run.project_version = "v1";
      for (auto it = m.runs.rbegin(); it != m.runs.rend(); ++it) {
        if (it->project_name == req.project_name() && !it->project_version.empty()) {
          run.project_version = it->project_version;
          break;
        }
      }
    }
    if (req.has_mark_as_latest()) run.mark_as_latest = req.mark_as_latest();
    run.status = pb::RUN_STATUS_INITIALIZED;
    run.runner_type = req.runner();
    m.runs.push_back(run);
    const pb::OrgItem& org = m.OrgByID(org_id)->item;
    pb::AttestationServiceInitResponse resp;
    auto* r = resp.mutable_result();
    r->mutable_workflow_run()->set_id(run.id);
    if (!run.project_version.empty()) {
      r->mutable_workflow_run()->mutable_version()->set_version(run.project_version);
      r->mutable_workflow_run()->mutable_version()->set_prerelease(true);
    }
    r->set_organization(org.name());
    r->set_ui_dashboard_url(im->opts.ui_dashboard_url);
    r->set_enable_ai_agent_collector(im->opts.enable_ai_agent_collector ||
                                     org.enable_ai_agent_collector());
    r->set_block_on_policy_violation(org.default_policy_violation_strategy() ==
                                     pb::OrgItem::POLICY_VIOLATION_BLOCKING_STRATEGY_BLOCK);
    for (const auto& h : org.policy_allowed_hostnames()) r->add_policies_allowed_hostnames(h);
    r->set_skip_runner_env_vars(org.skip_runner_env_vars());
    // The organisation's redaction setting, as the names the crafter hides.
    for (const auto& n : RedactedEnvVars(org.env_var_redaction())) r->add_redacted_env_vars(n);
    if (!tsa_url.empty()) r->mutable_signing_options()->set_timestamp_authority_url(tsa_url);
    *out = resp.SerializeAsString();
    return grpc::Status::OK;
  });

  cp.SetHandler(kGetUploadCreds, [im](const RecordedCall& call, std::string* out) {
    pb::AttestationServiceGetUploadCredsRequest req;
    if (!Parse(call, &req)) return Bad("bad request");
    std::lock_guard l(im->mu);
    im->upload_creds_calls++;
    pb::AttestationServiceGetUploadCredsResponse resp;
    auto* r = resp.mutable_result();
    auto* b = r->mutable_backend();
    b->set_id("6f1c2a4e-9d3b-4c8a-b7e5-0a1b2c3d4e5f");
    b->set_name("fake-cas");
    const int64_t max_bytes = BackendMaxBytes(*im, call);
    if (im->opts.cas_address.empty()) {
      b->set_provider("INLINE");
      b->set_is_inline(true);
    } else {
      b->set_provider("FAKE");
      r->set_token(MintUploadToken(req.workflow_run_id(),
                                   std::chrono::system_clock::now() + im->opts.upload_token_ttl,
                                   max_bytes));
    }
    if (max_bytes > 0) b->mutable_limits()->set_max_bytes(max_bytes);
    *out = resp.SerializeAsString();
    return grpc::Status::OK;
  });

  cp.SetHandler(kAttestationStore, [im](const RecordedCall& call, std::string* out) {
    pb::AttestationServiceStoreRequest req;
    if (!Parse(call, &req)) return Bad("bad request");
    if (req.workflow_run_id().empty()) return Bad("workflow_run_id is required");
    if (req.attestation_bundle().empty()) return Bad("attestation_bundle is required");
    std::lock_guard l(im->mu);
    StoredAttestation s;
    s.workflow_run_id = req.workflow_run_id();
    s.bundle = req.attestation_bundle();
    if (req.has_mark_version_as_released())
      s.mark_version_as_released = req.mark_version_as_released();
    s.digest = "sha256:" + base::Sha256Hex(s.bundle);
    s.stored_at = std::chrono::system_clock::now();
    im->stored.push_back(s);
    {
      std::lock_guard ml(im->model->mu);
      for (auto& r : im->model->runs)
        if (r.id == req.workflow_run_id()) {
          r.status = pb::RUN_STATUS_SUCCEEDED;
          r.finished_at = s.stored_at;
          r.attestation = AttestationItemOfBundle(s.bundle, s.digest);
          // The control plane's own end event of the run.
          pb::WorkflowRunEvent ev;
          ev.set_id(NewUUID());
          *ev.mutable_created_at() = TimestampOf(s.stored_at);
          ev.set_source(pb::WorkflowRunEvent::SOURCE_CONTROL_PLANE);
          ev.set_type(pb::WorkflowRunEvent::TYPE_ATTESTATION);
          ev.set_key("quillbeam.attestation");
          ev.set_status(pb::WorkflowRunEvent::STATUS_SUCCEEDED);
          ev.mutable_attestation()->set_attestation_digest(s.digest);
          r.events.push_back(std::move(ev));
        }
    }
    pb::AttestationServiceStoreResponse resp;
    resp.mutable_result()->set_digest(s.digest);
    *out = resp.SerializeAsString();
    return grpc::Status::OK;
  });

  cp.SetHandler(kAttestationCancel, [im](const RecordedCall& call, std::string* out) {
    pb::AttestationServiceCancelRequest req;
    if (!Parse(call, &req)) return Bad("bad request");
    std::lock_guard l(im->model->mu);
    for (auto& r : im->model->runs) {
      if (r.id == req.workflow_run_id()) {
        r.canceled = true;
        r.trigger = req.trigger();
        r.reason = req.reason();
        r.status = req.trigger() == pb::AttestationServiceCancelRequest::TRIGGER_TYPE_CANCELLATION
                       ? pb::RUN_STATUS_CANCELLED
                       : pb::RUN_STATUS_FAILED;
        r.finished_at = Clock::now();
        *out = pb::AttestationServiceCancelResponse().SerializeAsString();
        return grpc::Status::OK;
      }
    }
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "fake: workflow run not found");
  });

  cp.SetHandler(kRecordEvent, [im](const RecordedCall& call, std::string* out) {
    RecordEventMode mode;
    std::chrono::milliseconds delay;
    {
      std::lock_guard l(im->mu);
      mode = im->event_mode;
      delay = im->event_delay;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (mode == RecordEventMode::kUnimplemented)
      return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "fake: no run events");
    if (mode == RecordEventMode::kReject) return Bad("event rejected");
    pb::AttestationServiceRecordEventRequest req;
    if (Parse(call, &req)) {
      std::lock_guard ml(im->model->mu);
      for (auto& r : im->model->runs)
        if (r.id == req.workflow_run_id()) {
          pb::WorkflowRunEvent ev = req.event();
          ev.set_source(pb::WorkflowRunEvent::SOURCE_CLI);
          if (ev.id().empty()) ev.set_id(NewUUID());
          *ev.mutable_created_at() = TimestampOf(Clock::now());
          r.events.push_back(std::move(ev));
        }
    }
    *out = pb::AttestationServiceRecordEventResponse().SerializeAsString();
    return grpc::Status::OK;
  });

  // Remote crafting state, with the base digest of a save checked against
  // the stored one.
  cp.SetHandler(kStateInitialized, [im](const RecordedCall& call, std::string* out) {
    pb::AttestationStateServiceInitializedRequest req;
    if (!Parse(call, &req)) return Bad("bad request");
    std::lock_guard l(im->mu);
    pb::AttestationStateServiceInitializedResponse resp;
    resp.mutable_result()->set_initialized(im->states.count(req.workflow_run_id()) > 0);
    *out = resp.SerializeAsString();
    return grpc::Status::OK;
  });
  cp.SetHandler(kStateSave, [im](const RecordedCall& call, std::string* out) {
    pb::AttestationStateServiceSaveRequest req;
    if (!Parse(call, &req)) return Bad("bad request");
    std::lock_guard l(im->mu);
    auto it = im->states.find(req.workflow_run_id());
    if (it != im->states.end() && !req.base_digest().empty() &&
        req.base_digest() != it->second.digest) {
      return api::StatusWithReason(grpc::StatusCode::ABORTED,
                                   "fake: base digest does not match the stored state",
                                   "ATTESTATION_STATE_ERROR_CONFLICT");
    }
    Impl::RemoteState st;
    st.bytes = req.attestation_state().SerializeAsString();
    st.digest = base::Sha256Hex(st.bytes);
    im->states[req.workflow_run_id()] = st;
    pb::AttestationStateServiceSaveResponse resp;
    resp.set_digest(st.digest);
    *out = resp.SerializeAsString();
    return grpc::Status::OK;
  });
  cp.SetHandler(kStateRead, [im](const RecordedCall& call, std::string* out) {
    pb::AttestationStateServiceReadRequest req;
    if (!Parse(call, &req)) return Bad("bad request");
    std::lock_guard l(im->mu);
    auto it = im->states.find(req.workflow_run_id());
    if (it == im->states.end()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "fake: no state");
    pb::AttestationStateServiceReadResponse resp;
    resp.mutable_result()->mutable_attestation_state()->ParseFromString(it->second.bytes);
    resp.mutable_result()->set_digest(it->second.digest);
    *out = resp.SerializeAsString();
    return grpc::Status::OK;
  });
  cp.SetHandler(kStateReset, [im](const RecordedCall& call, std::string* out) {
    pb::AttestationStateServiceResetRequest req;
    if (!Parse(call, &req)) return Bad("bad request");
    std::lock_guard l(im->mu);
    im->states.erase(req.workflow_run_id());
    *out = pb::AttestationStateServiceResetResponse().SerializeAsString();
    return grpc::Status::OK;
  });

  cp.SetHandler(kGetTrustedRoot, [im](const RecordedCall&, std::string* out) {
    std::lock_guard l(im->mu);
    if (!im->trusted_root)
      return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "fake: no trusted root");
    pb::GetTrustedRootResponse resp;
    for (const auto& [id, chain] : *im->trusted_root) {
      auto& c = (*resp.mutable_keys())[id];
      for (const auto& pem : chain) c.add_certificates(pem);
    }
    *out = resp.SerializeAsString();
    return grpc::Status::OK;
  });
  // The fake has no certificate authority: keyless signing is refused.
  cp.SetFault(kGenerateSigningCert,
              {.code = grpc::StatusCode::UNIMPLEMENTED, .message = "fake: keyless signing"});

  InstallCASCredentials(cp, std::chrono::seconds(600), [im](const RecordedCall& call) {
    std::lock_guard l(im->mu);
    return BackendMaxBytes(*im, call);
  });
  if (cas) InstallCASAccessCheck(*cas);
  return fake;
}

void AttestationFake::SetUploadTokenTTL(std::chrono::seconds ttl) {
  std::lock_guard l(impl_->mu);
  impl_->opts.upload_token_ttl = ttl;
}

void AttestationFake::SetRecordEventMode(RecordEventMode mode, std::chrono::milliseconds delay) {
  std::lock_guard l(impl_->mu);
  impl_->event_mode = mode;
  impl_->event_delay = delay;
}

void AttestationFake::SetTrustedRoot(std::map<std::string, std::vector<std::string>> keys) {
  std::lock_guard l(impl_->mu);
  impl_->trusted_root = std::move(keys);
}

void AttestationFake::SetTimestampAuthorityURL(std::string url) {
  std::lock_guard l(impl_->mu);
  impl_->timestamp_authority_url = std::move(url);
}

std::shared_ptr<Model> AttestationFake::GetModel() const { return impl_->model; }
std::vector<FakeWorkflow> AttestationFake::Workflows() const {
  std::lock_guard l(impl_->model->mu);
  return impl_->model->workflows;
}
std::vector<FakeRun> AttestationFake::Runs() const {
  std::lock_guard l(impl_->model->mu);
  return impl_->model->runs;
}
std::vector<StoredAttestation> AttestationFake::Stored() const {
  std::lock_guard l(impl_->mu);
  return impl_->stored;
}
int AttestationFake::UploadCredsCalls() const {
  std::lock_guard l(impl_->mu);
  return impl_->upload_creds_calls;
}
bool AttestationFake::HasRemoteState(const std::string& run_id) const {
  std::lock_guard l(impl_->mu);
  return impl_->states.count(run_id) > 0;
}

}  // namespace qb::fakecp
