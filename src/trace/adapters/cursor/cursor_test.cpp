#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "base/gotext.h"
#include "trace/adapters/cursor/adapter.h"
#include "trace/adapters/cursor/hooks.h"
#include "trace/adapters/fixture_test.h"
#include "trace/adapters/json/config_file.h"
#include "trace/adapters/json/payload.h"
#include "trace/state/store.h"

namespace qb::trace::adapters::cursor {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::WriteText;

class CursorHooks : public testing::AdapterFixture {
 protected:
  fs::path file() { return repo() / ".cursor" / "hooks.json"; }
  Adapter cursor_;
};

TEST_F(CursorHooks, GoldenFileAndStableReinstall) {
  ASSERT_TRUE(cursor_.InstallHooks(repo()));
  EXPECT_EQ(ReadText(file()), ReadText("testdata/cursor-hooks.json"));
  EXPECT_EQ(testing::ModeOf(file()), 0600);
  struct stat a, b;
  ::stat(file().c_str(), &a);
  ASSERT_TRUE(cursor_.InstallHooks(repo()));
  ::stat(file().c_str(), &b);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_TRUE(*cursor_.HooksInstalled(repo()));
  ASSERT_TRUE(cursor_.UninstallHooks(repo()));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(*cursor_.HooksInstalled(repo()));
}

TEST_F(CursorHooks, VersionForeignEntriesAndOldCommands) {
  ASSERT_TRUE(cursor_.InstallHooks(repo()));
  std::string golden = ReadText(file());
  std::string v2 = golden;
  v2.replace(v2.rfind("\"version\": 1"), 12, "\"version\": 2");
  WriteText(file(), v2);
  ASSERT_TRUE(cursor_.InstallHooks(repo()));
  EXPECT_EQ(ReadText(file()), golden);

  WriteText(file(), R"({"version":1.0,"x":12345678901234567890,"hooks":{"sessionStart":[
      {"command":"mine"},{"command":"quillbeam trace hook cursor session-start"},
      {"command":"quillbeam trace hook cursor session-start","timeout":5}]}})");
  ASSERT_TRUE(cursor_.InstallHooks(repo()));
  auto doc = *json::ReadObjectFile(file());
  const auto& start = *doc.at("hooks").Object()->at("sessionStart").Array();
  ASSERT_EQ(start.size(), 3u);
  EXPECT_EQ(*start[0].Object()->at("command").String(), "mine");
  EXPECT_EQ(*start[1].Object()->at("command").String(),
            agent::GuardHookCommand("quillbeam trace hook cursor session-start"));
  EXPECT_EQ(std::get<base::JsonNumber>(start[2].Object()->at("timeout").value).text, "5");
  EXPECT_NE(ReadText(file()).find("\"version\": 1.0"), std::string::npos);
  EXPECT_NE(ReadText(file()).find("12345678901234567890"), std::string::npos);

  ASSERT_TRUE(cursor_.UninstallHooks(repo()));
  doc = *json::ReadObjectFile(file());
  ASSERT_EQ(doc.at("hooks").Object()->size(), 1u);
  EXPECT_EQ(doc.at("hooks").Object()->at("sessionStart").Array()->size(), 1u);
  EXPECT_TRUE(doc.contains("version"));
  EXPECT_TRUE(doc.contains("x"));

  WriteText(file(), "{bad");
  EXPECT_FALSE(cursor_.InstallHooks(repo()));
  EXPECT_FALSE(cursor_.UninstallHooks(repo()));
  EXPECT_FALSE(cursor_.HooksInstalled(repo()));
  EXPECT_EQ(ReadText(file()), "{bad");
}

TEST_F(CursorHooks, TraceRunLeavesSessionEndOut) {
  ASSERT_TRUE(cursor_.InstallHooksForTraceRun(repo()));
  auto doc = *json::ReadObjectFile(file());
  EXPECT_FALSE(doc.at("hooks").Object()->contains("sessionEnd"));
  EXPECT_EQ(doc.at("hooks").Object()->size(), 4u);
}

