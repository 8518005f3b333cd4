/*
 * Runs the two tool-use hooks against git repositories made by the fixture and checks what they
 * leave in the trace store, the log and the messages to the user. A typical test calls the pre
 * hook, changes the working tree as the tool would, calls the post hook, then loads the session's
 * attribution from the store. The input reaches a hook through the fake provider's `next`. Both
 * calls of one tool use have to carry the same session and tool use id, since what is kept between
 * them is looked up by these.
 */
#include "tracecmd/hooks/tool_use.h"
#include "trace/githooks/hooks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/utf8.h"
#include "trace/git/client.h"
#include "trace/git/worktree.h"
#include "trace/state/fsio.h"
#include "tracecmd/hooks/fixture_test.h"
#include "tracecmd/hooks/session.h"
#include "tracecmd/hooks/store_notice.h"

namespace qb::tracecmd::hooks {
namespace {

namespace fs = std::filesystem;

using testing::FakeProvider;
using testing::Input;
using testing::LogLines;
using testing::ReadText;
using testing::WriteText;

// Gives a test one repository with one commit as its current directory. The hook calls of a test
// share `log_`, so a matching log line may come from an earlier call in the same test.
class ToolUseTest : public testing::HookFixture {
 protected:
  void SetUp() override {
    HookFixture::SetUp();
    repo_ = InitRepo("repo");
    WriteText(repo_ / "README", "hello\n");
    CommitAll(repo_, "init");
    Chdir(repo_);
  }
  // The stream holds just an empty JSON object, because the fake provider answers with `next`
  // whatever it is given. A failed ASSERT here returns from this helper alone; the calling test
  // goes on unless it wraps the call in ASSERT_NO_FATAL_FAILURE.
  void Pre(FakeProvider& p, const trace::agent::HookInput& in) {
    p.next = in;
    std::istringstream s("{}");
    ASSERT_TRUE(HandleAgentPreToolUse(p, log_.Logger(), s));
  }
  void Post(FakeProvider& p, const trace::agent::HookInput& in) {
    p.next = in;
    std::istringstream s("{}");
    ASSERT_TRUE(HandleAgentPostToolUse(p, log_.Logger(), s));
  }
  // Runs the command as the assistant's shell would, between the hooks.
  void Shell(FakeProvider& p, trace::agent::HookInput in) {
    // `in` is a copy, so the caller's input keeps its own tool name and folder.
    in.tool_name = "Bash";
    in.cwd = repo_.string();
    Pre(p, in);
    // A command that exits non-zero ends the helper before the post hook, so a test of a failing
    // command has to call Post itself.
    auto r = RunIn(repo_, {"bash", "-c", in.command});
    ASSERT_EQ(r.code, 0) << r.err;
    Post(p, in);
  }
  fs::path repo_;
  LogLines log_;
};

TEST_F(ToolUseTest, WriteOfFiveLinesIsOneEditOfFiveLines) {
  FakeProvider p;
  auto in = Input("s1", "Write", (repo_ / "five.txt").string());
  // The id is part of the key under which the pre hook keeps the before-content, and the lookup at
  // the end of the test needs the same one.
  in.tool_use_id = "t1";
  Pre(p, in);
  WriteText(repo_ / "five.txt", "1\n2\n3\n4\n5\n");
  Post(p, in);
  trace::state::Store store = StoreOf(repo_);
  std::string ledger = ReadText(store.LedgerPath("s1"));
  // The ledger holds one line per recorded edit, so a single newline means that the five written
  // lines went in as one record.
  EXPECT_EQ(std::count(ledger.begin(), ledger.end(), '\n'), 1) << ledger;
  auto a = store.LoadAILineAttribution("s1");
  ASSERT_TRUE(a.open.contains("five.txt")) << log_.All();
  EXPECT_EQ(a.open["five.txt"].added.Len(), 5u);
  EXPECT_TRUE(a.pending.contains("five.txt"));
  EXPECT_TRUE(log_.Has("line ranges recorded ranges=1 file=five.txt")) << log_.All();
  // The before-content is dropped after the edit.
  EXPECT_FALSE(store.LoadFileSnapshot({"s1", in.file_path, "t1"}));
  EXPECT_TRUE(store.SessionRecordExists("s1"));
}

TEST_F(ToolUseTest, DeletionRecordsOnlyRemovals) {
  FakeProvider p;
  WriteText(repo_ / "gone.txt", "a\nb\nc\n");
  auto in = Input("s1", "Write", (repo_ / "gone.txt").string());
  Pre(p, in);
  // The post hook finds no file here and has to take that as empty content, not as a read failure:
  // three lines before and none after give 3 removed and 0 added.
  fs::remove(repo_ / "gone.txt");
  Post(p, in);
  auto a = StoreOf(repo_).LoadAILineAttribution("s1");
  ASSERT_TRUE(a.open.contains("gone.txt")) << log_.All();
  EXPECT_EQ(a.open["gone.txt"].added.Len(), 0u);
  EXPECT_EQ(a.open["gone.txt"].removed.Len(), 3u);
}

TEST_F(ToolUseTest, ShellRedirectIsThreeLinesAndLeavesNoSnapshot) {
  FakeProvider p;
  // The input names no file, so n.txt can be found only by comparing the tree before and after the
  // command. The doubled backslashes leave \n for printf to expand into three lines.
  auto in = Input("s1", "Bash", "", "printf 'a\\nb\\nc\\n' > n.txt");
  in.tool_use_id = "t1";
  Shell(p, in);
  trace::state::Store store = StoreOf(repo_);
  auto a = store.LoadAILineAttribution("s1");
  ASSERT_TRUE(a.open.contains("n.txt")) << log_.All();
  EXPECT_EQ(a.open["n.txt"].added.Len(), 3u);
  EXPECT_EQ(a.open.size(), 1u);
  // The same session and tool use id as the call above; both the file signatures and the heads
  // saved by the pre hook must be gone once the post hook has used them.
  trace::state::ShellCallKey key{"s1", "", "t1"};
  EXPECT_FALSE(store.LoadShellPreSignature(key));
  EXPECT_FALSE(store.LoadShellPreHeads(key));
}

// The checkpoint's files and the hash cache are the encodings of the
// tables a snapshot gives; a cache that spells the same entries otherwise
// is left as it is, and one that no longer matches is written anew.
TEST_F(ToolUseTest, ShellCheckpointFilesSpellTheSnapshotsTables) {
  // A space, a `<` and a non-ASCII letter are characters that encoders may escape or leave as they
  // are, so a difference in spelling between writer and encoder shows up in the byte comparisons
  // below.
  WriteText(repo_ / "sp ace.txt", "x\n");
  WriteText(repo_ / "d/a<b.txt", "y\n");
  WriteText(repo_ / "d/caf\xc3\xa9", "z\n");
  CommitAll(repo_, "more");
  // Older than the recency window, so the cache holds the files.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  WriteText(repo_ / "recent.txt", "r\n");
  // Dated ahead, so that it stays too recent for the cache however slow the test.
  fs::last_write_time(repo_ / "recent.txt",
                      fs::file_time_type::clock::now() + std::chrono::hours(1));
  FakeProvider p;
  auto in = Input("s1", "Bash", "", "true");
  in.tool_use_id = "t1";
  in.cwd = repo_.string();
  // The pre hook runs alone, since the post hook at the end removes the checkpoint that is read
  // here.
  Pre(p, in);
  trace::state::Store store = StoreOf(repo_);
  fs::path pre = store.ShellPrePath({"s1", "", "t1"});
  auto stored = trace::state::ParseSignatures(ReadText(pre));
  ASSERT_TRUE(stored && stored->size() == 1) << log_.All();
  // The root is taken from the stored file instead of `repo_`, so that the expected encodings use
  // the hook's own spelling of the path as their key.
  const std::string root = stored->begin()->first;
  auto snap = trace::git::SnapshotWorktreeCached(root, {});
  ASSERT_TRUE(snap);
  // recent.txt is untracked and too new for the cache, yet its hash must be in the checkpoint;
  // further down the same file must be absent from the cache.
  EXPECT_TRUE(snap->hashes.contains("recent.txt"));
  EXPECT_EQ(ReadText(pre), trace::state::EncodeSignatures({{root, snap->hashes}}));
  auto index = trace::git::ExecClient().SnapshotIndex(root);
  ASSERT_TRUE(index);
  EXPECT_EQ(ReadText(pre.parent_path() / "shell-index-call-t1.json"),
            trace::state::EncodeSignatures({{root, *index}}));
  fs::path cache = store.TraceDir() / "worktree-hashes.json";
  EXPECT_FALSE(snap->cache.contains("recent.txt"));
  EXPECT_EQ(ReadText(cache), trace::git::EncodeHashCache(snap->cache));

  // A leading space changes the bytes but not the JSON entries. Had the hook written the cache
  // anew, the space would be gone.
  WriteText(cache, " " + trace::git::EncodeHashCache(snap->cache));
  Pre(p, in);
  EXPECT_EQ(ReadText(cache), " " + trace::git::EncodeHashCache(snap->cache));
  // README holds "hello\n", 6 bytes, so an entry of size 1 cannot describe it. The hook must hash
  // the tree's files again and replace the whole cache, which also lacks the other files.
  WriteText(cache, R"({"README":{"size":1,"mtime":2,"hash":"stale"}})");
  Pre(p, in);
  EXPECT_EQ(ReadText(cache), trace::git::EncodeHashCache(snap->cache));
  Post(p, in);
  EXPECT_FALSE(store.LoadShellPreSignature({"s1", "", "t1"}));
}

// A tree big enough for the walk's threads and for reading the index and
// the checkpoint beside it: the same checkpoint files, and the command's
// lines found as in a small tree.
TEST_F(ToolUseTest, ShellCallInABigTree) {
  // Spreads 1200 files over 30 folders, 40 in each. File 7 becomes d7/f0007.txt with the single
  // line "7", and the command below appends to it.
  for (int i = 0; i < 1200; ++i)
    WriteText(repo_ / fmt::format("d{}/f{:04}.txt", i % 30, i), fmt::format("{}\n", i));
  CommitAll(repo_, "many");
  // Lets the files grow older than the recency window, as otherwise the warming call would leave
  // them out of the cache and the size check below would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  FakeProvider p;
  auto warm = Input("s1", "Bash", "", "true");
  warm.tool_use_id = "t0";
  Shell(p, warm);  // fills the hash cache
  trace::state::Store store = StoreOf(repo_);
  // Keeps the test to its purpose: the cache file must be at least as large as kParallelWalkFrom
  // entries of kCachedHashBytes each. With a smaller tree the test would stop here instead of
  // quietly covering the small case again.
  ASSERT_GE(fs::file_size(store.TraceDir() / "worktree-hashes.json"),
            trace::git::kParallelWalkFrom * trace::git::kCachedHashBytes);

  auto in =
      Input("s1", "Bash", "", "printf 'a\\nb\\n' > d3/new.txt && printf 'x\\n' >> d7/f0007.txt");
  in.tool_use_id = "t1";
  in.cwd = repo_.string();
  Pre(p, in);
  fs::path pre = store.ShellPrePath({"s1", "", "t1"});
  auto stored = trace::state::ParseSignatures(ReadText(pre));
  ASSERT_TRUE(stored && stored->size() == 1) << log_.All();
  const std::string root = stored->begin()->first;
  auto snap = trace::git::SnapshotWorktreeCached(root, {});
  ASSERT_TRUE(snap);
  // The 1200 files and README. new.txt is not among them, as the command has not run yet.
  EXPECT_EQ(snap->hashes.size(), 1201u);
  EXPECT_EQ(ReadText(pre), trace::state::EncodeSignatures({{root, snap->hashes}}));
  auto index = trace::git::ExecClient().SnapshotIndex(root);
  ASSERT_TRUE(index);
  EXPECT_EQ(ReadText(pre.parent_path() / "shell-index-call-t1.json"),
            trace::state::EncodeSignatures({{root, *index}}));
  auto r = RunIn(repo_, {"bash", "-c", in.command});
  ASSERT_EQ(r.code, 0) << r.err;
  Post(p, in);
  auto a = store.LoadAILineAttribution("s1");
  ASSERT_TRUE(a.open.contains("d3/new.txt") && a.open.contains("d7/f0007.txt")) << log_.All();
  EXPECT_EQ(a.open["d3/new.txt"].added.Len(), 2u);
  // The line "7" was there before the command, so only the appended "x" is the session's.
  EXPECT_EQ(a.open["d7/f0007.txt"].added.Len(), 1u);
  EXPECT_EQ(a.open.size(), 2u);
  EXPECT_FALSE(store.LoadShellPreSignature({"s1", "", "t1"}));
}

TEST_F(ToolUseTest, CommandThatCommitsRecordsItsCommitWithoutTag) {
  FakeProvider p;
  // The command commits two lines of c.txt and then appends a third that stays uncommitted.
  // Comparing the tree with the new HEAD alone would show one line, so the post hook also has to
  // credit the commit made in between: 2 + 1 = 3 written lines.
  auto in = Input("s1", "Bash", "",
                  "printf 'x\\ny\\n' > c.txt && git add c.txt && git commit -q -m c && "
                  "printf 'z\\n' >> c.txt");
  Shell(p, in);
  auto a = StoreOf(repo_).LoadAILineAttribution("s1");
  ASSERT_TRUE(a.written.contains("c.txt")) << log_.All();
  EXPECT_EQ(a.written["c.txt"].Len(), 3u) << log_.All();
  EXPECT_TRUE(log_.Has("own_commits=1")) << log_.All();
}

TEST_F(ToolUseTest, CdIntoAnotherCheckoutRegistersIt) {
  fs::path other = InitRepo("other");
  FakeProvider p;
  auto in = Input("s1", "Bash", "", "cd ../other && printf 'o\\n' > o.txt");
  Shell(p, in);
  auto rec = StoreOf(repo_).LoadSessionRecord("s1");
  ASSERT_TRUE(rec && *rec) << log_.All();
  // Only the other checkout is listed; the working folder's own root is not added to its own
  // record.
  EXPECT_EQ((*rec)->checkouts, std::vector<std::string>{other.string()});
  EXPECT_TRUE(StoreOf(other).SessionRecordExists("s1"));
  EXPECT_TRUE(log_.Has("shell command works in another checkout"));
  // The next command snapshots the other checkout too and records there.
  auto next = Input("s1", "Bash", "", "printf 'p\\n' > ../other/p.txt");
  // A different id keeps this call's checkpoint apart from that of the first command, which ran
  // without one.
  next.tool_use_id = "t2";
  Shell(p, next);
  auto a = StoreOf(other).LoadAILineAttribution("s1");
  EXPECT_TRUE(a.open.contains("p.txt")) << log_.All();
}

TEST_F(ToolUseTest, EditInSecondCheckoutGoesToItsStore) {
  fs::path other = InitRepo("other");
  FakeProvider p;
  // The session first appears in `repo_` through a command that changes nothing. The wrapper ends
  // the test if the helper's own assertion fails.
  ASSERT_NO_FATAL_FAILURE(Pre(p, Input("s1", "Bash", "", "true")));
  auto in = Input("s1", "Write", (other / "f.txt").string());
  Pre(p, in);
  WriteText(other / "f.txt", "1\n");
  Post(p, in);
  EXPECT_TRUE(StoreOf(other).LoadAILineAttribution("s1").open.contains("f.txt"));
  auto rec = StoreOf(repo_).LoadSessionRecord("s1");
  ASSERT_TRUE(rec && *rec);
  // The edit's lines live in the other store, while the link to that checkout is kept in the
  // working folder's session record.
  EXPECT_EQ((*rec)->checkouts, std::vector<std::string>{other.string()});
  Post(p, in);  // registered once
  EXPECT_EQ((*StoreOf(repo_).LoadSessionRecord("s1"))->checkouts.size(), 1u);
}

TEST_F(ToolUseTest, FirstEditInASubmoduleInstallsItsHooks) {
  // The settings are in the outer checkout only. The submodule has no such file, so its hooks can
  // come only from belonging to this checkout.
  WriteText(repo_ / ".quillbeam.yml", "traceStorage: local\n");
  fs::path lib = InitRepo("lib");
  WriteText(lib / "lib.txt", "lib\n");
  CommitAll(lib, "lib");
  // Git by default refuses to clone a submodule over the file protocol, so it is allowed for this
  // one command.
  Git(repo_, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.string(), "sub"});
  CommitAll(repo_, "submodule");
  // `git submodule add` keeps the submodule's git directory under the outer one and leaves a plain
  // .git file in sub/, so the hooks have to be looked for here.
  const fs::path sub_git = repo_ / ".git/modules/sub";
  ASSERT_TRUE(fs::is_directory(sub_git));
  EXPECT_FALSE(trace::hooks::IsInstalled(sub_git, false));
  FakeProvider p;
  auto in = Input("s1", "Write", (repo_ / "sub/f.txt").string());
  Pre(p, in);
  WriteText(repo_ / "sub/f.txt", "1\n");
  Post(p, in);
  EXPECT_TRUE(trace::hooks::IsInstalled(sub_git, false));
  EXPECT_TRUE(fs::exists(sub_git / "hooks/commit-msg"));
  // A repository beside the checkout, not inside it, goes by its own settings.
  fs::path other = InitRepo("other");
  auto elsewhere = Input("s1", "Write", (other / "f.txt").string());
  Pre(p, elsewhere);
  WriteText(other / "f.txt", "1\n");
  Post(p, elsewhere);
  EXPECT_FALSE(trace::hooks::IsInstalled(other / ".git", false));
}

// A clone of another project inside the checkout (a vendor/ folder) is no
// submodule: an edit there installs no hooks in it, even when its own
// settings ask for tracing. A submodule whose git directory stayed inside
// its folder is one by the index and gets them.
TEST_F(ToolUseTest, NestedCloneThatIsNoSubmoduleGetsNoHooks) {
  WriteText(repo_ / ".quillbeam.yml", "traceStorage: local\n");
  // `own_settings` puts a settings file into the nested repository, `add_as_submodule` commits it
  // to the outer index, and `installed` is the expected outcome. The second case shows that
  // settings alone are not enough, the third that the index entry is.
  struct NestedCase {
    const char* name;
    const char* folder;
    bool own_settings;
    bool add_as_submodule;
    bool installed;
  } cases[] = {
      {"nested clone", "vendor/lib", false, false, false},
      {"nested clone asking for tracing", "vendor/other", true, false, false},
      {"submodule with its git directory inside", "embedded", false, true, true},
  };
  FakeProvider p;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = repo_ / c.folder;
    fs::create_directories(dir);
    Git(dir, {"init", "-q"});
    if (c.own_settings) WriteText(dir / ".quillbeam.yml", "traceStorage: local\n");
    WriteText(dir / "lib.txt", "lib\n");
    CommitAll(dir, "lib");
    if (c.add_as_submodule) {
      // Adding a folder that has its own .git records it in the outer index as a commit entry, not
      // as files. No .gitmodules is written, so the index is the one place that marks it as a
      // submodule.
      Git(repo_, {"add", c.folder});
      Git(repo_, {"commit", "-q", "-m", "submodule"});
    }
    ASSERT_TRUE(fs::is_directory(dir / ".git"));
    auto in = Input("s1", "Write", (dir / "f.txt").string());
    // The ids t0, t1 and t2 keep the cases apart, as they share one session.
    in.tool_use_id = "t" + std::to_string(n++);
    Pre(p, in);
    WriteText(dir / "f.txt", "1\n");
    Post(p, in);
    EXPECT_EQ(trace::hooks::IsInstalled(dir / ".git", false), c.installed) << log_.All();
    EXPECT_EQ(fs::exists(dir / ".git/hooks/commit-msg"), c.installed);
  }
}

