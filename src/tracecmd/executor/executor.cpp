#include "tracecmd/executor/executor.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "admin/organization.h"
#include "attestation/add_cmd.h"
#include "attestation/init_cmd.h"
#include "attestation/reset_verify_cmd.h"
#include "base/gotext.h"
#include "base/hash.h"
#include "base/scope.h"
#include "controlplane/v1/project.grpc.pb.h"
#include "frame/settings.h"
#include "frame/token.h"
#include "tracecmd/executor/connection.h"

namespace qb::tracecmd::executor {

namespace pb = controlplane::v1;

namespace {

constexpr int32_t kProjectPageSize = 100;

class CPTraceProjectAPI : public TraceProjectAPI {
 public:
  explicit CPTraceProjectAPI(const frame::ActionsOpts& cfg, attestation::CallLimits limits)
      : cfg_(cfg), limits_(limits) {}

  base::Result<TraceProjectPage> ListProjectsPage(int32_t page, int32_t page_size) override {
    if (!cfg_.cp_connection) return base::Fail("no control-plane connection");
    pb::ProjectServiceListRequest req;
    req.mutable_pagination()->set_page(page);
    req.mutable_pagination()->set_page_size(page_size);
    auto resp = TRY(cfg_.cp_connection->Call(&pb::ProjectService::Stub::List, req, limits_.Call()));
    TraceProjectPage out;
    for (const auto& p : resp.projects())
      out.projects.push_back({.name = p.name(), .can_create_workflow = p.can_create_workflow()});
    out.total_pages = resp.has_pagination() ? resp.pagination().total_pages() : 0;
    out.can_create_project = resp.can_create_project();
    return out;
  }

