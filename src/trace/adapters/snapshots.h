// The pre-edit snapshots every file-writing adapter keeps the same way: the
// content of the input's file before a tool call, in the trace store, keyed
// by session, path and tool call.
//
//   TRY(adapters::CaptureSnapshot(store, in));            // pre-tool-use
//   auto before = adapters::ResolveSnapshot(store, in);   // post-tool-use
//   adapters::CleanupSnapshot(store, in);
//   class Adapter : public adapters::SnapshotProvider { ... };   // all three as overrides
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

// A provider that sees a tool call's edit through these snapshots: the
// adapters whose assistants give no before-content of their own derive
// from it.
class SnapshotProvider : public agent::Provider {
 public:
  base::Status CaptureFileSnapshot(state::Store& store, const agent::HookInput& in) override {
    return CaptureSnapshot(store, in);
  }
  std::optional<std::string> ResolveBeforeContent(state::Store& store, const agent::HookInput& in,
                                                  const std::string&) override {
    return ResolveSnapshot(store, in);
  }
  void CleanupAfterEdit(state::Store& store, const agent::HookInput& in) override {
    CleanupSnapshot(store, in);
  }
};

}  // namespace qb::trace::adapters
