#include "frame/root.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/gotext.h"
#include "frame/bind_flag.h"
#include "frame/build_info.h"
#include "frame/color.h"
#include "frame/config_cmd.h"
#include "frame/errors.h"
#include "frame/settings.h"
#include "frame/settings_location.h"
#include "protoreg/protoreg.h"

namespace qb::frame {

namespace fs = std::filesystem;

namespace {

struct ProcessState {
  base::Logger initial_logger;
  base::Logger logger;
  bool user_token = false;
  std::unique_ptr<ActionsOpts> opts;
  cli::Args process_args;
  // The root flags of the command tree that runs (or was built last).
  std::shared_ptr<GlobalFlags> flags = std::make_shared<GlobalFlags>();
  cli::Flag* org_flag = nullptr;
};

ProcessState& State() {
  static ProcessState* s = new ProcessState();
  return *s;
}

const auto kProcessStart = std::chrono::steady_clock::now();

}  // namespace

std::chrono::steady_clock::time_point ProcessStart() { return kProcessStart; }

GlobalFlags& Flags() { return *State().flags; }

base::Logger& ProcessLogger() { return State().logger; }
bool IsUserToken() { return State().user_token; }
ActionsOpts* GlobalActionOpts() { return State().opts.get(); }
void SetGlobalActionOpts(std::unique_ptr<ActionsOpts> opts) { State().opts = std::move(opts); }

PreRunServices& PreRunHooks() {
  static PreRunServices* h = new PreRunServices();
  return *h;
}

bool AnnotationOn(const cli::Command& cmd, const char* key) {
  return cmd.Annotation(key) == "true";
}

namespace {

// Binds a root flag to its settings key and the key to its variable.
void Bind(cli::Flag& flag, const char* key) {
  Settings& s = Settings::Global();
  cli::Flag* f = &flag;
  s.BindFlag(key, FlagProbe{
                      .changed = [f] { return f->Changed(); },
                      .value = [f]() -> SettingValue {
                        if (auto* b = f->Get<bool>()) return *b;
                        if (auto* i = f->Get<int64_t>()) return *i;
                        return f->ValueText();
                      },
                      .default_value = [f]() -> SettingValue {
                        if (f->Get<bool>()) return f->DefaultText() == "true";
                        if (f->Get<int64_t>())
                          return std::strtoll(f->DefaultText().c_str(), nullptr, 10);
                        return f->DefaultText();
                      },
                  });
  s.BindEnv(key);
}

std::string EnvHelp(const char* fmt_text, const char* key) {
  std::string text = fmt_text;
  auto pos = text.find("%s");
  if (pos != std::string::npos) text.replace(pos, 2, CalculateEnvVarName(key));
  return text;
}

// What one command tree's root owns: its flag values and the flags bound
// to settings keys. Each tree built has its own; the process points at the
// one that runs.
struct RootTree {
  std::shared_ptr<GlobalFlags> flags = std::make_shared<GlobalFlags>();
  std::vector<std::pair<cli::Flag*, const char*>> bound;
  cli::Flag* org_flag = nullptr;
};

void Activate(const RootTree& tree) {
  State().flags = tree.flags;
  State().org_flag = tree.org_flag;
  for (const auto& [flag, key] : tree.bound) Bind(*flag, key);
}

base::Status RootPostRun(cli::Command&, const cli::Args&) {
  if (State().opts && State().opts->cp_connection && PreRunHooks().close_connection)
    return PreRunHooks().close_connection();
  return base::Ok();
}

}  // namespace

void BindFlag(cli::Command& root, cli::Flag& flag, const char* key) {
  Bind(flag, key);
  cli::Flag* f = &flag;
  // Initializers run after the tree's own Activate, which binds afresh.
  root.AddInitializer([f, key](cli::Command&) {
    Bind(*f, key);
    return base::Ok();
  });
}

bool ReplaceGroup(CommandGroups& groups, std::string_view name, CommandFactory make) {
  auto it = std::find_if(groups.begin(), groups.end(),
                         [&](const CommandGroup& g) { return g.name == name; });
  if (it == groups.end()) return false;
  it->make = std::move(make);
  return true;
}

std::unique_ptr<cli::Command> NewRootCmd(base::Logger logger, const CommandGroups& groups) {
  State().initial_logger = logger;
  State().logger = logger;
  std::string short_help = "Quillbeam Command Line Interface";
  auto root = cli::Command::New({
      .use = "quillbeam",
      .short_help = short_help,
      .long_help = short_help + "\n\nCommand reference: " + kCommandReferenceURL,
      .persistent_pre_run = RootPreRun,
      .persistent_post_run = RootPostRun,
  });

  auto tree = std::make_shared<RootTree>();
  // The groups below may bind flags of their own to the root's values.
  State().flags = tree->flags;
  auto bind = [&](cli::Flag& flag, const char* key) {
    tree->bound.emplace_back(&flag, key);
    Bind(flag, key);
  };
  GlobalFlags& g = *tree->flags;
  cli::FlagSet& pf = root->PersistentFlags();
  pf.StringVar(&g.config_path, "config", "c", "",
               "Path to an existing config file (default is $HOME/.config/quillbeam/config.toml)");
  bind(pf.StringVar(&g.control_plane, "control-plane", "", kDefaultControlPlane,
                    EnvHelp("URL for the Control Plane API ($%s)", kKeyControlPlaneAPI)),
       kKeyControlPlaneAPI);
  bind(pf.StringVar(&g.control_plane_ca, "control-plane-ca", "", "",
                    EnvHelp("CUSTOM CA file for the Control Plane API (optional) ($%s)",
                            kKeyControlPlaneCA)),
       kKeyControlPlaneCA);
  bind(pf.StringVar(
           &g.artifact_cas, "artifact-cas", "", kDefaultArtifactCAS,
           EnvHelp("URL for the Artifacts Content Addressable Storage API ($%s)", kKeyCASAPI)),
       kKeyCASAPI);
  bind(
      pf.StringVar(&g.artifact_cas_ca, "artifact-cas-ca", "", "",
                   EnvHelp("CUSTOM CA file for the Artifacts CAS API (optional) ($%s)", kKeyCASCA)),
      kKeyCASCA);
  bind(pf.BoolVar(&g.insecure, "insecure", "i", false,
                  EnvHelp("Skip TLS transport during connection to the control plane ($%s)",
                          kKeyInsecure)),
       kKeyInsecure);
  bind(pf.Int64Var(&g.max_recv_msg_size, "max-recv-msg-size", "", 0,
                   EnvHelp("Max size in bytes for incoming gRPC messages (0 = default 33554432) "
                           "($%s)",
                           kKeyMaxRecvMsgSize)),
       kKeyMaxRecvMsgSize);
  pf.BoolVar(&g.debug, "debug", "", false, "Enable debug/verbose logging mode");
  pf.StringVar(&g.output, "output", "o", "table", "Output format, valid options are json and table")
      .CompletionValues({"json", "table"});
  pf.StringVar(&g.token, "token", "t", "",
               "API token. NOTE: Alternatively use the env variable QUILLBEAM_TOKEN");
  cli::Flag& org = pf.StringVar(&g.org, "org", "n", "", "organization name");
  tree->org_flag = &org;
  State().org_flag = &org;
  bind(org, kKeyOrganization);
  pf.BoolVar(&g.yes, "yes", "y", false, "Skip confirmation");

  root->AddInitializer([tree](cli::Command& cmd) {
    Activate(*tree);
    bool create = true;
    for (const cli::Command* c = &cmd; c != nullptr; c = c->Parent())
      if (AnnotationOn(*c, kReadOnlySettings)) create = false;
    return InitConfigFile(State().process_args, create, AnnotationOn(cmd, kMendsSettings));
  });

  // A group built later joins this tree: the flag values its builder
  // reaches through Flags() must be this tree's, whichever was built last.
  root->SetBeforeBuild([tree] {
    State().flags = tree->flags;
    State().org_flag = tree->org_flag;
  });

  std::vector<const CommandGroup*> order;
  order.reserve(groups.size() + 1);
  const CommandGroup config{.name = "config",
                            .position = kConfigGroupPosition,
                            .make = NewConfigCmd,
                            .short_help = kConfigShortHelp};
  order.push_back(&config);
  for (const CommandGroup& group : groups) order.push_back(&group);
  std::stable_sort(order.begin(), order.end(), [](const CommandGroup* a, const CommandGroup* b) {
    return a->position < b->position;
  });
  for (const CommandGroup* group : order) {
    if (!group->make) continue;
    if (group->short_help.empty()) {
      root->AddCommand(group->make());
      continue;
    }
    root->AddCommand(cli::Command::Lazy({
        .use = group->name,
        .aliases = group->aliases,
        .short_help = group->short_help,
        .hidden = group->hidden,
        .build = group->make,
    }));
  }
  return root;
}

base::Status RootPreRun(cli::Command& cmd, const cli::Args&) {
  State().logger =
      State().initial_logger.WithLevel(Flags().debug ? base::Level::kDebug : base::Level::kInfo);
  State().logger.Debug("using config file",
                       {{"path", Settings::Global().ConfigFileUsed().string()}});
  if (AnnotationOn(cmd, kSkipActionOptsInit)) return base::Ok();
  // Commands past this point talk to the control plane, where names and type
  // URLs are looked up in the descriptor pool; the ones above (help, config)
  // never pay for filling it.
  protoreg::RegisterAll();
  return EnsureActionOpts(cmd);
}

AuthToken LoadAuthToken(const cli::Command& cmd) {
  const std::string& flag_token = Flags().token;
  std::string env_token = LookupEnv("QUILLBEAM_TOKEN").value_or("");
  if (AnnotationOn(cmd, kWithAPITokenAuth)) {
    std::string t = !flag_token.empty() ? flag_token : env_token;
    if (!t.empty()) return {t, false};
  }
  if (!flag_token.empty()) {
    ProcessLogger().Info("API token provided to the command line");
    return {flag_token, false};
  }
  std::string stored = Settings::Global().GetString(kKeyAuthToken);
  if (env_token.empty()) return {stored, true};
  if (!stored.empty())
    ProcessLogger().Warn(
        "Both user credentials and $QUILLBEAM_TOKEN set. Ignoring user credentials.");
  return {env_token, false};
}

base::Status EnsureActionOpts(cli::Command& cmd) {
  if (InsecureSetting()) ProcessLogger().Debug("API contacted in insecure mode");
  AuthToken tok = LoadAuthToken(cmd);
  State().user_token = tok.user_token;
  if (tok.token.empty() && AnnotationOn(cmd, kSupportsFederatedAuth) &&
      PreRunHooks().federated_token) {
    if (auto fed = PreRunHooks().federated_token(ProcessLogger()); fed && !fed->first.empty()) {
      ProcessLogger().Debug("using federated auth token", {{"runner", fed->second}});
      tok = {fed->first, false};
    }
  }
  if (PreRunHooks().connect) return PreRunHooks().connect(cmd, tok);
  auto opts = std::make_unique<ActionsOpts>();
  opts->logger = ProcessLogger();
  opts->auth_token_raw = tok.token;
  opts->output_format = Flags().output;
  opts->cli_version = CLIVersion();
  SetGlobalActionOpts(std::move(opts));
  return base::Ok();
}

std::string EffectiveOrganization(const cli::Command& cmd) {
  std::string a = cmd.Annotation(kAttestationOrganization);
  if (!a.empty()) return a;
  return Settings::Global().GetString(kKeyOrganization);
}

base::Status SetLocalOrganization(const std::string& name) {
  Settings& s = Settings::Global();
  s.Set(kKeyOrganization, name);
  // A run that only read the settings (a hook) may find no folder yet.
  if (const fs::path& file = s.ConfigFileUsed(); !file.empty()) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
  }
  return s.WriteStoredConfig();
}

