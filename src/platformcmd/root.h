// The platform's graft onto the core command tree: the platform connection
// flags, the pre-run wrapper that builds the platform action options, the
// platform `version`, the re-routed core commands and the platform groups.
//
//   auto root = frame::NewRootCmd(logger, app::CoreGroups());
//   TRY(platformcmd::RootCmd(*root));
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "cli/command.h"
#include "platform/options.h"

namespace qb::platformcmd {

inline constexpr const char* kKeyPlatformAPI = "platform.API";
inline constexpr const char* kKeyPlatformCA = "platform.api-ca";

// The platform connection settings, in the order `config view` prints them.
struct PlatformSetting {
  const char* key;
  const char* flag;
};
inline constexpr PlatformSetting kPlatformSettings[] = {{kKeyPlatformAPI, "platform"},
                                                        {kKeyPlatformCA, "platform-ca"}};

// Changes `root` in place; always succeeds in this build.
base::Status RootCmd(cli::Command& root);

// Registers the platform's policy-engine built-ins on the options the
// pre-run built, for every command without skipActionOptsInit; tests put
// their own in its place.
using BuiltinsRegistrar = std::function<base::Status(const platform::ActionOpts&)>;
BuiltinsRegistrar& PlatformBuiltinsRegistrar();

// Changes a later layer makes to a core group of this name while the
// graft walks the root (the policy, integration and workflow groups).
using GroupGraft = std::function<void(cli::Command& group)>;
std::map<std::string, GroupGraft>& GroupGrafts();

// The platform `version`: banner, CLI and server versions and the update
// status; `-o json` writes {"cli", "control_plane", "platform"}.
std::unique_ptr<cli::Command> NewVersionCmd();

// The banner rows of the word, one per line.
const char* Banner();

// The version a platform's status service reports, asked without
// credentials within `limit`.
base::Result<std::string> FetchPlatformVersion(const std::string& platform_api,
                                               const std::string& platform_ca,
                                               std::chrono::seconds limit);

}  // namespace qb::platformcmd
