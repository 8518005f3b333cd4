// Each AI-assisted commit that reaches a remote is attested once, however
// git pushes it: by the remote's path or address, to a remote without
// remote-tracking branches, to a review ref, as a tag, or in a dry run that
// pushes nothing; and its evidence stays whole: a submodule's push, a file
// moved between edits, an old session's uncommitted lines. Real git runs
// the managed hooks against the fake control plane, and the tests count
// the attestations it stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "trace/state/records.h"
#include "trace/state/store.h"
#include "tracecmd/push/push_fixture_test.h"

namespace qb::tracecmd::push {
namespace {

namespace fs = std::filesystem;

using hooks::testing::WriteText;

class OnceE2ETest : public push::testing::PushE2ETest {
 protected:
  void RemoteHook(const std::string& name, const std::string& script) {
    fs::path hook = remote_ / "hooks" / name;
    WriteText(hook, "#!/bin/sh\n" + script);
    fs::permissions(hook, fs::perms(0755));
  }
  void PersonCommits(const std::string& file) {
    WriteText(repo_ / file, "a person's line\n");
    CommitAll(repo_, "a person's " + file);
  }
};

// An AI commit is pushed, then a person's commit twice, the same way each
// time; a push the remote refused is attested again by the next push that
// shows the remote lacks it, and only by that one.
TEST_F(OnceE2ETest, APushedCommitIsAttestedOnce) {
  struct Case {
    const char* name;
    // The first push and the later ones, for a branch.
    std::function<std::vector<std::string>(const std::string&branch)> first, later;
    bool refused_first;
    std::vector<size_t> attested;  // after each of the three pushes
  } const kCases[] = {
      {"by path",
       [&](const std::string& b) {
         return std::vector<std::string>{"push", remote_.string(), "HEAD:refs/heads/" + b};
       },
       nullptr,
       false,
       {1, 1, 1}},
      {"by address",
       [&](const std::string& b) {
         return std::vector<std::string>{"push", "file://" + remote_.string(),
                                         "HEAD:refs/heads/" + b};
       },
       nullptr,
       false,
       {1, 1, 1}},
      {"to a remote without remote-tracking branches",
       [&](const std::string& b) {
         return std::vector<std::string>{"push", "nofetch", "HEAD:refs/heads/" + b};
       },
       nullptr,
       false,
       {1, 1, 1}},
      {"to a review ref the remote does not keep",
       [&](const std::string& b) {
         return std::vector<std::string>{"push", "origin", "HEAD:refs/for/" + b};
       },
       nullptr,
       false,
       {1, 1, 1}},
      {"a lightweight tag before its branch",
       [&](const std::string& b) {
         Git(repo_, {"tag", "t-" + b});
         return std::vector<std::string>{"push", "origin", "t-" + b};
       },
       [&](const std::string& b) {
         return std::vector<std::string>{"push", "origin", b};
       },
       false,
       {1, 1, 1}},
      {"by path to a branch the remote has, refused first",
       [&](const std::string& b) {
         Git(repo_, {"push", "-q", remote_.string(), init_sha_ + ":refs/heads/" + b});
         return std::vector<std::string>{"push", remote_.string(), "HEAD:refs/heads/" + b};
       },
       [&](const std::string& b) {
         return std::vector<std::string>{"push", remote_.string(), "HEAD:refs/heads/" + b};
       },
       true,
       {1, 2, 2}},
  };
  Git(repo_, {"remote", "add", "nofetch", remote_.string()});
  Git(repo_, {"config", "--unset-all", "remote.nofetch.fetch"});
  // As a review server does: the pushed review ref becomes a change, and no
  // ref of that name stays.
  RemoteHook("post-receive",
             "while read old new ref; do\n"
             "  case \"$ref\" in refs/for/*) git update-ref -d \"$ref\";; esac\n"
             "done\n");
  size_t before = 0;
  int n = 0;
  for (const Case& c : kCases) {
    std::string branch = "once" + std::to_string(++n), sid = "once" + std::to_string(n);
    Git(repo_, {"checkout", "-q", "-b", branch, init_sha_});
    Work(sid, sid + ".txt");
    std::vector<std::string> push = c.first(branch);
    if (c.refused_first) RemoteHook("pre-receive", "exit 1\n");
    Ran first = GitRun(push);
    if (c.refused_first) fs::remove(remote_ / "hooks/pre-receive");
    EXPECT_EQ(first.code, c.refused_first ? 1 : 0) << c.name << first.err;
    ASSERT_EQ(Attestations(), before + c.attested[0]) << c.name << first.err;
    EXPECT_EQ(SessionsOf(before), std::set<std::string>{"ai-coding-session-" + sid}) << c.name;
    for (size_t i = 1; i < c.attested.size(); ++i) {
      PersonCommits(sid + "-h" + std::to_string(i) + ".txt");
      Ran next = GitRun((c.later ? c.later : c.first)(branch));
      ASSERT_EQ(next.code, 0) << c.name << next.err;
      EXPECT_EQ(Attestations(), before + c.attested[i]) << c.name << " push " << i + 1 << next.err;
    }
    // The retried push's attestation holds the session's lines again.
    if (c.attested.back() > 1) {
      EXPECT_EQ(AILines(before + 1, sid, sid + ".txt"), 3) << c.name;
    }
    before = Attestations();
  }
}

// git runs pre-push for a dry run as well: it attests nothing, and the
// push that follows attests the session once.
TEST_F(OnceE2ETest, ADryRunAttestsNothing) {
  const std::vector<std::string> kDryRuns[] = {{"--dry-run"}, {"-n"}, {"-qn"}, {"-o", "x", "-n"}};
  Git(remote_, {"config", "receive.advertisePushOptions", "true"});
  size_t before = 0;
  int n = 0;
  for (const auto& dry : kDryRuns) {
    std::string branch = "dry" + std::to_string(++n), sid = "dryrun" + std::to_string(n);
    Git(repo_, {"checkout", "-q", "-b", branch, init_sha_});
    Work(sid, sid + ".txt");
    std::vector<std::string> push = {"push"};
    push.insert(push.end(), dry.begin(), dry.end());
    push.insert(push.end(), {"origin", branch});
    Ran r = GitRun(push);
    ASSERT_EQ(r.code, 0) << dry.back() << r.err;
    EXPECT_EQ(Attestations(), before) << dry.front() << r.err;
    EXPECT_EQ(r.err.find("Coding Session Available"), std::string::npos) << r.err;
    EXPECT_NE(RunIn(remote_, {"git", "rev-parse", "--verify", "-q", branch}).code, 0);
    Ran real = GitRun({"push", "origin", branch});
    ASSERT_EQ(real.code, 0) << real.err;
    ASSERT_EQ(Attestations(), before + 1) << dry.front() << real.err;
    EXPECT_EQ(SessionsOf(before), std::set<std::string>{"ai-coding-session-" + sid.substr(0, 6)});
    ++before;
  }
}

// A commit only an annotated tag holds: pushing the tag attests it, and
// pushing the tags or the branch later adds nothing.
TEST_F(OnceE2ETest, AnAnnotatedTagPushedAlone) {
  Git(repo_, {"checkout", "-q", "--detach", init_sha_});
  Work("tagged", "release.txt");
  Git(repo_, {"tag", "-a", "v2.0.1", "-m", "release 2.0.1"});
  Git(repo_, {"checkout", "-q", "main"});
  Ran tag = GitRun({"push", "origin", "v2.0.1"});
  ASSERT_EQ(tag.code, 0) << tag.err;
  ASSERT_EQ(Attestations(), 1u) << tag.err;
  EXPECT_EQ(SessionsOf(0), std::set<std::string>{"ai-coding-session-tagged"});
  EXPECT_EQ(AILines(0, "tagged", "release.txt"), 3);
  for (std::vector<std::string> later : {std::vector<std::string>{"push", "origin", "--tags"},
                                         {"push", "--follow-tags", "origin", "main"}}) {
    Ran r = GitRun(later);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Attestations(), 1u) << later[1] << r.err;
  }
}

// A session that ended long ago and whose lines are still uncommitted: the
// clean-up of a push keeps it while the work tree holds its lines, so the
// commit that takes them up is attested with it; discarded lines let it go.
TEST_F(OnceE2ETest, OldSessionsKeepTheirUncommittedLines) {
  struct Case {
    const char* name;
    bool discard;
  } const kCases[] = {{"lines still in the work tree", false}, {"lines discarded", true}};
  size_t before = 0;
  int n = 0;
  for (const Case& c : kCases) {
    std::string branch = "old" + std::to_string(++n), sid = "olden" + std::to_string(n);
    Git(repo_, {"checkout", "-q", "-b", branch, init_sha_});
    StartSession(sid);
    WriteTool(sid, sid + ".txt", "kept 1\nkept 2\nkept 3\n");
    auto store = StoreOf(repo_);
    auto rec = store.LoadSessionRecord(sid);
    ASSERT_TRUE(rec && *rec) << c.name;
    trace::state::SessionRecord aged = **rec;
    aged.active = false;
    aged.started_at = trace::state::FormatTimestamp(std::chrono::system_clock::now() -
                                                    std::chrono::hours(24 * 40));
    ASSERT_TRUE(store.SaveSessionRecord(aged));
    if (c.discard) fs::remove(repo_ / (sid + ".txt"));
    // A person's commit is pushed first: the push attests nothing and cleans up.
    WriteText(repo_ / (sid + "-h.txt"), "h\n");
    Git(repo_, {"add", sid + "-h.txt"});
    Git(repo_, {"commit", "-q", "-m", "a person's commit"});
    Ran quiet = GitRun({"push", "origin", branch});
    ASSERT_EQ(quiet.code, 0) << c.name << quiet.err;
    ASSERT_EQ(Attestations(), before) << c.name << quiet.err;
    EXPECT_EQ(fs::exists(store.TraceDir() / "sessions" / (sid + ".json")), !c.discard) << c.name;
    if (c.discard) continue;
    CommitAll(repo_, "the old session's lines");
    Ran r = GitRun({"push", "origin", branch});
    ASSERT_EQ(r.code, 0) << c.name << r.err;
    ASSERT_EQ(Attestations(), before + 1) << c.name << r.err;
    EXPECT_EQ(AILines(before, sid, sid + ".txt"), 3) << c.name;
    ++before;
  }
}

// A submodule whose hooks the session installed: its push goes by the
// settings of the checkout around it, as its commit hooks did.
TEST_F(OnceE2ETest, ASubmodulePushFindsTheSettingsItsHooksFound) {
  fs::path lib_remote = root() / "lib.git";
  fs::create_directories(lib_remote);
  Git(lib_remote, {"init", "-q", "--bare", "-b", "main"});
  fs::path lib = InitRepo("lib");
  WriteText(lib / "lib.txt", "lib\n");
  CommitAll(lib, "lib");
  Git(lib, {"push", "-q", lib_remote.string(), "main"});
  Git(repo_,
      {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib_remote.string(), "sub"});
  CommitAll(repo_, "submodule");
  StartSession("insub");
  WriteTool("insub", "sub/f.txt", "s1\ns2\ns3\n");
  fs::path sub = repo_ / "sub";
  Git(sub, {"add", "-A"});
  Git(sub, {"commit", "-q", "-m", "the session's work"});
  EXPECT_NE(Git(sub, {"log", "-1", "--format=%B"}).find("Quillbeam-Trace-Sessions: insub"),
            std::string::npos);
  Ran r = RunIn(sub, {"git", "push", "origin", "HEAD:main"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.find("no project name found"), std::string::npos) << r.err;
  ASSERT_EQ(Attestations(), 1u) << r.err;
  EXPECT_EQ(platform_->attestation->Runs()[0].project_name, "web");
  EXPECT_EQ(SessionsOf(0), std::set<std::string>{"ai-coding-session-insub"});
  EXPECT_EQ(AILines(0, "insub", "f.txt"), 3);
}

// A folder renamed between two edits of the session, each committed: the
// evidence lists the file once, where the pushed commit has it, with the
// lines of both; a file only moved keeps its lines too.
TEST_F(OnceE2ETest, AFileRenamedBetweenEditsIsListedOnce) {
  struct Case {
    const char* name;
    bool edit_after_move;
  } const kCases[] = {{"edited again after the move", true}, {"only moved", false}};
  size_t before = 0;
  int n = 0;
  for (const Case& c : kCases) {
    std::string branch = "mv" + std::to_string(++n), sid = "mover" + std::to_string(n);
    std::string from = "src" + std::to_string(n) + "/old", to = "src" + std::to_string(n) + "/new";
    Git(repo_, {"checkout", "-q", "-b", branch, init_sha_});
    StartSession(sid);
    WriteTool(sid, from + "/keep.txt", "k1\nk2\nk3\n");
    CommitAll(repo_, "keep");
    Git(repo_, {"mv", from, to});
    if (c.edit_after_move) WriteTool(sid, to + "/keep.txt", "k1\nk2\nk3\nk4\n");
    CommitAll(repo_, "moved");
    Ran r = GitRun({"push", "origin", branch});
    ASSERT_EQ(r.code, 0) << c.name << r.err;
    ASSERT_EQ(Attestations(), before + 1) << c.name << r.err;
    auto ev = EvidenceOf(PushedMaterials(before), "ai-coding-session-" + sid.substr(0, 6));
    ASSERT_TRUE(ev) << c.name;
    EXPECT_FALSE(FileOf(*ev, from + "/keep.txt"))
        << c.name << (*ev)["data"]["code_changes"].dump(1);
    const base::Json* f = FileOf(*ev, to + "/keep.txt");
    ASSERT_TRUE(f) << c.name << (*ev)["data"]["code_changes"].dump(1);
    EXPECT_EQ(f->value("ai_lines_added", 0), c.edit_after_move ? 4 : 3) << c.name << f->dump();
    EXPECT_EQ(f->value("status", ""), "created") << c.name << f->dump();
    EXPECT_EQ((*ev)["data"]["code_changes"].value("files_created", 0), 1) << c.name;
    EXPECT_EQ((*ev)["data"]["code_changes"].value("files_modified", 0), 0) << c.name;
    ++before;
  }
}

// A bare "dotfiles" repository worked through GIT_DIR and GIT_WORK_TREE:
// the assistant's hooks keep the session where git's hooks look, so the
// commit names it and the push attests it.
TEST_F(OnceE2ETest, ARepositoryNamedByGitDir) {
  fs::path dots = root() / "dots.git", home = root() / "dothome",
           dots_remote = root() / "dots-remote.git";
  for (const fs::path& d : {dots, home, dots_remote}) fs::create_directories(d);
  Git(dots_remote, {"init", "-q", "--bare", "-b", "main"});
  Git(dots, {"init", "-q", "--bare", "-b", "main"});
  SetEnv("GIT_DIR", dots.string());
  SetEnv("GIT_WORK_TREE", home.string());
  repo_ = home;
  Git(home, {"config", "core.bare", "false"});
  WriteText(dots / "info/exclude", ".quillbeam.yml\n");
  Settings("projectName: web\norganization: demo-org\n");
  WriteText(home / ".profile", "export A=1\n");
  CommitAll(home, "init");
  Git(home, {"remote", "add", "origin", dots_remote.string()});
  Git(home, {"push", "-q", "origin", "main"});

  StartSession("dotsess");
  WriteTool("dotsess", ".config/tool/rc.txt", "r1\nr2\nr3\n");
  CommitAll(home, "the session's settings");
  EXPECT_NE(Git(home, {"log", "-1", "--format=%B"}).find("Quillbeam-Trace-Sessions: dotsess"),
            std::string::npos);
  Ran r = GitRun({"push", "origin", "main"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(Attestations(), 1u) << r.err;
  EXPECT_EQ(AILines(0, "dotsess", ".config/tool/rc.txt"), 3);
}

// A merge whose conflict the session resolved, a person adding a line to
// the resolution: the merge names the session, and its evidence holds the
// lines the merge adds beyond both parents, the session's and the person's,
// and none of the merged branch's.
TEST_F(OnceE2ETest, AMergeResolvedByTheSessionIsAttested) {
  WriteText(repo_ / "m.txt", "base\n");
  CommitAll(repo_, "base");
  Git(repo_, {"checkout", "-q", "-b", "side"});
  WriteText(repo_ / "m.txt", "side\n");
  WriteText(repo_ / "side.txt", "s1\ns2\ns3\ns4\n");
  CommitAll(repo_, "side");
  Git(repo_, {"checkout", "-q", "main"});
  WriteText(repo_ / "m.txt", "ours\n");
  CommitAll(repo_, "ours");
  EXPECT_NE(RunIn(repo_, {"git", "merge", "-q", "side"}).code, 0);
  StartSession("merger");
  WriteTool("merger", "m.txt", "resolved 1\nresolved 2\n");
  WriteText(repo_ / "m.txt", "resolved 1\nresolved 2\na person's line\n");
  std::string merge = CommitAll(repo_, "merge side");
  EXPECT_NE(Git(repo_, {"log", "-1", "--format=%B"}).find("Quillbeam-Trace-Sessions: merger"),
            std::string::npos);
  auto records = StoreOf(repo_).LoadAllCommitRecords();
  ASSERT_TRUE(records);
  auto rec =
      std::find_if(records->begin(), records->end(), [&](const auto& c) { return c.sha == merge; });
  ASSERT_NE(rec, records->end());
  EXPECT_EQ(rec->session_ids, std::vector<std::string>{"merger"});

  Ran r = GitRun({"push", "origin", "main"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(Attestations(), 1u) << r.err;
  EXPECT_EQ(SessionsOf(0), std::set<std::string>{"ai-coding-session-merger"});
  auto ev = EvidenceOf(PushedMaterials(0), "ai-coding-session-merger");
  ASSERT_TRUE(ev);
  const base::Json* f = FileOf(*ev, "m.txt");
  ASSERT_TRUE(f) << (*ev)["data"]["code_changes"].dump(1);
  EXPECT_EQ(f->value("lines_added", 0), 3) << f->dump();
  EXPECT_EQ(f->value("ai_lines_added", 0), 2) << f->dump();
  EXPECT_EQ(f->value("human_lines_added", 0), 1) << f->dump();
  EXPECT_FALSE(FileOf(*ev, "side.txt")) << (*ev)["data"]["code_changes"].dump(1);

  // A person's commit pushed next attests nothing again.
  PersonCommits("after-merge.txt");
  Ran again = GitRun({"push", "origin", "main"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(Attestations(), 1u) << again.err;
}

}  // namespace
}  // namespace qb::tracecmd::push
