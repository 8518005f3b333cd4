/*
 * Runs the adapter's install, uninstall and installed check against real settings files in the
 * fixture's repository, then reads the files back. Most tests write a starting file, make the call
 * and compare either the parsed tree or the exact text, since layout, number spelling and file
 * mode matter as much as content. Together they pin down that the user's handlers and keys
 * survive, that an unchanged install does not write, and that a file that fails to parse keeps its
 * bytes.
 */
#include "trace/adapters/claudecode/hooks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "trace/adapters/claudecode/adapter.h"
#include "trace/adapters/fixture_test.h"
#include "trace/adapters/json/config_file.h"
#include "trace/agent/provider.h"

namespace qb::trace::adapters::claudecode {
namespace {

namespace fs = std::filesystem;

using testing::ModeOf;
using testing::ReadText;
using testing::WriteText;

// Holds one adapter per test; the settings path is worked out from the fixture's repository on
// each call.
class ClaudeHooks : public testing::AdapterFixture {
 protected:
  fs::path settings() { return repo() / ".claude" / "settings.json"; }
  Adapter claude_;
};

// A relative path, so the tests must run from the folder that holds testdata.
const char* GoldenPath() { return "testdata/claude-settings.json"; }

// Compares the whole file with the golden text, so a change to the events, their order, a matcher
// or the guard needs a new golden file.
TEST_F(ClaudeHooks, FreshInstallMatchesGoldenAndSecondInstallDoesNotWrite) {
  ASSERT_TRUE(claude_.InstallHooks(repo()));
  EXPECT_EQ(ReadText(settings()), ReadText(GoldenPath()));
  // A file the install creates is readable by its owner only, while the folder made for it gets
  // the usual 0755.
  EXPECT_EQ(ModeOf(settings()), 0600);
  EXPECT_EQ(ModeOf(settings().parent_path()), 0755);
  struct stat before, after;
  ASSERT_EQ(::stat(settings().c_str(), &before), 0);
  ASSERT_TRUE(claude_.InstallHooks(repo()));
  ASSERT_EQ(::stat(settings().c_str(), &after), 0);
  // The inode would differ if the file had been replaced by a new one, the modification time if it
  // had been rewritten in place; both are needed to show that no write took place.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_TRUE(*claude_.HooksInstalled(repo()));
}

TEST_F(ClaudeHooks, TraceRunInstallLeavesOutSessionEnd) {
  ASSERT_TRUE(claude_.InstallHooksForTraceRun(repo()));
  std::string text = ReadText(settings());
  EXPECT_EQ(text.find("SessionEnd"), std::string::npos);
  // Shows that the install did write events, without which the check above would pass on an empty
  // file.
  EXPECT_NE(text.find("SessionStart"), std::string::npos);
}

// The unguarded form, as it stands in the starting files; install must recognise it and turn it
// into the guarded one.
const std::string kBare = "quillbeam trace hook claude pre-tool-use";

// Covers the three ways an existing trace handler is updated: inside a shared entry, moved out of
// a shared entry, and in an entry of its own.
TEST_F(ClaudeHooks, EditsOfUserFiles) {
  const std::string guarded = agent::GuardHookCommand(kBare);
  struct Case {
    std::string name, before;
    // Checks on the "PreToolUse" list after install.
    std::function<void(const base::JsonObject&)> check;
  };
  // Returns a copy of the list; a missing event makes at() throw, which fails the test.
  auto pre = [](const base::JsonObject& doc) {
    return *doc.at("hooks").Object()->at("PreToolUse").Array();
  };
  std::vector<Case> cases = {
      {"shared entry, same matcher: only the trace command is rewritten",
       R"({"hooks":{"PreToolUse":[{"matcher":"Edit|Write|MultiEdit|NotebookEdit|Bash","hooks":[
           {"type":"command","command":"quillbeam trace hook claude pre-tool-use","timeout":5},
           {"type":"command","command":"my-linter"}]}]}})",
       [&](const base::JsonObject& doc) {
         auto list = pre(doc);
         ASSERT_EQ(list.size(), 1u);
         auto hs = *list[0].Object()->at("hooks").Array();
         // Both handlers keep their order, and the timeout on the trace's handler shows that it
         // was edited and not rebuilt.
         ASSERT_EQ(hs.size(), 2u);
         EXPECT_EQ(*hs[0].Object()->at("command").String(), guarded);
         EXPECT_TRUE(hs[0].Object()->contains("timeout"));
         EXPECT_EQ(*hs[1].Object()->at("command").String(), "my-linter");
       }},
      {"shared entry, other matcher: the user's handler stays alone, a new entry follows",
       R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[
           {"type":"command","command":"quillbeam trace hook claude pre-tool-use"},
           {"type":"command","command":"my-linter"}]}]}})",
       [&](const base::JsonObject& doc) {
         auto list = pre(doc);
         // The old entry matched only "Bash", and widening it would run my-linter on file edits
         // too, so the trace's handler goes to a second entry with the full matcher.
         ASSERT_EQ(list.size(), 2u);
         auto first = *list[0].Object()->at("hooks").Array();
         ASSERT_EQ(first.size(), 1u);
         EXPECT_EQ(*first[0].Object()->at("command").String(), "my-linter");
         EXPECT_EQ(*list[1].Object()->at("matcher").String(), ToolMatcher());
       }},
      {"an entry holding only an old trace handler is replaced in its place",
       R"({"hooks":{"PreToolUse":[{"matcher":"x","extra":1,"hooks":[
           {"type":"command","command":"quillbeam trace hook claude pre-tool-use"}]},
           {"hooks":[{"type":"command","command":"other"}]}]}})",
       [&](const base::JsonObject& doc) {
         auto list = pre(doc);
         ASSERT_EQ(list.size(), 2u);
         // The entry was rebuilt, which drops its extra key, yet it stays at index 0, ahead of the
         // user's entry.
         EXPECT_FALSE(list[0].Object()->contains("extra"));
         EXPECT_EQ(*list[0].Object()->at("matcher").String(), ToolMatcher());
         EXPECT_EQ(*(*list[1].Object()->at("hooks").Array())[0].Object()->at("command").String(),
                   "other");
       }},
  };
  // Each case overwrites the same settings file, so none depends on the result of the one before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(settings(), c.before);
    ASSERT_TRUE(claude_.InstallHooks(repo()));
    auto doc = json::ReadObjectFile(settings());
    ASSERT_TRUE(doc) << doc.error().Message();
    c.check(*doc);
  }
}

