// The update notice: when the platform runs a newer version than this
// client, a framed box on standard error after a command, at most once a
// day, with the command that upgrades. A command never waits for it: it reads
// a small state file, and once the stored answer is a day old a detached
// `__update-check` child asks the platform and records the answer.
//
//   update::Notifier n = update::New(frame::Version());
//   if (update::ShouldRunAfter(cmd)) n.AfterCommand(/*skip=*/output == "json");
//   TRY(n.Record("1.4.0"));                       // what the refresh child does
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/command.h"

namespace qb::frame::update {

using Clock = std::function<std::chrono::system_clock::time_point()>;
using Getenv = std::function<std::optional<std::string>(const std::string&)>;

inline constexpr const char* kNoNotifierEnv = "QUILLBEAM_NO_UPDATE_NOTIFIER";
inline constexpr const char* kStateFileName = "update-check.json";

// A version given a leading "v" unless empty, "unknown", "dev" or already so.
std::string NormalizeVersion(const std::string& v);
// Semantic versions with a leading "v" ("v1" and "v1.2" are short forms);
// none when the text is not one.
struct SemVer {
  int64_t major = 0, minor = 0, patch = 0;
  std::string prerelease;
};
std::optional<SemVer> ParseSemVer(const std::string& v);
// <0, 0, >0; both must be valid.
int CompareSemVer(const SemVer& a, const SemVer& b);

// The platform address from the `platform.API` setting: as given when it
// starts with "http://" or "https://" (in any case); else http for a
// loopback host (localhost, 127.0.0.0/8, [::1]) not on port 443, https for
// every other address.
base::Result<std::string> PlatformURL(const std::string& setting);
// True for an http:// URL whose host is not a loopback one: credentials
// sent there cross the network in the clear.
bool IsPlainHTTPToRemote(std::string_view url);
// The one rule of every client that sends a credential: none over plain
// http but to this machine. "refusing to send credentials over plain http
// to <url>" (its password masked) for such a URL, Ok otherwise.
base::Status RefuseCredentialsOverPlainHTTP(std::string_view url);

struct Entry {
  std::string latest_version;
  std::optional<std::chrono::system_clock::time_point> checked_at, notified_at;
};
using State = std::map<std::string, Entry>;
// A missing file is an empty state; unknown keys are ignored.
base::Result<State> LoadState(const std::string& path);
base::Result<State> ParseState(std::string_view text);
base::Status SaveState(const std::string& path, const State& state);

// Single-quoted for a POSIX shell unless made only of safe characters.
// Letters, digits and `safe_punctuation` are left as they are.
std::string ShellQuote(const std::string& s, std::string_view safe_punctuation = "_@%+=:,./-");

struct Notifier {
  std::string cli_version;
  std::string platform_url;
  std::string executable_dir;
  std::string state_path;
  std::ostream* out = nullptr;
  Clock now;
  Getenv getenv;
  std::function<bool()> is_terminal;
  std::function<base::Status()> spawn_refresh;

  bool Enabled(bool skip) const;
  void AfterCommand(bool skip) const;
  base::Status Record(const std::string& version) const;
  void PrintVersionStatus(std::ostream& w, const std::string& server_version) const;
  // "curl -sfL <base>/cli/install.sh | bash -s [-- --path DIR]"; empty for a
  // platform reached over plain http, whose script could be changed on the way.
  std::string UpgradeCommand() const;
  // The whole box as written after a command or by `version`.
  std::string Box(const std::string& header, bool opt_out_line) const;
};

// The notifier of this process: settings, executable and console facts.
Notifier New(const std::string& cli_version);

bool ShouldRunAfter(const cli::Command& cmd);

}  // namespace qb::frame::update
