// Whether an assistant's session ID may name files of the trace store.
//
//   if (!state::ValidSessionID(input.session_id)) return;  // refused quietly
#pragma once

#include <string_view>

namespace qb::trace::state {

// Not empty, not "." or "..", and its own last path element: no separator.
bool ValidSessionID(std::string_view id);

}  // namespace qb::trace::state
