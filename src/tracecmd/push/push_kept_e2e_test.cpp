// Pushes that must not lose a session: an upload that failed while git
// still pushed the commits, refs pushed other than the checked-out one, a
// default branch without origin/HEAD, and commits made without the commit
// hooks. Real git runs the managed hooks against the fake control plane.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tracecmd/push/push_fixture_test.h"

namespace qb::tracecmd::push {
namespace {

namespace fs = std::filesystem;

using hooks::testing::WriteText;

class KeptE2ETest : public push::testing::PushE2ETest {};

// The upload fails while git pushes the commit; the next push, of another
// branch, stores that session with its own.
TEST_F(KeptE2ETest, ASessionNotStoredIsStoredByTheNextPush) {
  struct Case {
    const char* name;
    std::function<void()> fail, mend;
  } const kCases[] = {
      {"refused token",
       [&] {
         platform_->cp->SetFault(
             fakecp::kFindOrCreateWorkflow,
             {.code = grpc::StatusCode::UNAUTHENTICATED, .message = "token expired"});
       },
       [&] { platform_->cp->ClearFault(fakecp::kFindOrCreateWorkflow); }},
      {"control plane down", [&] { SetEnv("QUILLBEAM_CONTROL_PLANE_API", "127.0.0.1:1"); },
       [&] { SetEnv("QUILLBEAM_CONTROL_PLANE_API", platform_->cp->Address()); }},
  };
  size_t stored = 0;
  int n = 0;
  for (const Case& c : kCases) {
    std::string first = "first" + std::to_string(++n), second = "second" + std::to_string(n);
    Git(repo_, {"checkout", "-q", "-b", first, init_sha_});
    Work(first, first + ".txt");
    c.fail();
    Ran failed = GitRun({"push", "origin", first});
    c.mend();
    ASSERT_EQ(failed.code, 0) << c.name << failed.err;
    EXPECT_NE(failed.err.find("AI coding session not uploaded"), std::string::npos) << failed.err;
    EXPECT_NE(failed.err.find("the session will be sent at the next push"), std::string::npos)
        << failed.err;
    ASSERT_EQ(platform_->attestation->Stored().size(), stored) << c.name;
    EXPECT_EQ(Git(remote_, {"rev-parse", first}), Git(repo_, {"rev-parse", "HEAD"})) << c.name;

    Git(repo_, {"checkout", "-q", "-b", second, init_sha_});
    Work(second, second + ".txt");
    Ran next = GitRun({"push", "origin", second});
    ASSERT_EQ(next.code, 0) << c.name << next.err;
    ASSERT_EQ(platform_->attestation->Stored().size(), stored + 1) << c.name << next.err;
    EXPECT_EQ(SessionsOf(stored),
              (std::set<std::string>{"ai-coding-session-" + first.substr(0, 6),
                                     "ai-coding-session-" + second.substr(0, 6)}))
        << c.name;
    // Each session's lines are read where its commits are.
    EXPECT_EQ(AILines(stored, first, first + ".txt"), 3) << c.name;
    EXPECT_EQ(AILines(stored, second, second + ".txt"), 3) << c.name;
    ++stored;

    // Stored now: a push of a person's commit sends nothing again.
    WriteText(repo_ / (second + "-h.txt"), "h\n");
    CommitAll(repo_, "a person's commit");
    Ran quiet = GitRun({"push", "origin", second});
    ASSERT_EQ(quiet.code, 0) << quiet.err;
    EXPECT_EQ(platform_->attestation->Stored().size(), stored) << c.name << quiet.err;
  }
}

// Each session's lines are read at the pushed ref's commits, whatever is
// checked out.
TEST_F(KeptE2ETest, LinesAreReadAtThePushedRef) {
  Work("onmain", "m.py");
  Git(repo_, {"checkout", "-q", "-b", "feat", init_sha_});
  Work("onfeat", "f.py");
  Git(repo_, {"checkout", "-q", "-b", "other", init_sha_});
  Work("onother", "o.py");
  Git(repo_, {"checkout", "-q", "feat"});
  struct Step {
    std::vector<std::string> push;
    std::vector<std::pair<std::string, std::string>> sessions;  // session, its file
  } const kSteps[] = {
      {{"push", "origin", "main"}, {{"onmain", "m.py"}}},
      {{"push", "origin", "--all"}, {{"onfeat", "f.py"}, {"onother", "o.py"}}},
  };
  size_t stored = 0;
  for (const Step& st : kSteps) {
    Ran r = GitRun(st.push);
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(platform_->attestation->Stored().size(), stored + 1) << st.push.back() << r.err;
    std::set<std::string> want;
    for (const auto& [sid, file] : st.sessions) {
      want.insert("ai-coding-session-" + sid.substr(0, 6));
      EXPECT_EQ(AILines(stored, sid, file), 3) << st.push.back() << " " << sid;
    }
    EXPECT_EQ(SessionsOf(stored), want) << st.push.back();
    ++stored;
  }
}

// A repository made locally and pushed: its default branch is "trunk" and
// it has no origin/HEAD. A new branch's push sends its own sessions, not
// again those already on trunk.
TEST_F(KeptE2ETest, DefaultBranchWithoutOriginHead) {
  fs::path bare = root() / "trunk.git";
  fs::create_directories(bare);
  Git(bare, {"init", "-q", "--bare"});
  repo_ = root() / "trunkrepo";
  fs::create_directories(repo_);
  Git(repo_, {"init", "-q", "-b", "trunk"});
  Settings("projectName: web\norganization: demo-org\n");
  WriteText(repo_ / ".gitignore", ".quillbeam.yml\n");
  CommitAll(repo_, "init");
  Git(repo_, {"remote", "add", "origin", bare.string()});
  Git(repo_, {"push", "-q", "origin", "trunk"});
  ASSERT_NE(RunIn(repo_, {"git", "rev-parse", "--verify", "-q", "refs/remotes/origin/HEAD"}).code,
            0);

  struct Step {
    const char* name;
    std::string branch;  // created from trunk unless it exists
    std::string session;
    std::set<std::string> attested;
  } const kSteps[] = {
      {"trunk", "trunk", "ontrunk", {"ai-coding-session-ontrun"}},
      {"a new branch", "feat", "onfeat", {"ai-coding-session-onfeat"}},
      {"the branch again", "feat", "again", {"ai-coding-session-again"}},
      {"another new branch", "topic", "topic", {"ai-coding-session-topic"}},
  };
  size_t stored = 0;
  for (const Step& st : kSteps) {
    if (RunIn(repo_, {"git", "checkout", "-q", st.branch}).code != 0)
      Git(repo_, {"checkout", "-q", "-b", st.branch, "trunk"});
    Work(st.session, st.session + ".txt");
    Ran r = GitRun({"push", "origin", st.branch});
    ASSERT_EQ(r.code, 0) << st.name << r.err;
    ASSERT_EQ(platform_->attestation->Stored().size(), stored + 1) << st.name << r.err;
    EXPECT_EQ(SessionsOf(stored), st.attested) << st.name;
    ++stored;
  }
}

// Commits that no commit hook saw: made with git's plumbing, as a libgit2
// client makes them. The push records the one that holds the session's
// lines for that session and attests it; a person's such commit is
// recorded without sessions.
TEST_F(KeptE2ETest, CommitsMadeWithoutHooks) {
  auto commit_tree = [&](const std::string& message) {
    Git(repo_, {"add", "-A"});
    std::string tree = Git(repo_, {"write-tree"});
    std::string sha = Git(repo_, {"commit-tree", tree, "-p", "HEAD", "-m", message});
    Git(repo_, {"update-ref", "refs/heads/main", sha});
    return sha;
  };
  StartSession("plumb");
  WriteTool("plumb", "a.txt", "p1\np2\np3\np4\n");
  WriteText(repo_ / "h.txt", "person\n");
  std::string ai = commit_tree("work without hooks");
  WriteText(repo_ / "later.txt", "later\n");
  std::string human = commit_tree("a person's work without hooks");
  ASSERT_FALSE(fs::exists(StoreOf(repo_).TraceDir() / "commits" / (ai + ".json")));

  Ran r = Push();
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(platform_->attestation->Stored().size(), 1u) << r.err;
  EXPECT_EQ(SessionsOf(0), std::set<std::string>{"ai-coding-session-plumb"});
  EXPECT_EQ(AILines(0, "plumb", "a.txt"), 4);
  auto ev = EvidenceOf(PushedMaterials(0), "ai-coding-session-plumb");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["data"]["git_context"]["commit_end"], ai);
  const base::Json* h = FileOf(*ev, "h.txt");
  ASSERT_TRUE(h) << ev->dump(2).substr(0, 3000);
  EXPECT_EQ(h->value("human_lines_added", 0), 1);