TEST_F(ToolUseTest, FilePathsAreHandledOneByOne) {
  FakeProvider p;
  // `file_path` stays unset and the three names go into `file_paths`. No pre hook runs, so the
  // post hook also has to manage without stored before-content.
  auto in = Input("s1", "Edit");
  for (const char* f : {"a.txt", "b.txt", "c.txt"}) {
    in.file_paths.push_back((repo_ / f).string());
    WriteText(repo_ / f, std::string(f) + "\n");
  }
  Post(p, in);
  auto a = StoreOf(repo_).LoadAILineAttribution("s1");
  for (const char* f : {"a.txt", "b.txt", "c.txt"}) EXPECT_TRUE(a.open.contains(f)) << f;
}

TEST_F(ToolUseTest, PendingLinksShownOnceAfterSuccessKeptAfterFailure) {
  trace::state::Store store = StoreOf(repo_);
  // Stands in for a push that left two links behind.
  ASSERT_TRUE(store.SavePendingLinks({"https://app.test/1", "https://app.test/2"}));
  FakeProvider p;
  auto failed = Input("s1", "Bash", "", "false");
  // A failed tool call must neither show the links nor drop them, so that the next successful call
  // can still deliver them.
  failed.tool_failed = true;
  Post(p, failed);
  EXPECT_TRUE(p.user_messages.empty());
  EXPECT_EQ(store.PendingLinks().size(), 2u);
  Post(p, Input("s1", "Bash", "", "true"));
  // Both links arrive in one message, joined by a newline, and are removed from the store after
  // it.
  ASSERT_EQ(p.user_messages.size(), 1u);
  EXPECT_EQ(p.user_messages[0],
            "Coding Session Available at https://app.test/1\nCoding Session Available at "
            "https://app.test/2");
  EXPECT_TRUE(store.PendingLinks().empty());
  Post(p, Input("s1", "Bash", "", "true"));
  EXPECT_EQ(p.user_messages.size(), 1u);

  ASSERT_TRUE(store.SavePendingLinks({"https://app.test/3"}));
  FakeProvider mute;
  // The sentinel is wrapped, so the hook has to find it inside the error chain. An assistant that
  // cannot show messages leaves the link pending.
  mute.announce_to_user_error = base::Wrap("announce", trace::agent::ErrAgentCannotShowMessages());
  Post(mute, Input("s1", "Bash", "", "true"));
  EXPECT_EQ(store.PendingLinks().size(), 1u);
  FakeProvider broken;
  // Any other announce error still uses up the link, unlike the sentinel above. The 3 link left by
  // `mute` is the one dropped here.
  broken.announce_to_user_error = base::Error::New("pipe closed");
  Post(broken, Input("s1", "Bash", "", "true"));
  EXPECT_TRUE(store.PendingLinks().empty());
}

