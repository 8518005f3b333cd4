#include "tracecmd/init/providers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "trace/adapters/registry.h"
#include "tracecmd/init/scripted_prompter_test.h"

namespace qb::tracecmd::init {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

TEST(ResolveTraceProvidersTest, Cases) {
  struct Case {
    const char* name;
    TraceProviderFlags flags;
    bool can_prompt;
    Names configured;
    std::vector<Names> picks;
    Names want;
    std::string error;
    Names ticked;  // shown pre-ticked when asked
  };
  const std::vector<Case> cases = {
      {.name = "flags in the fixed order, whatever the command line",
       .flags = {.claude = true, .copilot = true},
       .can_prompt = true,
       .want = {"claude-code", "copilot"}},
      {.name = "no flags and no terminal: Claude Code even where Cursor is set up",
       .can_prompt = false,
       .configured = {"cursor"},
       .want = {"claude-code"}},
      {.name = "on a terminal the configured ones are ticked, not Claude Code",
       .can_prompt = true,
       .configured = {"cursor", "codex"},
       .picks = {{"cursor", "codex"}},
       .want = {"cursor", "codex"},
       .ticked = {"cursor", "codex"}},
      {.name = "first run: Claude Code ticked",
       .can_prompt = true,
       .picks = {{"pi"}},
       .want = {"pi"},
       .ticked = {"claude-code"}},
      {.name = "an empty choice",
       .can_prompt = true,
       .picks = {{}},
       .error = "select at least one harness to trace",
       .ticked = {"claude-code"}},
      {.name = "abort", .can_prompt = true, .error = "aborted", .ticked = {"claude-code"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPrompter p({}, c.picks);
    auto r = ResolveTraceProviders(p, c.flags, c.can_prompt, [&] { return c.configured; });
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    }
    if (c.ticked.empty()) {
      EXPECT_TRUE(p.asked.empty());
      continue;
    }
    ASSERT_EQ(p.asked.size(), 1u);
    EXPECT_EQ(p.asked[0].title, "Harnesses to trace in this repository");
    EXPECT_EQ(p.asked[0].options, TraceProviderNames());
    EXPECT_EQ(p.asked[0].defaults, c.ticked);
  }
}

TEST(NamesOrDefaultTest, EveryFlagHasItsRegistryName) {
  EXPECT_EQ(TraceProviderFlags{}.NamesOrDefault(), Names{"claude-code"});
  TraceProviderFlags all{
      .claude = true, .cursor = true, .opencode = true, .pi = true, .codex = true, .copilot = true};
  Names names = all.NamesOrDefault();
  EXPECT_EQ(names, TraceProviderNames());
  for (const auto& n : names) EXPECT_NE(trace::adapters::ProviderByName(n), nullptr) << n;
}

class ConfiguredTraceProvidersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("qb-configured-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(ConfiguredTraceProvidersTest, InstalledHooksAreFoundAndUnreadableSettingsAreNot) {
  EXPECT_TRUE(ConfiguredTraceProviders(root_, base::Logger()).empty());
  for (const char* name : {"codex", "cursor"}) {
    auto st = trace::adapters::ProviderByName(name)->InstallHooks(root_);
    ASSERT_TRUE(st) << st.error().Message();
  }
  EXPECT_EQ(ConfiguredTraceProviders(root_, base::Logger()), (Names{"cursor", "codex"}));

  // A settings file that is a folder, or broken JSON, is simply not ticked.
  trace::agent::Provider* claude = trace::adapters::ProviderByName("claude-code");
  fs::path settings = claude->SettingsFile(root_);
  fs::create_directories(settings);
  EXPECT_EQ(ConfiguredTraceProviders(root_, base::Logger()), (Names{"cursor", "codex"}));
  fs::remove_all(settings);
  std::ofstream(settings) << "{ not json";
  EXPECT_EQ(ConfiguredTraceProviders(root_, base::Logger()), (Names{"cursor", "codex"}));
}

}  // namespace
}  // namespace qb::tracecmd::init
