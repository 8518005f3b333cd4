// The records that cross the coding-assistant adapter interface and that the
// trace core itself reads. The adapters and their interface live beside.
//
//   std::vector<agent::HookEdit> edits = {{.old_string = "a", .new_string = "b"}};
#pragma once

#include <string>

namespace qb::trace::agent {

// One text replacement of an editing tool call.
struct HookEdit {
  std::string old_string;
  std::string new_string;
};

}  // namespace qb::trace::agent
