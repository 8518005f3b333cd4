#include "app/groups.h"

#include "admin/context.h"
#include "app/prerun.h"
#include "attestation/attestation_cmd.h"
#include "converters/transform_cmd.h"
#include "frame/auth_cmd.h"
#include "frame/connection.h"
#include "frame/root.h"
#include "frame/settings.h"
#include "frame/version_cmd.h"
#include "policies/develop/eval.h"
#include "policies/engine/builtins/discover.h"

namespace qb::app {

qb::frame::RootGroups CoreGroups() {
  // The pre-run's connection steps belong with the groups that need them.
  InstallPreRunHooks();
  // The discover built-in asks the control plane through the connection of
  // the global options, with its metadata on every call.
  qb::frame::DiscoverBuiltinRegistrar() = [](std::shared_ptr<qb::frame::Connection> conn) {
    namespace builtins = qb::policies::engine::builtins;
    return builtins::RegisterDiscoverBuiltin(std::make_shared<builtins::GrpcReferrerClient>(
        conn->Channel(), [conn] { return conn->NewContext(); }));
  };
  // Login and account deletion reach the administration actions through
  // the frame's hooks, since the frame sits below them.
  auto& auth = qb::frame::AuthHooks();
  auth.verify_token = [](const api::CallContext& ctx, const std::string& t) -> base::Status {
    auto r = FetchCurrentContext(ctx, t);
    if (!r) return base::Fail(r.error());
    return base::Ok();
  };
  auth.current_user_email = []() -> base::Result<std::optional<std::string>> {
    const qb::frame::ActionsOpts* opts = qb::frame::GlobalActionOpts();
    if (!opts) return base::Fail("no connection to the control plane");
    auto c = qb::admin::ConfigCurrentContext(*opts).Run({});
    if (!c) return base::Fail(c.error());
    if (!c->current_user) return std::optional<std::string>();
    return std::optional<std::string>(c->current_user->email);
  };
  auth.delete_account = []() -> base::Status {
    const qb::frame::ActionsOpts* opts = qb::frame::GlobalActionOpts();
    if (!opts) return base::Fail("no connection to the control plane");
    return qb::admin::DeleteAccount(*opts).Run();
  };
  qb::frame::RootGroups g;
  g.auth = [] { return qb::frame::NewAuthCmd(); };
  g.version = [] { return qb::frame::NewVersionCmd(); };
  g.attestation = [] { return qb::attestation::NewAttestationCmd(); };
  g.policy = [] { return qb::policies::develop::NewPolicyCmd(); };
  return g;
}

base::Status Graft(cli::Command& root) {
  // The converters need no login or control plane; their commands say so
  // with their own annotation.
  root.AddCommand(qb::converters::NewTransformCmd());
  return base::Ok();
}

void RunUpdateCheck(const cli::Args& args) {
  // The settings file is still loaded before the refresh.
  (void)qb::frame::InitConfigFile(args);
}

void NotifyUpdate(cli::Command&, const cli::Args&) {}

}  // namespace qb::app
