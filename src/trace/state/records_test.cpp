#include "trace/state/records.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <functional>

#include "trace/state/fixture_test.h"
#include "trace/state/store.h"

namespace qb::trace::state {
namespace {

namespace fs = std::filesystem;
using testing::ModeOf;
using testing::ReadText;
using testing::WriteText;

TEST(SessionRecord, MembersInOrderWithOmissions) {
  SessionRecord r{.session_id = "s1", .active = false, .started_at = "2026-03-01T09:15:00Z"};
  EXPECT_EQ(EncodeSessionRecord(r),
            "{\n  \"session_id\": \"s1\",\n  \"active\": false,\n  \"started_at\": "
            "\"2026-03-01T09:15:00Z\"\n}");
  r.provider = "claude-code";
  r.checkouts = {"/a", "/b"};
  r.transcript_path = "/t<x>";
  r.active = true;
  std::string text = EncodeSessionRecord(r);
  EXPECT_EQ(text,
            "{\n  \"session_id\": \"s1\",\n  \"provider\": \"claude-code\",\n"
            "  \"transcript_path\": \"/t\\u003cx\\u003e\",\n  \"checkouts\": [\n    \"/a\",\n"
            "    \"/b\"\n  ],\n  \"active\": true,\n  \"started_at\": \"2026-03-01T09:15:00Z\"\n}");
  auto back = ParseSessionRecord(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

TEST(CommitRecord, OmissionsAndSessionIDs) {
  CommitRecord c{.sha = "abc", .message = "m\n", .timestamp = "t"};
  EXPECT_EQ(EncodeCommitRecord(c),
            "{\n  \"sha\": \"abc\",\n  \"message\": \"m\\n\",\n  \"timestamp\": \"t\"\n}");
  c.session_ids = {"s1", "s1", "s2"};
  c.joined = {{"s2", {{"f", {"x"}}}}, {"s3", {{"g", {}}}}};
  c.tracked = true;
  c.pushed_to = {"0123456789abcdef refs/heads/main"};
  EXPECT_EQ(c.AllSessionIDs(), (std::vector<std::string>{"s1", "s2", "s3"}));
  auto back = ParseCommitRecord(EncodeCommitRecord(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

TEST(Records, WrongTypesFailToParse) {
  const char* kBad[] = {
      R"([])",
      R"("text")",
      R"({"session_id": 1})",
      R"({"active": "yes"})",
      R"({"checkouts": "a"})",
      R"({"checkouts": [1]})",
      R"({"session_id": "a"} trailing)",
      R"({"session_id": "a")",
  };
  for (const char* t : kBad) EXPECT_FALSE(ParseSessionRecord(t)) << t;
  const char* kBadCommits[] = {R"({"joined": []})", R"({"joined": {"s": {"f": "x"}}})",
                               R"({"tracked": 1})", R"({"session_ids": {}})",
                               R"({"pushed_to": "refs/heads/main"})"};
  for (const char* t : kBadCommits) EXPECT_FALSE(ParseCommitRecord(t)) << t;
  auto ok = ParseSessionRecord(R"({"session_id": "a", "unknown": [1], "model": null})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->session_id, "a");
}

using RecordStoreTest = testing::StoreFixture;

TEST_F(RecordStoreTest, SessionRecords) {
  auto none = store_->LoadSessionRecord("unknown");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  SessionRecord r{.session_id = "a/b", .active = true, .started_at = "t"};
  ASSERT_TRUE(store_->SaveSessionRecord(r));
  fs::path file = store_->TraceDir() / "sessions" / (SanitizeID("a/b") + ".json");
  EXPECT_EQ(ModeOf(file), 0600);
  EXPECT_TRUE(store_->SessionRecordExists("a/b"));
  auto loaded = store_->LoadSessionRecord("a/b");
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ(**loaded, r);

  fs::path dir = store_->TraceDir() / "sessions";
  WriteText(dir / "bad.json", R"({"session_id": 7})");
  WriteText(dir / "torn.json", R"({"session_id": "x", "act)");
  WriteText(dir / "other.txt", R"({"session_id": "txt"})");
  fs::create_directories(dir / "folder.json");
  // Two files naming one session: the later name wins.
  WriteText(dir / "z1.json", R"({"session_id": "dup", "model": "first"})");
  WriteText(dir / "z2.json", R"({"session_id": "dup", "model": "second"})");
  auto all = store_->LoadAllSessionRecords();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  EXPECT_TRUE(all->contains("a/b"));
  EXPECT_EQ(all->at("dup").model, "second");
  EXPECT_FALSE(store_->LoadSessionRecord("torn"));  // a single load reports it
}

TEST_F(RecordStoreTest, CommitRecords) {
  auto none = store_->LoadAllCommitRecords();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(store_->SaveCommitRecord({.sha = "b2", .message = "m", .timestamp = "t"}));
  ASSERT_TRUE(store_->SaveCommitRecord({.sha = "a1", .message = "m", .timestamp = "t"}));
  EXPECT_FALSE(store_->SaveCommitRecord({.sha = "../x", .message = "m", .timestamp = "t"}));
  WriteText(store_->TraceDir() / "commits" / "c.json", "[1]");
  auto all = store_->LoadAllCommitRecords();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].sha, "a1");
  EXPECT_EQ((*all)[1].sha, "b2");
}

// A record saved again with the same bytes is left as it is (the same
// file); any difference, or a file not as the writer leaves it, is written.
TEST_F(RecordStoreTest, CommitRecordRewrittenOnlyWhenItDiffers) {
  const CommitRecord r{.sha = "c3", .message = "m", .timestamp = "t"};
  fs::path file = store_->TraceDir() / "commits" / "c3.json";
  auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::lstat(file.c_str(), &st), 0);
    return st.st_ino;
  };
  struct Case {
    std::string name;
    std::function<void()> change;  // done to the saved file before the next save
    bool rewritten;
  } kCases[] = {
      {"unchanged", [] {}, false},
      {"other bytes", [&] { WriteText(file, R"({"sha": "c3", "message": "n"})"); }, true},
      {"a byte more", [&] { WriteText(file, ReadText(file) + " "); }, true},
      {"a byte less", [&] { WriteText(file, ReadText(file).substr(1)); }, true},
      {"another mode", [&] { fs::permissions(file, fs::perms(0644)); }, true},
      {"a second name", [&] { fs::create_hard_link(file, file.string() + ".keep"); }, true},
      {"a link",
       [&] {
         fs::path target = file.string() + ".target";
         fs::copy_file(file, target);
         fs::permissions(target, fs::perms(0600));
         fs::remove(file);
         fs::create_symlink(target, file);
       },
       true},
  };
  ASSERT_TRUE(store_->SaveCommitRecord(r));
  const std::string want = ReadText(file);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    c.change();
    auto before = inode();
    ASSERT_TRUE(store_->SaveCommitRecord(r));
    EXPECT_EQ(inode() != before, c.rewritten);
    EXPECT_EQ(ReadText(file), want);
    EXPECT_EQ(ModeOf(file), 0600);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
  }
}

TEST_F(RecordStoreTest, PendingLinks) {
  base::TimePoint now{std::chrono::seconds(1'800'000'000)};
  store_->SetClock([&] { return now; });
  fs::path file = store_->TraceDir() / "pending-links.json";
  EXPECT_TRUE(store_->PendingLinks().empty());
  ASSERT_TRUE(store_->SavePendingLinks({"https://x/1", "https://x/2"}));
  EXPECT_EQ(ReadText(file), R"({"links":["https://x/1","https://x/2"],"saved_at":")" +
                                FormatTimestamp(now) + R"("})");
  ASSERT_TRUE(store_->SavePendingLinks({}));  // keeps the file
  now += std::chrono::seconds(600);
  EXPECT_EQ(store_->PendingLinks().size(), 2u);
  now -= std::chrono::hours(1);  // saved "in the future": fresh
  EXPECT_EQ(store_->PendingLinks().size(), 2u);
  now += std::chrono::hours(1) + std::chrono::seconds(1);
  EXPECT_TRUE(store_->PendingLinks().empty());
  EXPECT_FALSE(fs::exists(file));
  WriteText(file, R"({"links":["a"],"saved_at":"yesterday"})");
  EXPECT_TRUE(store_->PendingLinks().empty());
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(store_->SavePendingLinks({"a"}));
  store_->ClearPendingLinks();
  EXPECT_FALSE(fs::exists(file));
  store_->ClearPendingLinks();
}

TEST(Trailer, Parse) {
  struct Case {
    std::string message;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"", {}},
      {"fix\n\nQuillbeam-Trace-Sessions: b, a, b", {"a", "b"}},
      {"fix\n\nQuillbeam-Trace-Sessions:x\n", {"x"}},
      {"quillbeam-trace-sessions: a\n", {}},
      {" Quillbeam-Trace-Sessions: a\n", {}},
      {"Quillbeam-Trace-Sessions: a\nbody\nQuillbeam-Trace-Sessions: c, a\n", {"a", "c"}},
      {"Quillbeam-Trace-Sessions: a/b, ., .., , ok\n", {"ok"}},
      {"m\r\n\r\nQuillbeam-Trace-Sessions: s1, s2\r\n", {"s1", "s2"}},
      {"Quillbeam-Trace-Sessions: \xc2\xa0s\xe3\x80\x80\t\n", {"s"}},
      {"Quillbeam-Trace-Sessions:", {}},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(ParseSessionIDsFromTrailer(c.message), c.want) << c.message;
}

TEST(Trailer, FormatLeavesOutIDsThatWouldNotReadBack) {
  std::vector<std::string> logged;
  base::Logger log([&](base::Level, std::string_view l) { logged.emplace_back(l); }, false,
                   base::Level::kInfo);
  std::string line = FormatSessionsTrailer({"s1", "a,\nX: y", "s 2", "t\x01", "s3"}, log);
  EXPECT_EQ(line, "Quillbeam-Trace-Sessions: s1, s3");
  EXPECT_EQ(logged.size(), 3u);
  EXPECT_EQ(ParseSessionIDsFromTrailer("m\n\n" + line + "\n"),
            (std::vector<std::string>{"s1", "s3"}));
  EXPECT_EQ(FormatSessionsTrailer({}), "");
}

// The messages git itself writes when commits are amended, squashed and
// cherry-picked keep (or, indented, lose) the trailer as the parser reads it.
class TrailerGitTest : public testing::TempFolder {
 protected:
  std::string Git(const std::string& args) {
    std::string cmd = "cd '" + repo_.string() + "' && git " + args + " 2>/dev/null";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
  }
  fs::path repo_;
};

TEST_F(TrailerGitTest, MessagesGitWrites) {
  if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
  repo_ = root() / "repo";
  fs::create_directories(repo_);
  setenv("GIT_AUTHOR_NAME", "t", 1);
  setenv("GIT_AUTHOR_EMAIL", "t@example.com", 1);
  setenv("GIT_COMMITTER_NAME", "t", 1);
  setenv("GIT_COMMITTER_EMAIL", "t@example.com", 1);
  Git("init -q -b main");
  WriteText(repo_ / "a", "1\n");
  Git("add a");
  Git("commit -q -m 'first' -m 'Quillbeam-Trace-Sessions: s1'");
  Git("commit -q --amend --no-edit");
  EXPECT_EQ(ParseSessionIDsFromTrailer(Git("log -1 --format=%B")),
            (std::vector<std::string>{"s1"}));

  Git("checkout -q -b topic");
  WriteText(repo_ / "b", "2\n");
  Git("add b");
  Git("commit -q -m 'second' -m 'Quillbeam-Trace-Sessions: s2, s3'");
  std::string topic = Git("rev-parse HEAD");
  topic.erase(topic.find_last_not_of('\n') + 1);
  Git("checkout -q main");
  Git("cherry-pick -x " + topic);
  std::string picked = Git("log -1 --format=%B");
  ASSERT_NE(picked.find("cherry picked from commit"), std::string::npos) << picked;
  EXPECT_EQ(ParseSessionIDsFromTrailer(picked), (std::vector<std::string>{"s2", "s3"}));

  Git("reset -q --hard HEAD~1");
  Git("merge -q --squash topic");
  std::string squash = ReadText(repo_ / ".git" / "SQUASH_MSG");
  ASSERT_NE(squash.find("    Quillbeam-Trace-Sessions: s2, s3"), std::string::npos) << squash;
  // The squash message quotes each commit indented: no trailer line.
  EXPECT_TRUE(ParseSessionIDsFromTrailer(squash).empty());
}

}  // namespace
}  // namespace qb::trace::state
