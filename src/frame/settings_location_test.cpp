#include "frame/settings_location.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "base/files.h"
#include "frame/settings.h"

namespace qb::frame {
namespace {

namespace fs = std::filesystem;

// A user and a group nobody on the test machine has.
constexpr uid_t kOtherUser = 4242;
constexpr gid_t kOtherGroup = 4243;

TEST(SettingsLocation, ConfigFolderNeverFallsBackToTheTemporaryFolder) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> password_home;
    std::optional<std::string> want;
  } cases[] = {
      {{{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/h"}}, "/p", "/x/cfg"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}}, "/p", "/h/.config"},
      // A cron job or service without HOME: the password database's home.
      {{}, "/p", "/p/.config"},
      {{{"HOME", ""}}, "/p", "/p/.config"},
      // No home at all: no settings folder, never $TMPDIR.
      {{{"TMPDIR", "/tmp"}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto env = [&](const std::string& k) -> std::optional<std::string> {
      auto it = c.env.find(k);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    auto got = UserConfigDir(env, [&] { return c.password_home; });
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.want.value_or("none");
    if (got && c.want) {
      EXPECT_EQ(got->string(), *c.want);
    }
  }
  // The test's own user has a home in the password database.
  EXPECT_TRUE(HomeFromPasswordDatabase().has_value());
}

// Files another user could have planted or changed are refused, as a
// secure shell client refuses its own configuration files.
TEST(SettingsLocation, RefusesFilesOthersOwnOrCanWrite) {
  struct Case {
    const char* name;
    mode_t dir_mode;
    mode_t file_mode;
    bool other_dir_owner, other_file_owner, other_group;
    const char* want;  // empty: read
  } cases[] = {
      {"own", 0700, 0600, false, false, false, ""},
      {"group-readable", 0755, 0644, false, false, false, ""},
      {"world-writable file", 0700, 0666, false, false, false,
       "settings file F is writable by others"},
      {"world-writable folder", 0777, 0600, false, false, false,
       "settings folder D is writable by others"},
      // Sticky like /tmp: nobody replaces another user's file there.
      {"sticky folder", 01777, 0600, false, false, false, ""},
      {"file of another user", 0700, 0600, false, true, false,
       "settings file F belongs to another user"},
      {"folder of another user", 0755, 0600, true, false, false,
       "settings folder D belongs to another user"},
      {"group-writable, another group", 0700, 0660, false, false, true,
       "settings file F is writable by others"},
  };
  const bool root = ::geteuid() == 0;
  for (const auto& c : cases) {
    bool needs_root = c.other_dir_owner || c.other_file_owner || c.other_group;
    if (needs_root && !root) {
      // Giving a file away takes root; the refusal is checked where tests run as root.
      GTEST_LOG_(INFO) << "skipped without root: " << c.name;
      continue;
    }
    auto tmp = base::TempDir::Create("qb-settings-owner");
    ASSERT_TRUE(tmp.has_value());
    fs::path dir = tmp->path() / "quillbeam", file = dir / "config.toml";
    fs::create_directory(dir);
    ASSERT_TRUE(base::WriteFileAtomic(file, "organization = \"mine\"\n").has_value());
    ASSERT_EQ(::chmod(file.c_str(), c.file_mode), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.dir_mode), 0);
    uid_t file_owner = c.other_file_owner ? kOtherUser : uid_t(-1);
    uid_t dir_owner = c.other_dir_owner ? kOtherUser : uid_t(-1);
    gid_t file_group = c.other_group ? kOtherGroup : gid_t(-1);
    ASSERT_EQ(::chown(file.c_str(), file_owner, file_group), 0);
    ASSERT_EQ(::chown(dir.c_str(), dir_owner, gid_t(-1)), 0);
    Settings s;
    auto st = s.ReadFile(file);
    std::string want = c.want;
    if (auto f = want.find(" F "); f != std::string::npos) want.replace(f + 1, 1, file.string());
    if (auto d = want.find(" D "); d != std::string::npos) want.replace(d + 1, 1, dir.string());
    if (want.empty()) {
      ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().Message();
      EXPECT_EQ(s.GetString("organization"), "mine") << c.name;
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().Message(), want) << c.name;
      EXPECT_EQ(s.GetString("organization"), "") << c.name;
    }
    ::chmod(dir.c_str(), 0700);
  }
}

}  // namespace
}  // namespace qb::frame
