// The store under processes that run at once, and under a process killed
// at each of its file-system changes: no reader sees half a record, no
// ledger line is torn or lost, and no state file is left unparsable.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include <fmt/core.h>

#include "trace/git/json_fields.h"
#include "trace/state/fixture_test.h"
#include "trace/state/fsio.h"
#include "trace/state/layout.h"
#include "trace/state/store.h"

namespace qb::trace::state {
namespace {

namespace fs = std::filesystem;

// Runs `body` in a child process; the child's exit code is body's result.
pid_t Spawn(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void ExpectNoTemporaries(const fs::path& dir) {
  for (const auto& e : fs::recursive_directory_iterator(dir))
    EXPECT_FALSE(IsAtomicTemporary(e.path().filename().string())) << "left: " << e.path();
}

using ProcessTest = testing::StoreFixture;

TEST_F(ProcessTest, ConcurrentLedgerAppends) {
  constexpr int kWriters = 16, kEntries = 200;
  std::vector<std::string> big(600);
  for (size_t i = 0; i < big.size(); ++i) big[i] = fmt::format("{:016x}", i * 2654435761u);
  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; ++w) {
    pids.push_back(Spawn([&, w] {
      for (int i = 0; i < kEntries; ++i) {
        EditRecord e{.ranges = {{1, 1, ""}}, .lines = {big, {}}, .added_count = 600};
        if (!store_->RecordEdit("shared", fmt::format("w{}/e{}", w, i), e)) return 1;
      }
      return 0;
    }));
  }
  for (pid_t p : pids) EXPECT_EQ(Wait(p), 0);
  auto text = ReadNoFollow(store_->LedgerPath("shared"));
  ASSERT_TRUE(text);
  std::set<std::string> seen;
  size_t lines = 0, pos = 0;
  while (pos < text->size()) {
    size_t nl = text->find('\n', pos);
    ASSERT_NE(nl, std::string::npos) << "last line without a line feed";
    std::string_view line(text->data() + pos, nl - pos);
    ASSERT_GT(line.size(), 8192u);
    auto e = DecodeLedgerEntry(line);
    ASSERT_TRUE(e) << "line " << lines << ": " << e.error().Message();
    EXPECT_EQ(e->lines.added.size(), 600u);
    EXPECT_TRUE(seen.insert(e->file).second) << e->file;
    ++lines;
    pos = nl + 1;
  }
  EXPECT_EQ(lines, size_t(kWriters * kEntries));
  AILineAttribution a = store_->LoadAILineAttribution("shared");
  EXPECT_EQ(a.files.size(), size_t(kWriters * kEntries));
}

TEST_F(ProcessTest, RecordWritersAndReaders) {
  constexpr int kWriters = 16, kReaders = 4, kRounds = 60;
  ASSERT_TRUE(store_->InitTraceDir());
  std::vector<pid_t> writers, readers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(Spawn([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        std::string tag = fmt::format("w{}-{}", w, i);
        SessionRecord r{.session_id = "s/shared",
                        .model = tag,
                        .cwd = std::string(20000, char('a' + w)),
                        .active = true,
                        .started_at = tag};
        if (!store_->SaveSessionRecord(r)) return 1;
        if (!store_->SaveCommitRecord(
                {.sha = "c" + std::to_string(i % 3), .message = tag, .timestamp = tag}))
          return 2;
      }
      return 0;
    }));
  }
  fs::path stop = root() / "stop";
  for (int r = 0; r < kReaders; ++r) {
    readers.push_back(Spawn([&] {
      int reads = 0;
      while (!fs::exists(stop) || reads == 0) {
        auto rec = store_->LoadSessionRecord("s/shared");
        if (!rec) return 3;  // a torn record would fail to parse
        if (rec->has_value()) {
          const SessionRecord& s = **rec;
          if (s.model != s.started_at || s.cwd.size() != 20000) return 4;
          ++reads;
        }
        auto commits = store_->LoadAllCommitRecords();
        if (!commits) return 5;
        for (const auto& c : *commits)
          if (c.message != c.timestamp) return 6;
      }
      return 0;
    }));
  }
  for (pid_t p : writers) EXPECT_EQ(Wait(p), 0);
  testing::WriteText(stop, "");
  for (pid_t p : readers) EXPECT_EQ(Wait(p), 0);
  ExpectNoTemporaries(store_->TraceDir());
  auto all = store_->LoadAllCommitRecords();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
}

// Every state file is whole or absent after a kill at any point.
void CheckTraceDir(const fs::path& trace, long point) {
  SCOPED_TRACE("killed at point " + std::to_string(point));
  if (!fs::exists(trace)) return;
  for (const auto& e : fs::recursive_directory_iterator(trace)) {
    if (!e.is_regular_file()) continue;
    std::string name = e.path().filename().string();
    if (IsAtomicTemporary(name)) continue;  // the kill came between create and rename
    std::string parent = e.path().parent_path().filename().string();
    auto text = ReadNoFollow(e.path());
    ASSERT_TRUE(text) << e.path();
    if (name.ends_with(".jsonl")) {
      size_t pos = 0;
      while (pos < text->size()) {
        size_t nl = text->find('\n', pos);
        ASSERT_NE(nl, std::string::npos) << e.path() << ": torn last line";
        EXPECT_TRUE(DecodeLedgerEntry(std::string_view(*text).substr(pos, nl - pos))) << e.path();
        pos = nl + 1;
      }
    } else if (parent == "sessions") {
      EXPECT_TRUE(ParseSessionRecord(*text)) << e.path();
    } else if (parent == "commits") {
      EXPECT_TRUE(ParseCommitRecord(*text)) << e.path();
    } else if (name == "worktree-hashes.json") {
      EXPECT_TRUE(git::ParseHashCache(*text)) << e.path();
    } else if (name == "pending-links.json") {
      EXPECT_TRUE(ParsePendingLinks(*text)) << e.path();
    } else if (name.ends_with(".json")) {
      EXPECT_TRUE(git::ParseJSONValue(*text)) << e.path();
    }
  }
}

int RunDriver(const fs::path& trace, const std::string& env) {
  std::string cmd = env + " LD_PRELOAD=" QB_KILLPOINT_LIBRARY " " QB_TRACE_STATE_DRIVER " '" +
                    trace.string() + "' 2>/dev/null";
  return std::system(cmd.c_str());
}

TEST_F(ProcessTest, KilledAtEveryFileSystemChange) {
  fs::path count_file = root() / "count";
  fs::path clean = root() / "clean";
  ASSERT_EQ(RunDriver(clean, "QB_KILL_COUNT='" + count_file.string() + "'"), 0);
  long points = std::atol(testing::ReadText(count_file).c_str());
  ASSERT_GT(points, 20);
  CheckTraceDir(clean, 0);
  for (long k = 1; k <= points; ++k) {
    fs::path trace = root() / ("run" + std::to_string(k));
    RunDriver(trace, "QB_KILL_AT=" + std::to_string(k));
    CheckTraceDir(trace, k);
    if (HasFailure()) break;
    fs::remove_all(trace);
  }
}

}  // namespace
}  // namespace qb::trace::state
