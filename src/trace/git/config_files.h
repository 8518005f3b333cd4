// git's settings files, read without git or libgit2, for the hooks that ask
// one question of them on every call (opening a repository through libgit2
// sets up its TLS stack and reads the system's certificates first). Only
// the plain forms are answered: with settings passed in the environment, a
// work tree's own settings or a text git would refuse the caller asks
// libgit2 as before.
//
//   if (SettingPlainlyUnset(git_dir, common_dir, "core", "hookspath"))
//     ... git runs the hooks from the common folder's "hooks"
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::trace::git {

// What one settings text says of `section.key` (both lower case, the
// section without a subsection): whether a line sets it, and the last
// value set, none for a key written without "=" (git's true); and the
// paths its include and includeIf sections name, as written.
struct SettingInText {
  bool found = false;
  std::optional<std::string> value;
  std::vector<std::string> includes;
};
// None for a text git refuses.
std::optional<SettingInText> FindSetting(std::string_view text, std::string_view section,
                                         std::string_view key);

// Whether no settings file that git or libgit2 reads for the repository
// of `git_dir` (common folder `common_dir`) sets `section.key` to a value
// (the system file, the user's files and the repository's, the files the
// environment names instead, and every file these include under any
// condition): then both take it for unset. False where that cannot be told
// plainly: the key or an include in the environment's settings, no HOME,
// an empty XDG_CONFIG_HOME, a work tree's own settings file, an include
// path of another user's home or git's prefix, includes nested past ten
// levels, a file that cannot be read or that FindSetting does not answer
// for.
bool SettingPlainlyUnset(const std::filesystem::path& git_dir,
                         const std::filesystem::path& common_dir, std::string_view section,
                         std::string_view key);

}  // namespace qb::trace::git