bool InsecureSetting() {
  Settings& s = Settings::Global();
  if (!s.GetBool(kKeyInsecure)) return false;
  static std::atomic<bool> warned{false};
  if (s.SourceOf(kKeyInsecure) == SettingSource::kFile && !warned.exchange(true)) {
    ProcessLogger().Warn(
        "the settings file " + s.ConfigFileUsed().string() +
        " sets api-insecure = true: connections skip TLS and send the token in the clear");
  }
  return true;
}

bool OrganizationExplicitlySelected(const cli::Command&) {
  if (State().org_flag && State().org_flag->Changed()) return true;
  auto v = LookupEnv(CalculateEnvVarName(kKeyOrganization));
  return v && !v->empty();
}

namespace {

// Said once a process: a run without a home folder has no settings file.
void WarnNoSettingsFolder() {
  static std::atomic<bool> warned{false};
  if (warned.exchange(true)) return;
  ProcessLogger().Warn(
      "no settings file: $HOME is not set and the user has no home folder in the password "
      "database; running with flags, variables and defaults only");
}

}  // namespace

base::Status InitConfigFile(const cli::Args& args, bool create, bool mend) {
  if (args.size() >= 2 && args[0] == "telemetry" && args[1] == "flush") return base::Ok();
  Settings& s = Settings::Global();
  // A command that mends the file (config reset) goes on without it.
  auto read = [&](const fs::path& file) -> base::Status {
    auto st = s.ReadFile(file);
    if (st) return base::Ok();
    if (mend) {
      s.SetConfigFile(file);
      return base::Ok();
    }
    return base::Fail(SettingsFileErr(st.error()));
  };
  if (!Flags().config_path.empty()) return read(Flags().config_path);
  // Never a folder every user can write to, such as the temporary one: a
  // settings file there could be anyone's.
  auto config_home =
      UserConfigDir([](const std::string& k) { return LookupEnv(k); }, HomeFromPasswordDatabase);
  if (!config_home) {
    WarnNoSettingsFolder();
    return base::Ok();
  }
  fs::path dir = *config_home / "quillbeam";
  fs::path file = dir / (IsDevBuild() ? "config.devel.toml" : "config.toml");
  if (create) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      return base::Fail(SettingsFileErr(base::Errorf("creating config file {}: mkdir {}: {}",
                                                     dir.string(), dir.string(), ec.message())));
    }
  }
  s.SetConfigFile(file);
  if (!base::PathExists(file)) {
    if (!create) return base::Ok();
    // Nothing is written into a folder another user made or can change.
    if (auto st = CheckSettingsFolder(dir); !st) return base::Fail(SettingsFileErr(st.error()));
    // The first run's file holds nothing of that run: its flags and
    // variables (an address, --insecure) are that run's alone.
    auto st = s.WriteStoredConfigAs(file);
    if (!st) return base::Fail(SettingsFileErr(st.error()));
  }
  return read(file);
}

void SetProcessArgs(const cli::Args& args) { State().process_args = args; }

}  // namespace qb::frame
