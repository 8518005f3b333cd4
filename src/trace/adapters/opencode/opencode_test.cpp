/*
 * Checks the OpenCode adapter from end to end: rendering and managing the plug-in file, decoding
 * hook payloads, writing replies, copying a session's export and parsing it into evidence and
 * skill uses. The parsing tests write an export to the raw session path and let the adapter find
 * it through the session folder and id. The copying tests put a shell script named opencode on
 * PATH, which logs its arguments, so they can check both the command that was run and the file
 * that was kept. PATH, the current folder and other environment variables belong to the whole
 * process, so tests that change them do so for a limited scope.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "trace/adapters/fixture_test.h"
#include "trace/adapters/json/lenient.h"
#include "trace/adapters/json/payload.h"
#include "trace/adapters/opencode/adapter.h"
#include "trace/adapters/opencode/export.h"
#include "trace/state/store.h"

namespace qb::trace::adapters::opencode {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::ScopedEnv;
using testing::WriteText;

class OpenCodePlugin : public testing::AdapterFixture {
 protected:
  // Spelled out here and not taken from SettingsFile, so that a changed location fails the tests.
  fs::path file() { return repo() / ".opencode" / "plugins" / "quillbeam-trace.ts"; }
  Adapter opencode_;
};

TEST_F(OpenCodePlugin, RenderedFormsAndManagedFile) {
  std::string installed = RenderPlugin(true), run = RenderPlugin(false);
  EXPECT_TRUE(installed.starts_with(kPluginMarker));
  // No opening braces left means that every placeholder was filled, in the form with the
  // session-end block and in the one without.
  EXPECT_EQ(installed.find("{{"), std::string::npos);
  EXPECT_EQ(run.find("{{"), std::string::npos);
  EXPECT_NE(installed.find(R"(["edit","write","apply_patch","patch"])"), std::string::npos);
  EXPECT_NE(installed.find(R"(const skillTool: string = "skill";)"), std::string::npos);
  EXPECT_EQ(run.find("session.deleted"), std::string::npos);
  // Searching again from one past the first hit proves that the block went in exactly once.
  size_t first = installed.find("type === \"session.deleted\"");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(installed.find("type === \"session.deleted\"", first + 1), std::string::npos);

  ASSERT_TRUE(opencode_.InstallHooks(repo()));
  EXPECT_EQ(ReadText(file()), installed);
  EXPECT_EQ(testing::ModeOf(file()), 0600);
  // Installing the same text twice must leave the file in place. Writing a temporary file and
  // renaming it over the old one would show as a different inode.
  struct stat a, b;
  ::stat(file().c_str(), &a);
  ASSERT_TRUE(opencode_.InstallHooks(repo()));
  ::stat(file().c_str(), &b);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_TRUE(*opencode_.HooksInstalled(repo()));
  // The text of the two forms differs, so this call must replace the installed file although both
  // carry the marker.
  ASSERT_TRUE(opencode_.InstallHooksForTraceRun(repo()));
  EXPECT_EQ(ReadText(file()), run);
  ASSERT_TRUE(opencode_.UninstallHooks(repo()));
  EXPECT_FALSE(fs::exists(file()));
  // Uninstalling takes the file away but leaves its folder, which may hold other plug-ins.
  EXPECT_TRUE(fs::is_directory(file().parent_path()));
}

// A file without the marker blocks a normal install and survives an uninstall, but gives way to a
// trace run.
TEST_F(OpenCodePlugin, UnmanagedFileIsTheUsers) {
  WriteText(file(), "export default {}\n");
  auto s = opencode_.InstallHooks(repo());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "install OpenCode plugin: existing file is not managed by Quillbeam");
  EXPECT_FALSE(*opencode_.HooksInstalled(repo()));
  // Uninstalling reports success here although it removes nothing, so callers can't read success
  // as proof that a file was deleted.
  ASSERT_TRUE(opencode_.UninstallHooks(repo()));
  EXPECT_EQ(ReadText(file()), "export default {}\n");
  ASSERT_TRUE(opencode_.InstallHooksForTraceRun(repo()));
  EXPECT_EQ(ReadText(file()), RenderPlugin(false));
  // The path must be free first, because create_symlink fails on an existing one.
  fs::remove(file());
  // Nothing was created at the link's target. A check that followed the link would find no file
  // and go on to install, so the expected error shows that the path itself is examined.
  fs::create_symlink(root() / "x.ts", file());
  s = opencode_.InstallHooks(repo());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "install OpenCode plugin: existing path is not a regular file");
}

TEST(OpenCodeInput, PayloadsAndReplies) {
  // "Session_ID" checks that keys are matched without regard to case, and the file URL with its
  // closing slash must come out as the plain path /opt/skills/x.
  auto in = DecodeHookInput(
      R"({"Session_ID":"s","hook_event_name":"tool.execute.after","tool_name":"skill",
          "skill_dir":"file:///opt/skills/x/","file_path":"/w/a.txt","tool_use_id":"c","command":"ls"})");
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_EQ(in->session_id, "s");
  EXPECT_EQ(in->skill_dir, "/opt/skills/x");
  EXPECT_EQ(in->file_path, "/w/a.txt");
  EXPECT_EQ(in->tool_use_id, "c");
  Adapter opencode;
  // The store is given a path that is not meant to exist, as the skill load should follow from the
  // payload alone.
  state::Store unused("/nonexistent/.git", true);
  EXPECT_EQ(opencode.NewSkillLoads(unused, *in), std::vector<std::string>{"/opt/skills/x"});
  in = DecodeHookInput(R"({"file_path":"src/a.txt","skill_dir":"rel/dir","tool_name":"skill"})");
  ASSERT_TRUE(in);
  // The relative file path is completed with the current folder, but the relative skill folder is
  // dropped. With no folder left, the skill call below yields no load.
  EXPECT_EQ(in->file_path, (fs::current_path() / "src/a.txt").string());
  EXPECT_EQ(in->skill_dir, "");
  EXPECT_TRUE(opencode.NewSkillLoads(unused, *in).empty());
  EXPECT_FALSE(opencode.IsFileWritingTool("Edit"));
  EXPECT_TRUE(opencode.IsCommandTool("shell"));

  // The text is well-formed JSON, 17 bytes over the limit (15 before the value and 2 after it), so
  // its size is what must make the read fail.
  std::string big = R"({"session_id":")" + std::string(json::kHookPayloadLimit, 'a') + "\"}";
  std::istringstream cut(big);
  EXPECT_FALSE(opencode.ReadHookInput(cut));

  std::ostringstream out;
  Adapter replying(out);
  // A banner without an instruction must print nothing, and neither must an empty prompt text; the
  // stream is checked after both calls.
  ASSERT_TRUE(replying.AnnounceSessionStart({.banner = "b", .instruction = ""}));
  ASSERT_TRUE(replying.AnnouncePromptSubmit(""));
  EXPECT_EQ(out.str(), "");
  ASSERT_TRUE(replying.AnnounceSessionStart({.banner = "b", .instruction = "i"}));
  ASSERT_TRUE(replying.AnnouncePromptSubmit("r"));
  EXPECT_EQ(out.str(), "{\"instruction\":\"i\"}\n{\"instruction\":\"r\"}\n");
  // Callers can recognize this failure by its error value, without comparing the message.
  EXPECT_TRUE(replying.AnnounceToUser("x").error().Is(agent::ErrAgentCannotShowMessages()));
}

// The five messages cover different rules. In m2, t2 has not finished, t3 has no tool name, and t4
// names its skill with spaces around it, a relative folder in the metadata and an absolute one in
// the output. m3 has no parts, m4 holds a skill call that failed, and m5 is neither user nor
// assistant. The session has a cost but no token counts, so those must come from the messages.
const char* kV1 = R"({
  "info": {"id": "s1", "slug": "brave-fox", "version": "1.4.3", "cost": 0.123456,
           "time": {"created": 1714555800000, "updated": 1714555865500}},
  "messages": [
    {"info": {"role": "user", "id": "m1", "time": {"created": 1714555800000}},
     "parts": [{"type": "text", "text": "hi"}]},
    {"info": {"role": "assistant", "id": "m2", "modelID": "a", "providerID": "p1",
              "tokens": {"input": 10, "output": 5, "cache": {"read": 2, "write": 1}}, "cost": 9},
     "parts": [{"type": "tool", "id": "t1", "tool": "bash", "state": {"status": "completed", "input": {"command": "ls"}}},
               {"type": "tool", "id": "t2", "tool": "bash", "state": {"status": "running"}},
               {"type": "tool", "id": "t3", "tool": "", "state": {"status": "completed"}},
               {"type": "tool", "id": "t4", "tool": "skill", "state": {"status": "completed",
                 "input": {"id": " lint "}, "metadata": {"dir": "rel"},
                 "output": "Base directory for this skill: /s/lint\nbody"}}]},
    {"info": {"role": "assistant", "id": "m3", "modelID": "b", "providerID": "p2"}, "parts": []},
    {"info": {"role": "assistant", "id": "m4", "modelID": "a"}, "parts": [
               {"type": "tool", "id": "t5", "tool": "skill", "state": {"status": "error", "input": {"name": "x"}}}]},
    {"info": {"role": "system", "id": "m5"}}
  ]
})";

class OpenCodeParse : public testing::AdapterFixture {
 protected:
  // ParseSession is given a folder and an id, not this path, so raw() and opts() must name the
  // same session.
  fs::path raw() { return state::RawSessionPath(store().RawSessionDir(), "s1"); }
  agent::ParseOpts opts() {
    return {.session_dir = store().RawSessionDir().string(), .session_id = "s1"};
  }
  Adapter opencode_;
};

TEST_F(OpenCodeParse, FormOne) {
  WriteText(raw(), kV1);
  auto ev = opencode_.ParseSession(opts());
  ASSERT_TRUE(ev) << ev.error().Message();
  const auto& d = ev->data;
  EXPECT_EQ(d.schema_version, "v1");
  EXPECT_EQ(d.agent.version, "1.4.3");
  EXPECT_EQ(d.session.slug, "brave-fox");
  EXPECT_EQ(d.session.started_at, "2024-05-01T09:30:00Z");
  // The times are 65500 ms apart, which counts as 65 whole seconds.
  EXPECT_EQ(d.session.duration_seconds, 65);
  // The session's 0.123456 is rounded to four decimals, and it takes precedence over the cost of 9
  // on message m2.
  EXPECT_DOUBLE_EQ(d.usage->estimated_cost_usd, 0.1235);
  EXPECT_EQ(d.usage->input_tokens, 10);
  // Input 10 plus output 5; the cache counts, 2 read and 1 written, are not part of the total.
  EXPECT_EQ(d.usage->total_tokens, 15);
  EXPECT_EQ(d.usage->cache_read_input_tokens, 2);
  EXPECT_EQ(d.model->primary, "a");
  EXPECT_EQ(d.model->provider, "p1");
  // m2, m3 and m4 use a, b and a; each model is listed once, in order of first use.
  EXPECT_EQ(d.model->models_used, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(d.conversation->assistant_messages, 3);
  // The user message and three assistant messages make four. The system message is left out here
  // but still has its entry among the five of the raw session below.
  EXPECT_EQ(d.conversation->total_messages, 4);
  ASSERT_EQ(d.tools_used->summary.size(), 3u);
  // Only the completed calls t1, t3 and t4 count; t2 is still running and t5 ended in an error.
  // They fall under three names: bash, unknown and skill.
  EXPECT_EQ(d.tools_used->total_invocations, 3);
  std::vector<base::Json> main;
  for (const auto& m : d.raw_session.at("main")) main.push_back(m.Value());
  ASSERT_EQ(main.size(), 5u);
  EXPECT_EQ(main[0]["timestamp"], "2024-05-01T09:30:00Z");
  EXPECT_EQ(main[1]["message"]["content"].size(), 3u);
  // t2 is left out of the content, so t3 stands at index 1, and its empty tool name is shown as
  // "unknown".
  EXPECT_EQ(main[1]["message"]["content"][1]["name"], "unknown");
  // An empty list of parts leaves the key out and does not produce an empty list.
  EXPECT_FALSE(main[2]["message"].contains("content"));

  auto skills = opencode_.SessionSkills(opts());
  ASSERT_TRUE(skills);
  // t4 is the one use, because the failed t5 does not count. The name is " lint " with its spaces
  // trimmed, and the folder comes from the first line of the output, as the metadata's "rel" is
  // not absolute.
  ASSERT_EQ(skills->uses.size(), 1u);
  EXPECT_EQ(skills->uses[0].name, "lint");
  EXPECT_EQ(skills->uses[0].dir, "/s/lint");
  EXPECT_EQ(skills->uses[0].by_model, 1);
}

TEST_F(OpenCodeParse, FormTwoAndFailures) {
  WriteText(
      raw(),
      R"({"info": {"id": "s1", "location": {"directory": "/w"}, "tokens": {"input": 0, "output": 0},
      "time": {"created": 1714555800000, "updated": 1714555801000}},
    "messages": [
      {"type": "user", "id": "u1", "text": "", "time": {"created": 1714555810000}},
      {"type": "assistant", "id": "a1", "model": {"id": "m", "providerID": "p"},
       "tokens": {"input": 7, "output": 3}, "time": {"created": 1714555811000, "completed": 1714555900000},
       "content": [{"type": "reasoning", "text": "hm"}, {"type": "text", "text": "ok"},
                   {"type": "tool", "id": "t", "name": "skill", "state": {"status": "completed",
                    "input": {"name": "review"}, "metadata": {"directory": "/s/review"}}}]},
      {"type": "compaction", "id": "c1"}]})");
  auto ev = opencode_.ParseSession(opts());
  ASSERT_TRUE(ev) << ev.error().Message();
  const auto& d = ev->data;
  // The assistant message completes 100 seconds after the session began, at 09:31:40, later than
  // the session's own update at 09:30:01. The later of the two ends the session.
  EXPECT_EQ(d.session.ended_at, "2024-05-01T09:31:40Z");
  // A zero recorded for the session is still a recorded value, so the message's 7 must not replace
  // it.
  EXPECT_EQ(d.usage->input_tokens, 0);
  EXPECT_EQ(d.agent.version, "");
  // The compaction entry yields no message, the user's empty text yields no content, and two of
  // the assistant's three content items are kept.
  ASSERT_EQ(d.raw_session.at("main").size(), 2u);
  EXPECT_EQ(d.raw_session.at("main")[0].Value()["message"].contains("content"), false);
  EXPECT_EQ(d.raw_session.at("main")[1].Value()["message"]["content"].size(), 2u);
  auto skills = opencode_.SessionSkills(opts());
  ASSERT_TRUE(skills);
  EXPECT_EQ(skills->uses.at(0).dir, "/s/review");
  // Nothing on the tool call itself gives a time, so the use is dated by its message's creation,
  // 11 seconds after 09:30:00.
  EXPECT_EQ(skills->uses.at(0).first_used_at, "2024-05-01T09:30:11Z");

  // In turn: a token count with a fraction, a cost given as text, a root that is not an object,
  // and broken syntax. All four must fail under the same prefix, and the fraction must not be cut
  // down to 1.
  for (const char* bad : {R"({"messages": [{"info": {"tokens": {"input": 1.5}}}]})",
                          R"({"info": {"cost": "1"}})", "[1]", "{"}) {
    WriteText(raw(), bad);
    auto r = opencode_.ParseSession(opts());
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Message().starts_with("parse export JSON: ")) << r.error().Message();
  }
  // An export that can't be found has its own prefix, which keeps it apart from one that can't be
  // parsed.
  auto r = opencode_.ParseSession(
      {.session_dir = store().RawSessionDir().string(), .session_id = "nope"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("locate opencode export: "));
}

// The export's fields that decide the evidence, or the error.
std::string ExportSummary(const base::Result<Export>& e) {
  if (!e) return e.error().Message();
  std::string roles;
  // The brackets make a message without a role visible as "[]", so a kept but empty message
  // differs from a dropped one.
  for (const Message& m : e->messages) roles += "[" + m.role + "]";
  return fmt::format("v={} slug={} updated={} {}", e->version, e->slug, e->time.updated, roles);
}

// The export is read message by message where its shape allows, and whole
// otherwise: the outcome is the same either way.
TEST(OpenCodeExport, ReadByMessageOrWhole) {
  struct Case {
    // An empty want stands for the JSON parser's own message, which the loop fills in.
    std::string text, want;
  };
  // An exactly spelled name wins over a folded one in either order: "Info" then "info" gives b,
  // "info" then "INFO" gives a. Of two equal names the last counts. Bad messages are reported in
  // list order, so a bad role before a 7 gives the role error, and a 7 before it gives the list
  // error. A null message is kept as an empty one in the older form but dropped in the newer,
  // where the user message's time of 5 also overrides the session's 2.
  const Case kCases[] = {
      {R"({"info":{"version":"1.4.3","slug":"s","time":{"updated":2}},"messages":[null,)"
       R"({"info":{"role":"user"}},{"info":{"role":"assistant"},"parts":[{"type":"text"}]}]})",
       "v=1.4.3 slug=s updated=2 [][user][assistant]"},
      // Messages first, no info, folded or repeated names: read whole.
      {R"({"messages":[{"info":{"role":"user"}}],"info":{"version":"a"}})",
       "v=a slug= updated=0 [user]"},
      {R"({"messages":[{"info":{"role":"user"}}]})", "v= slug= updated=0 [user]"},
      {R"({"Info":{"version":"a"},"info":{"version":"b"},"messages":[]})", "v=b slug= updated=0 "},
      {R"({"info":{"version":"a"},"INFO":{"version":"b"},"messages":[]})", "v=a slug= updated=0 "},
      {R"({"info":{"version":"a"},"messages":[{}],"Messages":[{},{}]})", "v=a slug= updated=0 []"},
      {R"({"info":{"version":"a"},"messages":[{}],"messages":[]})", "v=a slug= updated=0 "},
      // Other members, however nested, are passed over.
      {R"({"x":[{"info":1}],"info":{"version":"v"},"y":{"messages":2},"messages":[[]],"z":null})",
       "parse export JSON: messages: want objects"},
      {R"({"info":{"version":"v"},"messages":null})", "v=v slug= updated=0 "},
      {R"({"info":null,"messages":[{}]})", "v= slug= updated=0 []"},
      {R"({"info":{"version":"v"},"messages":{"a":[1]}})",
       "parse export JSON: messages: want a list"},
      {R"({"info":{"version":"v"},"messages":3})", "parse export JSON: messages: want a list"},
      {R"({"info":"x","messages":[]})", "parse export JSON: info: want an object"},
      {R"({"info":{"id":1},"messages":[{"info":{"role":5}}]})",
       "parse export JSON: id: want a text"},
      {R"({"info":{},"messages":[{"info":{"role":5}},7]})", "parse export JSON: role: want a text"},
      {R"({"info":{},"messages":[7,{"info":{"role":5}}]})",
       "parse export JSON: messages: want objects"},
      // A syntax error after a bad message is the syntax error ("" below).
      {R"({"info":{},"messages":[7],)", ""},
      {R"({"info":{},"messages":[]} [])", ""},
      {"{\"info\":{},\"messages\":[{\"info\":{\"role\":\"\xff\"}}]}",
       "v= slug= updated=0 [\xef\xbf\xbd]"},
      // What some versions print before the export on standard output.
      {"Exporting session: ses_3a1f\n  \r\n"
       R"(  {"info":{"version":"1.0.3"},"messages":[]})",
       "v=1.0.3 slug= updated=0 "},
      {"Exporting session: ses_3a1f\n", ""},
      // 1.1.48 runs the status into the export, pretty-printed or not; an
      // object nested on a line of its own further down is not the export.
      {"Exporting session: ses_3a1f{\n  \"info\": {\n    \"version\": \"1.1.48\"\n  },\n"
       "  \"messages\": [\n    {\n      \"info\": {\"role\": \"user\"}\n    }\n  ]\n}\n",
       "v=1.1.48 slug= updated=0 [user]"},
      {R"(Exporting session: ses_3a1f{"info":{"version":"1.1.48"},"messages":[]})",
       "v=1.1.48 slug= updated=0 "},
      {R"(Exporting session: {x} ses_{}{"info":{"version":"2"},"messages":[]})",
       "v=2 slug= updated=0 "},
      // The newer form.
      {R"({"info":{"location":"x","time":{"created":1,"updated":2}},"messages":[)"
       R"({"type":"user","text":"hi","time":{"created":5}},{"type":"other"},null,)"
       R"({"type":"assistant","content":[{"type":"text","text":"a"},{"type":"tool"}]}]})",
       "v= slug= updated=5 [user][assistant]"},
  };
  for (const Case& c : kCases) {
    std::string want = c.want;
    // Taking the expected text from a parse of the whole input keeps the parser's wording out of
    // the table. It also demands that reading by message reports a syntax error exactly as a whole
    // read does.
    if (want.empty()) want = "parse export JSON: " + json::Parse(c.text).error().Message();
    EXPECT_EQ(ExportSummary(ParseExport(c.text)), want) << c.text;
  }
}

TEST(OpenCodeExport, VersionsAndTimes) {
  // The leading word and the line break must not matter, and text without a number, such as "dev",
  // gives 0.
  EXPECT_EQ(MajorVersion("opencode 2.0.1\n"), 2);
  EXPECT_EQ(MajorVersion("1.4.3"), 1);
  EXPECT_EQ(MajorVersion("dev"), 0);
  EXPECT_EQ(FormatEpochMs(0), "");
  EXPECT_EQ(FormatEpochMs(-5), "");
  // Fractions of a second are cut off, not rounded: 999.9 ms past 09:30:00 stays at 09:30:00.
  EXPECT_EQ(FormatEpochMs(1714555800999.9), "2024-05-01T09:30:00Z");
  // Past the year 2262 a time stands at the last second a count holds.
  EXPECT_EQ(FormatEpochMs(1e300), "2262-04-11T23:47:16Z");
  // Times a thousand, this value still fits a signed 64-bit integer, but times a million it does
  // not. Both this and 1e300 must end at second 9223372036, the last whole one in a 64-bit count
  // of nanoseconds.
  EXPECT_EQ(FormatEpochMs(9223372036853000.0), "2262-04-11T23:47:16Z");
}

// A fake `opencode` on PATH: its version, and the export by the form of
// its arguments, or a failure or a hang when asked.
class OpenCodeCopy : public testing::AdapterFixture {
 protected:
  // Both arguments are shell code, not plain text. The version code has to end in an exit, or a
  // --version call would run on into the export code.
  void Fake(const std::string& version, const std::string& export_body) {
    fs::path bin = root() / "bin";
    WriteText(bin / "opencode",
              "#!/bin/sh\n"
              "echo \"$@\" >> " +
                  (root() / "calls").string() +
                  "\n"
                  "if [ \"$1\" = --version ]; then " +
                  version + "; fi\n" + export_body + "\n");
    fs::permissions(bin / "opencode", fs::perms(0755));
    // emplace destroys the previous ScopedEnv before making the next, so a test may call Fake
    // repeatedly. The system folders stay on PATH for commands such as sleep.
    path_.emplace("PATH", bin.string() + ":/usr/bin:/bin");
  }
  std::string Calls() { return ReadText(root() / "calls"); }
  fs::path raw() { return state::RawSessionPath(store().RawSessionDir(), "s1"); }
  std::optional<ScopedEnv> path_;
  Adapter opencode_;
};

TEST_F(OpenCodeCopy, ArgumentsByVersionAndKeptCopies) {
  Fake("echo opencode 2.0.1; exit 0", "echo '{\"info\":{}}'");
  ASSERT_TRUE(opencode_.CopySessionData(store(), {.session_id = "s1"}));
  // Major version 2 is asked with "session export", version 1 with plain "export", so the version
  // call has to come first.
  EXPECT_EQ(Calls(), "--version\nsession export s1\n");
  EXPECT_EQ(ReadText(raw()), "{\"info\":{}}\n");
  EXPECT_EQ(testing::ModeOf(raw()), 0600);

  // The script appends to its log, so the log is removed before each round whose calls are
  // compared.
  fs::remove(root() / "calls");
  Fake("echo 1.4.3; exit 0", "echo v1");
  ASSERT_TRUE(opencode_.CopySessionData(store(), {.session_id = "s1"}));
  EXPECT_EQ(Calls(), "--version\nexport s1\n");

  fs::remove(root() / "calls");
  // The status line must be gone from the stored copy, whether it ends in a line break, as here,
  // or runs straight into the object, as in the next round.
  Fake("echo 1.0.3; exit 0", "echo 'Exporting session: s1'; echo '{\"info\":{}}'");
  ASSERT_TRUE(opencode_.CopySessionData(store(), {.session_id = "s1"}));
  EXPECT_EQ(ReadText(raw()), "{\"info\":{}}\n");
  Fake("echo 1.1.48; exit 0", "printf 'Exporting session: s1{\"info\":{}}\\n'");
  ASSERT_TRUE(opencode_.CopySessionData(store(), {.session_id = "s1"}));
  EXPECT_EQ(ReadText(raw()), "{\"info\":{}}\n");
  // Stores a known copy for the failing round below. "v1" is not JSON, so copying evidently keeps
  // such output without parsing it.
  Fake("echo 1.4.3; exit 0", "echo v1");
  ASSERT_TRUE(opencode_.CopySessionData(store(), {.session_id = "s1"}));

  fs::remove(root() / "calls");
  // When the version can't be read, the plain "export" form is used. The failed export is still
  // reported as success, and the stored "v1" remains.
  Fake("exit 3", "exit 1");  // a failing export keeps the last good copy
  ASSERT_TRUE(opencode_.CopySessionData(store(), {.session_id = "s1"}));
  EXPECT_EQ(Calls(), "--version\nexport s1\n");
  EXPECT_EQ(ReadText(raw()), "v1\n");

  fs::remove(root() / "calls");
  // An id with a leading dash could be taken for an option. The program is not started at all, not
  // even for its version, so no log appears.
  ASSERT_TRUE(opencode_.CopySessionData(store(), {.session_id = "-x"}));
  EXPECT_FALSE(fs::exists(root() / "calls"));
}

TEST_F(OpenCodeCopy, HangingExportIsKilledAtTheDeadline) {
  // The version call prints nothing, which leads to the plain "export" form that the script tests
  // for. exec puts sleep in the shell's own process, so killing that process leaves no sleep
  // behind.
  Fake("exit 0", "[ \"$1\" = export ] && exec sleep 30");
  opencode_.SetExportDeadline(std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(opencode_.CopySessionData(store(), {.session_id = "s1"}));
  // Five seconds is far above the 300 ms deadline, to allow for a slow machine, and far below the
  // 30 seconds of the sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(fs::exists(raw()));
}

TEST_F(OpenCodeCopy, NotOnAnAbsolutePathEntry) {
  fs::path rel = root() / "relbin";
  WriteText(rel / "opencode", "#!/bin/sh\ntouch " + (root() / "ran").string() + "\n");
  fs::permissions(rel / "opencode", fs::perms(0755));
  fs::path old = fs::current_path();
  // The relative entry leads to the script only from this folder, so without the change the test
  // would pass for the wrong reason.
  fs::current_path(root());
  {
    // One relative entry, one empty entry, which a shell reads as the current folder, and one
    // absolute entry without the program.
    ScopedEnv path("PATH", "relbin::/nonexistent");
    // EXPECT and not ASSERT: a failure here must still reach the line that restores the current
    // folder for the other tests.
    EXPECT_TRUE(opencode_.CopySessionData(store(), {.session_id = "s1"}));
  }
  fs::current_path(old);
  EXPECT_FALSE(fs::exists(root() / "ran"));
}

TEST_F(OpenCodeParse, SkillRoots) {
  {
    // The variable is set but empty, which must count as unset and lead to .config under the home
    // folder.
    ScopedEnv xdg("XDG_CONFIG_HOME", "");
    auto r = opencode_.SkillRoots("/repo");
    EXPECT_EQ(r.project, std::vector<std::string>{"/repo"});
    // Asserted before the first element is read, as indexing an empty list would be undefined.
    ASSERT_EQ(r.user.size(), 4u);
    EXPECT_EQ(r.user[0], (home() / ".config" / "opencode" / "skills").string());
  }
  // Made after the block above has ended, so the two settings of the variable do not overlap; its
  // value now takes the place of .config.
  ScopedEnv xdg("XDG_CONFIG_HOME", "/x");
  EXPECT_EQ(opencode_.SkillRoots("/repo").user[0], "/x/opencode/skills");
}

}  // namespace
}  // namespace qb::trace::adapters::opencode
