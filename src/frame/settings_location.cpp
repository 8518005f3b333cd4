/*
 * Picks the folder for the user's settings and judges from stat data whether a settings file or
 * folder may be used. The password database serves both halves: it supplies a home when the
 * environment gives none, and the caller's name when a group-writable path is checked. The checks
 * compare against the effective user and group, not the real ones.
 */
#include "frame/settings_location.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/files.h"

namespace qb::frame {

namespace fs = std::filesystem;

namespace {

struct Account {
  std::string name, home;
};

// The entry of `uid` in the password database.
std::optional<Account> AccountOf(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  // The strings are copied here because pw's pointers lead into buf, which is gone after the
  // return.
  return Account{pw.pw_name ? pw.pw_name : "", pw.pw_dir ? pw.pw_dir : ""};
}

// Whether `gid` is the caller's user-private group: the caller's primary
// group, named as the caller is, as systems that give every user a group of
// their own make it (where a umask of 002 leaves files group-writable).
bool PrivateGroupOfCaller(gid_t gid) {
  if (gid != ::getegid()) return false;
  struct group gr {};
  struct group* found = nullptr;
  std::vector<char> buf(16384);
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
  auto account = AccountOf(::geteuid());
  std::string user = account ? account->name : "";
  if (user.empty() || gr.gr_name == nullptr || user != gr.gr_name) return false;
  // An empty member list passes, as does one naming just the caller; a single other name makes the
  // group shared.
  for (char** m = gr.gr_mem; m != nullptr && *m != nullptr; ++m)
    if (user != *m) return false;
  return true;
}

}  // namespace

std::optional<std::string> HomeFromPasswordDatabase() {
  auto account = AccountOf(::geteuid());
  // A relative home would make the settings path depend on the working directory.
  if (!account || !account->home.starts_with('/')) return std::nullopt;
  return account->home;
}

std::optional<fs::path> UserConfigDir(
    const EnvLookup& env, const std::function<std::optional<std::string>()>& home_of_user) {
  if (auto x = env("XDG_CONFIG_HOME"); x && !x->empty()) return fs::path(*x);
  if (auto h = env("HOME"); h && !h->empty()) return fs::path(*h) / ".config";
  if (auto h = home_of_user(); h && !h->empty()) return fs::path(*h) / ".config";
  return std::nullopt;
}

base::Status CheckSettingsOwner(std::string_view what, const fs::path& path,
                                const struct stat& st) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return base::Failf("{} {} belongs to another user", what, path.string());
  bool folder = S_ISDIR(st.st_mode);
  bool by_everyone = (st.st_mode & S_IWOTH) != 0 && !(folder && (st.st_mode & S_ISVTX) != 0);
  // The group lookup comes last, so it runs only for group-writable paths without the sticky
  // exemption. Mode 0660 passes only with the caller's private group, while a 01777 folder passes
  // with any group.
  bool by_group = (st.st_mode & S_IWGRP) != 0 && !(folder && (st.st_mode & S_ISVTX) != 0) &&
                  !PrivateGroupOfCaller(st.st_gid);
  if (by_everyone || by_group)
    return base::Failf("{} {} is writable by others", what, path.string());
  return base::Ok();
}

base::Status CheckSettingsFolder(const fs::path& dir) {
  // A bare file name such as "config.toml" has an empty parent path, and stat fails on an empty
  // string.
  fs::path folder = dir.empty() ? fs::path(".") : dir;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0)
    return base::Fail(base::ErrnoError("inspect settings folder " + folder.string(), errno));
  return CheckSettingsOwner("settings folder", folder, st);
}

}  // namespace qb::frame
