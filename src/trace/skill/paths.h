// Where a skill's folder is named in assistant text, and path containment.
//
//   auto dir = skill::BaseDir(tool_output);   // "Base directory for this skill: file:///…"
//   if (dir && skill::Within(*dir, project_root)) ...
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qb::trace::skill {

// The folder named by the first line that, trimmed, begins with
// "Base directory for this skill:"; that line decides even when it names no
// folder. None without such a line.
std::optional<std::string> BaseDir(std::string_view text);

// A folder from text: a "file://" URL's decoded path (any host ignored) or
// the text itself; it must be absolute and is returned cleaned.
std::optional<std::string> ParseDir(std::string_view text);

// A "file://" URL taken apart: its host as written and its decoded path
// (query and fragment dropped). None for a malformed URL: a control
// character or a bad "%" escape.
struct FileURL {
  std::string host;
  std::string path;
};
std::optional<FileURL> ParseFileURL(std::string_view url);
// Every "%" followed by two hex digits.
bool ValidPercentEscapes(std::string_view s);

// Whether `path` is `root` or lies below it, compared lexically after both
// are cleaned (links are not resolved).
bool Within(std::string_view path, std::string_view root);

// The shortest lexical equivalent of a path: repeated and trailing "/"
// dropped, "." elements removed, ".." elements folded into their parent
// (and dropped at the root of an absolute path); "" becomes ".".
std::string CleanPath(std::string_view path);

}  // namespace qb::trace::skill