TEST(CursorInput, PayloadsEditsAndAnswers) {
  auto in = DecodeHookInput(
      R"({"conversation_id":"c","session_id":"s","workspace_roots":["/w"],"cwd":"/c",
          "hook_event_name":"afterFileEdit","tool_name":"Write","file_path":"/w/a",
          "cursor_version":"1.7","model":"m","tool_input":{"command":"ls"},
          "edits":[{"old_string":"one","new_string":"ONE"},{"old_string":"two","new_string":"TWO"}]})");
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_EQ(in->session_id, "c");
  EXPECT_EQ(in->cwd, "/w");
  EXPECT_EQ(in->tool_name, "edit");
  EXPECT_EQ(in->agent_version, "1.7");
  EXPECT_EQ(in->command, "ls");
  ASSERT_EQ(in->edits.size(), 2u);
  Adapter cursor;
  state::Store unused("/nonexistent/.git", true);
  EXPECT_EQ(cursor.ResolveBeforeContent(unused, *in, "ONE TWO"), "one two");
  EXPECT_EQ(cursor.ResolveBeforeContent(unused, {}, "x"), std::nullopt);
  in = DecodeHookInput(R"({"session_id":"s","cwd":"/c","workspace_roots":[]})");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->session_id, "s");
  EXPECT_EQ(in->cwd, "/c");
  EXPECT_FALSE(DecodeHookInput(R"({"edits":{}})"));

  std::ostringstream out;
  Adapter answering(out);
  ASSERT_TRUE(answering.AnnounceSessionStart({.banner = "b", .instruction = ""}));
  EXPECT_EQ(out.str(), "");
  ASSERT_TRUE(answering.AnnounceSessionStart({.banner = "b", .instruction = "do <this>"}));
  ASSERT_TRUE(answering.AllowToolUse());
  EXPECT_EQ(out.str(), "{\"additional_context\":\"do \\u003cthis\\u003e\"}\n{}\n");
  auto shown = answering.AnnounceToUser("x");
  ASSERT_FALSE(shown);
  EXPECT_TRUE(shown.error().Is(agent::ErrAgentCannotShowMessages()));
  EXPECT_TRUE(answering.IsCommandTool("Shell"));
  EXPECT_FALSE(answering.IsCommandTool("shell"));

  std::string big = R"({"session_id":")" + std::string(json::kHookPayloadLimit, 'a') + "\"}";
  std::istringstream cut(big);
  EXPECT_FALSE(cursor.ReadHookInput(cut));
}

class CursorTranscript : public testing::AdapterFixture {
 protected:
  fs::path dir(const std::string& cwd) {
    return home() / ".cursor" / "projects" / ProjectKey(cwd) / "agent-transcripts";
  }
  Adapter cursor_;
};

TEST_F(CursorTranscript, KeysLocationAndCopy) {
  EXPECT_EQ(ProjectKey("/home/me/My Repo.2"), "home-me-My-Repo-2");
  EXPECT_EQ(ProjectKey("C:\\work\\app"), "C-work-app");
  EXPECT_EQ(ProjectKey("/é/x/"), "x");
  fs::path raw = state::RawSessionPath(store().RawSessionDir(), "s1");
  ASSERT_TRUE(cursor_.CopySessionData(store(), {.session_id = "s1", .cwd = "/r"}));
  EXPECT_FALSE(fs::exists(raw));
  auto missing = ResolveSessionJSONL(dir("/r"), "s1");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("cursor transcript for \"s1\" not found in"));
  WriteText(dir("/r") / "s1" / "s1.jsonl", "{}\n");
  ASSERT_TRUE(cursor_.CopySessionData(store(), {.session_id = "s1", .cwd = "/r"}));
  EXPECT_EQ(ReadText(raw), "{}\n");
  WriteText(dir("/r") / "s1.jsonl", "{\"role\":\"user\"}\n");
  ASSERT_TRUE(cursor_.CopySessionData(store(), {.session_id = "s1", .cwd = "/r"}));
  EXPECT_EQ(ReadText(raw), "{\"role\":\"user\"}\n");
  fs::remove(dir("/r") / "s1.jsonl");
  fs::remove(dir("/r") / "s1" / "s1.jsonl");
  ASSERT_EQ(::mkfifo((dir("/r") / "s1.jsonl").c_str(), 0600), 0);
  EXPECT_FALSE(cursor_.CopySessionData(store(), {.session_id = "s1", .cwd = "/r"}));
}