TEST_F(ToolUseTest, UntrackedToolAndGitFolderPathRecordNothing) {
  FakeProvider p;
  Pre(p, Input("s1", "Read", (repo_ / "README").string()));
  Post(p, Input("s1", "Read", (repo_ / "README").string()));
  EXPECT_TRUE(log_.Has("post-tool-use: not a tracked tool, skipping tool=Read"));
  // The tool is a tracked one this time, but a path inside .git yields no store, so the hook ends
  // before recording.
  Post(p, Input("s1", "Write", (repo_ / ".git/config").string()));
  EXPECT_TRUE(log_.Has("post-tool-use: no trace state located")) << log_.All();
  Post(p, Input("s1", "Write"));
  EXPECT_TRUE(log_.Has("post-tool-use: file-writing tool produced no file path, skipping"));
  EXPECT_TRUE(StoreOf(repo_).LoadAllAILineAttributions()->empty());
}

// A name that is not UTF-8 reaches the hook with U+FFFD in place of its
// bytes (JSON holds UTF-8 only): the edit cannot be tied to git's name of
// the file, and the hook says so at warning level instead of dropping it
// without a word. A shell command's edit of such a file is found through
// git, which keeps the name's bytes.
TEST_F(ToolUseTest, NameThatIsNotUtf8) {
  FakeProvider p;
  // The byte 0xff never occurs in valid UTF-8. The input carries the replaced name while the file
  // on disk has the raw byte, so the two names do not match.
  const std::string bytes = "bad\xffname.txt";
  auto in = Input("s1", "Write", (repo_ / "bad\xEF\xBF\xBDname.txt").string());
  Pre(p, in);
  WriteText(repo_ / bytes, "hi\n");
  Post(p, in);
  EXPECT_TRUE(log_.Has("WRN the edit of a file whose name is not valid UTF-8 is not recorded"))
      << log_.All();
  auto a = StoreOf(repo_).LoadAILineAttribution("s1");
  EXPECT_TRUE(a.open.empty()) << log_.All();

  // Bash reads at most two hex digits after \x, so the name gets the byte 0xff followed by
  // "ell.txt". ok.txt is written as well to show that the unusable name does not stop the rest of
  // the command's files from being recorded.
  Shell(p, Input("s1", "Bash", "", "printf 'a\\nb\\n' > $'sh\\xffell.txt'; echo x > ok.txt"));
  a = StoreOf(repo_).LoadAILineAttribution("s1");
  EXPECT_TRUE(a.open.contains("ok.txt")) << log_.All();
  // The literal is split because the `e` of "ell" is a hex digit and would otherwise be read as
  // part of the \xBD escape.
  EXPECT_FALSE(
      a.open.contains("sh\xEF\xBF\xBD"
                      "ell.txt"))
      << log_.All();
  EXPECT_TRUE(
      log_.Has("file=sh\xEF\xBF\xBD"
               "ell.txt"))
      << log_.All();
}

