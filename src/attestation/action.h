// What every attestation action shares: the two fixed failures, the crafter
// over the local file or the control plane's state store, and the back-off
// retry around init, add and push.
//
//   auto built = TRY(NewCrafter({.use_remote_state = !id.empty(), .local_state_path = p},
//                               opts.cp_connection, {crafter::WithLogger(opts.logger)}));
//   TRY(RunWithBackoffRetry(logger, [&] { return action.Run(...); }));
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "attestation/deps.h"
#include "base/backoff.h"
#include "base/error.h"
#include "base/log.h"
#include "crafter/crafter.h"
#include "frame/connection.h"

namespace qb::attestation {

// "attestation already initialized"
const base::Error& ErrAttestationAlreadyExist();
// "attestation not yet initialized"
const base::Error& ErrAttestationNotInitialized();

struct CrafterStateOpts {
  bool use_remote_state = false;
  std::string local_state_path;
};

// The crafter and the store it was built over (the state steps that are not
// crafter operations need the store itself).
struct BuiltCrafter {
  std::unique_ptr<crafter::Crafter> crafter;
  std::shared_ptr<crafter::StateManager> store;
};

base::Result<BuiltCrafter> NewCrafter(const CrafterStateOpts* state_opts,
                                      std::shared_ptr<frame::Connection> conn,
                                      const std::vector<crafter::NewOpt>& opts);

// A deadline for one crafter step; the commands give the whole step no
// limit of their own.
inline crafter::Deadline NoDeadline() { return crafter::kNoDeadline; }

// How long an action may keep its caller waiting: the budget of the back-off
// retry around a run and a deadline for each control-plane call and crafter
// step. The defaults are the commands' (3 minutes of retries, calls without
// a deadline); a caller that must not hold up someone else, such as a git
// hook, sets both short.
struct CallLimits {
  std::chrono::nanoseconds retry_budget = std::chrono::seconds(180);
  std::chrono::milliseconds call_timeout{0};  // zero: no deadline

  // The context of one call, its deadline counted from now.
  frame::CallContext Call() const;
  // The deadline of one crafter step, counted from now.
  crafter::Deadline Step() const;
  // The back-off settings with this budget.
  base::BackOffSettings Retry() const;
};

// The retry budget QUILLBEAM_API_RETRY_TIMEOUT sets (a duration such as
// "30s"), over every caller's own; none when unset or not a duration.
inline constexpr const char* kAPIRetryTimeoutEnv = "QUILLBEAM_API_RETRY_TIMEOUT";
std::optional<std::chrono::nanoseconds> RetryBudgetSetting();

// Retries `fn` while it fails with a crafting-state conflict or a status
// Unavailable, Internal or DeadlineExceeded, for at most the settings'
// elapsed budget (3 minutes by default, RetryBudgetSetting() when set); any
// other failure ends it.
base::Status RunWithBackoffRetry(const base::Logger& logger,
                                 const std::function<base::Status()>& fn,
                                 base::BackOffSettings settings = {});

// True for the failures the retry repeats.
bool IsRetriable(const base::Error& err);

// The gRPC code of the first status in the chain, or -1.
int RpcCodeOf(const base::Error& err);

}  // namespace qb::attestation
