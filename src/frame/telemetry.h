// Usage telemetry: after each command one "command_executed" event (which
// command, how long, whether it failed and with what kind of error, what
// kind of identity ran it). The command process only writes a small record
// to a detached `telemetry flush` child and returns at once; the child adds
// the tags and delivers it with a 2-second budget. DO_NOT_TRACK turns it
// all off.
//
//   telemetry::Report(r.cmd, ElapsedSinceStart(), r.status);   // after the command tree
//   root->AddCommand(telemetry::NewTelemetryCmd());           // hidden `telemetry flush`
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "cli/command.h"

namespace qb::frame::telemetry {

// Where events go and with which key: fixed at build time, empty in builds
// that report nothing. Tests point it at a fake.
struct Config {
  std::string endpoint;
  std::string write_key;
  std::string version;  // without the edition
  std::string edition;
};
Config& BuildConfig();

// DO_NOT_TRACK set to anything but "", "0" or "false" (in any case) opts
// out, as does a development build.
bool Disabled(const char* do_not_track, const std::string& version);

// The record handed to the flush child.
struct CompletedCommand {
  std::string command;
  int64_t duration_ms = 0;
  bool success = false;
  std::string error_kind, cp_url, organization_name, token_type, user_id, org_id;
};
std::string EncodeCompletedCommand(const CompletedCommand& c);
// At most 65536 bytes, one object, no unknown keys.
base::Result<CompletedCommand> DecodeCompletedCommand(std::string_view text);

// The use texts from below the root down to `cmd`, joined by spaces.
std::string CommandPath(const cli::Command& cmd);
// Empty on success; the gRPC code's name ("Unauthenticated") of a failure
// that carries one; "other" for any other failure.
std::string ErrorKind(const base::Status& status);
bool ShouldReport(const cli::Command* cmd);
// The address without user information, query or fragment.
std::string RedactedURL(const std::string& url);

// HMAC-SHA256 (hex) keyed by the machine identifier over "quillbeam";
// empty when the machine has none.
std::string ProtectedMachineID();

// Time since the process started.
std::chrono::nanoseconds ElapsedSinceStart();

// The record of a command that ran; none when it is not reported.
std::optional<CompletedCommand> BuildRecord(const cli::Command* cmd,
                                            std::chrono::nanoseconds elapsed,
                                            const base::Status& status);
// The reporting step after the command tree returned: never fails, never
// waits.
void Report(const cli::Command* cmd, std::chrono::nanoseconds elapsed, const base::Status& status);

// The analytics service's capture API.
class Client {
 public:
  virtual ~Client() = default;
  virtual base::Status TrackEvent(const std::string& event, const std::string& distinct_id,
                                  const base::Json& tags) = 0;
};

// POST <endpoint>/batch/ with {"api_key", "batch": [...]}, over HTTPS (plain
// HTTP only to a loopback host), no redirects, 2 seconds in all.
class Tracker : public Client {
 public:
  Tracker(std::string write_key, std::string endpoint)
      : write_key_(std::move(write_key)), endpoint_(std::move(endpoint)) {}
  base::Status TrackEvent(const std::string& event, const std::string& distinct_id,
                          const base::Json& tags) override;

 private:
  std::string write_key_, endpoint_;
};
base::Result<std::unique_ptr<Client>> NewClient(const std::string& write_key,
                                                const std::string& endpoint);

// The CI runner kind name when one is detected; filled by the layer that
// knows the runners.
using RunnerDetector = std::function<std::optional<std::string>()>;
RunnerDetector& DetectRunner();

class CommandTracker {
 public:
  explicit CommandTracker(std::unique_ptr<Client> client) : client_(std::move(client)) {}
  base::Status Track(const std::string& command, base::Json tags);

 private:
  std::unique_ptr<Client> client_;
};

// What `telemetry flush` does with its standard input; always succeeds.
void Flush(std::string_view input, std::unique_ptr<Client> client);

std::unique_ptr<cli::Command> NewTelemetryCmd();

}  // namespace qb::frame::telemetry
