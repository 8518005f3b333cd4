// Accepting a hook's input, the same in every assistant hook: the adapter
// must read it, and its session ID must be able to name a file.
//
//   auto in = AcceptHookInput(provider, std::cin, "session-start", log);
//   if (!in) return base::Ok();   // "session-start: no valid input" logged
#pragma once

#include <istream>
#include <optional>
#include <string_view>

#include "base/log.h"
#include "trace/agent/provider.h"

namespace qb::tracecmd::hooks {

// The input, or none after logging "<event>: no valid input". The rejected
// ID itself is not logged: it is outside input of any length.
std::optional<trace::agent::HookInput> AcceptHookInput(trace::agent::Provider& provider,
                                                       std::istream& in, std::string_view event,
                                                       const base::Logger& log);

}  // namespace qb::tracecmd::hooks
