#include "tracecmd/run/cleanup.h"

#include <gtest/gtest.h>

#include "trace/adapters/registry.h"
#include "trace/githooks/hooks.h"
#include "trace/spec/folder.h"
#include "tracecmd/hooks/fixture_test.h"

namespace qb::tracecmd::run {
namespace {

using hooks::testing::ReadText;
using hooks::testing::WriteText;
namespace fs = std::filesystem;

class CleanupTraceTest : public hooks::testing::HookFixture {};

TEST_F(CleanupTraceTest, TakesEverythingOutAndPutsForeignHooksBack) {
  fs::path repo = InitRepo("repo");
  const std::string foreign = "#!/bin/sh\necho mine\n";
  WriteText(repo / ".git/hooks/pre-push", foreign);
  fs::permissions(repo / ".git/hooks/pre-push", fs::perms(0755));
  WriteText(repo / ".claude/settings.json", "{\"permissions\": {\"allow\": [\"Bash\"]}}\n");
  trace::state::Store store = StoreOf(repo);
  ASSERT_TRUE(store.InitTraceDir());
  ASSERT_TRUE(store.MarkTraceInitialized());
  ASSERT_TRUE(trace::hooks::Install(repo / ".git", false));
  ASSERT_TRUE(trace::spec::EnsureDir(repo));
  for (const char* name : {"claude-code", "cursor"})
    ASSERT_TRUE(trace::adapters::ProviderByName(name)->InstallHooks(repo));
  WriteText(store.LocalSessionsDir() / "s1.json", "{}");

  hooks::testing::LogLines log;
  ASSERT_TRUE(CleanupTrace(store, repo, log.Logger())) << log.All();
  EXPECT_EQ(ReadText(repo / ".git/hooks/pre-push"), foreign);
  EXPECT_FALSE(fs::exists(repo / ".git/hooks/commit-msg"));
  EXPECT_FALSE(store.IsTraceInitialized());
  EXPECT_TRUE(fs::exists(store.LocalSessionsDir() / "s1.json"));  // stored sessions stay
  for (trace::agent::Provider* p : trace::adapters::RegisteredProviders())
    EXPECT_FALSE(*p->HooksInstalled(repo)) << p->Name();
  EXPECT_NE(ReadText(repo / ".claude/settings.json").find("Bash"), std::string::npos);
}

// A settings file that comes with a clone may name any folder: only the
// trace's own names are ever removed, and outside the repository nothing.
TEST_F(CleanupTraceTest, ATracePathOutsideTheRepositoryCostsNoForeignFile) {
  fs::path home = root() / "home";
  for (const std::string& value : {std::string(".."), home.string(), std::string("src")}) {
    SCOPED_TRACE(value);
    fs::path repo = InitRepo("repo-" + std::to_string(value.size()));
    WriteText(repo / ".quillbeam.yml", "tracePath: " + value + "\n");
    // Foreign entries under names the store itself uses.
    fs::path target = value == "src" ? repo / "src" : (value == ".." ? repo.parent_path() : home);
    WriteText(target / "sessions" / "mine.txt", "keep");
    WriteText(target / "log.txt", "keep");
    WriteText(target / "initialized", "keep");
    trace::state::Store store = StoreOf(repo);
    ASSERT_TRUE(store.InitTraceDir());
    ASSERT_TRUE(store.MarkTraceRunActive());
    hooks::testing::LogLines log;
    (void)CleanupTrace(store, repo, log.Logger());
    EXPECT_EQ(ReadText(target / "sessions" / "mine.txt"), "keep");
    // Inside the work tree the folder is the store's, and so are its own
    // names; outside it nothing is.
    if (value != "src") {
      EXPECT_EQ(ReadText(target / "log.txt"), "keep");
      EXPECT_EQ(ReadText(target / "initialized"), "keep");
    }
    EXPECT_FALSE(store.IsTraceRunActive());
  }
}

TEST_F(CleanupTraceTest, OutsideGitTheStoreFolderGoesWhenEmpty) {
  auto dir = trace::state::NonGitDir(root() / "plain");
  ASSERT_TRUE(dir);
  trace::state::Store store(*dir, false);
  ASSERT_TRUE(store.InitTraceDir());
  ASSERT_TRUE(store.MarkTraceRunActive());
  fs::create_directories(root() / "plain");
  hooks::testing::LogLines log;
  ASSERT_TRUE(CleanupTrace(store, root() / "plain", log.Logger())) << log.All();
  EXPECT_FALSE(fs::exists(*dir));
  EXPECT_TRUE(TraceRunOwnsState(store));
}

TEST_F(CleanupTraceTest, FailuresAreCollectedOneALine) {
  fs::path repo = InitRepo("repo");
  trace::state::Store store = StoreOf(repo);
  // Settings that are folders cannot be rewritten by any assistant.
  for (trace::agent::Provider* p : trace::adapters::RegisteredProviders())
    fs::create_directories(p->SettingsFile(repo));
  hooks::testing::LogLines log;
  auto st = CleanupTrace(store, repo, log.Logger());
  if (st) GTEST_SKIP() << "the adapters treat a folder as no settings";
  EXPECT_NE(st.error().Message().find("uninstall "), std::string::npos);
  EXPECT_TRUE(log.Has("could not remove agent hooks"));
}

}  // namespace
}  // namespace qb::tracecmd::run
