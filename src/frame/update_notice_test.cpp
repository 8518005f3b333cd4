/*
 * Tests the notice against a real state file in a temporary directory, with the clock,
 * environment, terminal check and child process replaced by the harness. Tests seed the file, run
 * a Notifier method, then look at the captured output, the count of spawned children and the entry
 * read back from disk. The helpers for versions, addresses and quoting are called directly.
 */
#include "frame/update_notice.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/files.h"
#include "frame/table.h"

namespace qb::frame::update {
namespace {

using std::chrono::hours;
using Time = std::chrono::system_clock::time_point;

// A fixed present, so ages such as hours(23) are exact and stamps can be compared for equality.
const Time kNow = Time(std::chrono::seconds(1800000000));

// A Notifier for which Enabled holds until a test changes something. Its callbacks capture this,
// so a Harness must stay where it was built and not be copied or moved.
struct Harness {
  base::TempDir dir = *base::TempDir::Create("qb-update");
  std::ostringstream out;
  std::map<std::string, std::string> env;
  int spawned = 0;
  Notifier n;

  Harness() {
    n.cli_version = "1.2.0";
    // The default port and the closing slash are there for UpgradeCommand to strip. The same
    // string is the key in the state file.
    n.platform_url = "https://platform.example:443/";
    n.state_path = (dir.path() / kStateFileName).string();
    n.out = &out;
    n.now = [] { return kNow; };
    // Reads the map and not the real environment, so the tests give the same result on a CI
    // machine that sets these variables.
    n.getenv = [this](const std::string& k) -> std::optional<std::string> {
      auto it = env.find(k);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    n.is_terminal = [] { return true; };
    n.spawn_refresh = [this] {
      spawned++;
      return base::Ok();
    };
  }
  void Seed(const Entry& e) { ASSERT_TRUE(SaveState(n.state_path, {{n.platform_url, e}})); }
  // Loads the file anew on each call, so checks see what was saved and not what is in memory.
  Entry Stored() { return (*LoadState(n.state_path))[n.platform_url]; }
};

TEST(UpdateNotice, VersionsAndAddresses) {
  EXPECT_EQ(NormalizeVersion("1.2.3"), "v1.2.3");
  EXPECT_EQ(NormalizeVersion("dev"), "dev");
  EXPECT_EQ(NormalizeVersion("unknown"), "unknown");
  EXPECT_FALSE(ParseSemVer("dev"));
  EXPECT_FALSE(ParseSemVer("v1.2.x"));
  EXPECT_EQ(CompareSemVer(*ParseSemVer("v1"), *ParseSemVer("v1.0.0")), 0);
  EXPECT_EQ(CompareSemVer(*ParseSemVer("v1.2"), *ParseSemVer("v1.2.0")), 0);
  EXPECT_LT(CompareSemVer(*ParseSemVer("v1.3.0-rc.1"), *ParseSemVer("v1.3.0")), 0);
  // Text order would put "10" before "2"; this holds only if numeric parts compare by value.
  EXPECT_LT(CompareSemVer(*ParseSemVer("v1.3.0-rc.2"), *ParseSemVer("v1.3.0-rc.10")), 0);
  EXPECT_EQ(CompareSemVer(*ParseSemVer("v1.3.0+build.7"), *ParseSemVer("v1.3.0")), 0);

  EXPECT_EQ(*PlatformURL("platform.example:443"), "https://platform.example:443");
  EXPECT_EQ(*PlatformURL("platform.example:4430"), "https://platform.example:4430");
  EXPECT_EQ(*PlatformURL("http://p.example"), "http://p.example");
  EXPECT_FALSE(PlatformURL(""));
  struct Case {
    const char* setting;
    const char* url;
  };
  // The rows probe near misses. 4430 begins with 443 but is another port, "127.0.0.1.example.com"
  // begins like a loopback address, and "httpd" begins with "http" but has no scheme. The last two
  // rows keep the case in which the scheme was typed.
  for (const Case& c : std::initializer_list<Case>{
           {"localhost:8080", "http://localhost:8080"},
           {"localhost:443", "https://localhost:443"},
           {"localhost:4430", "http://localhost:4430"},
           {"127.0.0.1:9000", "http://127.0.0.1:9000"},
           {"127.10.20.30", "http://127.10.20.30"},
           {"[::1]:8080", "http://[::1]:8080"},
           {"10.1.2.3:8080", "https://10.1.2.3:8080"},
           {"127.0.0.1.example.com:80", "https://127.0.0.1.example.com:80"},
           {"httpd:8080", "https://httpd:8080"},
           {"HTTPS://h", "HTTPS://h"},
           {"Http://localhost", "Http://localhost"},
       })
    EXPECT_EQ(*PlatformURL(c.setting), c.url) << c.setting;
  EXPECT_EQ(PlatformURL("").error().Message(), "platform API endpoint is required");
  EXPECT_TRUE(IsPlainHTTPToRemote("http://10.1.2.3:8080"));
  EXPECT_TRUE(IsPlainHTTPToRemote("HTTP://platform.example/api"));
  EXPECT_FALSE(IsPlainHTTPToRemote("http://localhost:8080"));
  EXPECT_FALSE(IsPlainHTTPToRemote("http://127.0.0.1:1/"));
  EXPECT_FALSE(IsPlainHTTPToRemote("https://platform.example"));

  Harness h;
  EXPECT_EQ(h.n.UpgradeCommand(), "curl -sfL https://platform.example/cli/install.sh | bash -s");
  // This directory adds no --path, so the command is the same as with an empty one.
  h.n.executable_dir = "/usr/local/bin";
  EXPECT_EQ(h.n.UpgradeCommand(), "curl -sfL https://platform.example/cli/install.sh | bash -s");
  // The space is not in the safe set, so the path comes out quoted.
  h.n.executable_dir = "/opt/my dir";
  EXPECT_EQ(h.n.UpgradeCommand(),
            "curl -sfL https://platform.example/cli/install.sh | bash -s -- --path '/opt/my dir'");
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(ShellQuote(""), "''");
  // Over plain http the script could be swapped on the way: no command.
  h.n.platform_url = "http://platform.example:443";
  EXPECT_EQ(h.n.UpgradeCommand(), "");
  EXPECT_EQ(h.n.Box("x", true).find("curl"), std::string::npos);
}

// The header holds an arrow of several bytes and colour codes of no width, so padding by byte
// count would break the right edge.
TEST(UpdateNotice, BoxIsAlignedByDisplayWidth) {
  Harness h;
  h.n.executable_dir = "/opt/my dir";
  std::string box = h.n.Box("v1.2.0 → \x1b[1;32mv1.3.0\x1b[0m", true);
  std::vector<std::string> lines;
  std::istringstream in(box);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Guards the indexing below. This box gives thirteen lines: the blank one in front, two borders
  // and ten lines of content.
  ASSERT_GE(lines.size(), 12u);
  EXPECT_EQ(lines[0], "");
  size_t width = DisplayWidth(lines[1]);
  for (size_t i = 1; i < lines.size(); i++) EXPECT_EQ(DisplayWidth(lines[i]), width) << lines[i];
  EXPECT_NE(box.find("A new version is available:"), std::string::npos);
  EXPECT_NE(box.find(" -- --path '/opt/my dir'"), std::string::npos);
  EXPECT_NE(box.find("To turn off this notice, set QUILLBEAM_NO_UPDATE_NOTIFIER=1"),
            std::string::npos);
  EXPECT_EQ(h.n.Box("v", false).find("To turn off"), std::string::npos);
}

TEST(UpdateNotice, WhenItIsOn) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string version;
    bool skip;
    bool enabled;
  };
  // "false" leaves the notice on, while "True" turns it off: only an empty value, "0" and "false",
  // in any case, count as unset.
  const Case kCases[] = {
      {{}, "1.2.0", false, true},
      {{{"CI", "false"}}, "1.2.0", false, true},
      {{{"CI", "1"}}, "1.2.0", false, false},
      {{{"TF_BUILD", "True"}}, "1.2.0", false, false},
      {{{"GITHUB_ACTIONS", "true"}}, "1.2.0", false, false},
      {{{"QUILLBEAM_NO_UPDATE_NOTIFIER", "1"}}, "1.2.0", false, false},
      {{}, "dev", false, false},
      {{}, "unknown", false, false},
      {{}, "1.2.0", true, false},  // --output json
  };
  for (const auto& c : kCases) {
    Harness h;
    h.env = c.env;
    h.n.cli_version = c.version;
    EXPECT_EQ(h.n.Enabled(c.skip), c.enabled) << c.version;
    // A check 25 hours old is stale, so AfterCommand must start one child when enabled. This shows
    // that it obeys the same conditions as Enabled. Each case has its own Harness, so no state
    // carries over.
    h.Seed({.latest_version = "v9.0.0", .checked_at = kNow - hours(25)});
    h.n.AfterCommand(c.skip);
    EXPECT_EQ(h.spawned, c.enabled ? 1 : 0);
  }
  Harness h;
  h.n.is_terminal = [] { return false; };
  EXPECT_FALSE(h.n.Enabled(false));
}

TEST(UpdateNotice, OncePerDay) {
  Harness h;
  // The check is under a day old and the last notice over a day old, which is what a box needs,
  // and no refresh is due.
  h.Seed({.latest_version = "v1.3.0",
          .checked_at = kNow - hours(23),
          .notified_at = kNow - hours(25)});
  h.n.AfterCommand(false);
  EXPECT_NE(h.out.str().find("v1.3.0"), std::string::npos);
  EXPECT_EQ(h.Stored().notified_at, kNow);
  EXPECT_EQ(h.spawned, 0);
  h.out.str("");
  // The first call stamped notified_at with kNow, so the second, at the same time, stays silent.
  h.n.AfterCommand(false);
  EXPECT_EQ(h.out.str(), "");

  // A day-old check: the version is cleared, the time stamped, the child
  // started, and no box even though the old answer was newer.
  Harness stale;
  stale.Seed({.latest_version = "v1.3.0", .checked_at = kNow - hours(25)});
  stale.n.AfterCommand(false);
  EXPECT_EQ(stale.out.str(), "");
  EXPECT_EQ(stale.spawned, 1);
  EXPECT_EQ(stale.Stored().latest_version, "");
  EXPECT_EQ(stale.Stored().checked_at, kNow);

  // Times centuries away, as a damaged file may hold: an old check is stale,
  // an old notice is over a day ago.
  Harness ancient;
  ASSERT_TRUE(base::WriteFileAtomic(
      ancient.n.state_path,
      R"({"platforms":{"https://platform.example:443/":{"latest_version":"v1.3.0",)"
      R"("checked_at":"1500-01-01T00:00:00Z","notified_at":"0001-01-01T00:00:00Z"}}})"));
  ancient.n.AfterCommand(false);
  EXPECT_EQ(ancient.spawned, 1);
  EXPECT_EQ(ancient.Stored().checked_at, kNow);
  // Record makes the answer fresh but leaves the old notice time alone, so the next command shows
  // the box.
  ASSERT_TRUE(ancient.n.Record("1.3.0"));
  ancient.n.AfterCommand(false);
  EXPECT_NE(ancient.out.str().find("v1.3.0"), std::string::npos);

  // Never checked: stamped and refreshed.
  Harness first;
  // There is no state file yet. It loads as an empty state, and an entry without checked_at counts
  // as stale.
  first.n.AfterCommand(false);
  EXPECT_EQ(first.spawned, 1);
  EXPECT_EQ(first.Stored().checked_at, kNow);
}

TEST(UpdateNotice, RecordAndCorruptState) {
  Harness h;
  ASSERT_TRUE(h.n.Record("1.4.0"));
  EXPECT_EQ(h.Stored().latest_version, "v1.4.0");
  EXPECT_EQ(h.Stored().checked_at, kNow);
  // The message quotes the text as given, without the "v" that was added for parsing.
  auto bad = h.n.Record("banana");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid platform version \"banana\"");