  auto store = StoreOf(repo_);
  auto records = store.LoadAllCommitRecords();
  ASSERT_TRUE(records);
  std::map<std::string, trace::state::CommitRecord> by_sha;
  for (auto& rec : *records) by_sha[rec.sha] = rec;
  ASSERT_TRUE(by_sha.count(ai) && by_sha.count(human));
  EXPECT_EQ(by_sha[ai].session_ids, std::vector<std::string>{"plumb"});
  EXPECT_TRUE(by_sha[human].session_ids.empty());
  // The lines it took up are the session's pending lines no more.
  EXPECT_FALSE(store.LoadAILineAttribution("plumb").pending.contains("a.txt"));
}

// Lines committed again after their commit left the branch keep their
// session: the new commit names it and the push counts its lines.
TEST_F(KeptE2ETest, LinesCommittedAgainKeepTheirSession) {
  const std::string five = "l1\nl2\nl3\nl4\nl5\n", three = "m1\nm2\nm3\n";
  struct Case {
    const char* name;
    std::function<void(const std::string& sid, const std::string& branch)> work;
    std::vector<std::pair<std::string, int>> ai;  // file, AI lines
  } const kCases[] = {
      {"reset --soft HEAD~2 and one commit",
       [&](const std::string& sid, const std::string&) {
         WriteTool(sid, "a.txt", five);
         CommitAll(repo_, "a");
         WriteTool(sid, "b.txt", three);
         CommitAll(repo_, "b");
         Git(repo_, {"reset", "-q", "--soft", "HEAD~2"});
         Git(repo_, {"commit", "-q", "-m", "both at once"});
       },
       {{"a.txt", 5}, {"b.txt", 3}}},
      {"reset HEAD~1 and a new commit",
       [&](const std::string& sid, const std::string&) {
         WriteTool(sid, "a.txt", five);
         CommitAll(repo_, "a");
         Git(repo_, {"reset", "-q", "HEAD~1"});
         WriteText(repo_ / "h.txt", "person\n");
         CommitAll(repo_, "again");
       },
       {{"a.txt", 5}, {"h.txt", 0}}},
      {"cherry-pick -n and a commit",
       [&](const std::string& sid, const std::string& branch) {
         Git(repo_, {"checkout", "-q", "-b", branch + "-src"});
         WriteTool(sid, "a.txt", five);
         CommitAll(repo_, "a");
         Git(repo_, {"checkout", "-q", branch});
         Git(repo_, {"cherry-pick", "-n", branch + "-src"});
         Git(repo_, {"commit", "-q", "-m", "picked"});
       },
       {{"a.txt", 5}}},
  };
  size_t stored = 0;
  int n = 0;
  for (const Case& c : kCases) {
    std::string branch = "again" + std::to_string(++n), sid = "r" + std::to_string(n);
    Git(repo_, {"checkout", "-q", "-b", branch, init_sha_});
    StartSession(sid);
    c.work(sid, branch);
    EXPECT_NE(Git(repo_, {"log", "-1", "--format=%B"}).find("Quillbeam-Trace-Sessions: " + sid),
              std::string::npos)
        << c.name;
    Ran r = GitRun({"push", "origin", branch});
    ASSERT_EQ(r.code, 0) << c.name << r.err;
    ASSERT_EQ(platform_->attestation->Stored().size(), stored + 1) << c.name << r.err;
    for (const auto& [file, lines] : c.ai) EXPECT_EQ(AILines(stored, sid, file), lines) << c.name;
    ++stored;
  }
}

// Linked worktrees share one store: a commit made in a worktree carries
// its session however it reaches the remote, and removing the worktree
// loses nothing. The evidence names the worktree's branch and folder while
// the worktree is there.
TEST_F(KeptE2ETest, WorktreesShareOneStore) {
  const fs::path main = repo_;
  struct Case {
    const char* name;
    // Run in the main checkout once the worktree's commit is made; gives
    // the push.
    std::function<std::vector<std::string>(const std::string& branch, const fs::path& wt)> then;
    bool worktree_kept = true;
  } const kCases[] = {
      {"pushed from the main checkout",
       [&](const std::string& branch, const fs::path&) {
         return std::vector<std::string>{"push", "origin", branch};
       }},
      {"fast-forwarded into main",
       [&](const std::string& branch, const fs::path&) {
         Git(main, {"merge", "-q", "--ff-only", branch});
         return std::vector<std::string>{"push", "origin", "main"};
       }},
      {"pushed after the worktree is removed",
       [&](const std::string& branch, const fs::path& wt) {
         Git(main, {"worktree", "remove", wt.string()});
         return std::vector<std::string>{"push", "origin", branch};
       },
       false},
  };
  size_t stored = 0;
  int n = 0;
  for (const Case& c : kCases) {
    std::string branch = "wt" + std::to_string(++n), sid = "inwt" + std::to_string(n);
    fs::path wt = root() / ("checkout-" + branch);
    Git(main, {"worktree", "add", "-q", "-b", branch, wt.string(), "main"});
    // The settings file is ignored here, so each checkout has its own.
    fs::copy_file(main / ".quillbeam.yml", wt / ".quillbeam.yml");
    repo_ = wt;
    Work(sid, sid + ".txt");
    repo_ = main;
    std::vector<std::string> push = c.then(branch, wt);
    Ran r = GitRun(push);
    ASSERT_EQ(r.code, 0) << c.name << r.err;
    ASSERT_EQ(platform_->attestation->Stored().size(), stored + 1) << c.name << r.err;
    EXPECT_EQ(SessionsOf(stored), std::set<std::string>{"ai-coding-session-" + sid.substr(0, 6)})
        << c.name;
    EXPECT_EQ(AILines(stored, sid, sid + ".txt"), 3) << c.name;
    auto ev = EvidenceOf(PushedMaterials(stored), "ai-coding-session-" + sid.substr(0, 6));
    ASSERT_TRUE(ev) << c.name;
    const base::Json& g = (*ev)["data"]["git_context"];
    EXPECT_EQ(g.value("branch", ""), c.worktree_kept ? branch : "main") << c.name;
    EXPECT_EQ(fs::weakly_canonical(g.value("work_dir", "")),
              fs::weakly_canonical(c.worktree_kept ? wt : main))
        << c.name;
    ++stored;
  }
  // Nothing of the store went to the worktrees' own git folders.
  for (const auto& e : fs::directory_iterator(main / ".git/worktrees")) {
    fs::path own = e.path() / "quillbeam-trace";
    for (const char* shared : {"commits", "sessions", "ai-lines", "raw"})
      EXPECT_FALSE(fs::exists(own / shared)) << own / shared;
  }
}

// A worktree's store as an earlier build kept it, in the worktree's git
// folder: the next hook moves it into the shared one, and the push from the
// main checkout attests its session.
TEST_F(KeptE2ETest, AWorktreeStoreOfAnEarlierBuildIsMoved) {
  const fs::path main = repo_;
  fs::path wt = root() / "old-wt";
  Git(main, {"worktree", "add", "-q", "-b", "old", wt.string(), "main"});
  fs::copy_file(main / ".quillbeam.yml", wt / ".quillbeam.yml");
  repo_ = wt;
  Work("oldwt", "o.txt");
  repo_ = main;
  // Where the earlier build had it.
  fs::path shared = main / ".git/quillbeam-trace",
           own = main / ".git/worktrees/old-wt/quillbeam-trace";
  for (const char* name : {"commits", "sessions", "ai-lines", "raw"}) {
    ASSERT_TRUE(fs::exists(shared / name)) << name;
    fs::create_directories(own);
    fs::rename(shared / name, own / name);
  }
  // The hook of any command in the worktree moves it.
  repo_ = wt;
  StartSession("later");
  repo_ = main;
  EXPECT_FALSE(fs::exists(own / "commits"));
  Ran r = GitRun({"push", "origin", "old"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(platform_->attestation->Stored().size(), 1u) << r.err;
  EXPECT_EQ(AILines(0, "oldwt", "o.txt"), 3);
}

}  // namespace
}  // namespace qb::tracecmd::push
