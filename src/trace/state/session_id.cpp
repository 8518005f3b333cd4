#include "trace/state/session_id.h"

namespace qb::trace::state {

bool ValidSessionID(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // The last element of a path of one element is the whole text; a NUL would
  // cut the name short when it reaches the file system.
  return id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

}  // namespace qb::trace::state
