// The script modules that the trace installs into an assistant (the
// OpenCode plugin, the Pi extension) are the trace's own files, marked by
// their first line. A file at the path without that line is the user's: it
// is never overwritten except by a trace run (which restores it after),
// never removed, and never counted as installed.
//
//   adapters::ManagedModule pi{"Pi extension", "// quillbeam-trace: managed Pi extension\n"};
//   TRY(pi.Write(path, text, /*force=*/false));
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qb::trace::adapters {

struct ManagedModule {
  std::string_view noun;    // "Pi extension"
  std::string_view marker;  // the whole first line, with its line feed

  // Longer than the marker without its line feed, and starting with it.
  bool Managed(std::string_view content) const;

  // "install <noun>: inspect existing path: %w", "... existing path is not a
  // regular file", "... read existing file: %w", "... existing file is not
  // managed by Quillbeam", "... create directory: %w", "... write file: %w".
  // Equal content is left untouched.
  base::Status Write(const std::filesystem::path& path, std::string_view text, bool force) const;
  // Removes a managed regular file; anything else stays.
  base::Status Remove(const std::filesystem::path& path) const;
  base::Result<bool> Installed(const std::filesystem::path& path) const;
};

// Replaces the first occurrence of `from` in `text`.
void ReplaceOnce(std::string& text, std::string_view from, std::string_view to);

// The hook runner the modules share (hook_runner.ts without its heading),
// for the line "{{HookRunner}}" of a module's template.
std::string_view HookRunnerText();
// hook_runner.ts as it is, embedded.
std::string_view EmbeddedHookRunner();

}  // namespace qb::trace::adapters