TEST_F(CursorTranscript, Parse) {
  fs::path raw = state::RawSessionPath(store().RawSessionDir(), "s1");
  auto use = [&](const char* n) {
    return R"({"type":"tool_use","name":")" + std::string(n) + "\"}";
  };
  WriteText(raw, R"({"role":"user","message":{"content":[{"type":"text","text":"hi"}]}})"
                 "\n"
                 "\n"
                 R"({"role":"assistant","message":{"content":[)" +
                     use("Read") + "," + use("Read") + "]}}\n" +
                     R"({"role":"assistant","message":{"content":"not a list"}})"
                     "\n" +
                     R"({"role":"assistant","message":{"content":[)" + use("Shell") + "]}}\n" +
                     R"({"role":"user"})"
                     "\n" +
                     R"({"role":"assistant","message":{}})"
                     "\n");
  auto ev = cursor_.ParseSession(
      {.session_dir = store().RawSessionDir().string(), .session_id = "s1", .model = "m"});
  ASSERT_TRUE(ev) << ev.error().Message();
  const auto& d = ev->data;
  EXPECT_EQ(d.schema_version, "v1");
  EXPECT_EQ(d.conversation->user_messages, 2);
  EXPECT_EQ(d.conversation->assistant_messages, 3);
  EXPECT_EQ(d.conversation->total_messages, 5);
  ASSERT_TRUE(d.tools_used);
  EXPECT_EQ(d.tools_used->summary[0].tool_name, "Read");
  EXPECT_EQ(d.tools_used->summary[0].invocation_count, 2);
  EXPECT_EQ(d.tools_used->total_invocations, 3);
  EXPECT_EQ(d.raw_session.at("main").size(), 5u);
  EXPECT_FALSE(d.usage);
  EXPECT_EQ(d.model->provider, "cursor");
  EXPECT_EQ(d.session.started_at.size(), 20u);
  EXPECT_EQ(d.warnings, std::vector<std::string>{"cursor transcripts do not expose token usage; "
                                                 "usage and cost are reported as zero"});
  EXPECT_TRUE(d.session.ended_at.empty());

  // With the session's first hook event, that is the start, and the copy's
  // time, which keeps the transcript's, the end.
  const fs::path source = dir("/r") / "s1.jsonl";
  WriteText(source, R"({"role":"user","message":{"content":[{"type":"text","text":"hi"}]}})"
                    "\n");
  const auto last_change = std::chrono::system_clock::from_time_t(1767261900);  // 10:05:00Z
  const timespec times[2] = {{1767261900, 0}, {1767261900, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
  ASSERT_TRUE(cursor_.CopySessionData(store(), {.session_id = "s1", .cwd = "/r"}));
  ev = cursor_.ParseSession({.session_dir = store().RawSessionDir().string(),
                             .session_id = "s1",
                             .started_at = "2026-01-01T10:00:00Z"});
  ASSERT_TRUE(ev) << ev.error().Message();
  EXPECT_EQ(ev->data.session.started_at, "2026-01-01T10:00:00Z");
  EXPECT_EQ(ev->data.session.ended_at, base::FormatRFC3339(last_change));
  EXPECT_EQ(ev->data.session.duration_seconds, 300);

  WriteText(raw, "");
  ev = cursor_.ParseSession({.session_dir = store().RawSessionDir().string(), .session_id = "s1"});
  ASSERT_TRUE(ev);
  EXPECT_FALSE(ev->data.tools_used);
  EXPECT_TRUE(ev->data.raw_session.at("main").empty());
  ev = cursor_.ParseSession({.session_dir = store().RawSessionDir().string(), .session_id = "s9"});
  ASSERT_FALSE(ev);
  EXPECT_TRUE(ev.error().Message().starts_with("locate cursor transcript: "));
}

}  // namespace
}  // namespace qb::trace::adapters::cursor
