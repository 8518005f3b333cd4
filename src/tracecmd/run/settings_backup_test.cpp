#include "tracecmd/run/settings_backup.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "trace/adapters/registry.h"
#include "tracecmd/hooks/fixture_test.h"

namespace qb::tracecmd::run {
namespace {

using hooks::testing::ReadText;
using hooks::testing::WriteText;
namespace fs = std::filesystem;

class SettingsBackupTest : public hooks::testing::HookFixture {
 protected:
  trace::agent::Provider* claude_ = trace::adapters::ProviderByName("claude-code");
};

TEST_F(SettingsBackupTest, PutBackByteForByteOrRemovedWithTheFoldersMadeForIt) {
  fs::path dir = root() / "work";
  const std::string mine = "{\n  \"permissions\": {\"allow\": [\"Bash\"]}\n}\n";
  WriteText(dir / ".claude/settings.json", mine);
  trace::agent::Provider* opencode = trace::adapters::ProviderByName("opencode");
  hooks::testing::LogLines log;
  auto backups = SnapshotAgentSettings({claude_, opencode}, dir, log.Logger());
  ASSERT_EQ(backups.size(), 2u);
  for (auto* p : {claude_, opencode}) ASSERT_TRUE(p->InstallHooksForTraceRun(dir));
  NoteInstalledSettings(backups);
  EXPECT_TRUE(fs::exists(opencode->SettingsFile(dir)));
  RestoreAgentSettings(backups, dir, log.Logger());
  EXPECT_EQ(ReadText(dir / ".claude/settings.json"), mine);
  EXPECT_FALSE(fs::exists(dir / ".opencode"));
  EXPECT_FALSE(log.Has("WRN")) << log.All();
}

// The user edits the assistant's settings while the run goes on: the edit
// stays, the run's hooks go, and the user is told.
TEST_F(SettingsBackupTest, AFileChangedDuringTheRunKeepsTheUsersChange) {
  fs::path dir = root() / "work";
  WriteText(dir / ".claude/settings.json", "{\"permissions\": {\"allow\": [\"Bash\"]}}\n");
  hooks::testing::LogLines log;
  auto backups = SnapshotAgentSettings({claude_}, dir, log.Logger());
  ASSERT_TRUE(claude_->InstallHooksForTraceRun(dir));
  NoteInstalledSettings(backups);
  auto during = base::Json::parse(ReadText(dir / ".claude/settings.json"));
  during["model"] = "opus";
  WriteText(dir / ".claude/settings.json", during.dump(2));
  RestoreAgentSettings(backups, dir, log.Logger());
  auto after = base::Json::parse(ReadText(dir / ".claude/settings.json"));
  EXPECT_EQ(after["model"], "opus");
  EXPECT_EQ(after["permissions"]["allow"][0], "Bash");
  EXPECT_EQ(ReadText(dir / ".claude/settings.json").find("quillbeam trace hook"),
            std::string::npos);
  EXPECT_TRUE(log.Has(
      "assistant settings changed during the trace run; only the trace hooks were removed"));
}

TEST_F(SettingsBackupTest, AnUnreadableSettingsPathGetsNoBackup) {
  fs::path dir = root() / "work";
  fs::create_directories(dir / ".claude/settings.json");
  hooks::testing::LogLines log;
  auto backups = SnapshotAgentSettings({claude_}, dir, log.Logger());
  EXPECT_TRUE(backups.empty());
  EXPECT_TRUE(log.Has("could not back up agent settings; install will proceed without restore"));
}

}  // namespace
}  // namespace qb::tracecmd::run
