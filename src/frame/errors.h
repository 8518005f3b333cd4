// The failure values the frame recognises at the end of a run, and the
// mapping of any failure to the message shown and the exit code.
//
//   return Fail(GracefulErr(Wrap("pushing", cause)));      // --graceful-exit may turn into 0
//   if (auto* g = base::As<GateError>(err)) ...            // exit code 4
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace qb::frame {

// Marks the failure of attestation init, push and reset.
struct GracefulError {};
base::Error GracefulErr(base::Error cause);

// A gate policy has violations.
struct GateError {
  std::string policy_name;
};
base::Error GateErr(std::string policy_name);

// The command wrapped by `trace run` exited with a non-zero status.
struct SubprocessExitError {
  std::string command;
  int exit_code = 0;
};
base::Error SubprocessExitErr(std::string command, int exit_code);

// The organisation named by the repository settings file was refused.
struct RepositoryOrganizationError {
  std::string organization;
  std::string path;
};
base::Error RepositoryOrganizationErr(std::string organization, std::string path,
                                      base::Error cause);

// A failure of the settings-file step: printed as "Error: ..." and exit 1,
// with none of the end-of-run steps.
struct SettingsFileError {};
base::Error SettingsFileErr(base::Error cause);

// The call stack where a failure was first wrapped (at most 32 frames).
struct StackTrace {
  std::vector<void*> frames;
};
// Attaches the current stack once: a failure that already carries one comes
// back unchanged. The text never changes.
base::Error WithStack(base::Error err);
template <class... A>
base::Error Errorf(fmt::format_string<A...> f, A&&... a) {
  return WithStack(base::Errorf(f, std::forward<A>(a)...));
}

// The process-wide --graceful-exit setting of the attestation commands.
void SetGracefulExit(bool on);
bool GracefulExitEnabled();

// The text shown for an Unauthenticated control-plane answer; the flag is
// false when the failure is no authentication failure.
std::pair<std::string, bool> AuthErrorMessage(const base::Error& err);

// The message shown for a failure before the typed cases are looked at:
// a peer's own message for Connect failures and for the gRPC codes whose
// message stands alone, else the failure's whole text.
std::string BaseErrorMessage(const base::Error& err);

}  // namespace qb::frame
