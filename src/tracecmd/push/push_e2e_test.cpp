// The pre-push road as git runs it: the managed hooks installed by a real
// session, the assistant's hooks and `git push` run as processes with the
// built `quillbeam` first on PATH, against the fake control
// plane and artifact store of this test process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <tuple>

#include "base/json.h"
#include "controlplane/v1/response_messages.pb.h"
#include "fakecp/signing_fake.h"
#include "harness/platform.h"
#include "trace/state/records.h"
#include "tracecmd/hooks/fixture_test.h"
#include "tracecmd/push/push_fixture_test.h"

namespace qb::tracecmd::push {
namespace {

namespace fs = std::filesystem;
namespace pb = controlplane::v1;

using hooks::testing::ReadText;
using hooks::testing::WriteText;
using push::testing::kPlantedToken;
using push::testing::PushE2ETest;

// Walks one session through its whole life at the push, and the order matters: the push attests it
// and marks its commits, the next shell call shows the link that push left behind, and a second
// push then has nothing to do.
TEST_F(PushE2ETest, PushAttestsTheSessionOfThePushedCommits) {
  SessionWork("abc_12ef34");
  CommitAll(repo_, "work");
  Ran pushed = Push();
  ASSERT_EQ(pushed.code, 0) << pushed.err;
  // The planted token must not reach what the person sees during a push. The same search is made
  // further down in the log file, because both are written while the session is being handled.
  EXPECT_EQ(pushed.err.find(kPlantedToken), std::string::npos);

  auto runs = platform_->attestation->Runs();
  ASSERT_EQ(runs.size(), 1u) << pushed.err;
  EXPECT_EQ(runs[0].workflow_name, "ai-coding-session");
  EXPECT_EQ(runs[0].project_name, "web");
  auto mats = PushedMaterials();
  // Evidence is named after the first six characters of the session ID, with the underscore turned
  // into a dash: `abc_12ef34` gives `abc-12`. An ID shorter than that, such as `sess1` in the next
  // test, appears whole.
  auto ev = EvidenceOf(mats, "ai-coding-session-abc-12");
  ASSERT_TRUE(ev);
  struct Want {
    const char* path;
    int ai, human;
  } wants[] = {{"a.txt", 5, 0}, {"b.txt", 2, 1}, {"c.txt", 3, 0}, {"d.txt", 0, 2}};
  // The counts are kept per file and per author. `b.txt` mixes two session lines with one of a
  // person, and `d.txt` holds a person's lines only, yet it is still listed in the session's
  // evidence.
  for (const Want& w : wants) {
    const base::Json* f = FileOf(*ev, w.path);
    ASSERT_TRUE(f) << w.path << "\n" << ev->dump(2).substr(0, 4000) << "\n" << pushed.err;
    EXPECT_EQ(f->value("ai_lines_added", 0), w.ai) << w.path << f->dump();
    EXPECT_EQ(f->value("human_lines_added", 0), w.human) << w.path << f->dump();
  }
  EXPECT_EQ((*ev)["data"]["session"]["mode"], "coding");
  EXPECT_EQ((*ev)["data"]["git_context"]["commit_count"].get<int>(), 1);

  auto records = StoreOf(repo_).LoadAllCommitRecords();
  ASSERT_TRUE(records);
  // The flag is set on commits without a session as well. It is what later pushes go by, so a
  // record left untracked here would be taken up again.
  for (const auto& r : *records) EXPECT_TRUE(r.tracked) << r.sha;
  EXPECT_FALSE(fs::exists(StoreOf(repo_).AttestationStatePath()));
  ExpectNoTempEvidence();
  std::string log = ReadText(StoreOf(repo_).LogFilePath());
  EXPECT_EQ(log.find(kPlantedToken), std::string::npos);

  // The next successful shell call shows the link once.
  Ran first = BashTool("abc_12ef34", "true", "bash-2");
  EXPECT_NE(first.out.find("Coding Session Available at https://app.example.test/u/demo-org/"
                           "sessions/abc_12ef34"),
            std::string::npos)
      << first.out;
  Ran second = BashTool("abc_12ef34", "true", "bash-3");
  EXPECT_EQ(second.out.find("Coding Session Available at "), std::string::npos) << second.out;

  // Nothing new: no call, no state file.
  platform_->cp->ClearCalls();
  // Having nothing to attest is a success, so git goes on. The empty call list shows that this is
  // decided from the local records, before the control plane is contacted.
  Ran again = RunIn(repo_, {"git", "push", "origin", "HEAD:main", "--force"});
  EXPECT_EQ(again.code, 0);
  EXPECT_NE(again.err.find("no new AI coding session evidence to attest"), std::string::npos)
      << again.err;
  EXPECT_TRUE(platform_->cp->Calls().empty());
  EXPECT_EQ(platform_->attestation->Runs().size(), 1u);
}

// The hook attests the refs git pushes, whatever is checked out; a push
// the remote declines leaves its sessions to be attested again.
TEST_F(PushE2ETest, PushedRefsAreAttestedAndARefusedPushLosesNothing) {
  // Names are gathered in a set, as the order does not matter here, and filtered by type because
  // an attestation can carry other materials too. `index` is the position of the attestation among
  // those stored.
  auto sessions_of = [&](size_t index) {
    std::set<std::string> out;
    for (const auto& m : PushedMaterials(index))
      if (m.type() == "QUILLBEAM_AI_CODING_SESSION") out.insert(m.name());
    return out;
  };
  // Each session writes a file of its own, and its ID is part of every line (`sess1 1`, `sess1
  // 2`), so the lines of one session cannot match those of another.
  auto work = [&](const std::string& sid, const std::string& file) {
    StartSession(sid);
    WriteTool(sid, file, sid + " 1\n" + sid + " 2\n");
    CommitAll(repo_, sid);
  };
  work("sess1", "m.txt");
  Git(repo_, {"checkout", "-q", "-b", "feat"});
  work("sess2", "f.txt");
  // `other` starts at the initial commit, so it holds sess3 alone, while `feat` grew out of main
  // and holds sess1 and sess2. Pushing main first settles sess1, which is why the later push of
  // every branch expects just the other two.
  Git(repo_, {"checkout", "-q", "-b", "other", init_sha_});
  work("sess3", "o.txt");
  // With `feat` checked out, the first step pushes main. Had the hook looked at the checked-out
  // branch and not at the refs from git, sess2 would turn up in that attestation.
  Git(repo_, {"checkout", "-q", "feat"});

  struct Step {
    const char* name;
    std::vector<std::string> push;
    int code;
    std::set<std::string> attested;  // empty: no attestation
  } const kSteps[] = {
      {"another branch than the checked-out one",
       {"push", "origin", "main"},
       0,
       {"ai-coding-session-sess1"}},
      {"every branch",
       {"push", "origin", "--all"},
       0,
       {"ai-coding-session-sess2", "ai-coding-session-sess3"}},
      {"up to date: nothing pushed", {"push", "origin", "--all"}, 0, {}},
      {"a deleted ref", {"push", "origin", ":other"}, 0, {}},
  };
  // Counts the attestations seen so far and so is also the index of the next one: the checks read
  // `sessions_of(stored)` first and raise the counter afterwards.
  size_t stored = 0;
  for (const Step& st : kSteps) {
    std::vector<std::string> argv = {"git"};
    argv.insert(argv.end(), st.push.begin(), st.push.end());
    Ran r = RunIn(repo_, argv);
    EXPECT_EQ(r.code, st.code) << st.name << "\n" << r.err;
    // An unchanged total is the whole check for these rows. There is no new attestation to look
    // into, and `sessions_of(stored)` would point past the last one.
    if (st.attested.empty()) {
      EXPECT_EQ(platform_->attestation->Stored().size(), stored) << st.name << "\n" << r.err;
      continue;
    }
    ASSERT_EQ(platform_->attestation->Stored().size(), stored + 1) << st.name << "\n" << r.err;
    EXPECT_EQ(sessions_of(stored), st.attested) << st.name;
    ++stored;
  }

  // The remote declines the push: the session attested for it is attested
  // again by the next push, which goes through; then nothing is new.
  work("sess4", "g.txt");
  // Git runs pre-push on the pushing side before anything is sent, and pre-receive on the remote
  // afterwards. The attestation is therefore already stored when the remote says no, and the total
  // grows by one although the push fails.
  fs::path declined = remote_ / "hooks/pre-receive";
  WriteText(declined, "#!/bin/sh\nexit 1\n");
  fs::permissions(declined, fs::perms(0755));
  Ran refused = RunIn(repo_, {"git", "push", "origin", "feat"});
  EXPECT_NE(refused.code, 0) << refused.err;
  ASSERT_EQ(platform_->attestation->Stored().size(), stored + 1) << refused.err;
  EXPECT_TRUE(sessions_of(stored).count("ai-coding-session-sess4")) << refused.err;
  ++stored;
  fs::remove(declined);
  Ran retried = RunIn(repo_, {"git", "push", "origin", "feat"});
  ASSERT_EQ(retried.code, 0) << retried.err;
  // The session is attested a second time, in an attestation of its own. Marking it as done at the
  // refused push would have left this one without evidence.
  ASSERT_EQ(platform_->attestation->Stored().size(), stored + 1) << retried.err;
  EXPECT_TRUE(sessions_of(stored).count("ai-coding-session-sess4")) << retried.err;
  ++stored;
  work("sess5", "h.txt");
  // Puts a commit without a session at the tip, so the run by hand has to look behind HEAD to find
  // the commit of sess5.
  Git(repo_, {"commit", "-q", "--allow-empty", "-m", "a person's commit"});
  WriteText(repo_ / "p.txt", "p\n");
  // A run by hand (no arguments) covers the checked-out branch.
  Ran by_hand = RunIn(repo_, {"quillbeam", "trace", "hook", "git", "pre-push"}, "");
  EXPECT_EQ(by_hand.code, 0) << by_hand.err;
  ASSERT_EQ(platform_->attestation->Stored().size(), stored + 1) << by_hand.err;
  EXPECT_TRUE(sessions_of(stored).count("ai-coding-session-sess5")) << by_hand.err;
}

// A push of a person's commits attests nothing and still prunes the store:
// records of commits no branch holds, damaged records and stale sessions.
TEST_F(PushE2ETest, APushThatAttestsNothingStillPrunes) {
  // One round for each road, the control plane and the local store. Pruning must not depend on
  // which of them the settings choose, nor on there being something to attest.
  const char* const kSettings[] = {"projectName: web\n", "projectName: web\ntraceStorage: local\n"};
  StartSession("idle");  // installs the hooks; writes nothing
  int round = 0;
  for (const char* yml : kSettings) {
    Settings(yml);
    auto store = StoreOf(repo_);
    // Forty characters have the form of a SHA, but no commit of this repository has it, so the
    // record saved under it stands for a commit that no branch holds any more.
    const std::string gone(40, 'e');
    ASSERT_TRUE(store.SaveCommitRecord({.sha = gone, .message = "m", .timestamp = "t"}));
    // JSON that breaks off in the middle. A record that cannot be parsed must neither stop the
    // push nor stay behind.
    WriteText(store.TraceDir() / "commits" / "broken.json", "{\"sha\": ");
    ASSERT_TRUE(store.RecordLineRanges("stale", "f", {{1, 1, ""}}));
    // The first entry is the access time and the second the modification time, both put in
    // September 2001. The ledger was written a moment ago, so without this it would not count as
    // stale.
    struct timespec old[2] = {{.tv_sec = 1'000'000'000}, {.tv_sec = 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, store.LedgerPath("stale").c_str(), old, 0), 0);

    // The round number gives a new file each time (`human0.txt`, then `human1.txt`). The same file
    // with the same text would leave the second round nothing to commit.
    WriteText(repo_ / ("human" + std::to_string(round) + ".txt"), "h\n");
    CommitAll(repo_, "a person's work");
    Ran r = RunIn(repo_, {"git", "push", "origin", "HEAD:main"});
    ASSERT_EQ(r.code, 0) << yml << r.err;
    EXPECT_TRUE(platform_->attestation->Stored().empty()) << yml;
    EXPECT_FALSE(fs::exists(store.TraceDir() / "commits" / (gone + ".json"))) << yml << r.err;
    EXPECT_FALSE(fs::exists(store.TraceDir() / "commits" / "broken.json")) << yml;
    EXPECT_FALSE(fs::exists(store.LedgerPath("stale"))) << yml;
    // The record of the commit just pushed survives, although no session is behind it. This tells
    // pruning apart from emptying the folder.
    EXPECT_TRUE(
        fs::exists(store.TraceDir() / "commits" / (Git(repo_, {"rev-parse", "HEAD"}) + ".json")))
        << yml;
    ++round;
  }
}

// The upload of the only session's evidence is refused, which leaves an attestation with nothing
// in it. It is cancelled at the control plane and not stored, the push still goes through, and the
// session's commit stays due for a later push.
TEST_F(PushE2ETest, NothingAddedResetsAndMarksNothing) {
  SessionWork("s1");
  CommitAll(repo_, "work");
  Settings("projectName: web\n");
  platform_->cas->SetFault(fakecp::kByteStreamWrite,
                           {.code = grpc::StatusCode::PERMISSION_DENIED, .message = "no"});
  Ran r = Push();
  EXPECT_EQ(r.code, 0) << r.err;
  auto cancels = platform_->cp->Calls(fakecp::kAttestationCancel);
  ASSERT_EQ(cancels.size(), 1u) << r.err;
  // The run is closed as a cancellation, not left open for the server to wait on.
  EXPECT_EQ(cancels[0].Request<pb::AttestationServiceCancelRequest>().trigger(),
            pb::AttestationServiceCancelRequest::TRIGGER_TYPE_CANCELLATION);
  EXPECT_TRUE(platform_->attestation->Stored().empty());
  auto records = StoreOf(repo_).LoadAllCommitRecords();
  ASSERT_TRUE(records);
  for (const auto& rec : *records) {
    // Only commits with a session are looked at, since nothing is outstanding for the others and
    // their flag says nothing about the failed upload.
    if (!rec.session_ids.empty()) {
      EXPECT_FALSE(rec.tracked);
    }
  }
  ExpectNoTempEvidence();
}

// A rebase onto a moved base gives the session's commit a new SHA; a person
// who later rewrites two of the session's five lines has the session
// attested again with those lines counted as theirs.
TEST_F(PushE2ETest, RebasedCommitAndHumanRewrite) {
  // Work on a branch: what a push covers is measured against origin/main.
  Git(repo_, {"checkout", "-q", "-b", "feature"});
  StartSession("s1");
  WriteTool("s1", "a.txt", "a1\na2\na3\na4\na5\n");
  CommitAll(repo_, "work");
  // Someone else moves the base.
  fs::path other = root() / "other";
  // A second clone plays the other person. It adds `z.txt`, which the session never touched, so
  // the rebase below meets no conflict and changes the commit's parent and SHA but not its lines.
  Git(root(), {"clone", "-q", "-b", "main", remote_.string(), other.string()});
  WriteText(other / "z.txt", "z\n");
  CommitAll(other, "elsewhere");
  Git(other, {"push", "-q", "origin", "HEAD:main"});
  // Moves the local `origin/main` to the new base. Without the fetch the rebase would find nothing
  // to do and the commit would keep its SHA.
  Git(repo_, {"fetch", "-q", "origin"});
  Git(repo_, {"rebase", "-q", "origin/main"});
  Ran pushed = RunIn(repo_, {"git", "push", "origin", "HEAD:feature"});
  ASSERT_EQ(pushed.code, 0) << pushed.err;
  std::string head = Git(repo_, {"rev-parse", "HEAD"});
  auto ev = EvidenceOf(PushedMaterials(0), "ai-coding-session-s1");
  ASSERT_TRUE(ev);
  // The evidence must name the commit that exists after the rebase. The SHA the commit had when
  // the session's work was first recorded is no longer on the branch.
  EXPECT_EQ((*ev)["data"]["git_context"]["commit_end"], head);
  const base::Json* a = FileOf(*ev, "a.txt");
  ASSERT_TRUE(a) << ev->dump(2).substr(0, 3000);
  EXPECT_EQ(a->value("ai_lines_added", 0), 5);

  WriteText(repo_ / "a.txt", "a1\nH2\nH3\na4\na5\n");
  CommitAll(repo_, "a person rewrites two lines");
  Ran again = RunIn(repo_, {"git", "push", "origin", "HEAD:feature"});
  ASSERT_EQ(again.code, 0) << again.err;
  ASSERT_EQ(platform_->attestation->Stored().size(), 2u) << again.err;
  auto ev2 = EvidenceOf(PushedMaterials(1), "ai-coding-session-s1");
  ASSERT_TRUE(ev2);
  const base::Json* a2 = FileOf(*ev2, "a.txt");
  ASSERT_TRUE(a2) << ev2->dump(2).substr(0, 3000);
  EXPECT_EQ(a2->value("ai_lines_added", 0), 3) << a2->dump();
  EXPECT_EQ(a2->value("human_lines_added", 0), 2) << a2->dump();
}

// History rewritten twice over: the session's two commits squashed into
// one, then that commit cherry-picked onto another branch. Each push covers
// the newest SHA with the lines the session wrote.
TEST_F(PushE2ETest, SquashAndCherryPickKeepTheCounts) {
  Git(repo_, {"checkout", "-q", "-b", "feature"});
  StartSession("s1");
  WriteTool("s1", "a.txt", "a1\na2\na3\na4\na5\n");
  CommitAll(repo_, "a");
  WriteTool("s1", "b.txt", "b1\nb2\nb3\n");
  CommitAll(repo_, "b");
  SetEnv("GIT_SEQUENCE_EDITOR", "sed -i -e '2s/^pick/squash/'");
  Git(repo_, {"rebase", "-q", "-i", init_sha_});
  UnsetEnv("GIT_SEQUENCE_EDITOR");
  std::string squashed = Git(repo_, {"rev-parse", "HEAD"});
  // Makes sure that the squash took place. If the edit had not matched, two commits would remain
  // and the rest would pass without testing a rewritten history.
  ASSERT_EQ(Git(repo_, {"rev-list", "--count", init_sha_ + "..HEAD"}), "1");

  // Onto a base of its own: picked onto the squash's own parent within the
  // same second, git would make the very same commit again.
  Git(repo_, {"checkout", "-q", "-b", "picked", init_sha_});
  WriteText(repo_ / "base.txt", "another base\n");
  CommitAll(repo_, "another base");
  Git(repo_, {"cherry-pick", squashed});
  std::string picked = Git(repo_, {"rev-parse", "HEAD"});
  ASSERT_NE(picked, squashed);

  struct Round {
    const char* branch;
    std::string head;
  } rounds[] = {{"feature", squashed}, {"picked", picked}};
  // `i` is the number of attestations before the push and thus the index of the one it adds. The
  // second round carries the same lines under another SHA and must still give an attestation of
  // its own, with 5 and 3 lines as before.
  for (size_t i = 0; i < std::size(rounds); ++i) {
    Git(repo_, {"checkout", "-q", rounds[i].branch});
    Ran pushed = RunIn(repo_, {"git", "push", "origin", std::string("HEAD:") + rounds[i].branch});
    ASSERT_EQ(pushed.code, 0) << pushed.err;
    ASSERT_EQ(platform_->attestation->Stored().size(), i + 1) << rounds[i].branch << pushed.err;
    auto ev = EvidenceOf(PushedMaterials(i), "ai-coding-session-s1");
    ASSERT_TRUE(ev) << rounds[i].branch;
    EXPECT_EQ((*ev)["data"]["git_context"]["commit_end"], rounds[i].head) << rounds[i].branch;
    for (auto [path, ai] : {std::pair{"a.txt", 5}, std::pair{"b.txt", 3}}) {
      const base::Json* f = FileOf(*ev, path);
      ASSERT_TRUE(f) << rounds[i].branch << " " << path << "\n" << ev->dump(2).substr(0, 3000);
      EXPECT_EQ(f->value("ai_lines_added", 0), ai) << rounds[i].branch << f->dump();
      EXPECT_EQ(f->value("human_lines_added", 0), 0) << rounds[i].branch << f->dump();
    }
  }
}

// A squash merge onto main: the push of main attests the session whose
// lines the squash commit holds, with those lines as the session's.
TEST_F(PushE2ETest, SquashMergeIsAttested) {
  Git(repo_, {"checkout", "-q", "-b", "feature"});
  StartSession("s1");
  WriteTool("s1", "a.txt", "a1\na2\na3\n");
  CommitAll(repo_, "a");
  // A person's commit on the same branch. After the squash its line sits in one commit with the
  // session's three, so the counts have to be told apart inside that commit: 3 and 0 for `a.txt`,
  // 0 and 1 for `h.txt`.
  WriteText(repo_ / "h.txt", "h1\n");
  CommitAll(repo_, "a person's commit");
  Git(repo_, {"checkout", "-q", "main"});
  // `--squash` stages the result without committing it, hence the separate commit. That commit has
  // main as its only parent, so nothing in the history of main leads back to the commits on
  // `feature` where the session worked.
  Git(repo_, {"merge", "-q", "--squash", "feature"});
  Git(repo_, {"commit", "-q"});
  Ran pushed = RunIn(repo_, {"git", "push", "origin", "main"});
  ASSERT_EQ(pushed.code, 0) << pushed.err;
  ASSERT_EQ(platform_->attestation->Stored().size(), 1u) << pushed.err;
  auto ev = EvidenceOf(PushedMaterials(0), "ai-coding-session-s1");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["data"]["git_context"]["commit_end"], Git(repo_, {"rev-parse", "HEAD"}));
  for (auto [path, ai, human] : {std::tuple{"a.txt", 3, 0}, std::tuple{"h.txt", 0, 1}}) {
    const base::Json* f = FileOf(*ev, path);
    ASSERT_TRUE(f) << path << "\n" << ev->dump(2).substr(0, 3000);
    EXPECT_EQ(f->value("ai_lines_added", 0), ai) << f->dump();
    EXPECT_EQ(f->value("human_lines_added", 0), human) << f->dump();
  }
}

// A file the session wrote and a person moved before its first commit is
// attested under its new name with the session's lines.
TEST_F(PushE2ETest, FileMovedBeforeItsCommitIsAttested) {
  StartSession("s1");
  WriteTool("s1", "a.py", "x = 1\ny = 2\nz = 3\n");
  fs::create_directories(repo_ / "src");
  // `git mv` works on tracked files only, so the file is added under its old name first. `a.py`
  // never gets into a commit, and history therefore holds no rename from which the new name could
  // be traced.
  Git(repo_, {"add", "a.py"});
  Git(repo_, {"mv", "a.py", "src/app.py"});
  Git(repo_, {"commit", "-q", "-m", "moved"});
  Ran pushed = Push();
  ASSERT_EQ(pushed.code, 0) << pushed.err;
  ASSERT_EQ(platform_->attestation->Stored().size(), 1u) << pushed.err;
  auto ev = EvidenceOf(PushedMaterials(0), "ai-coding-session-s1");
  ASSERT_TRUE(ev);
  const base::Json* f = FileOf(*ev, "src/app.py");
  ASSERT_TRUE(f) << ev->dump(2).substr(0, 3000);
  EXPECT_EQ(f->value("ai_lines_added", 0), 3) << f->dump();
  EXPECT_EQ(f->value("human_lines_added", 0), 0) << f->dump();
}

// The everyday ways a history is reworked keep the session's lines its own
// at the push: each case on a branch of its own, pushed once.
TEST_F(PushE2ETest, EverydayHistoryKeepsTheCounts) {
  auto rebase = [&](const std::string& todo_edit, const std::string& editor = "true") {
    SetEnv("GIT_SEQUENCE_EDITOR", todo_edit);
    SetEnv("GIT_EDITOR", editor);
    Git(repo_, {"rebase", "-q", "-i", init_sha_});
    UnsetEnv("GIT_SEQUENCE_EDITOR");
    SetEnv("GIT_EDITOR", "true");
  };
  struct Want {
    const char* path;
    int ai, human;
  };
  // `work` must leave the branch to be pushed checked out, with everything committed. `want` then
  // lists the files to look up and their line counts for the session and for a person.
  struct Case {
    const char* name;
    std::function<void(const std::string& sid)> work;
    std::vector<Want> want;
  };
  const std::string five = "l1\nl2\nl3\nl4\nl5\n", three = "m1\nm2\nm3\n";
  const Case kCases[] = {
      {"reword",
       [&](const std::string& sid) {
         WriteTool(sid, "a.txt", five);
         CommitAll(repo_, "a");
         // Two edits are needed: the first marks the commit for rewording, the second replaces the
         // first line of its message when git opens the editor. Only the SHA and the message
         // change, not the five lines.
         rebase("sed -i -e '1s/^pick/reword/'", "sed -i -e '1s/.*/reworded/'");
         EXPECT_EQ(Git(repo_, {"log", "-1", "--format=%s"}), "reworded");
       },
       {{"a.txt", 5, 0}}},
      {"fixup",
       [&](const std::string& sid) {
         WriteTool(sid, "a.txt", five);
         CommitAll(repo_, "a");
         WriteTool(sid, "b.txt", three);
         CommitAll(repo_, "b");
         // Like a squash, but git drops the second message and asks for none, so the default
         // editor will do. The count below confirms that one commit is left.
         rebase("sed -i -e '2s/^pick/fixup/'");
         EXPECT_EQ(Git(repo_, {"rev-list", "--count", init_sha_ + "..HEAD"}), "1");
       },
       {{"a.txt", 5, 0}, {"b.txt", 3, 0}}},
      {"reorder",
       [&](const std::string& sid) {
         WriteTool(sid, "a.txt", five);
         CommitAll(repo_, "a");
         WriteTool(sid, "b.txt", three);
         CommitAll(repo_, "b");
         rebase("sed -i -e '1{h;d}' -e '2G'");
         EXPECT_EQ(Git(repo_, {"log", "-1", "--format=%s"}), "a");
       },
       {{"a.txt", 5, 0}, {"b.txt", 3, 0}}},
      {"stash and pop",
       [&](const std::string& sid) {
         WriteTool(sid, "a.txt", five);
         // `a.txt` is new and untracked, and a plain stash would leave it where it is. With `-u`
         // the file really disappears and comes back before it is committed.
         Git(repo_, {"stash", "-q", "-u"});
         Git(repo_, {"stash", "pop", "-q"});
         CommitAll(repo_, "a");
       },
       {{"a.txt", 5, 0}}},
      {"a person's edit before the commit",
       [&](const std::string& sid) {
         WriteTool(sid, "a.txt", five);
         // Replaces the second of five lines before anything is committed, so a single commit
         // holds both authors: 4 lines for the session and 1 for the person.
         WriteText(repo_ / "a.txt", "l1\nH2\nl3\nl4\nl5\n");
         CommitAll(repo_, "a");
       },
       {{"a.txt", 4, 1}}},
      {"merge --no-ff",
       [&](const std::string& sid) {
         std::string here = Git(repo_, {"rev-parse", "--abbrev-ref", "HEAD"});
         Git(repo_, {"checkout", "-q", "-b", here + "-topic"});
         WriteTool(sid, "a.txt", five);
         CommitAll(repo_, "a");
         Git(repo_, {"checkout", "-q", here});
         // The branch could simply be moved forward, but `--no-ff` forces a merge commit. The
         // session's commit is then reached through the second parent only, so following first
         // parents would miss it.
         Git(repo_, {"merge", "-q", "--no-ff", "-m", "merge", here + "-topic"});
       },
       {{"a.txt", 5, 0}}},
  };
  size_t stored = 0;
  int n = 0;
  for (const Case& c : kCases) {
    // The counter gives each case its own branch and session, such as `case1` and `e1`. Each
    // branch starts at the initial commit, so `a.txt` is new in every case and no earlier case's
    // commit is pushed with it.
    std::string branch = "case" + std::to_string(++n), sid = "e" + std::to_string(n);
    Git(repo_, {"checkout", "-q", "-b", branch, init_sha_});
    StartSession(sid);
    c.work(sid);
    Ran pushed = RunIn(repo_, {"git", "push", "origin", branch});
    ASSERT_EQ(pushed.code, 0) << c.name << pushed.err;
    ASSERT_EQ(platform_->attestation->Stored().size(), stored + 1) << c.name << pushed.err;
    auto ev = EvidenceOf(PushedMaterials(stored), "ai-coding-session-" + sid);
    ++stored;
    ASSERT_TRUE(ev) << c.name;
    for (const Want& w : c.want) {
      const base::Json* f = FileOf(*ev, w.path);
      ASSERT_TRUE(f) << c.name << " " << w.path << "\n" << ev->dump(2).substr(0, 3000);
      EXPECT_EQ(f->value("ai_lines_added", 0), w.ai) << c.name << f->dump();
      EXPECT_EQ(f->value("human_lines_added", 0), w.human) << c.name << f->dump();
    }
  }

  // A rename after the commit: the pushed lines stay the session's, and a
  // push of the rename alone attests nothing new.
  Git(repo_, {"checkout", "-q", "case1"});
  Git(repo_, {"mv", "a.txt", "renamed.txt"});
  Git(repo_, {"commit", "-q", "-m", "rename"});
  Ran renamed = RunIn(repo_, {"git", "push", "origin", "case1"});
  ASSERT_EQ(renamed.code, 0) << renamed.err;
  // The total stays at the six of the loop. A rename adds no lines, and the session's commit was
  // handled when `case1` was first pushed.
  EXPECT_EQ(platform_->attestation->Stored().size(), stored) << renamed.err;
  EXPECT_NE(renamed.err.find("no new AI coding session evidence to attest"), std::string::npos)
      << renamed.err;
}

// One session's evidence that cannot be added leaves it out; the other is
// attested, and the commit that holds both stays unhandled until a later
// push stores the one left out.
TEST_F(PushE2ETest, TwoSessionsOneFailing) {
  StartSession("s1");
  WriteTool("s1", "a.txt", "a1\na2\n");
  // Both sessions are open at once and their files go into the same commit, so this one commit
  // depends on two uploads.
  StartSession("s2");
  WriteTool("s2", "b.txt", "b1\nb2\n");
  CommitAll(repo_, "work");
  // Sessions go in ascending ID order, so the first upload is s1's.
  platform_->cas->SetFault(
      fakecp::kByteStreamWrite,
      {.code = grpc::StatusCode::PERMISSION_DENIED, .message = "no", .times = 1});
  Ran r = Push();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("could not add the evidence of an AI session"), std::string::npos) << r.err;
  ASSERT_EQ(platform_->attestation->Stored().size(), 1u) << r.err;
  // A vector, unlike a set, also shows a name that occurs twice and the order in which the
  // sessions were added.
  std::vector<std::string> names;
  for (const auto& m : PushedMaterials())
    if (m.type() == "QUILLBEAM_AI_CODING_SESSION") names.push_back(m.name());
  EXPECT_EQ(names, std::vector<std::string>{"ai-coding-session-s2"}) << r.err;
  auto records = StoreOf(repo_).LoadAllCommitRecords();
  ASSERT_TRUE(records);
  // One comparison for both kinds of record: commits without a session are done, and the shared
  // commit is not, although s2 was attested from it.
  for (const auto& rec : *records) EXPECT_EQ(rec.tracked, rec.session_ids.empty()) << rec.sha;
  ExpectNoTempEvidence();

  // The next push, of a person's commit, takes the session up again.
  WriteText(repo_ / "h.txt", "h\n");
  CommitAll(repo_, "a person's commit");
  Ran next = Push();
  ASSERT_EQ(next.code, 0) << next.err;
  ASSERT_EQ(platform_->attestation->Stored().size(), 2u) << next.err;
  names.clear();
  for (const auto& m : PushedMaterials(1))
    if (m.type() == "QUILLBEAM_AI_CODING_SESSION") names.push_back(m.name());
  // The mark belongs to the commit, not to the session. As the shared commit was still open, s2 is
  // attested again along with s1, and both come in ascending ID order.
  EXPECT_EQ(names, (std::vector<std::string>{"ai-coding-session-s1", "ai-coding-session-s2"}))
      << next.err;
  records = StoreOf(repo_).LoadAllCommitRecords();
  ASSERT_TRUE(records);
  for (const auto& rec : *records) EXPECT_TRUE(rec.tracked) << rec.sha;
}

// A Pi session whose entries carry no valid time stamp cannot be read:
// the first push warns, later pushes of the same transcript leave it out
// without a word, and a changed transcript is tried (and reported) again.
// The usual order: quit the assistant, then commit and push. The session's
// spec captures outlive its end in the store, and the push records them.
TEST_F(PushE2ETest, SpecCapturedBeforeTheSessionEndsIsPushed) {
  const std::string sid = "spec-end";
  StartSession(sid);
  const fs::path folder = repo_ / ".quillbeam/specs" / sid;
  WriteText(folder / "plan.md", "---\ntitle: The plan\n---\nAdd a.txt with two lines.\n");
  WriteTool(sid, "a.txt", "a1\na2\n");
  // Ending the session takes its spec folder out of the working tree and keeps the captures in the
  // store, where the push finds them later. The commit comes after this on purpose.
  ASSERT_EQ(Hook({"claude", "session-end"}, Payload(sid)).code, 0);
  EXPECT_FALSE(fs::exists(folder));
  const fs::path kept = StoreOf(repo_).KeptSpecDir(sid);
  EXPECT_TRUE(fs::exists(kept / "plan.md"));
  CommitAll(repo_, "work");
  Ran pushed = Push();
  ASSERT_EQ(pushed.code, 0) << pushed.err;
  auto mats = PushedMaterials();
  auto ev = EvidenceOf(mats, "ai-coding-session-spec-e");
  ASSERT_TRUE(ev) << pushed.err;
  const base::Json& spec = (*ev)["data"]["spec"];
  ASSERT_TRUE(spec.is_array() && !spec.empty()) << (*ev)["data"].dump().substr(0, 2000);
  EXPECT_NE(spec.dump().find("The plan"), std::string::npos) << spec.dump();
  // The spec travels twice: inside the session's evidence, and as a material of its own. That name
  // joins `spec-` and the shortened session ID, so `spec-end` gives `spec-spec-e`.
  bool material = false;
  for (const auto& m : mats) material = material || m.name().starts_with("spec-spec-e");
  EXPECT_TRUE(material);
  // Recorded: the store keeps them no longer.
  EXPECT_FALSE(fs::exists(kept));
}

// A pasted screenshot makes one transcript line of some 11 MiB: the rest of
// the session is attested, and the push and the evidence say what is not.
TEST_F(PushE2ETest, TranscriptLineTooLongToReadIsLeftOut) {
  const std::string sid = "long-line";
  StartSession(sid);
  // 11 << 20 is 11,534,336 characters of image data, which puts this single line over the limit of
  // 10,485,760 bytes named in the warning below.
  std::string pasted =
      R"({"type":"user","timestamp":"2026-01-01T10:00:06Z","message":{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":")" +
      std::string(11 << 20, 'A') + R"("}}]}})";
  std::string text =
      ReadText(TranscriptOf(sid)) + pasted + "\n" +
      R"({"type":"assistant","timestamp":"2026-01-01T10:00:09Z","message":{"model":"claude-sonnet-4-6","content":[{"type":"text","text":"seen"}]}})" +
      "\n";
  WriteText(TranscriptOf(sid), text);
  WriteTool(sid, "a.txt", "a1\na2\n");
  CommitAll(repo_, "work");
  Ran pushed = Push();
  ASSERT_EQ(pushed.code, 0) << pushed.err;
  EXPECT_NE(pushed.err.find("a transcript line of an AI session was too long to read"),
            std::string::npos)
      << pushed.err;
  auto ev = EvidenceOf(PushedMaterials(), "ai-coding-session-long-l");
  ASSERT_TRUE(ev) << pushed.err;
  const base::Json& data = (*ev)["data"];
  EXPECT_EQ(data["conversation"]["user_messages"], 2);
  EXPECT_EQ(data["conversation"]["assistant_messages"], 2);
  // Two lines come before the pasted one and one after it, which makes three entries without it.
  EXPECT_EQ(data["raw_session"]["main"].size(), 3u);
  // This is the time of the last line, which stands behind the one left out. Reading therefore has
  // to go on after a line that is too long and not stop there.
  EXPECT_EQ(data["session"]["ended_at"], "2026-01-01T10:00:09Z");
  bool said = false;
  for (const auto& w : data["warnings"])
    said = said || w.get<std::string>() ==
                       "line 3 of long-line.jsonl was left out: it is longer than 10485760 bytes";
  EXPECT_TRUE(said) << data["warnings"].dump();
  const base::Json* a = FileOf(*ev, "a.txt");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->value("ai_lines_added", 0), 2);
}