TEST_F(ToolUseTest, FifoNeverHoldsTheHook) {
  // Nothing ever writes to this pipe, so a plain blocking open for reading would wait for ever.
  ASSERT_EQ(::mkfifo((repo_ / "pipe").c_str(), 0600), 0);
  FakeProvider p;
  auto t0 = std::chrono::steady_clock::now();
  Post(p, Input("s1", "Write", (repo_ / "pipe").string()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));  // never a hang
  EXPECT_TRUE(log_.Has("post-tool-use: cannot read file after edit")) << log_.All();
}

TEST(InsideGitDirTest, Elements) {
  EXPECT_TRUE(InsideGitDir("/r/.git/config"));
  // Backslashes separate elements too, whatever the platform.
  EXPECT_TRUE(InsideGitDir("r\\.git\\hooks"));
  EXPECT_TRUE(InsideGitDir(".git"));
  EXPECT_FALSE(InsideGitDir("/r/.github/x"));
  EXPECT_FALSE(InsideGitDir("/r/.GIT/x"));
  // `.git/..` cancels out before the elements are compared, which leaves /r/x.
  EXPECT_FALSE(InsideGitDir("/r/.git/../x"));
}

// A store that cannot be written (a read-only or full file system, a file
// the user may not write) loses the session's lines: the first failing hook
// says so through the assistant and on standard error, once; the first edit
// recorded again says which edits were lost.
TEST_F(ToolUseTest, AStoreThatCannotBeWrittenIsSaidOnceAndWhatWasLostAfter) {
  FakeProvider p;
  // Runs one complete write of `name` between the hooks, with an id of its own for each file.
  auto edit = [&](const std::string& name, const std::string& text) {
    auto in = Input("s1", "Write", (repo_ / name).string());
    in.tool_use_id = "t-" + name;
    Pre(p, in);
    WriteText(repo_ / name, text);
    Post(p, in);
  };
  // This edit has to succeed, since it creates the ledger that is then made unwritable.
  edit("first.txt", "1\n");
  trace::state::Store store = StoreOf(repo_);
  const fs::path ledger = store.LedgerPath("s1");
  ASSERT_TRUE(fs::exists(ledger));
  const std::string recorded = ReadText(ledger);

  testing::Unwritable blocked(ledger);
  // Where the ledger cannot be blocked, `skipped` gives the reason and the test would prove
  // nothing.
  if (!blocked.skipped.empty()) GTEST_SKIP() << blocked.skipped;

  edit("second.txt", "2\n");
  edit("third.txt", "3\n");
  EXPECT_EQ(ReadText(ledger), recorded);
  // Two edits fail but the user hears of it once; the second failure is only counted for the later
  // message.
  ASSERT_EQ(p.user_messages.size(), 1u) << log_.All();
  EXPECT_NE(p.user_messages[0].find("the trace store " + store.TraceDir().string() +
                                    " cannot be written"),
            std::string::npos)
      << p.user_messages[0];
  EXPECT_NE(p.user_messages[0].find("are not recorded"), std::string::npos) << p.user_messages[0];
  EXPECT_TRUE(log_.Has("cannot be written")) << log_.All();

  blocked.Restore();
  edit("fourth.txt", "4\n");
  // The first edit that gets through brings the second message, naming the 2 lost edits. They are
  // reported, not recorded afterwards.
  ASSERT_EQ(p.user_messages.size(), 2u) << log_.All();
  EXPECT_NE(p.user_messages[1].find("can be written again; the lines of 2 edits made while it "
                                    "could not (second.txt, third.txt) were not recorded"),
            std::string::npos)
      << p.user_messages[1];
  auto a = store.LoadAILineAttribution("s1");
  EXPECT_TRUE(a.open.contains("fourth.txt"));
  EXPECT_FALSE(a.open.contains("second.txt"));
  // Said once: the next edit is quiet.
  edit("fifth.txt", "5\n");
  EXPECT_EQ(p.user_messages.size(), 2u);
}

TEST(StoreUnwritable, OnlyFailuresOfAStoreThatCannotBeWritten) {
  // The first five codes mean that the store refuses writes; the last three concern the path
  // itself and must not raise the notice.
  struct ErrnoCase {
    int err;
    bool unwritable;
  } cases[] = {{EROFS, true}, {ENOSPC, true},  {EDQUOT, true},  {EACCES, true},
               {EPERM, true}, {ENOENT, false}, {EISDIR, false}, {ELOOP, false}};
  for (const auto& c : cases) {
    // The errno sits beneath an added layer of context, so the check has to look through the
    // wrapping.
    base::Error e = base::Wrap("record edit", trace::state::OSFailure("append", "/x", c.err));
    EXPECT_EQ(IsStoreUnwritable(e), c.unwritable) << c.err;
  }
  // The text reads like ENOSPC but carries no errno, which shows that the decision does not rest
  // on the message.
  EXPECT_FALSE(IsStoreUnwritable(base::Error::New("no space left on device")));
}

}  // namespace
}  // namespace qb::tracecmd::hooks
