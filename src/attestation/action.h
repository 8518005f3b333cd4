// What every attestation action shares: the two fixed failures, the crafter
// over the local file or the control plane's state store, and the back-off
// retry around init, add and push.
//
//   auto built = TRY(NewCrafter({.use_remote_state = !id.empty(), .local_state_path = p},
//                               opts.cp_connection, {crafter::WithLogger(opts.logger)}));
//   TRY(RunWithBackoffRetry(logger, [&] { return action.Run(...); }));
#pragma once

#include <functional>
#include <memory>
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

// Retries `fn` while it fails with a crafting-state conflict or a status
// Unavailable, Internal or DeadlineExceeded, for at most the settings'
// elapsed budget (3 minutes by default); any other failure ends it.
base::Status RunWithBackoffRetry(const base::Logger& logger,
                                 const std::function<base::Status()>& fn,
                                 base::BackOffSettings settings = {});

// True for the failures the retry repeats.
bool IsRetriable(const base::Error& err);

// The gRPC code of the first status in the chain, or -1.
int RpcCodeOf(const base::Error& err);

}  // namespace qb::attestation
