#include "app/prerun.h"

#include "base/gotext.h"
#include "crafter/runners/factory.h"
#include "frame/build_info.h"
#include "frame/confirm.h"
#include "frame/connection.h"
#include "frame/settings.h"

namespace qb::app {

using namespace qb::frame;

namespace {

std::unique_ptr<ActionsOpts> MakeOpts(std::shared_ptr<Connection> conn, const std::string& token) {
  auto opts = std::make_unique<ActionsOpts>();
  opts->cp_connection = std::move(conn);
  opts->logger = ProcessLogger();
  opts->auth_token_raw = token;
  opts->output_format = Flags().output;
  opts->cli_version = CLIVersion();
  return opts;
}

}  // namespace

base::Result<admin::ConfigContextItem> FetchCurrentContext(const api::CallContext& ctx,
                                                           const std::string& token) {
  std::string address = Settings::Global().GetString(kKeyControlPlaneAPI);
  auto conn = TRY(New(address, token, ControlPlaneConnOpts()));
  auto opts = MakeOpts(conn, token);
  auto item = admin::ConfigCurrentContext(*opts, ctx);
  (void)conn->Close();
  return item;
}

base::Status ConnectActionOpts(cli::Command& cmd, const AuthToken& tok) {
  std::vector<Option> opts = ControlPlaneConnOpts();
  std::string address = Settings::Global().GetString(kKeyControlPlaneAPI);

  // With no organisation anywhere, adopt the caller's current one. The
  // query failing is not fatal: the command meets the control plane's own
  // refusal if it needs an organisation. Without a token there is no caller
  // to have a current organisation, so the round trip is not made.
  if (EffectiveOrganization(cmd).empty() && !tok.token.empty()) {
    auto ctx = FetchCurrentContext({}, tok.token);
    if (ctx && ctx->current_membership) {
      if (auto st = SetLocalOrganization(ctx->current_membership->org.name); !st)
        return base::Fail(base::Wrap("writing config file", st.error()));
    }
  }
  std::string org = EffectiveOrganization(cmd);
  if (!org.empty()) opts.push_back(WithOrgName(org));

  // A person's login token on a command meant for automation.
  if (AnnotationOn(cmd, kWithAPITokenAuth) && AnnotationOn(cmd, kConfirmWhenUserToken) &&
      !tok.token.empty() && tok.user_token && !Flags().yes) {
    ProcessLogger().Warn(
        "User-attended mode detected. This is intended for local testing only. For CI/CD or "
        "automated workflows, please use an API token.");
    if (!ConfirmationPrompt("This command will run against the organization " + base::Quote(org)))
      return base::Fail("command canceled by user");
  }

  auto conn = TRY(New(address, tok.token, opts));
  SetGlobalActionOpts(MakeOpts(conn, tok.token));
  if (DiscoverBuiltinRegistrar()) {
    if (auto st = DiscoverBuiltinRegistrar()(conn); !st)
      return base::Fail(base::Wrap("failed to register discover builtin", st.error()));
  }
  return base::Ok();
}

base::Status CloseConnection() {
  ActionsOpts* opts = GlobalActionOpts();
  if (!opts || !opts->cp_connection) return base::Ok();
  return opts->cp_connection->Close();
}

std::optional<std::pair<std::string, std::string>> FederatedToken(const base::Logger& logger) {
  auto runner = crafter::runners::DiscoverRunner("", logger);
  if (!runner->IsAuthenticated()) return std::nullopt;
  std::string token = runner->FederatedToken();
  if (token.empty()) return std::nullopt;
  return std::make_pair(std::move(token), crafter::runners::RunnerTypeName(runner->ID()));
}

void InstallPreRunHooks() {
  PreRunHooks().federated_token = FederatedToken;
  PreRunHooks().connect = ConnectActionOpts;
  PreRunHooks().close_connection = CloseConnection;
}

}  // namespace qb::app