 private:
  const frame::ActionsOpts& cfg_;
  attestation::CallLimits limits_;
};

// The connection settings the actions read at each run.
struct CASSettings {
  std::string uri, ca;
  bool insecure = false;
};
CASSettings ReadCASSettings() {
  const frame::Settings& s = frame::Settings::Global();
  return {s.GetString(frame::kKeyCASAPI), s.GetString(frame::kKeyCASCA), frame::InsecureSetting()};
}

}  // namespace

base::Result<TraceProjects> ListTraceProjects(TraceProjectAPI& api) {
  TraceProjects out;
  for (int32_t page = 1;; page++) {
    auto got = api.ListProjectsPage(page, kProjectPageSize);
    if (!got) return base::Fail(base::Wrap("listing projects", got.error()));
    out.can_create_project = got->can_create_project;
    for (auto& p : got->projects) out.projects.push_back(std::move(p));
    // An empty page ends the walk even when the totals promise more: a
    // server that miscounts must not keep us paging.
    if (got->projects.empty() || page >= got->total_pages) break;
  }
  std::stable_sort(out.projects.begin(), out.projects.end(),
                   [](const TraceProject& a, const TraceProject& b) { return a.name < b.name; });
  auto dup =
      std::unique(out.projects.begin(), out.projects.end(),
                  [](const TraceProject& a, const TraceProject& b) { return a.name == b.name; });
  out.projects.erase(dup, out.projects.end());
  return out;
}

ExecutorOption WithLocalStatePath(std::string path) {
  return [path = std::move(path)](AttestationExecutor& e) -> base::Status {
    e.local_state_path_ = path;
    return base::Ok();
  };
}

ExecutorOption WithLogger(base::Logger logger) {
  return [logger = std::move(logger)](AttestationExecutor& e) -> base::Status {
    e.action_opts_.logger = logger;
    return base::Ok();
  };
}

ExecutorOption WithCallLimits(attestation::CallLimits limits) {
  return [limits](AttestationExecutor& e) -> base::Status {
    e.limits_ = limits;
    return base::Ok();
  };
}

base::Error OtherOrganizationTokenErr(std::string_view token_organization,
                                      std::string_view organization) {
  return base::Error::WithPayload(
      OtherOrganizationToken{},
      fmt::format("credentials belong to organization {} but {} is configured: API tokens are "
                  "bound to their own organization, so mint a token for {} instead",
                  base::Quote(token_organization), base::QuoteCut(organization),
                  base::QuoteCut(organization)));
}

ExecutorOption WithForcedOrganization(std::string organization) {
  return [org = std::move(organization)](AttestationExecutor& e) -> base::Status {
    if (org.empty()) return base::Ok();
    // An API token only ever speaks for its own organisation: refuse before
    // any call rather than let the control plane answer with a puzzle.
    if (std::string other = frame::MismatchedOrganization(e.action_opts_.auth_token_raw, org);
        !other.empty())
      return base::Fail(OtherOrganizationTokenErr(other, org));
    auto conn = NewControlPlaneConnection(e.action_opts_.auth_token_raw, org);
    if (!conn)
      return base::Fail(base::Wrap("open forced-org control-plane connection", conn.error()));
    if (e.owned_conn_) (void)e.owned_conn_->Close();
    e.owned_conn_ = *conn;
    e.action_opts_.cp_connection = *conn;
    return base::Ok();
  };
}

base::Result<std::unique_ptr<AttestationExecutor>> NewAttestationExecutor(
    const frame::ActionsOpts* opts, const std::string& cli_version,
    const std::vector<ExecutorOption>& options) {
  if (!opts) return base::Fail("base action options are required");
  std::unique_ptr<AttestationExecutor> e(new AttestationExecutor(*opts, cli_version));
  for (const auto& apply : options) {
    if (auto st = apply(*e); !st) {
      (void)e->Close();
      return base::Fail(st.error());
    }
  }
  return e;
}

AttestationExecutor::~AttestationExecutor() { (void)Close(); }

base::Status AttestationExecutor::Close() {
  if (!owned_conn_) return base::Ok();
  std::shared_ptr<frame::Connection> conn = std::move(owned_conn_);
  owned_conn_.reset();
  return conn->Close();
}

base::Status AttestationExecutor::CheckAuth() {
  frame::ActionsOpts fresh;
  fresh.cp_connection = action_opts_.cp_connection;
  fresh.logger = action_opts_.logger;
  fresh.auth_token_raw = action_opts_.auth_token_raw;
  auto ctx = admin::ConfigCurrentContext(fresh, limits_.Call());
  if (!ctx) return base::Fail(base::Wrap("reaching the quillbeam control plane", ctx.error()));
  return base::Ok();
}

base::Result<std::string> AttestationExecutor::Init(const std::string& workflow,
                                                    const std::string& project,
                                                    const std::string& project_version) {
  CASSettings cas = ReadCASSettings();
  auto action = attestation::NewAttestationInit({.actions = &action_opts_,
                                                 .dry_run = false,
                                                 .force = true,
                                                 .use_remote_state = false,
                                                 .local_state_path = local_state_path_,
                                                 .cas_uri = cas.uri,
                                                 .cas_ca_path = cas.ca,
                                                 .connection_insecure = cas.insecure,
                                                 .limits = limits_});
  if (!action) return base::Fail(base::Wrap("create attestation init action", action.error()));
  attestation::AttestationInitRunOpts ro;
  ro.project_name = project;
  ro.workflow_name = workflow;
  ro.contract_revision = 0;
  ro.collectors = {"aiconfig"};
  if (project_version.empty())
    ro.use_latest_version = true;
  else
    ro.project_version = project_version;
  std::string id;
  base::Status st = attestation::RunWithBackoffRetry(
      action_opts_.logger,
      [&]() -> base::Status {
        id = TRY((*action)->Run(ro));
        return base::Ok();
      },
      limits_.Retry());
  if (!st) return base::Fail(base::Wrap("attestation init", st.error()));
  return id;
}

base::Result<std::string> AttestationExecutor::AddMaterial(
    const std::string& name, const std::string& path, const std::string& kind,
    const std::map<std::string, std::string>& annotations) {
  CASSettings cas = ReadCASSettings();
  auto action = attestation::NewAttestationAdd({.actions = &action_opts_,
                                                .cas_uri = cas.uri,
                                                .cas_ca_path = cas.ca,
                                                .connection_insecure = cas.insecure,
                                                .local_state_path = local_state_path_,
                                                .replace = true,
                                                .limits = limits_});
  if (!action)
    return base::Fail(
        base::Wrap("create attestation add action", base::Error::New("no add action")));
  std::vector<attestation::AttestationStatusMaterial> added;
  base::Status st = attestation::RunWithBackoffRetry(
      action_opts_.logger,
      [&]() -> base::Status {
        added = TRY(action->Run("", name, path, kind, annotations));
        return base::Ok();
      },
      limits_.Retry());
  if (!st) return base::Fail(base::Wrapf(st.error(), "attestation add {}: {}", kind));
  if (added.empty()) return base::Failf("attestation add {}: no material recorded", kind);
  return added.front().hash;
}

base::Status AttestationExecutor::Reset(const std::string& trigger, const std::string& reason) {
  attestation::AttestationReset reset(&action_opts_, local_state_path_, limits_);
  if (auto st = reset.Run("", trigger, reason); !st)
    return base::Fail(base::Wrap("attestation reset", st.error()));
  return base::Ok();
}

base::Result<ExecutableInfo> ResolveExecutableInfo(const std::string& cli_version) {
  auto fail = [](std::string_view what, const base::Error& cause) {
    return base::Fail(base::Wrap("resolve executable info", base::Wrap(what, cause)));
  };
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("locating executable", base::Error::New(ec.message()));
  int fd = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("opening executable", base::Error::New(std::strerror(errno)));
  base::ScopeExit close_fd([fd] { ::close(fd); });
  base::Sha256 h;
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("hashing executable", base::Error::New(std::strerror(errno)));
    }
    if (n == 0) break;
    h.Update(std::string_view(buf, static_cast<size_t>(n)));
  }
  return ExecutableInfo{cli_version, "sha256:" + h.HexDigest()};
}

base::Result<attestation::AttestationResult> AttestationExecutor::Push() {
  ExecutableInfo info = TRY(ResolveExecutableInfo(cli_version_));
  CASSettings cas = ReadCASSettings();
  auto action = attestation::NewAttestationPush({.actions = &action_opts_,
                                                 .cli_version = info.version,
                                                 .cli_digest = info.digest,
                                                 .cas_uri = cas.uri,
                                                 .cas_ca_path = cas.ca,
                                                 .connection_insecure = cas.insecure,
                                                 .local_state_path = local_state_path_,
                                                 .limits = limits_});
  if (!action)
    return base::Fail(
        base::Wrap("create attestation push action", base::Error::New("no push action")));
  attestation::AttestationResult result;
  base::Status st = attestation::RunWithBackoffRetry(
      action_opts_.logger,
      [&]() -> base::Status {
        result = TRY(action->Run("", {}, false));
        return base::Ok();
      },
      limits_.Retry());
  if (!st) return base::Fail(base::Wrap("attestation push", st.error()));
  return result;
}

base::Result<std::vector<admin::MembershipItem>> AttestationExecutor::ListOrganizations() {
  return admin::MembershipListOrgs(action_opts_);
}

base::Status AttestationExecutor::CreateOrganization(const std::string& name) {
  TRY(admin::OrgCreate(action_opts_, name));
  return base::Ok();
}

base::Result<TraceProjects> AttestationExecutor::ListProjects() {
  CPTraceProjectAPI api(action_opts_, limits_);
  return ListTraceProjects(api);
}

}  // namespace qb::tracecmd::executor
