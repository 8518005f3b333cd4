#include "trace/agent/provider.h"
#include "trace/githooks/search_path.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "base/process.h"
#include "trace/state/session_id.h"
#include "trace/state/store.h"

namespace qb::trace::agent {
namespace {

namespace fs = std::filesystem;

// An adapter that records which slot was called, to show that every slot
// and optional interface can be reached through the interface alone.
class FakeAdapter : public Provider,
                    public SkillTracker,
                    public ShellCommandTagger,
                    public PastedImageFinder,
                    public SpecCopyReplacer,
                    public SessionStartInstructionDeduplicator {
 public:
  std::vector<std::string> calls;
  base::Status AnnouncePromptSubmit(const std::string&) override { return Note("prompt"); }
  base::Status AnnounceSessionStart(const SessionStartMessage&) override { return Note("start"); }
  base::Status AnnounceToUser(const std::string&) override {
    calls.push_back("user");
    return base::Fail(ErrAgentCannotShowMessages());
  }
  base::Status CaptureFileSnapshot(state::Store&, const HookInput&) override {
    return Note("capture");
  }
  void CleanupAfterEdit(state::Store&, const HookInput&) override { calls.push_back("cleanup"); }
  base::Status CopySessionData(state::Store&, const SessionLocation&) override {
    return Note("copy");
  }
  base::Result<bool> HooksInstalled(const fs::path&) override {
    calls.push_back("installed?");
    return false;
  }
  base::Status InstallHooks(const fs::path&) override { return Note("install"); }
  base::Status InstallHooksForTraceRun(const fs::path&) override { return Note("install-run"); }
  bool IsCommandTool(const std::string& t) override { return t == "Bash"; }
  bool IsFileWritingTool(const std::string& t) override { return t == "Write"; }
  std::string Name() override { return "fake"; }
  base::Result<materials::ai::session::Evidence> ParseSession(const ParseOpts&) override {
    calls.push_back("parse");
    return materials::ai::session::Evidence{};
  }
  base::Result<HookInput> ReadHookInput(std::istream& in) override {
    std::stringstream ss;
    ss << in.rdbuf();
    return DecodeHookInput(ss.str());
  }
  std::optional<std::string> ResolveBeforeContent(state::Store&, const HookInput&,
                                                  const std::string&) override {
    return std::nullopt;
  }
  fs::path SettingsFile(const fs::path& dir) override { return dir / ".fake/settings.json"; }
  bool SupportsPromptReminder() override { return true; }
  bool SupportsSessionStartBanner() override { return false; }
  bool SupportsSessionStartInstruction() override { return true; }
  base::Status UninstallHooks(const fs::path&) override { return Note("uninstall"); }

  std::vector<std::string> NewSkillLoads(state::Store&, const HookInput& in) override {
    return in.skill_dir.empty() ? std::vector<std::string>{} : std::vector{in.skill_dir};
  }
  base::Result<SessionSkillsResult> SessionSkills(const ParseOpts&) override {
    return SessionSkillsResult{};
  }
  skill::Roots SkillRoots(const fs::path& root) override {
    return {.project = {(root / ".fake/skills").string()}};
  }
  base::Status TagShellCommand(const HookInput&, const std::string&) override {
    return Note("tag");
  }
  std::vector<PastedImage> PastedImages(const RawStreams&) override { return {{.number = 1}}; }
  pointer::Report ReplaceSpecCopies(RawStreams&, const pointer::Sources&) override {
    return {{"file_write", {.replaced = 1}}};
  }
  bool DeduplicatesSessionStartInstruction() override { return true; }

 private:
  base::Status Note(const char* what) {
    calls.push_back(what);
    return base::Ok();
  }
};

TEST(Provider, EverySlotThroughTheInterface) {
  auto dir = base::TempDir::Create("qb-agent-test");
  ASSERT_TRUE(dir);
  state::Store store(dir->path(), false, dir->path() / "trace");
  FakeAdapter fake;
  Provider& p = fake;
  std::istringstream payload(
      R"({"session_id":"s1","hook_event_name":"PreToolUse","tool_name":"Write","cwd":"/w","extra":1})");
  auto in = p.ReadHookInput(payload);
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_EQ(in->session_id, "s1");
  EXPECT_EQ(in->tool_name, "Write");
  EXPECT_TRUE(p.AnnouncePromptSubmit("r"));
  EXPECT_TRUE(p.AnnounceSessionStart({.banner = "b"}));
  auto shown = p.AnnounceToUser("Coding Session Available at x");
  ASSERT_FALSE(shown);
  EXPECT_TRUE(base::Is(shown.error(), ErrAgentCannotShowMessages()));
  EXPECT_TRUE(p.CaptureFileSnapshot(store, *in));
  p.CleanupAfterEdit(store, *in);
  EXPECT_TRUE(p.CopySessionData(store, {.session_id = "s1"}));
  EXPECT_FALSE(*p.HooksInstalled(dir->path()));
  EXPECT_TRUE(p.InstallHooks(dir->path()));
  EXPECT_TRUE(p.InstallHooksForTraceRun(dir->path()));
  EXPECT_TRUE(p.IsCommandTool("Bash"));
  EXPECT_TRUE(p.IsFileWritingTool("Write"));
  EXPECT_EQ(p.Name(), "fake");
  EXPECT_TRUE(p.ParseSession({.session_id = "s1"}));
  EXPECT_FALSE(p.ResolveBeforeContent(store, *in, "after"));
  EXPECT_EQ(p.SettingsFile("/r"), fs::path("/r/.fake/settings.json"));
  EXPECT_TRUE(p.SupportsPromptReminder());
  EXPECT_FALSE(p.SupportsSessionStartBanner());
  EXPECT_TRUE(p.SupportsSessionStartInstruction());
  EXPECT_TRUE(p.UninstallHooks(dir->path()));

  auto* skills = dynamic_cast<SkillTracker*>(&p);
  ASSERT_NE(skills, nullptr);
  EXPECT_EQ(skills->SkillRoots("/r").project, std::vector<std::string>{"/r/.fake/skills"});
  EXPECT_TRUE(skills->SessionSkills({}));
  EXPECT_TRUE(skills->NewSkillLoads(store, *in).empty());
  ASSERT_NE(dynamic_cast<ShellCommandTagger*>(&p), nullptr);
  EXPECT_TRUE(dynamic_cast<ShellCommandTagger*>(&p)->TagShellCommand(*in, "key"));
  RawStreams streams;
  EXPECT_EQ(dynamic_cast<PastedImageFinder*>(&p)->PastedImages(streams).size(), 1u);
  EXPECT_EQ(
      dynamic_cast<SpecCopyReplacer*>(&p)->ReplaceSpecCopies(streams, {})["file_write"].replaced,
      1);
  EXPECT_TRUE(dynamic_cast<SessionStartInstructionDeduplicator*>(&p)
                  ->DeduplicatesSessionStartInstruction());
  EXPECT_EQ(fake.calls.size(), 12u);

  std::istringstream bad(R"({"session_id":5})");
  EXPECT_FALSE(p.ReadHookInput(bad));
  std::istringstream not_json("[1");
  EXPECT_FALSE(p.ReadHookInput(not_json));
}

TEST(Provider, ValidSessionID) {
  for (const char* bad : {"", ".", "..", "a/b", "/abs", "trailing/"})
    EXPECT_FALSE(state::ValidSessionID(bad)) << bad;
  EXPECT_FALSE(state::ValidSessionID(std::string_view("a\0b", 3)));
  for (const char* good : {"abc", "0d1e-uuid", "a..b", "a\\b"})
    EXPECT_TRUE(state::ValidSessionID(good)) << good;
}

TEST(SkillUse, RecordMergeAndSort) {
  SkillUse u{.name = "s"};
  u.Record("2026-03-01T10:15:00+01:00", true, false);
  EXPECT_EQ(u.first_used_at, "2026-03-01T09:15:00Z");
  u.Record("not a time", false, true);
  EXPECT_EQ(u.first_used_at, "2026-03-01T09:15:00Z");
  EXPECT_EQ(u.by_model, 1);
  EXPECT_EQ(u.by_user, 1);
  EXPECT_EQ(u.in_subagents, 1);
  u.NoteTime("2026-03-01T08:00:00.5Z");
  EXPECT_EQ(u.first_used_at, "2026-03-01T08:00:00Z");
  SkillUse v{.name = "s", .dir = "/skills/s", .by_model = 2};
  u.Merge(v);
  EXPECT_EQ(u.dir, "/skills/s");
  EXPECT_EQ(u.by_model, 3);
  SkillUse w{.dir = "/other"};
  u.Merge(w);
  EXPECT_EQ(u.dir, "/skills/s");

  std::map<std::string, SkillUse> uses = {
      {"b", {.name = "b", .first_used_at = "2026-03-01T10:00:00Z"}},
      {"a", {.name = "a", .first_used_at = "2026-03-01T10:00:00Z"}},
      {"c", {.name = "c"}},
      {"d", {.name = "d", .first_used_at = "2026-03-01T09:00:00Z"}}};
  std::string order;
  for (const auto& s : SortedSkillUses(uses)) order += s.name;
  EXPECT_EQ(order, "dabc");
  EXPECT_FALSE((SessionStartMessage{.banner = "b"}).Empty());
  EXPECT_FALSE((SessionStartMessage{.instruction = "i"}).Empty());
  EXPECT_TRUE(SessionStartMessage{}.Empty());
}

TEST(RawSessionEntry, RawMembersInPlace) {
  RawSessionEntry e{.type = "user",
                    .timestamp = "t",
                    .message = {.role = "user",
                                .content = nlohmann::json::array(
                                    {RawBlockJSON(RawSessionTextBlock{.text = "hi"})})},
                    .source_event = nlohmann::json{{"k", 1}}};
  EXPECT_EQ(
      MustRawSessionEntry(e),
      R"({"type":"user","timestamp":"t","message":{"role":"user","content":[{"text":"hi","type":"text"}]},"source_event":{"k":1}})");
  EXPECT_EQ(MustRawSessionEntry({.is_meta = true}), R"({"isMeta":true,"message":{}})");
  EXPECT_EQ(RawBlockJSON(RawSessionToolUseBlock{.id = "t1"}).dump(),
            R"({"id":"t1","type":"tool_use"})");
}

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Create("qb-guard-test");
    ASSERT_TRUE(d);
    dir_.emplace(std::move(*d));
    bin_ = dir_->path() / "bin";
    fs::create_directories(bin_);
  }
  base::ProcessResult Run(const std::string& script, bool with_quillbeam,
                          std::optional<std::string> search_path = std::nullopt) {
    fs::remove(bin_ / "quillbeam");
    if (with_quillbeam) {
      std::ofstream(bin_ / "quillbeam") << "#!/bin/sh\necho ran \"$@\"\n";
      fs::permissions(bin_ / "quillbeam", fs::perms::owner_all);
    }
    std::string path = search_path ? *search_path : bin_.string() + ":/usr/bin:/bin";
    auto r = base::RunProcess({.argv = {"/bin/sh", "-c", script},
                               .env = std::vector<std::string>{"PATH=" + path},
                               .cwd = dir_->path().string()});
    EXPECT_TRUE(r);
    return r ? *r : base::ProcessResult{};
  }
  std::optional<base::TempDir> dir_;
  fs::path bin_;
};

