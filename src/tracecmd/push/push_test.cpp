#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>

#include "base/files.h"
#include "frame/errors.h"
#include "trace/attribution/edit.h"
#include "trace/git/client.h"
#include "tracecmd/hooks/fixture_test.h"
#include "tracecmd/push/attach.h"
#include "tracecmd/push/gather.h"
#include "tracecmd/push/push.h"
#include "tracecmd/push/pushed_refs.h"
#include "tracecmd/push/replacement_scan.h"

namespace qb::tracecmd::push {
namespace {

namespace fs = std::filesystem;
using trace::state::CommitRecord;

TEST(EvidenceNameTest, FirstSixBytesWithHyphens) {
  struct Case {
    std::string id, want;
  } cases[] = {
      {"abc_12ef34", "ai-coding-session-abc-12"},
      {"ab", "ai-coding-session-ab"},
      {"", "ai-coding-session-"},
      {"______x", "ai-coding-session-------"},
      {"3f2a9c1e-77aa-4d0e-9a44-1234567890ab", "ai-coding-session-3f2a9c"},
  };
  for (const auto& c : cases) EXPECT_EQ(EvidenceName(c.id), c.want) << c.id;
}

// The evidence file is written part by part, and holds exactly the
// encoder's indented text with HTML characters escaped, parts of any size.
TEST(AddSessionEvidenceTest, FileHoldsTheEncodedEvidence) {
  class Reading : public executor::SpecMaterialAdder {
   public:
    base::Result<std::string> AddMaterial(const std::string& name, const std::string& path,
                                          const std::string& kind,
                                          const std::map<std::string, std::string>&) override {
      EXPECT_EQ(name, "ai-coding-session-abc");
      EXPECT_EQ(kind, kSessionEvidenceKind);
      read = *base::ReadFile(path);
      return std::string("sha256:x");
    }
    std::string read;
  } adder;
  materials::ai::session::Data d;
  d.schema_version = "v1";
  d.agent.name = "claude-code";
  d.session.id = "abc";
  for (int i = 0; i < 8000; ++i) {
    d.raw_session["main"].push_back(materials::ai::session::RawMessage(
        base::Json{{"type", "user"},
                   {"text", std::string(300, 'x') + " <b> & \u2028 \u2029 " + std::to_string(i)}}));
  }
  auto evidence = materials::ai::session::NewEvidence(d);
  const std::string want = EncodeEvidenceFile(evidence);
  ASSERT_GT(want.size(), 2u << 20);
  ASSERT_EQ(want.find('<'), std::string::npos);
  ASSERT_TRUE(AddSessionEvidence(adder, "ai-coding-session-abc", evidence));
  EXPECT_EQ(adder.read, want);
  EXPECT_TRUE(evidence.data.raw_session.empty());
}

TEST(HunkOwnersTest, OwnersOfRemovedLines) {
  CommitRecord ai{.sha = "a1", .session_ids = {"s2", "s1"}};
  CommitRecord joined{.sha = "j1",
                      .joined = {{"s3", {{"f.txt", {trace::attribution::Fingerprint("x2")}}}},
                                 {"s1", {{"f.txt", {}}}}}};
  CommitRecord self{.sha = "me", .session_ids = {"s9"}};
  std::map<std::string, const CommitRecord*> by_sha = {{"a1", &ai}, {"j1", &joined}, {"me", &self}};
  std::vector<trace::git::BlameLine> blame = {
      {"a1", "x1"}, {"j1", "x2"}, {"zz", "x3"}, {"me", "x4"}, {"j1", "other"}};
  struct Case {
    const char* name;
    int64_t start;
    std::vector<std::string> removed;
    std::vector<std::string> want;
  } cases[] = {
      {"a session's own commit", 1, {"x1"}, {"s1", "s2"}},
      {"a joined commit, fingerprint listed", 2, {"x2"}, {"s3"}},
      {"a joined commit, fingerprint not listed", 5, {"other"}, {}},
      {"unknown commit and the commit itself", 3, {"x3", "x4"}, {}},
      {"beyond the blame", 5, {"other", "past", "end"}, {}},
      {"before the first line", 0, {"?", "x1"}, {"s1", "s2"}},
      {"at the last line a count holds", INT64_MAX, {"?", "?"}, {}},
      {"at the first line a count holds", INT64_MIN, {"?", "?"}, {}},
      {"several lines, sorted without repeats", 1, {"x1", "x2"}, {"s1", "s2", "s3"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HunkOwners(c.start, c.removed, {}, by_sha, blame, "me"), c.want) << c.name;
}

TEST(SessionCommitGroupsTest, GroupsBySessionNamedDirectly) {
  CommitRecord late{.sha = "c2", .session_ids = {"s1"}, .timestamp = "2026-01-01T10:00:02Z"};
  CommitRecord early{.sha = "c1", .session_ids = {"s1", "s2"}, .timestamp = "2026-01-01T10:00:01Z"};
  CommitRecord joins{.sha = "c3",
                     .timestamp = "2026-01-01T10:00:00Z",
                     .joined = {{"s1", {}}, {"only-joined", {}}}};
  SessionRecords sessions = {{"s5", {.session_id = "s5", .active = true}},
                             {"s6", {.session_id = "s6", .active = false}}};
  CommitGroups g = SessionCommitGroups({late, early, joins}, sessions, false);
  ASSERT_EQ(g.size(), 2u);
  ASSERT_EQ(g["s1"].size(), 3u);
  EXPECT_EQ(g["s1"][0].sha, "c3");
  EXPECT_EQ(g["s1"][1].sha, "c1");
  EXPECT_EQ(g["s1"][2].sha, "c2");
  EXPECT_EQ(g["s2"].size(), 1u);
  EXPECT_FALSE(g.count("only-joined"));
  // A wrapped run that committed nothing still attests its active session.
  CommitGroups empty = SessionCommitGroups({}, sessions, true);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_TRUE(empty["s5"].empty());
  EXPECT_TRUE(SessionCommitGroups({}, sessions, false).empty());
}

TEST(CommitDescriptionsTest, ShaAndFirstLine) {
  std::vector<CommitRecord> records = {{.sha = "a", .message = "  fix it  \nbody"},
                                       {.sha = "b", .message = "\nsecond line only"},
                                       {.sha = "c", .message = ""}};
  EXPECT_EQ(CommitDescriptions(records), (std::vector<std::string>{"a fix it", "b", "c"}));
}

TEST(PushedRefsTest, RefLinesAsGitWritesThem) {
  const std::string a(40, 'a'), b(40, 'b'), zero(40, '0'), c64(64, 'c');
  std::string input = "refs/heads/main " + a + " refs/heads/main " + b + "\n" + "refs/heads/new " +
                      c64 + " refs/heads/new " + zero + "\r\n" + "(delete) " + zero +
                      " refs/heads/old " + b + "\n" + "refs/heads/x " + a +
                      " refs/heads/x\n" +                                      // three fields
                      "refs/heads/y " + a + " refs/heads/y " + "XYZ\n" +       // not a name
                      "refs/heads/z " + std::string(70000, 'a') + " r " + b +  // too long
                      "\nrefs/heads/last " + b + " refs/heads/last " + a;      // no newline
  std::istringstream in(input);
  std::vector<PushedRef> refs = ReadPushedRefs(in);
  std::vector<std::string> locals;
  for (const auto& r : refs) locals.push_back(r.local_ref);
  EXPECT_EQ(locals, (std::vector<std::string>{"refs/heads/main", "refs/heads/new", "(delete)",
                                              "refs/heads/last"}));
  EXPECT_EQ(refs[0].remote_sha, b);
  PushScope scope = ScopeOfPushedRefs(refs);
  ASSERT_TRUE(scope.refs);
  EXPECT_EQ(scope.refs->tips, (std::vector<std::string>{a, c64, b}));  // the deleted ref adds none
  EXPECT_TRUE(scope.remote_confirms);

  // git with nothing to push writes nothing: nothing is covered. A run by
  // hand covers the current branch.
  std::istringstream empty("");
  PushScope none = ReadPushScope(empty, /*run_by_git=*/true);
  ASSERT_TRUE(none.refs);
  EXPECT_TRUE(none.refs->tips.empty());
  std::istringstream by_hand(input);
  PushScope current = ReadPushScope(by_hand, /*run_by_git=*/false);
  EXPECT_FALSE(current.refs);
  EXPECT_TRUE(current.remote_confirms);
  EXPECT_EQ(by_hand.rdbuf()->in_avail(), 0);
}

TEST(PushArgsTest, DryRunsAmongGitsArguments) {
  struct Case {
    std::vector<std::string> argv;
    bool dry;
  } const kCases[] = {
      {{"git", "push", "--dry-run"}, true},
      {{"/usr/bin/git", "push", "origin", "main", "-n"}, true},
      {{"git", "push", "-fnu", "origin"}, true},
      {{"git", "-C", "/r", "-c", "a.b=c", "push", "-n"}, true},
      {{"git", "push", "origin", "main"}, false},
      {{"git", "push", "-o", "nope", "origin"}, false},
      {{"git", "push", "-onope", "origin"}, false},
      {{"git", "push", "--no-verify", "--force-with-lease"}, false},
      {{"git", "push", "origin", "--", "-n"}, false},
      {{"git", "log", "-n", "push"}, false},
      {{"sh", "push", "-n"}, false},
      {{}, false},
  };
  for (const Case& c : kCases) {
    std::string shown;
    for (const auto& a : c.argv) shown += a + " ";
    EXPECT_EQ(PushArgsAreDryRun(c.argv), c.dry) << shown;
  }
}

TEST(PrePushFailureTest, OnlyARequiredTraceStopsThePush) {
  base::Logger log;
  EXPECT_TRUE(PrePushFailure(base::Ok(), true, log));
  auto required = PrePushFailure(base::Fail("attestation init: down"), true, log);
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().Message(),
            "attestation failed (--require-trace is enabled): attestation init: down");
  EXPECT_TRUE(PrePushFailure(base::Fail("attestation init: down"), false, log));
}

TEST(TraceNoRedactFromEnvTest, BooleanTextsOnly) {
  struct Case {
    const char* value;
    bool want;
  } cases[] = {{"1", true},     {"t", true},     {"T", true},      {"TRUE", true},
               {"true", true},  {"True", true},  {" true ", true}, {"\ttrue\n", true},
               {"yes", false},  {"0", false},    {"false", false}, {"", false},
               {"tRuE", false}, {"true1", false}};
  for (const auto& c : cases) {
    setenv("QUILLBEAM_TRACE_NO_REDACT", c.value, 1);
    EXPECT_EQ(TraceNoRedactFromEnv(), c.want) << '"' << c.value << '"';
  }
  unsetenv("QUILLBEAM_TRACE_NO_REDACT");
  EXPECT_FALSE(TraceNoRedactFromEnv());
}

// Commits that reached the branch without a record of their own (a fresh
// clone, a rewrite the hooks did not see) get one from their trailer: in
// branch order with strictly rising times, merges never.
class RebasedCommitsTest : public hooks::testing::HookFixture {};

TEST_F(RebasedCommitsTest, TrailerRecordsRiseInWalkOrderAndSkipMerges) {
  fs::path repo = InitRepo("repo");
  CommitAll(repo, "init");
  Git(repo, {"checkout", "-q", "-b", "feature"});
  const std::string trailer = "\n\n" + std::string(trace::state::kTrailerKey) + " s1";
  SetEnv("GIT_COMMITTER_DATE", "2026-01-02T03:04:05Z");
  std::string first = CommitAll(repo, "first" + trailer);
  std::string second = CommitAll(repo, "second" + trailer);
  Git(repo, {"checkout", "-q", "-b", "side", "main"});
  CommitAll(repo, "side");
  Git(repo, {"checkout", "-q", "feature"});
  Git(repo, {"merge", "-q", "--no-ff", "-m", "merge" + trailer, "side"});
  std::string unknown =
      CommitAll(repo, "someone else's\n\n" + std::string(trace::state::kTrailerKey) + " s9");

  SessionRecords sessions;
  sessions["s1"] = {.session_id = "s1"};
  auto client = trace::git::NewGitClient();
  hooks::testing::LogLines log;
  std::vector<CommitRecord> got =
      RecordRebasedCommits(*client, StoreOf(repo), repo.string(), {}, sessions, log.Logger());
  ASSERT_EQ(got.size(), 2u) << log.All();
  EXPECT_EQ(got[0].sha, first);
  EXPECT_EQ(got[1].sha, second);
  EXPECT_EQ(got[0].session_ids, std::vector<std::string>{"s1"});
  EXPECT_EQ(got[0].timestamp, "2026-01-02T03:04:05Z");
  EXPECT_EQ(got[1].timestamp, "2026-01-02T03:04:06Z");
  auto saved = StoreOf(repo).LoadAllCommitRecords();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->size(), 2u);
  for (const auto& r : *saved) EXPECT_NE(r.sha, unknown);

  // A second walk finds them recorded and adds nothing.
  EXPECT_EQ(RecordRebasedCommits(*client, StoreOf(repo), repo.string(), got, sessions, log.Logger())
                .size(),
            2u);
}

}  // namespace
}  // namespace qb::tracecmd::push
