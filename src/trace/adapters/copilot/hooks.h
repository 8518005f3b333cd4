// The repository's Copilot hook file (.github/hooks/quillbeam-trace.json):
// the trace owns it whole. It is written only over a file that holds the
// trace's own entries and nothing else (or when a trace run forces it), and
// removed only when it is still that file.
//
//   TRY(copilot::WriteHookFile(root, /*session_end=*/true, /*force=*/false));
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qb::trace::adapters::copilot {

inline constexpr std::string_view kHookFileRel = ".github/hooks/quillbeam-trace.json";

std::filesystem::path HookFilePath(const std::filesystem::path& root);

// The file's bytes: version 1 and one guarded command per event, two-space
// indentation, "<", ">" and "&" escaped, a final line feed.
std::string RenderHookFile(bool session_end);

// Whether an entry's "bash" (or, when empty, "command") runs one of the
// trace's Copilot hook commands, guarded or bare.
bool IsQuillbeamCommand(std::string_view bash, std::string_view command);

struct OwnedHookFile {
  std::string bytes;
  bool owned = false;
};
// Without following a link: "%s is not a regular file", "parse %s: %w".
// A missing file is the open error (recognisable as not-exist).
base::Result<OwnedHookFile> ReadOwnedHookFile(const std::filesystem::path& path);

base::Status WriteHookFile(const std::filesystem::path& root, bool session_end, bool force);
base::Status RemoveHookFile(const std::filesystem::path& root);
base::Result<bool> HookFileInstalled(const std::filesystem::path& root);

}  // namespace qb::trace::adapters::copilot
