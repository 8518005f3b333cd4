// qb-trace-hook: answers the hook commands that the managed git hook
// scripts and the assistants' hook configurations run, so that tests can put
// it first on PATH as `quillbeam` and let the real git reach the handlers.
// Diagnostics are "DBG msg k=v" lines on standard error (debug lines only
// with --debug); the exit status is always 0 once the command is known.
//
//   qb-trace-hook [--debug] trace hook git commit-msg|post-commit|post-rewrite|pre-push [ARGS]
//   qb-trace-hook [--debug] trace hook claude|codex EVENT < payload.json
//
// The session-start credential check asks the control plane named by
// QUILLBEAM_CONTROL_PLANE_API (QUILLBEAM_API_INSECURE, QUILLBEAM_CONTROL_PLANE_API_CA)
// for the current context with QUILLBEAM_TOKEN. pre-push attests through
// that control plane and the artifact store of QUILLBEAM_ARTIFACT_CAS_API
// (or stores locally, as the settings file says), and exits 1 when the
// failure stays because the repository requires the trace.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "admin/context.h"
#include "base/log.h"
#include "frame/connection.h"
#include "frame/root.h"
#include "frame/settings.h"
#include "trace/adapters/claudecode/adapter.h"
#include "trace/adapters/codex/adapter.h"
#include "trace/config/settings.h"
#include "tracecmd/executor/connection.h"
#include "tracecmd/hooks/commit_hooks.h"
#include "tracecmd/hooks/session.h"
#include "tracecmd/hooks/tool_use.h"
#include "tracecmd/push/push.h"

namespace {

using namespace qb;
using tracecmd::hooks::AuthCheck;

[[noreturn]] void Exit(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // A credential check abandoned after its wait may still be running: the
  // process ends without running destructors under it.
  ::_exit(code);
}

AuthCheck CredentialCheck() {
  return [](const base::Context& ctx, const std::string& organization) -> base::Status {
    const char* token = std::getenv("QUILLBEAM_TOKEN");
    auto conn = tracecmd::executor::NewControlPlaneConnection(token ? token : "", organization);
    if (!conn) return base::Fail(conn.error());
    frame::ActionsOpts opts{.cp_connection = *conn, .auth_token_raw = token ? token : ""};
    api::CallContext call;
    if (ctx.HasDeadline())
      call.deadline = std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(
                          ctx.Deadline() - base::Context::Clock::now());
    auto current = admin::ConfigCurrentContext(opts, call);
    (void)(*conn)->Close();
    if (!current)
      return base::Fail(base::Wrap("reaching the quillbeam control plane", current.error()));
    return base::Ok();
  };
}

// The global action options as the command frame builds them: the token,
// and a control-plane connection for the settings' organisation.
base::Result<frame::ActionsOpts> GlobalOptions(const base::Logger& log) {
  const char* token = std::getenv("QUILLBEAM_TOKEN");
  frame::Settings& s = frame::Settings::Global();
  std::vector<frame::Option> opts = frame::ControlPlaneConnOpts();
  if (std::string org = s.GetString(frame::kKeyOrganization); !org.empty())
    opts.push_back(frame::WithOrgName(org));
  auto conn = frame::New(s.GetString(frame::kKeyControlPlaneAPI), token ? token : "", opts);
  if (!conn) return base::Fail(conn.error());
  return frame::ActionsOpts{.cp_connection = *conn,
                            .logger = log,
                            .auth_token_raw = token ? token : "",
                            .output_format = "table",
                            .cli_version = "dev"};
}

int PrePush(const base::Logger& log) {
  base::Status st = base::Ok();
  auto storage = trace::config::LoadTraceStorageFromYML(".");
  if (!storage) {
    st = base::Fail(storage.error());
  } else if (*storage == "LOCAL") {
    st = tracecmd::push::HandlePrePushHookLocal(std::cin, "dev", log);
  } else {
    auto opts = GlobalOptions(log);
    if (!opts) {
      st = base::Fail(opts.error());
    } else {
      frame::ActionsOpts global = *opts;
      st = tracecmd::push::HandlePrePushHook(
          std::cin,
          {.logger = log, .mode = "coding", .actions_opts = &global, .cli_version = "dev"});
    }
  }
  st = tracecmd::push::PrePushFailure(st, trace::config::LoadTraceRequiredFromYML("."), log);
  if (!st) {
    log.Error(st.error().Message());
    return 1;
  }
  return 0;
}

int Usage() {
  std::cerr << "usage: qb-trace-hook [--debug] trace hook git "
               "commit-msg|post-commit|post-rewrite|pre-push\n"
               "       qb-trace-hook [--debug] trace hook claude|codex EVENT\n";
  return 2;
}

int Run(std::vector<std::string> args) {
  bool debug = false;
  if (!args.empty() && args[0] == "--debug") {
    debug = true;
    args.erase(args.begin());
  }
  if (args.size() < 4 || args[0] != "trace" || args[1] != "hook") return Usage();
  base::Logger log = base::Logger::Stderr(false, debug ? base::Level::kDebug : base::Level::kInfo);
  frame::Settings& s = frame::Settings::Global();
  for (const char* key :
       {frame::kKeyControlPlaneAPI, frame::kKeyControlPlaneCA, frame::kKeyInsecure,
        frame::kKeyCASAPI, frame::kKeyCASCA, frame::kKeyOrganization})
    s.BindEnv(key);
  const std::string& group = args[2];
  const std::string& event = args[3];
  base::Context ctx = base::Context::Background();
  if (group == "git") {
    if (event == "commit-msg") {
      if (args.size() != 5) return Usage();
      (void)tracecmd::hooks::HandleCommitMsgHook(ctx, args[4], log);
    } else if (event == "post-commit") {
      (void)tracecmd::hooks::HandlePostCommitHook(ctx, log);
    } else if (event == "post-rewrite") {
      (void)tracecmd::hooks::HandlePostRewriteHook(log);
    } else if (event == "pre-push") {
      return PrePush(log);
    } else {
      return Usage();
    }
    return 0;
  }
  std::unique_ptr<trace::agent::Provider> provider;
  if (group == "claude")
    provider = std::make_unique<trace::adapters::claudecode::Adapter>();
  else if (group == "codex")
    provider = std::make_unique<trace::adapters::codex::Adapter>();
  else
    return Usage();
  if (event == "session-start")
    (void)tracecmd::hooks::HandleAgentSessionStart(*provider, CredentialCheck(), log);
  else if (event == "user-prompt-submit")
    (void)tracecmd::hooks::HandleAgentPromptSubmit(*provider, log);
  else if (event == "session-end")
    (void)tracecmd::hooks::HandleAgentSessionEnd(*provider, log);
  else if (event == "pre-tool-use")
    (void)tracecmd::hooks::HandleAgentPreToolUse(*provider, log);
  else if (event == "post-tool-use")
    (void)tracecmd::hooks::HandleAgentPostToolUse(*provider, log);
  else
    return Usage();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { Exit(Run(std::vector<std::string>(argv + 1, argv + argc))); }