TEST_F(PushE2ETest, UnreadableTranscriptWarnsOnce) {
  fs::path t = root() / "home/.pi/agent/sessions/x/p1.jsonl";
  std::string text =
      R"({"type":"session","version":3,"id":"p1","timestamp":"2026-01-01T00:00:00Z","cwd":")" +
      repo_.string() + "\"}\n" +
      R"({"type":"message","id":"e1","parentId":null,"timestamp":"yesterday","message":{"role":"user","content":"go"}})" +
      "\n";
  WriteText(t, text);
  base::Json in = {
      {"session_id", "p1"},   {"cwd", repo_.string()}, {"transcript_path", t.string()},
      {"tool_name", "write"}, {"tool_use_id", "w1"},   {"file_path", (repo_ / "p.txt").string()}};
  ASSERT_EQ(Hook({"pi", "session-start"}, in.dump()).code, 0);
  // The order matters: the hook before the tool runs ahead of the write and the other one after
  // it, so that the change to `p.txt` falls between them and counts as the session's. One payload
  // serves all three hooks.
  ASSERT_EQ(Hook({"pi", "pre-tool-use"}, in.dump()).code, 0);
  WriteText(repo_ / "p.txt", "p1\n");
  ASSERT_EQ(Hook({"pi", "post-tool-use"}, in.dump()).code, 0);
  CommitAll(repo_, "work");
  const std::string kWarning = "could not read the transcript of an AI session";
  // Counts the occurrences instead of asking whether there is one, so a push that gives the same
  // warning twice fails the test.
  auto warnings = [&](const Ran& r) {
    size_t n = 0;
    for (size_t at = 0; (at = r.err.find(kWarning, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  struct Round {
    const char* name;
    std::string append;  // to the transcript before the push
    size_t warnings;
  } rounds[] = {{"first", "", 1},
                {"same", "", 0},
                {"again the same", "", 0},
                {"changed", "\n", 1},
                {"same after the change", "", 0}};
  for (const Round& round : rounds) {
    // Adding an empty line changes the file but no entry, so the transcript stays unreadable and
    // is reported once more. Rounds without an addition do not rewrite the file at all, and `text`
    // keeps the addition for the rounds that follow.
    if (!round.append.empty()) WriteText(t, text += round.append);
    Ran r = PushAgain("main");
    ASSERT_EQ(r.code, 0) << round.name << r.err;
    EXPECT_EQ(warnings(r), round.warnings) << round.name << r.err;
  }
}

TEST_F(PushE2ETest, FailuresAndWhetherThePushGoesOn) {
  SessionWork("s1");
  CommitAll(repo_, "work");
  struct Case {
    const char* name;
    std::string yml;
    std::optional<fakecp::Fault> fault;
    bool shutdown = false;
    std::string token;
    int code;
    std::string err;
    // Tells failures found on this machine from those the server reports. A token of another
    // organisation and a missing project name are noticed before any call is made.
    bool any_call = true;
  };
  fakecp::Fault refused{.code = grpc::StatusCode::UNAUTHENTICATED, .message = "token expired"};
  // The first two rows differ only in `traceRequired`: the same refusal is a warning with exit
  // code 0 in one and stops the push with code 1 in the other. All rows share one session, which
  // works because a failed push marks nothing.
  Case cases[] = {
      {"refused token", "projectName: web\n", refused, false, "", 0,
       "AI coding session not uploaded: "},
      // The push stops; the frame shows an authentication failure by its
      // friendly text, whatever wraps it.
      {"refused token, trace required", "projectName: web\ntraceRequired: true\n", refused, false,
       "", 1, "authentication error: token expired"},
      {"API token of another organisation", "projectName: web\norganization: demo-org\n",
       std::nullopt, false, fakecp::MintAPIToken("t-1", "org-9", "other-org", "ci"), 0,
       "credentials belong to organization", false},
      {"no project", "organization: demo-org\n", std::nullopt, false, "", 0,
       "no project name found (pass via options or .quillbeam.yml)", false},
  };
  for (const Case& c : cases) {
    Settings(c.yml);
    platform_->cp->ClearCalls();
    // Faults stay set between rounds. The refusal of the first two rows would otherwise hide the
    // errors expected from the last two.
    platform_->cp->ClearFault(fakecp::kFindOrCreateWorkflow);
    if (c.fault) platform_->cp->SetFault(fakecp::kFindOrCreateWorkflow, *c.fault);
    // Set anew in each round, or the token of the other organisation would still be in place for
    // the row after it.
    SetEnv("QUILLBEAM_TOKEN", c.token.empty() ? fakecp::MintUserToken("u-1") : c.token);
    Ran r = PushAgain("main");
    EXPECT_EQ(r.code, c.code) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_EQ(!platform_->cp->Calls().empty(), c.any_call) << c.name;
    // Nothing is marked, so the next push tries again.
    auto records = StoreOf(repo_).LoadAllCommitRecords();
    ASSERT_TRUE(records);
    for (const auto& rec : *records) {
      if (!rec.session_ids.empty()) {
        EXPECT_FALSE(rec.tracked) << c.name;
      }
    }
    EXPECT_FALSE(fs::exists(StoreOf(repo_).AttestationStatePath())) << c.name;
    ExpectNoTempEvidence();
  }
  EXPECT_TRUE(platform_->attestation->Stored().empty());
}

TEST_F(PushE2ETest, ServerDownOrSilentDoesNotHoldThePush) {
  SessionWork("s1");
  CommitAll(repo_, "work");
  Settings("projectName: web\n");
  // The server would answer after 120 seconds, while the push has to be over within 60. It can
  // only pass by giving up on its own, not by waiting for the reply.
  platform_->cp->SetFault(fakecp::kFindOrCreateWorkflow, {.delay = std::chrono::seconds(120)});
  auto start = std::chrono::steady_clock::now();
  Ran silent = Push();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(silent.code, 0) << silent.err;
  EXPECT_NE(silent.err.find("AI coding session not uploaded"), std::string::npos) << silent.err;

  Settings("projectName: web\ntraceRequired: true\n");
  // Nothing answers from here on, so this has to be the last part of the test. The first push went
  // through without evidence, so the session is still due, and with the trace required the failure
  // now stops git.
  platform_->cp->Shutdown();
  Ran down = PushAgain("other");
  EXPECT_EQ(down.code, 1) << down.err;
  EXPECT_NE(down.err.find("attestation failed (--require-trace is enabled): "), std::string::npos)
      << down.err;
  ExpectNoTempEvidence();
}

TEST_F(PushE2ETest, LocalStore) {
  SessionWork("abc_12ef34");
  CommitAll(repo_, "work");
  // The switch is trimmed and read as a boolean. ` true ` with its blanks turns redaction off,
  // while `yes` does not count and leaves it on, as does a variable that is not set.
  struct Case {
    const char* name;
    std::optional<std::string> no_redact;
    bool redacted;
  } cases[] = {{"redacted", std::nullopt, true},
               {"yes is no boolean", "yes", true},
               {"true with blanks", " true ", false}};
  for (const Case& c : cases) {
    Settings("projectName: web\ntraceStorage: local\n");
    if (c.no_redact)
      SetEnv("QUILLBEAM_TRACE_NO_REDACT", *c.no_redact);
    else
      UnsetEnv("QUILLBEAM_TRACE_NO_REDACT");
    // Each round attests the same session again.
    auto store = StoreOf(repo_);
    auto records = store.LoadAllCommitRecords();
    ASSERT_TRUE(records);
    for (auto r : *records) {
      r.tracked = false;
      ASSERT_TRUE(store.SaveCommitRecord(r));
    }
    // Clears what the round before stored, so the statement checked below must come from this
    // push.
    fs::remove_all(store.LocalSessionsDir());
    Ran r = PushAgain("main");
    ASSERT_EQ(r.code, 0) << c.name << r.err;
    EXPECT_NE(r.err.find("AI coding session evidence stored at "), std::string::npos) << r.err;
    // The folder carries the full session ID, unlike the evidence names, which use the
    // six-character form.
    fs::path dir = store.LocalSessionsDir() / "abc_12ef34";
    fs::path statement = dir / "statement.json";
    ASSERT_TRUE(fs::exists(statement)) << c.name << r.err;
    struct stat st {};
    ASSERT_EQ(::stat(statement.c_str(), &st), 0);
    // The mask drops the file type bits that `st_mode` also holds. Statement and folders are open
    // to their owner alone, which matters most when redaction is off and the evidence holds the
    // session as it was.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(store.LocalSessionsDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::string text = ReadText(statement);
    // The statement must be free of the token in each round, even with redaction off. Only the
    // evidence file below may contain it.
    EXPECT_EQ(text.find(kPlantedToken), std::string::npos);
    base::Json j = base::Json::parse(text);
    EXPECT_EQ(j["predicate"]["metadata"]["name"], "ai-coding-session") << text.substr(0, 2000);
    bool found = false;
    for (const auto& e : fs::directory_iterator(dir / "evidence")) {
      EXPECT_TRUE(e.path().filename().string().starts_with("sha256-"));
      std::string content = ReadText(e.path());
      if (content.find("QUILLBEAM_AI_CODING_SESSION") == std::string::npos) continue;
      found = true;
      // Checks both directions: with redaction the token must be gone, and without it the token
      // must still be there. A switch without effect would fail the last round.
      EXPECT_EQ(content.find(kPlantedToken) == std::string::npos, c.redacted) << c.name;
    }
    // The loop skips files that are not session evidence, so without this check it could pass
    // without having examined one.
    EXPECT_TRUE(found) << c.name;
    EXPECT_TRUE(platform_->attestation->Runs().empty());
  }

  // A session that cannot be stored (a link planted at its folder) leaves
  // the push unmarked, so the next one stores both.
  {
    auto store = StoreOf(repo_);
    StartSession("s2");
    WriteTool("s2", "e.txt", "e1\n");
    CommitAll(repo_, "more work");
    auto records = store.LoadAllCommitRecords();
    ASSERT_TRUE(records);
    for (auto rec : *records) {
      // Opens the records of both sessions again, which makes two sessions due and gives the
      // message its `1 of 2`.
      rec.tracked = false;
      ASSERT_TRUE(store.SaveCommitRecord(rec));
    }
    fs::remove_all(store.LocalSessionsDir());
    fs::path elsewhere = root() / "elsewhere-s2";
    fs::create_directories(elsewhere);
    fs::create_directories(store.LocalSessionsDir());
    fs::create_directory_symlink(elsewhere, store.LocalSessionsDir() / "s2");
    Ran partial = PushAgain("main");
    EXPECT_EQ(partial.code, 0) << partial.err;
    EXPECT_NE(
        partial.err.find("stored 1 of 2 AI coding sessions, the next push tries the others again"),
        std::string::npos)
        << partial.err;
    EXPECT_TRUE(fs::exists(store.LocalSessionsDir() / "abc_12ef34/statement.json"));
    // The link is refused, not followed: nothing was written to the folder it points to.
    EXPECT_TRUE(fs::is_empty(elsewhere));
    records = store.LoadAllCommitRecords();
    ASSERT_TRUE(records);
    for (const auto& rec : *records) {
      if (!rec.session_ids.empty()) {
        // This includes the commits of `abc_12ef34`, although that session was stored. Marking
        // waits until each session of the push has been stored.
        EXPECT_FALSE(rec.tracked) << rec.sha;
      }
    }

    // Removes the link itself and not the folder behind it, so the next push can create a real
    // folder in its place.
    fs::remove(store.LocalSessionsDir() / "s2");
    Ran whole = PushAgain("main");
    EXPECT_EQ(whole.code, 0) << whole.err;
    EXPECT_NE(whole.err.find("AI coding session evidence stored at "), std::string::npos)
        << whole.err;
    EXPECT_TRUE(fs::exists(store.LocalSessionsDir() / "s2/statement.json")) << whole.err;
    records = store.LoadAllCommitRecords();
    ASSERT_TRUE(records);
    for (const auto& rec : *records) EXPECT_TRUE(rec.tracked) << rec.sha;
  }

  // A link planted where the store goes is not followed.
  auto store = StoreOf(repo_);
  fs::path elsewhere = root() / "elsewhere";
  fs::create_directories(elsewhere);
  // The link can only be made where nothing exists, so the real folder has to go first. This time
  // the link stands for the whole store and not for one session, so nothing can be stored and the
  // push reports a failure, which git does not stop for.
  fs::remove_all(store.LocalSessionsDir());
  fs::create_directory_symlink(elsewhere, store.LocalSessionsDir());
  auto records = store.LoadAllCommitRecords();
  ASSERT_TRUE(records);
  for (auto r : *records) {
    r.tracked = false;
    ASSERT_TRUE(store.SaveCommitRecord(r));
  }
  Ran r = PushAgain("main");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("AI coding session not uploaded"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

}  // namespace
}  // namespace qb::tracecmd::push
