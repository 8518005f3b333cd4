#include "tracecmd/push/push.h"

#include <string>

namespace qb::tracecmd::push {

namespace {

// git writes one line per pushed ref; a line past 64 KiB ends the reading.
void DrainPushStdin(std::istream& in) {
  constexpr size_t kMaxLine = 64 * 1024;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxLine) break;
  }
}

}  // namespace

base::Status HandlePrePushHook(std::istream& in, const TracePushOpts& opts) {
  DrainPushStdin(in);
  return RunTracePush(opts);
}

base::Status RunTracePush(const TracePushOpts&) { return base::Fail("trace push: not built yet"); }

base::Status PrePushFailure(const base::Status& failure, bool, const base::Logger&) {
  return failure;
}

base::Status HandlePrePushHookLocal(std::istream& in, const std::string&, const base::Logger&) {
  DrainPushStdin(in);
  return base::Fail("trace local store: not built yet");
}

LocalStoreOutcome RunTraceLocalStore(const LocalStoreOpts&) {
  return {.status = base::Fail("trace local store: not built yet")};
}

bool TraceNoRedactFromEnv() { return false; }

}  // namespace qb::tracecmd::push
