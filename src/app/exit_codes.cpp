#include "app/exit_codes.h"

#include "api/error_reason.h"
#include "base/rpc_status.h"
#include "frame/connection_tips.h"
#include "frame/errors.h"
#include "frame/root.h"
#include "frame/settings.h"
#include "frame/telemetry.h"
#include "platformcmd/root.h"
#include "tracecmd/prepush_rule.h"

namespace qb::app {

using namespace qb::frame;

cli::ExecuteResult Execute(cli::Command& root, const cli::Args& args) {
  SetProcessArgs(args);
  cli::ExecuteResult r = root.Execute(args);
  if (!r.status && base::As<SettingsFileError>(r.status.error())) return r;
  telemetry::Report(r.cmd, telemetry::ElapsedSinceStart(), r.status);
  // Usage telemetry and the trace pre-push rule see the failure here, before
  // the organisation repair.
  r.status = tracecmd::ApplyPrePushPolicy(r.cmd, std::move(r.status));
  if (!r.status) r.status = base::Fail(HandleOrganizationExecutionError(r.cmd, r.status.error()));
  if (!r.status && r.cmd) r.status = base::Fail(WithHelpTip(*r.cmd, r.status.error()));
  return r;
}

base::Error WithHelpTip(const cli::Command& cmd, base::Error err) {
  const std::string& text = err.Message();
  if (!text.starts_with("unknown flag: ") && !text.starts_with("unknown shorthand flag: "))
    return err;
  std::string tip = fmt::format("{} (see \"{} --help\" for its flags)", text, cmd.CommandPath());
  return base::Error::WithCause(std::move(tip), std::move(err));
}

base::Error HandleOrganizationExecutionError(cli::Command* cmd, base::Error err) {
  if (!api::IsUserNotMemberOfOrgErrorNotInOrg(err)) return err;
  std::string org = cmd ? cmd->Annotation(kAttestationOrganization) : "";
  std::string path = cmd ? cmd->Annotation(kAttestationOrganizationFile) : "";
  if (!path.empty()) return RepositoryOrganizationErr(org, path, err);
  if (cmd && OrganizationExplicitlySelected(*cmd)) return err;
  if (auto st = SetLocalOrganization(""); !st)
    ProcessLogger().Debug("failed to remove organization from config", {{"error", st.error()}});
  return err;
}

namespace {

// A platform call that never reached an answer: what would fix the address
// or its trust, from the platform settings the call used.
std::string PlatformTransportTip(const base::Error& err) {
  const base::RpcStatus* st = base::RpcStatusOf(err);
  if (!st || st->protocol != base::RpcProtocol::kConnect || st->code != 14) return "";
  std::string url = Settings::Global().GetString(platformcmd::kKeyPlatformAPI);
  bool tls = !url.starts_with("http://");
  return ConnectionTip(st->message, {.tls = tls,
                                     .ca_flag = "--platform-ca",
                                     .to_plain = "use an http:// address in --platform",
                                     .to_tls = "use an https:// address in --platform"});
}

// An authentication failure shown by its short text in place of the
// status's own, keeping what the command said around it (its step, its tip).
std::string AuthInContext(const base::Error& err, const std::string& short_text) {
  std::string full = err.Message();
  if (full.find(short_text) != std::string::npos) return full;
  const base::RpcStatus* st = base::RpcStatusOf(err);
  if (!st) return short_text;
  for (const std::string& own : {st->Text(), st->message}) {
    if (own.empty()) continue;
    size_t at = full.rfind(own);
    if (at == std::string::npos) continue;
    return full.substr(0, at) + short_text + full.substr(at + own.size());
  }
  return short_text;
}

}  // namespace

ErrorOutcome ErrorInfo(const base::Error& err, const base::Logger& log) {
  std::string base_message = BaseErrorMessage(err);
  if (std::string tip = PlatformTransportTip(err); !tip.empty()) base_message += " (" + tip + ")";

  // A Connect Unauthenticated answer is judged like the control plane's.
  std::pair<std::string, bool> auth;
  const base::RpcStatus* st = base::RpcStatusOf(err);
  if (st && st->protocol == base::RpcProtocol::kConnect && st->code == 16) {
    auth = AuthErrorMessage(base::RpcStatusError({.code = 16, .message = st->message}));
  } else {
    auth = AuthErrorMessage(err);
  }

  if (auto* sub = base::As<SubprocessExitError>(err))
    return {sub->command + " exited with status " + std::to_string(sub->exit_code), sub->exit_code};
  if (api::IsCasBackendErrorReasonRequired(err))
    return {
        "you need to enable a CAS backend first. Refer to `quillbeam cas-backend` command or "
        "contact your administrator.",
        1};
  if (api::IsCasBackendErrorReasonInvalid(err))
    return {
        "the CAS backend you provided is invalid. Refer to `quillbeam cas-backend update` "
        "command or contact your administrator.",
        1};
  if (base::As<RepositoryOrganizationError>(err)) {
    const base::Error* found = nullptr;
    err.Walk([&](const base::Error& e) {
      if (e.Payload<RepositoryOrganizationError>()) found = &e;
      return found != nullptr;
    });
    return {found ? found->Message() : err.Message(), 1};
  }
  if (api::IsUserNotMemberOfOrgErrorNotInOrg(err))
    return {
        "the organization you are trying to access does not exist or you are not part of it, "
        "please run \"quillbeam auth login\"",
        1};
  if (api::IsUserWithNoMembershipErrorNotInOrg(err))
    return {
        "you are not part of any organization, please run \"quillbeam organization create "
        "--name ORG_NAME\" to create one",
        1};
  if (auth.second) return {AuthInContext(err, auth.first), 1};
  if (base::As<GracefulError>(err)) {
    if (GracefulExitEnabled()) {
      log.Debug(
          "GracefulErrorExit enabled (exitCode 0). If you want to disable it set "
          "--graceful-exit=false");
      return {base_message, 0};
    }
    return {base_message, 1};
  }
  if (base::As<GateError>(err)) return {base_message, 4};
  return {base_message, 1};
}

}  // namespace qb::app