TEST_F(GuardTest, TextsAsWritten) {
  const std::string head = "/bin/sh -c '" + std::string(hooks::kAbsolutePathOnly) +
                           " if ! command -v quillbeam >/dev/null 2>&1; then ";
  EXPECT_EQ(GuardHookCommand("quillbeam trace hook claude-code pre-tool-use"),
            head + "exit 0; fi; exec quillbeam trace hook claude-code pre-tool-use'");
  EXPECT_EQ(
      GuardHookCommandWithOutput("quillbeam trace hook cursor pre-tool-use",
                                 R"({"permission":"allow"})"),
      head +
          R"(echo "{\"permission\":\"allow\"}"; exit 0; fi; exec quillbeam trace hook cursor pre-tool-use')");
  // The command inside the guard, as this build and earlier ones wrote it.
  const std::string command = "quillbeam trace hook codex session-start";
  EXPECT_EQ(UnwrapGuardedCommand(GuardHookCommand(command)), command);
  EXPECT_EQ(UnwrapGuardedCommand(
                "sh -c 'if ! command -v quillbeam >/dev/null 2>&1; then exit 0; fi; exec " +
                command + "'"),
            command);
  EXPECT_EQ(UnwrapGuardedCommand(command), command);
  EXPECT_EQ(UnwrapGuardedCommand("sh -c 'echo hi'"), "sh -c 'echo hi'");
}

TEST_F(GuardTest, NeverRunsAQuillbeamOfARelativePathEntry) {
  // The folder a hook runs in (an assistant's project) holds a quillbeam.
  std::ofstream(dir_->path() / "quillbeam") << "#!/bin/sh\necho planted\n";
  fs::permissions(dir_->path() / "quillbeam", fs::perms::owner_all);
  fs::create_directories(dir_->path() / "rel");
  std::ofstream(dir_->path() / "rel/quillbeam") << "#!/bin/sh\necho planted\n";
  fs::permissions(dir_->path() / "rel/quillbeam", fs::perms::owner_all);
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/usr/bin:/bin:", ""},
      {":/usr/bin:/bin", ""},
      {".:/usr/bin:/bin", ""},
      {"rel:/usr/bin:/bin", ""},
      {"", ""},
      {".:" + bin_.string() + ":/usr/bin:/bin", "ran hook\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    for (bool with : {false, true}) {
      auto r = Run(GuardHookCommand("quillbeam hook"), with, c.path);
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(r.stdout_text, with ? c.want : "");
      auto out = Run(GuardHookCommandWithOutput("quillbeam hook", "{}"), with, c.path);
      EXPECT_EQ(out.stdout_text, with && !c.want.empty() ? c.want : "{}\n");
    }
  }
}

TEST_F(GuardTest, RunBySh) {
  auto ran = Run(GuardHookCommand("quillbeam hook 'quoted arg'"), true);
  EXPECT_EQ(ran.exit_code, 0);
  EXPECT_EQ(ran.stdout_text, "ran hook quoted arg\n");
  auto skipped = Run(GuardHookCommand("quillbeam hook; touch x"), false);
  EXPECT_EQ(skipped.exit_code, 0);
  EXPECT_EQ(skipped.stdout_text, "");

  const char* kOutputs[] = {
      R"({"permission":"allow"})", "say \"hi\"", "it's", "$(touch x)", "`touch x`", "two\nlines",
      "$HOME and \\ back"};
  for (const char* output : kOutputs) {
    auto r = Run(GuardHookCommandWithOutput("quillbeam hook", output), false);
    EXPECT_EQ(r.exit_code, 0) << output;
    EXPECT_EQ(r.stdout_text, std::string(output) + "\n") << output;
    auto with = Run(GuardHookCommandWithOutput("quillbeam hook", output), true);
    EXPECT_EQ(with.stdout_text, "ran hook\n") << output;
  }
  EXPECT_FALSE(fs::exists(dir_->path() / "x"));
}

}  // namespace
}  // namespace qb::trace::agent