// Three starting points: a file with only trace entries, one entry shared with a user's handler,
// and a user key beside trace hooks.
TEST_F(ClaudeHooks, UninstallRemovesOnlyTheTracesEntries) {
  ASSERT_TRUE(claude_.InstallHooks(repo()));
  ASSERT_TRUE(claude_.UninstallHooks(repo()));
  // Nothing is left in the document after the removal, so the file goes, but its folder stays.
  EXPECT_FALSE(fs::exists(settings()));
  EXPECT_TRUE(fs::is_directory(settings().parent_path()));

  WriteText(settings(), R"({"model":"x","hooks":{"SessionEnd":[{"hooks":[
      {"type":"command","command":"quillbeam trace hook claude session-end"},
      {"type":"command","command":"keep-me"}]}]}})");
  // A single event with an unguarded command already counts as installed.
  ASSERT_TRUE(*claude_.HooksInstalled(repo()));
  ASSERT_TRUE(claude_.UninstallHooks(repo()));
  auto doc = *json::ReadObjectFile(settings());
  EXPECT_TRUE(doc.contains("model"));
  auto list = *doc.at("hooks").Object()->at("SessionEnd").Array();
  ASSERT_EQ(list.size(), 1u);
  auto hs = *list[0].Object()->at("hooks").Array();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(*hs[0].Object()->at("command").String(), "keep-me");
  EXPECT_FALSE(*claude_.HooksInstalled(repo()));

  WriteText(settings(), R"({"other":true,"hooks":{"PreToolUse":[{"hooks":[
      {"type":"command","command":"quillbeam trace hook claude pre-tool-use"}]}]}})");
  ASSERT_TRUE(claude_.UninstallHooks(repo()));
  // The emptied event and then the emptied "hooks" object are gone, and the exact text fixes the
  // two-space indent and the final newline.
  EXPECT_EQ(ReadText(settings()), "{\n  \"other\": true\n}\n");
}

// The texts are an array, a cut-off object, an unclosed object with a byte that is not valid
// UTF-8, and a bare string: two are valid JSON, but not objects. Install, uninstall and the
// installed check must all fail.
TEST_F(ClaudeHooks, BadFilesAreNeverWritten) {
  for (std::string text : {"[1,2]", "{\"hooks\":", "{\"a\":\"\xff\"", "\"str\""}) {
    SCOPED_TRACE(text);
    WriteText(settings(), text);
    auto i = claude_.InstallHooks(repo());
    ASSERT_FALSE(i);
    EXPECT_TRUE(i.error().Message().starts_with("parse " + settings().string() + ": "))
        << i.error().Message();
    EXPECT_FALSE(claude_.UninstallHooks(repo()));
    EXPECT_FALSE(claude_.HooksInstalled(repo()));
    // The comparison is byte for byte, after all three calls.
    EXPECT_EQ(ReadText(settings()), text);
  }
}

// 9007199254740993 is 2^53 + 1, which a double cannot hold: it would come back as
// 9007199254740992. Likewise 1.50 would be printed as 1.5, so numbers must keep their written
// text. "Stop" is not one of the trace's events, and its empty list must outlive both calls.
TEST_F(ClaudeHooks, NumbersAndUserKeysSurvive) {
  WriteText(settings(), R"({"big":9007199254740993,"f":1.50,"hooks":{"Stop":[]}})");
  ASSERT_TRUE(claude_.InstallHooks(repo()));
  std::string text = ReadText(settings());
  EXPECT_NE(text.find("9007199254740993"), std::string::npos);
  EXPECT_NE(text.find("1.50"), std::string::npos);
  EXPECT_NE(text.find("\"Stop\": []"), std::string::npos);
  ASSERT_TRUE(claude_.UninstallHooks(repo()));
  text = ReadText(settings());
  EXPECT_NE(text.find("9007199254740993"), std::string::npos);
  EXPECT_NE(text.find("\"Stop\": []"), std::string::npos);
}

TEST_F(ClaudeHooks, KeepsModeAndReplacesALinkInsteadOfWritingThroughIt) {
  WriteText(settings(), "{}");
  fs::permissions(settings(), fs::perms(0640));
  ASSERT_TRUE(claude_.InstallHooks(repo()));
  // An existing file keeps its own mode; 0600 is for new files.
  EXPECT_EQ(ModeOf(settings()), 0640);

  fs::remove(settings());
  WriteText(root() / "elsewhere.json", "{}");
  fs::create_symlink(root() / "elsewhere.json", settings());
  ASSERT_TRUE(claude_.InstallHooks(repo()));
  // The link gives way to a regular file and its target still reads {}, so an install never
  // changes a file outside the project through a link.
  EXPECT_FALSE(fs::is_symlink(settings()));
  EXPECT_EQ(ReadText(root() / "elsewhere.json"), "{}");
}

}  // namespace
}  // namespace qb::trace::adapters::claudecode
