// The root command, its global flags, the persistent pre-run and post-run,
// and the process-wide state they share with every command.
//
//   auto root = NewRootCmd(logger, groups);     // groups: the command groups of later layers
//   ExecuteResult r = Execute(*root, args);
//   const ActionsOpts* opts = GlobalActionOpts();   // set by the pre-run
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "cli/command.h"

namespace qb::frame {

class Connection;

// Command annotations read by the frame (value "true" turns them on).
inline constexpr const char* kSkipActionOptsInit = "skipActionOptsInit";
inline constexpr const char* kWithAPITokenAuth = "withAPITokenAuth";
inline constexpr const char* kSupportsFederatedAuth = "supportsFederatedAuth";
inline constexpr const char* kConfirmWhenUserToken = "confirmWhenUserToken";
inline constexpr const char* kReportTelemetryAnyway = "reportTelemetryAnyway";
inline constexpr const char* kSkipUpdateNotifier = "skipUpdateNotifier";
inline constexpr const char* kPrePushHook = "prePushHook";
// On a command or one of its parents: the run reads the settings file but
// never creates it (the hook processes git and the assistants start, which
// leave the user's settings alone).
inline constexpr const char* kReadOnlySettings = "quillbeam.settings.read-only";
// On a command that mends the settings file (`config reset`): the run goes on
// when the file cannot be read, which would otherwise stop every command.
inline constexpr const char* kMendsSettings = "quillbeam.settings.mends";
// Run-time annotations set by the attestation pre-run.
inline constexpr const char* kAttestationOrganization = "quillbeam.attestation.organization";
inline constexpr const char* kAttestationOrganizationFile =
    "quillbeam.attestation.organization-file";

bool AnnotationOn(const cli::Command& cmd, const char* key);

// Settings keys.
inline constexpr const char* kKeyAuthToken = "auth.token";
inline constexpr const char* kKeyControlPlaneAPI = "control-plane.API";
inline constexpr const char* kKeyControlPlaneCA = "control-plane.api-ca";
inline constexpr const char* kKeyCASAPI = "artifact-cas.API";
inline constexpr const char* kKeyCASCA = "artifact-cas.api-ca";
inline constexpr const char* kKeyInsecure = "api-insecure";
inline constexpr const char* kKeyMaxRecvMsgSize = "api-max-recv-msg-size";
inline constexpr const char* kKeyOrganization = "organization";

// Values of the root's plain flags.
struct GlobalFlags {
  std::string config_path;
  bool debug = false;
  std::string output = "table";
  std::string token;
  bool yes = false;
  // Bound to settings keys.
  std::string control_plane;
  std::string control_plane_ca;
  std::string artifact_cas;
  std::string artifact_cas_ca;
  bool insecure = false;
  int64_t max_recv_msg_size = 0;
  std::string org;
};
GlobalFlags& Flags();

// The global action options, built at most once per process.
struct ActionsOpts {
  std::shared_ptr<Connection> cp_connection;
  base::Logger logger;
  std::string auth_token_raw;
  std::string output_format;
  std::string cli_version;
};
ActionsOpts* GlobalActionOpts();
void SetGlobalActionOpts(std::unique_ptr<ActionsOpts> opts);

// The process logger, at the level the pre-run set.
base::Logger& ProcessLogger();
// True when the token chosen was the stored login token.
bool IsUserToken();

// The moment the process started.
std::chrono::steady_clock::time_point ProcessStart();

// A command group of a later layer. The root adds the groups in the order
// of their positions (lower first, equal positions in list order), around
// the frame's own `config` at kConfigGroupPosition. The name is the
// command's name, by which a layer above finds a group in the list to
// replace it before the root is built. A group with its short help given
// here is built only when a run walks into it (help and completion of the
// root list it by these fields, which must be the built command's); one
// without is built with the root.
using CommandFactory = std::function<std::unique_ptr<cli::Command>()>;
struct CommandGroup {
  std::string name;
  int position = 0;
  CommandFactory make;
  std::string short_help;
  std::vector<std::string> aliases;
  bool hidden = false;
};
using CommandGroups = std::vector<CommandGroup>;
inline constexpr int kConfigGroupPosition = 600;

// Puts `make` in the place of the group named `name`, keeping its position;
// false when the list has no such group.
bool ReplaceGroup(CommandGroups& groups, std::string_view name, CommandFactory make);

std::unique_ptr<cli::Command> NewRootCmd(base::Logger logger, const CommandGroups& groups = {});

// The root's persistent pre-run and the shared steps it is made of.
base::Status RootPreRun(cli::Command& cmd, const cli::Args& args);
base::Status EnsureActionOpts(cli::Command& cmd);

struct AuthToken {
  std::string token;
  bool user_token = false;
};
AuthToken LoadAuthToken(const cli::Command& cmd);

std::string EffectiveOrganization(const cli::Command& cmd);
// Stores the organisation in the settings file, which otherwise keeps what
// it held: no flag or variable of this run is written with it.
base::Status SetLocalOrganization(const std::string& name);

// The "api-insecure" setting. When only the settings file makes it true
// (no flag, no variable), the first call of the process says so at warning
// level: every connection then skips TLS and sends its token in the clear.
bool InsecureSetting();
// --org given on the command line, or QUILLBEAM_ORGANIZATION not empty.
bool OrganizationExplicitlySelected(const cli::Command& cmd);

// The parts of ensureActionOpts that later layers provide: runner
// discovery for a federated token, the current-context query, the
// connection and the discover built-in.
struct PreRunServices {
  // Returns the CI runner's federated token and runner kind name, if any.
  std::function<std::optional<std::pair<std::string, std::string>>(const base::Logger&)>
      federated_token;
  // The rest of ensureActionOpts after the token choice.
  std::function<base::Status(cli::Command&, const AuthToken&)> connect;
  // Closes the connection of the global action options (the post-run).
  std::function<base::Status()> close_connection;
};
PreRunServices& PreRunHooks();

// The settings-file step, run before every pre-run (not for help); a missing
// file is created unless `create` is false, when it is left missing. With
// `mend`, a file that cannot be read is still the one in use, unread.
base::Status InitConfigFile(const cli::Args& process_args, bool create = true, bool mend = false);

// Remembers the process arguments for the settings-file step.
void SetProcessArgs(const cli::Args& args);

}  // namespace qb::frame