  // A file that does not parse stops AfterCommand before it stamps, prints or spawns, and Record
  // reports the error without replacing the file.
  ASSERT_TRUE(base::WriteFileAtomic(h.n.state_path, "{not json"));
  h.n.AfterCommand(false);
  EXPECT_EQ(h.spawned, 0);
  EXPECT_EQ(h.out.str(), "");
  auto st = h.n.Record("1.4.0");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("decoding state file: ", 0), 0u);
  // Valid JSON with a number where a time string belongs must fail as well.
  ASSERT_TRUE(base::WriteFileAtomic(h.n.state_path, R"({"platforms":{"x":{"checked_at":5}}})"));
  EXPECT_FALSE(LoadState(h.n.state_path));

  // The version command's line.
  Harness v;
  std::ostringstream w;
  // The client is 1.2.0, so the three calls cover a server that is equal, newer and older. The box
  // for the newer one goes to w and leaves out the opt-out line; the older one prints nothing.
  v.n.PrintVersionStatus(w, "1.2.0");
  EXPECT_NE(w.str().find("The CLI is up to date with the server."), std::string::npos);
  w.str("");
  v.n.PrintVersionStatus(w, "1.5.0");
  EXPECT_NE(w.str().find("v1.5.0"), std::string::npos);
  EXPECT_EQ(w.str().find("To turn off"), std::string::npos);
  w.str("");
  v.n.PrintVersionStatus(w, "1.0.0");
  EXPECT_EQ(w.str(), "");
}

}  // namespace
}  // namespace qb::frame::update
