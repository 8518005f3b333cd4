/*
 * Supplies what an attestation run is built from: a crafter over a state store, time limits for
 * its calls, and a retry loop to put around the whole run. NewCrafter picks the store, remote or
 * local file, and hands it back beside the crafter so that both work on the same one. CallLimits
 * turns two durations into call contexts, step deadlines and back-off settings.
 * RunWithBackoffRetry takes such settings, lets the environment replace their budget, and asks
 * IsRetriable after a failure whether another attempt makes sense.
 */
#include "attestation/action.h"
#include "attestation/policy_engine.h"

#include <cstdlib>
#include <thread>

#include "api/error_reason.h"
#include "attestation/deps.h"
#include "attestation/setup.h"
#include "base/gotext.h"
#include "base/rpc_status.h"
#include "crafter/state_filesystem.h"
#include "crafter/state_remote.h"

namespace qb::attestation {

// Built on the first call and shared from then on, so callers may keep the reference.
const base::Error& ErrAttestationAlreadyExist() {
  static const base::Error e = base::Error::New("attestation already initialized");
  return e;
}

const base::Error& ErrAttestationNotInitialized() {
  static const base::Error e = base::Error::New("attestation not yet initialized");
  return e;
}

base::Result<BuiltCrafter> NewCrafter(const CrafterStateOpts* state_opts,
                                      std::shared_ptr<frame::Connection> conn,
                                      const std::vector<crafter::NewOpt>& opts) {
  if (!state_opts) return base::Fail("missing state manager options");
  // The options are applied once to learn the logger they set.
  base::Logger logger;
  // A failure of this trial build is not returned: the logger stays default-constructed, and the
  // real build below applies the same options again and reports its own error.
  if (auto scratch = crafter::NewCrafter(nullptr, nullptr, opts); scratch)
    logger = (*scratch)->logger();

  std::shared_ptr<crafter::StateManager> store;
  if (state_opts->use_remote_state) {
    // A connection is required just for the remote store. With local state a null one passes
    // through and becomes the crafter's client.
    if (!conn) return base::Fail("failed to create state manager: client cannot be nil");
    auto remote = crafter::Remote::New(std::shared_ptr<const api::CallChannel>(conn), logger);
    if (!remote) return base::Fail(base::Wrap("failed to create state manager", remote.error()));
    store = std::move(*remote);
  } else {
    auto state_path = AttestationStatePath(state_opts->local_state_path);
    if (!state_path)
      return base::Fail(base::Wrap("failed to create state manager", state_path.error()));
    const std::string& path = *state_path;
    logger.Debug("using local state", {{"path", "file:" + path}});
    auto local = crafter::Filesystem::New(path);
    if (!local) return base::Fail(base::Wrap("failed to create state manager", local.error()));
    store = std::move(*local);
  }
  crafter::AttestationClient client = conn;
  // The policy engine goes first so that an option given by the caller wins.
  std::vector<crafter::NewOpt> all = {crafter::WithPolicyVerifierFactory(PolicyEngine())};
  all.insert(all.end(), opts.begin(), opts.end());
  auto c = TRY(crafter::NewCrafter(store, client, all));
  return BuiltCrafter{std::move(c), std::move(store)};
}

frame::CallContext CallLimits::Call() const {
  // Zero and negative timeouts both mean no deadline, here and in Step().
  if (call_timeout.count() <= 0) return {};
  return frame::CallContext::WithTimeout(call_timeout);
}

// Ask for a new deadline at each step, because a stored one keeps running out. With a timeout of
// 5000 ms, a step begun at 10:00:07 gets 10:00:12.
crafter::Deadline CallLimits::Step() const {
  if (call_timeout.count() <= 0) return crafter::kNoDeadline;
  return std::chrono::system_clock::now() + call_timeout;
}

base::BackOffSettings CallLimits::Retry() const {
  base::BackOffSettings s;
  s.max_elapsed = retry_budget;
  return s;
}

// An unset, empty, unparsable or negative setting gives nullopt, which leaves the caller's budget
// in force. "30s" gives 30 seconds, and a zero duration counts as a real setting.
std::optional<std::chrono::nanoseconds> RetryBudgetSetting() {
  const char* v = std::getenv(kAPIRetryTimeoutEnv);
  if (!v || !*v) return std::nullopt;
  auto d = base::ParseDuration(v);
  if (!d || d->count() < 0) return std::nullopt;
  return *d;
}

// -1 cannot be mistaken for a gRPC code, since those start at 0 for OK.
int RpcCodeOf(const base::Error& err) {
  const base::RpcStatus* s = base::RpcStatusOf(err);
  return s ? s->code : -1;
}

namespace {

// An Unavailable status whose cause will not go away by waiting: the host
// name does not resolve, or the address cannot be parsed. gRPC reports both
// as Unavailable, but retrying them only delays the failure by minutes.
bool IsPermanentUnavailable(const base::RpcStatus& s) {
  if (s.code != 14) return false;
  // Matched as case-sensitive substrings of the status message, which is why the certificate
  // failure is listed in two spellings.
  static constexpr std::string_view kPermanent[] = {
      "DNS resolution failed",
      "Domain name not found",
      "Name or service not known",
      "Could not contact DNS servers",
      "No address associated with hostname",
      "no address added",
      "Address family not supported",
      "invalid target",
      "name resolution failed",
      "certificate verify failed",
      "CERTIFICATE_VERIFY_FAILED",
      "wrong version number",
  };
  for (std::string_view p : kPermanent)
    if (s.message.find(p) != std::string::npos) return true;
  return false;
}

}  // namespace

// The conflict test comes first, so a conflict is retried whatever status code it carries.
// Otherwise the code decides: 14 with "no address added" ends the run, 14 with "connection
// refused" is retried, and 5 (NotFound) is not.
bool IsRetriable(const base::Error& err) {
  if (api::IsAttestationStateErrorConflict(err)) return true;
  const base::RpcStatus* s = base::RpcStatusOf(err);
  if (!s) return false;
  switch (s->code) {
    case 14:  // Unavailable
      return !IsPermanentUnavailable(*s);
    case 13:  // Internal
    case 4:   // DeadlineExceeded
      return true;
    default:
      return false;
  }
}

base::Status RunWithBackoffRetry(const base::Logger& logger,
                                 const std::function<base::Status()>& fn,
                                 base::BackOffSettings settings) {
  if (auto budget = RetryBudgetSetting()) settings.max_elapsed = *budget;
  base::ExponentialBackOff backoff(settings);
  bool told = false;
  while (true) {
    // `fn` runs at least once and may run many times, so it has to start over cleanly on each
    // call. When the back-off gives no further wait, the last failure is returned unchanged.
    base::Status st = fn();
    if (st || !IsRetriable(st.error())) return st;
    std::optional<std::chrono::nanoseconds> wait = backoff.Next();
    if (!wait) return st;
    bool conflict = api::IsAttestationStateErrorConflict(st.error());
    // A user waiting on an unreachable server sees why once, then nothing
    // until the retries end; the waits themselves stay at debug level.
    if (!conflict && !told) {
      told = true;
      logger.Info(fmt::format("control plane unavailable, retrying for up to {}: {}",
                              base::FormatDuration(settings.max_elapsed), st.error().Message()));
    }
    if (conflict)
      logger.Debug(fmt::format("concurrent state update detected, retrying in {}",
                               base::FormatDuration(*wait)),
                   {{"error", st.error().Message()}});
    else
      logger.Debug(fmt::format("retrying in {}", base::FormatDuration(*wait)),
                   {{"error", st.error().Message()}});
    std::this_thread::sleep_for(*wait);
  }
}

}  // namespace qb::attestation
