#include "trace/adapters/snapshots.h"

#include "base/gotext.h"
#include "trace/adapters/regular_file.h"
#include "trace/state/store.h"

namespace qb::trace::adapters {

base::Status CaptureSnapshot(state::Store& store, const agent::HookInput& in) {
  if (in.file_path.empty()) return {};
  // Opened non-blocking: a FIFO at the path must not hang the hook.
  auto content = ReadRegularFile(in.file_path);
  if (!content)
    return base::Fail(base::Wrapf(content.error(), "read {}: {}", base::Quote(in.file_path)));
  if (!*content) return {};
  return store.SaveFileSnapshot({in.session_id, in.file_path, in.tool_use_id}, **content);
}

std::optional<std::string> ResolveSnapshot(state::Store& store, const agent::HookInput& in) {
  if (in.file_path.empty()) return std::nullopt;
  auto r = store.LoadFileSnapshot({in.session_id, in.file_path, in.tool_use_id});
  if (!r) return std::nullopt;
  return std::move(*r);
}

void CleanupSnapshot(state::Store& store, const agent::HookInput& in) {
  if (!in.file_path.empty())
    store.DeleteFileSnapshot({in.session_id, in.file_path, in.tool_use_id});
}

}  // namespace qb::trace::adapters
