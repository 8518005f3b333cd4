#include "tracecmd/hooks/input.h"

#include <string>

#include "trace/state/store.h"

namespace qb::tracecmd::hooks {

std::optional<trace::agent::HookInput> AcceptHookInput(trace::agent::Provider& provider,
                                                       std::istream& in, std::string_view event,
                                                       const base::Logger& log) {
  std::string msg = std::string(event) + ": no valid input";
  auto read = provider.ReadHookInput(in);
  if (!read) {
    log.Debug(msg, {{"error", read.error()}});
    return std::nullopt;
  }
  if (!trace::state::IsPlainFileName(read->session_id)) {
    log.Debug(msg, {{"error", "the session ID cannot name a file"}});
    return std::nullopt;
  }
  return std::move(*read);
}

}  // namespace qb::tracecmd::hooks
