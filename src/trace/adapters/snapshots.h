// The pre-edit snapshots every file-writing adapter keeps the same way: the
// content of the input's file before a tool call, in the trace store, keyed
// by session, path and tool call.
//
//   TRY(adapters::CaptureSnapshot(store, in));            // pre-tool-use
//   auto before = adapters::ResolveSnapshot(store, in);   // post-tool-use
//   adapters::CleanupSnapshot(store, in);
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "trace/agent/provider.h"

namespace qb::trace::adapters {

// Nothing for an empty path or a file the call creates; "read %q: %w" for
// a file that cannot be read (a FIFO or device counts as such, never read).
base::Status CaptureSnapshot(state::Store& store, const agent::HookInput& in);
// None: the file did not exist before the call.
std::optional<std::string> ResolveSnapshot(state::Store& store, const agent::HookInput& in);
void CleanupSnapshot(state::Store& store, const agent::HookInput& in);

}  // namespace qb::trace::adapters
