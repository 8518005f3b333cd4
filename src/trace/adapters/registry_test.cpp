#include "trace/adapters/registry.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "trace/adapters/cursor/adapter.h"
#include "trace/adapters/fixture_test.h"

namespace qb::trace::adapters {
namespace {

TEST(Registry, ListOrderAndExactLookup) {
  std::vector<std::string> names;
  for (agent::Provider* p : RegisteredProviders()) names.push_back(p->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"claude-code", "cursor", "opencode", "pi", "codex",
                                             "copilot"}));
  for (const auto& n : names) {
    ASSERT_NE(ProviderByName(n), nullptr);
    EXPECT_EQ(ProviderByName(n)->Name(), n);
  }
  for (const char* n : {"claude", "Claude-Code", "CODEX", ""})
    EXPECT_EQ(ProviderByName(n), nullptr);
}

TEST(Registry, CapabilityTables) {
  struct Row {
    std::string name;
    bool banner, instruction, reminder, shows_messages;
    bool skills, spec_copies, images, tagger, dedup, allow;
  } rows[] = {
      {"claude-code", true, true, true, true, true, true, true, true, false, false},
      {"cursor", false, true, false, false, false, false, false, false, false, true},
      {"opencode", false, true, true, false, true, false, false, false, false, false},
      {"pi", true, true, true, true, true, false, false, false, true, false},
      {"codex", true, true, true, true, true, true, true, false, false, false},
      {"copilot", true, true, false, true, true, true, true, false, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    agent::Provider* p = ProviderByName(r.name);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->SupportsSessionStartBanner(), r.banner);
    EXPECT_EQ(p->SupportsSessionStartInstruction(), r.instruction);
    EXPECT_EQ(p->SupportsPromptReminder(), r.reminder);
    EXPECT_EQ(dynamic_cast<agent::SkillTracker*>(p) != nullptr, r.skills);
    EXPECT_EQ(dynamic_cast<agent::SpecCopyReplacer*>(p) != nullptr, r.spec_copies);
    EXPECT_EQ(dynamic_cast<agent::PastedImageFinder*>(p) != nullptr, r.images);
    EXPECT_EQ(dynamic_cast<agent::ShellCommandTagger*>(p) != nullptr, r.tagger);
    EXPECT_EQ(dynamic_cast<agent::SessionStartInstructionDeduplicator*>(p) != nullptr, r.dedup);
    EXPECT_EQ(dynamic_cast<cursor::Adapter*>(p) != nullptr, r.allow);
    auto shown = p->AnnounceToUser("");
    EXPECT_EQ(!shown && shown.error().Is(agent::ErrAgentCannotShowMessages()), !r.shows_messages);
  }
  const std::map<std::string, std::string> files = {
      {"claude-code", "/r/.claude/settings.json"},
      {"cursor", "/r/.cursor/hooks.json"},
      {"opencode", "/r/.opencode/plugins/quillbeam-trace.ts"},
      {"pi", "/r/.pi/extensions/quillbeam-trace.ts"},
      {"codex", "/r/.codex/hooks.json"},
      {"copilot", "/r/.github/hooks/quillbeam-trace.json"}};
  for (const auto& [name, file] : files) {
    ASSERT_NE(ProviderByName(name), nullptr);
    EXPECT_EQ(ProviderByName(name)->SettingsFile("/r").string(), file);
  }
}

}  // namespace
}  // namespace qb::trace::adapters

namespace qb::trace::adapters {
namespace {

class InstalledEvents : public testing::AdapterFixture {};

// Every event an install writes is one the assistant's published hook
// reference names; an entry for an event the assistant does not have would
// never run, and tracing would silently miss what it was for.
TEST_F(InstalledEvents, AreEventsTheAssistantHas) {
  struct Case {
    std::string provider;
    std::set<std::string> reference;  // the assistant's hook events
    std::set<std::string> installed;
  } const kCases[] = {
      {"claude-code",
       {"PreToolUse", "PostToolUse", "PostToolUseFailure", "PermissionRequest", "Notification",
        "UserPromptSubmit", "Stop", "SubagentStop", "PreCompact", "SessionStart", "SessionEnd"},
       {"SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse", "PostToolUseFailure",
        "SessionEnd"}},
      {"codex",
       {"SessionStart", "PreToolUse", "PermissionRequest", "PostToolUse", "UserPromptSubmit",
        "Stop"},
       {"SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse"}},
      {"cursor",
       {"sessionStart", "sessionEnd", "preToolUse", "postToolUse", "postToolUseFailure",
        "subagentStart", "subagentStop", "beforeShellExecution", "afterShellExecution",
        "beforeMCPExecution", "afterMCPExecution", "beforeReadFile", "afterFileEdit",
        "beforeSubmitPrompt", "preCompact", "stop", "afterAgentResponse", "afterAgentThought"},
       {"sessionStart", "sessionEnd", "afterFileEdit", "preToolUse", "postToolUse"}},
      {"copilot",
       {"sessionStart", "sessionEnd", "userPromptSubmitted", "preToolUse", "postToolUse",
        "errorOccurred"},
       {"sessionStart", "preToolUse", "postToolUse", "sessionEnd"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.provider);
    agent::Provider* p = ProviderByName(c.provider);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->InstallHooks(repo()));
    auto doc = base::Json::parse(testing::ReadText(p->SettingsFile(repo())), nullptr, false);
    ASSERT_TRUE(doc.contains("hooks")) << p->SettingsFile(repo());
    std::set<std::string> installed;
    for (const auto& [event, _] : doc["hooks"].items()) installed.insert(event);
    EXPECT_EQ(installed, c.installed);
    for (const auto& e : installed) EXPECT_TRUE(c.reference.count(e)) << e;
  }
}

}  // namespace
}  // namespace qb::trace::adapters
