/*
 * Checks the hook log from the level filter up to the two-way logger, against real files in a
 * temporary directory. Terminal output is captured by a lambda that stands in for the
 * standard-error writer, so its exact bytes can be compared, while the log file is read back from
 * disk. The process-wide logger is left alone: each test builds its own filter, file or logger.
 */
#include "tracecmd/hook_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"

namespace qb::tracecmd {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// content or line-count check.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The newline that ends the last line adds no empty entry, so the size equals the number of lines
// appended.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

class HookLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Create("qb-hooklog");
    // A fatal failure here makes gtest skip the test body, so Path() never dereferences an empty
    // dir_.
    ASSERT_TRUE(d);
    dir_.emplace(std::move(*d));
  }
  fs::path Path(const char* name) const { return dir_->path() / name; }
  std::optional<base::TempDir> dir_;
};

TEST(LevelFilterWriter, PassesOnlyLevelledWritesAtTheThreshold) {
  std::string got;
  LevelFilterWriter w(
      [&](std::string_view b) -> base::Result<size_t> {
        got.append(b);
        return b.size();
      },
      base::Level::kInfo);
  struct Case {
    base::Level level;
    const char* bytes;
    bool passes;
  } cases[] = {{base::Level::kTrace, "t", false},
               {base::Level::kDebug, "d", false},
               {base::Level::kInfo, "i", true},
               {base::Level::kWarn, "w", true},
               {base::Level::kError, "e", true}};
  for (const Case& c : cases) {
    got.clear();
    auto n = w.WriteLevel(c.level, c.bytes);
    ASSERT_TRUE(n);
    // Dropped bytes are reported written, so a caller never sees a failure.
    EXPECT_EQ(*n, 1u);
    EXPECT_EQ(got, c.passes ? c.bytes : "") << c.bytes;
  }
  // Write() carries no level, so it is dropped whatever the threshold, yet it still reports all 10
  // bytes as taken.
  got.clear();
  auto n = w.Write("unlevelled");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 10u);
  EXPECT_EQ(got, "");
}

TEST_F(HookLogTest, FileTakesEveryEventWithTheTimeAndStderrOnlyFromTheThreshold) {
  auto file = HookLogFile::Open(Path("log.txt"));
  ASSERT_TRUE(file) << file.error().Message();
  std::string err;
  base::Logger log = NewHookLogger(
      *file,
      [&](std::string_view b) -> base::Result<size_t> {
        err.append(b);
        return b.size();
      },
      base::Level::kInfo);
  // The logger's own minimum is debug when a file is set, so this event reaches neither sink and
  // the file ends up with three lines, not four.
  log.Trace("nowhere");
  log.Debug("file only", {{"session_id", "s1"}});
  log.Info("both");
  log.Error("failed", {{"error", "x y"}});
  EXPECT_EQ(err, "INF both\nERR failed error=\"x y\"\n");
  auto lines = Lines(Slurp(Path("log.txt")));
  ASSERT_EQ(lines.size(), 3u) << Slurp(Path("log.txt"));
  std::regex line(R"(^\d{1,2}:\d\d(AM|PM) (DBG|INF|WRN|ERR) .*)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
  EXPECT_NE(lines[0].find(" DBG file only session_id=s1"), std::string::npos) << lines[0];
  EXPECT_NE(lines[2].find(" ERR failed error=\"x y\""), std::string::npos) << lines[2];

  struct stat st;
  ASSERT_EQ(::stat(Path("log.txt").c_str(), &st), 0);
  // The mode passed to open is reduced by the umask; usual values such as 022 or 077 clear no
  // owner bits, so 0600 survives.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HookLogTest, AtTheHookThresholdTheTerminalGetsWarningsAndTheUserLinesOnly) {
  auto file = HookLogFile::Open(Path("log.txt"));
  ASSERT_TRUE(file) << file.error().Message();
  // The file is opened once, outside the loop, and only the first pass writes to it; the expected
  // terminal text is the same in both.
  for (bool with_file : {true, false}) {
    SCOPED_TRACE(with_file ? "with the trace log" : "without it");
    std::string err;
    base::Logger log = NewHookLogger(
        with_file ? *file : nullptr,
        [&](std::string_view b) -> base::Result<size_t> {
          err.append(b);
          return b.size();
        },
        base::Level::kWarn);
    log.Info("commit record saved", {{"sha", "abc"}});
    log.Info("Coding Session Available at https://app.test/u/o/sessions/s1");
    log.Info("Coding session attested", {{"session", "s1"}});
    log.Info("AI coding session evidence stored at /r/.git/quillbeam-trace/local-sessions");
    log.Info("no new AI coding session evidence to attest");
    // The text has a user-line prefix, but IsUserLine accepts info level only, so the terminal
    // must not show it.
    log.Debug("Coding Session Available at https://debug.test");
    log.Warn("AI coding session not uploaded");
    EXPECT_EQ(err,
              "INF Coding Session Available at https://app.test/u/o/sessions/s1\n"
              "INF Coding session attested session=s1\n"
              "INF AI coding session evidence stored at /r/.git/quillbeam-trace/local-sessions\n"
              "INF no new AI coding session evidence to attest\n"
              "WRN AI coding session not uploaded\n");
  }
  std::string logged = Slurp(Path("log.txt"));
  EXPECT_NE(logged.find(" INF commit record saved sha=abc"), std::string::npos) << logged;
}

TEST_F(HookLogTest, ReopeningAppendsAndAClosedFileTakesNothing) {
  {
    // The inner scope also runs the destructor after an explicit Close(), which does nothing the
    // second time because fd_ is already -1.
    auto a = HookLogFile::Open(Path("log.txt"));
    ASSERT_TRUE(a);
    (*a)->Append("INF one");
    (*a)->Close();
    (*a)->Append("INF after close");
  }
  auto b = HookLogFile::Open(Path("log.txt"));
  ASSERT_TRUE(b);
  (*b)->Append("INF two");
  auto lines = Lines(Slurp(Path("log.txt")));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" INF one"));
  EXPECT_TRUE(lines[1].ends_with(" INF two"));
}

TEST_F(HookLogTest, RefusesWhatIsNotARegularFile) {
  std::ofstream(Path("target")) << "keep\n";
  fs::create_symlink(Path("target"), Path("link"));
  fs::create_directory(Path("dir"));
  // No reader ever opens this FIFO, so a blocking open for writing would hang the test; O_NONBLOCK
  // turns that into ENXIO.
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  // Each name fails in open itself: O_NOFOLLOW rejects the link, a directory cannot be opened for
  // writing, and O_CREAT does not create the absent parent "missing".
  for (const char* name : {"link", "dir", "fifo", "missing/log.txt"}) {
    auto f = HookLogFile::Open(Path(name));
    EXPECT_FALSE(f) << name;
  }
  // The link's target is untouched.
  EXPECT_EQ(Slurp(Path("target")), "keep\n");
}

}  // namespace
}  // namespace qb::tracecmd
