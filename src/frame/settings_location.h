// Where the user's settings folder is, and the refusal of a settings file or
// folder that someone other than the caller could have put in place: on a
// shared machine another user may create the folder first, or change a file
// that others can write, and point the client (and its token) elsewhere.
//
//   auto dir = UserConfigDir(LookupEnv, HomeFromPasswordDatabase);  // none: no settings file
//   TRY(CheckSettingsOwner("settings file", path, file.stat()));
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace qb::frame {

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// The caller's home folder as the password database records it; none when
// the database has no entry for the effective user or the entry has none.
std::optional<std::string> HomeFromPasswordDatabase();

// XDG_CONFIG_HOME, else HOME/.config, else the password database's home
// followed by .config; an empty variable counts as unset. None when no home
// is known: the run goes without a settings file rather than reading one
// from a folder every user can write to.
std::optional<std::filesystem::path> UserConfigDir(
    const EnvLookup& env, const std::function<std::optional<std::string>()>& home_of_user);

// Fails with "<what> <path> belongs to another user" when `st` belongs to
// neither the effective user nor root, and with "<what> <path> is writable
// by others" when users other than the caller may change it: writable by
// everyone (a folder with the sticky bit excepted, where nobody replaces
// another's file), or by a group other than the caller's own private group.
base::Status CheckSettingsOwner(std::string_view what, const std::filesystem::path& path,
                                const struct stat& st);

// The same for the folder holding a settings file, read through stat.
base::Status CheckSettingsFolder(const std::filesystem::path& dir);

}  // namespace qb::frame
