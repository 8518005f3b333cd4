#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <optional>
#include <sstream>

#include "trace/adapters/fixture_test.h"
#include "trace/adapters/json/payload.h"
#include "trace/adapters/pi/adapter.h"
#include "trace/adapters/pi/session.h"
#include "trace/adapters/pi/tree_json.h"
#include "trace/state/store.h"

namespace qb::trace::adapters::pi {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::WriteText;

class PiExtension : public testing::AdapterFixture {
 protected:
  fs::path file() { return repo() / ".pi" / "extensions" / "quillbeam-trace.ts"; }
  Adapter pi_;
};

TEST_F(PiExtension, ManagedFileRules) {
  std::string installed = RenderExtension(true), run = RenderExtension(false);
  EXPECT_TRUE(installed.starts_with(kExtensionMarker));
  EXPECT_EQ(kExtensionMarker.size(), 41u);
  EXPECT_EQ(installed.find("{{"), std::string::npos);
  EXPECT_EQ(run.find("{{"), std::string::npos);
  EXPECT_NE(installed.find("session_shutdown"), std::string::npos);
  EXPECT_EQ(run.find("session_shutdown"), std::string::npos);
  ASSERT_TRUE(pi_.InstallHooks(repo()));
  EXPECT_EQ(ReadText(file()), installed);
  EXPECT_EQ(testing::ModeOf(file()), 0600);
  EXPECT_TRUE(*pi_.HooksInstalled(repo()));
  ASSERT_TRUE(pi_.InstallHooks(repo()));
  ASSERT_TRUE(pi_.UninstallHooks(repo()));
  EXPECT_FALSE(fs::exists(file()));

  struct Case {
    std::string content;
  } unmanaged[] = {{"export default function () {}\n"},
                   {std::string(kExtensionMarker.substr(0, 40))}};
  for (const auto& c : unmanaged) {
    WriteText(file(), c.content);
    auto s = pi_.InstallHooks(repo());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(),
              "install Pi extension: existing file is not managed by Quillbeam");
    EXPECT_FALSE(*pi_.HooksInstalled(repo()));
    ASSERT_TRUE(pi_.UninstallHooks(repo()));
    EXPECT_EQ(ReadText(file()), c.content);
    ASSERT_TRUE(pi_.InstallHooksForTraceRun(repo()));
    EXPECT_EQ(ReadText(file()), run);
  }
  fs::remove(file());
  fs::create_symlink(root() / "elsewhere.ts", file());
  auto s = pi_.InstallHooks(repo());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "install Pi extension: existing path is not a regular file");
  EXPECT_FALSE(*pi_.HooksInstalled(repo()));
  ASSERT_TRUE(pi_.UninstallHooks(repo()));
  EXPECT_TRUE(fs::is_symlink(file()));
}

TEST(PiInput, PayloadsAndReplies) {
  auto in = DecodeHookInput(
      R"({"session_id":"s","cwd":"/w","file_path":"a.txt","tool_failed":true,"tool_use_id":"t","TOOL_NAME":"edit"})");
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_EQ(in->file_path, "/w/a.txt");
  EXPECT_TRUE(in->tool_failed);
  EXPECT_EQ(in->tool_name, "edit");
  EXPECT_FALSE(DecodeHookInput(R"({"tool_failed":"yes"})"));
  std::ostringstream out;
  Adapter pi(out);
  ASSERT_TRUE(pi.AnnounceSessionStart({}));
  ASSERT_TRUE(pi.AnnounceToUser(""));
  EXPECT_EQ(out.str(), "");
  ASSERT_TRUE(pi.AnnounceSessionStart({.banner = "b"}));
  ASSERT_TRUE(pi.AnnouncePromptSubmit("r"));
  ASSERT_TRUE(pi.AnnounceToUser("m"));
  EXPECT_EQ(out.str(), "{\"banner\":\"b\"}\n{\"instruction\":\"r\"}\n{\"message\":\"m\"}\n");
  EXPECT_TRUE(pi.DeduplicatesSessionStartInstruction());
  EXPECT_FALSE(pi.IsCommandTool("read"));
}

std::string Header(const std::string& id = "s1", int version = 3) {
  return R"({"type":"session","version":)" + std::to_string(version) + R"(,"id":")" + id +
         R"(","timestamp":"2026-01-01T00:00:00Z","cwd":"/w"})" + "\n";
}
std::string Entry(const std::string& id, const std::string& parent, const std::string& extra = "",
                  const std::string& ts = "2026-01-01T00:00:10Z") {
  std::string p = parent.empty() ? "null" : "\"" + parent + "\"";
  return R"({"type":"message","id":")" + id + R"(","parentId":)" + p + R"(,"timestamp":")" + ts +
         "\"" + extra + "}\n";
}
std::string Assistant(const std::string& usage, const std::string& model = "m") {
  return R"(,"message":{"role":"assistant","model":")" + model + R"(","provider":"p","usage":)" +
         usage + R"(,"content":[{"type":"toolCall","name":"bash"}]})";
}

TEST(PiParse, BranchesAndStructure) {
  std::string body =
      Header() + Entry("A", "", R"(,"message":{"role":"user"})") +
      Entry("B", "A", Assistant(R"({"input":100})")) +
      Entry("C", "B", Assistant(R"({"input":100})")) +
      Entry("D", "A", Assistant(R"({"input":7,"output":3})"), "2026-01-01T00:01:05.5Z");
  auto s = ParseJSONL(body, "s1");
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_EQ(s->selected.size(), 2u);
  EXPECT_EQ(s->selected[0]->id, "A");
  EXPECT_EQ(s->selected[1]->id, "D");

  struct Case {
    std::string body, message;
  } cases[] = {
      {Header("s1", 2), "parse Pi session: invalid v3 header on line 1"},
      {"\n" + Header("other"), "parse Pi session: session ID mismatch on line 2"},
      {"", "parse Pi session: missing header"},
      {Header() + R"({"type":"message","id":"A","timestamp":"2026-01-01T00:00:00Z"})"
                  "\n",
       "parse Pi session: missing parent ID on line 2"},
      {Header() + Entry("A", "B") + Entry("B", "A"),
       "parse Pi session: cycle includes entry on line 2"},
      {Header() + Entry("A", "") + Entry("A", ""),
       "parse Pi session: duplicate entry ID on line 3"},
      {Header() + Entry("A", "gone"),
       "parse Pi session: selected entry on line 2 has a missing parent"},
      {Header() + "{\"type\":\"mess\n", "parse Pi session: invalid JSON on line 2"},
      {Header() + R"({"type":"m","id":"A","parentId":3,"timestamp":"x"})"
                  "\n",
       "parse Pi session: invalid parent ID on line 2"},
      {Header() + R"({"type":"m","id":"A","parentId":null,"timestamp":"x"})"
                  "\n",
       "parse Pi session: invalid entry timestamp on line 2"},
  };
  for (const auto& c : cases) {
    auto r = ParseJSONL(c.body, "s1");
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().Message(), c.message);
  }
  auto cut = ParseJSONL(Header() + Entry("A", "") + "{\"type\":\"mess", "s1");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->truncated_line, 3);
  auto only = ParseJSONL(Header(), "s1");
  ASSERT_TRUE(only);
  EXPECT_TRUE(only->selected.empty());
}

// A walk that recursed along the parent links would take a frame an entry:
// the chain is parsed on a thread whose stack holds a few bytes an entry,
// which no such walk fits in (a sanitizer's frames get more room).
TEST(PiParse, LongChainWithoutRecursion) {
  constexpr int kEntries = 200000;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr size_t kStack = 8 << 20;
#else
  constexpr size_t kStack = 1 << 20;
#endif
  struct Job {
    std::string body;
    std::optional<base::Result<ParsedSession>> parsed;
  } job;
  job.body = Header();
  job.body.reserve(80 * kEntries);
  job.body += Entry("e0", "");
  for (int i = 1; i < kEntries; ++i)
    job.body += Entry("e" + std::to_string(i), "e" + std::to_string(i - 1));
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, kStack), 0);
  pthread_t thread;
  auto run = +[](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    j->parsed.emplace(ParseJSONL(j->body, "s1"));
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  ASSERT_TRUE(job.parsed);
  ASSERT_TRUE(*job.parsed) << job.parsed->error().Message();
  EXPECT_EQ((*job.parsed)->selected.size(), size_t{kEntries});
}

TEST(PiNumbers, ExactCounts) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  } cases[] = {{"12", 12},
               {"12.0", 12},
               {"1.2e1", 12},
               {"-0", 0},
               {"0.0e5", 0},
               {"12.5", {}},
               {"-1", {}},
               {"1e19", {}},
               {"9223372036854775807", INT64_MAX},
               {"9223372036854775808", {}},
               {"1E+2", 100},
               {"100e-2", 1},
               {"1e-400", {}},
               {"1e999999999999", {}}};
  for (const auto& c : cases) EXPECT_EQ(WholeNumberText(c.text), c.want) << c.text;
}

class PiSession : public testing::AdapterFixture {
 protected:
  base::Result<materials::ai::session::Evidence> Parse(const std::string& body) {
    WriteText(state::RawSessionPath(store().RawSessionDir(), "s1"), body);
    return pi_.ParseSession({.session_dir = store().RawSessionDir().string(),
                             .session_id = "s1",
                             .agent_version = "0.9"});
  }
  Adapter pi_;
};

// What the evidence reads of an entry line, written out: the message's
// role, model, provider and usage, and each content item's type and name.
std::string EvidenceReading(const std::optional<base::JsonTree>& tree) {
  if (!tree) return "unreadable";
  if (!tree->Object()) return "no object";
  const base::JsonTree* m = Get(&*tree, "message");
  if (!m || !m->Object()) return "no message";
  std::string out;
  for (const char* key : {"role", "model", "provider", "usage"}) {
    const base::JsonTree* v = Get(m, key);
    out += std::string(key) + "=" + (v ? base::EncodeJsonTree(*v) : "-") + " ";
  }
  const base::JsonTree* c = Get(m, "content");
  if (!c || !c->Array()) return out + "no content";
  for (const auto& item : *c->Array()) {
    if (!item.Object()) {
      out += "[no object]";
      continue;
    }
    const base::JsonTree* type = Get(&item, "type");
    const base::JsonTree* name = Get(&item, "name");
    out += "[" + (type ? base::EncodeJsonTree(*type) : "-") + " " +
           (name ? base::EncodeJsonTree(*name) : "-") + "]";
  }
  return out;
}

TEST(PiNumbers, MessageTreeReadsWhatTheWholeTreeReads) {
  const char* kLines[] = {
      R"({"type":"message","message":{"role":"assistant","model":"m","usage":{"input":1.2e1,"cost":{"total":0.5}},"content":[{"type":"text","text":"long"},{"type":"toolCall","name":"edit","arguments":{"name":"x"}}]}})",
      R"({"Message":{"ROLE":"user","content":"a text"},"message":{"role":"assistant","Content":[1,null,{"TYPE":"t"}]}})",
      R"({"message":"a text","other":{"message":{"role":"user"}}})",
      R"({"message":{"provider":{"deep":[1,{"x":2}]},"content":{"type":"t"}}})",
      R"([{"message":{"role":"user"}}])",
      R"(12)",
      "{\"message\":{\"role\":\"\xc3\x28\"}}",  // invalid UTF-8
      R"({"message":{"role":"user"}} x)",
      R"({"message":{"role":"user","content":[{"type":"text","text":"a"}]},"message":{"model":"b"}})",
  };
  for (const char* line : kLines) {
    std::optional<base::JsonTree> whole;
    if (auto t = base::ParseJsonTree(line)) whole = std::move(*t);
    EXPECT_EQ(EvidenceReading(ParseMessageTree(line)), EvidenceReading(whole)) << line;
  }
}

TEST_F(PiSession, EvidenceFromTheLastBranch) {
  std::string body =
      Header() + Entry("A", "", R"(,"message":{"role":"user"})") +
      Entry("B", "A", Assistant(R"({"input":100})")) +
      Entry("C", "B", Assistant(R"({"input":100})")) +
      Entry("D", "A", Assistant(R"({"input":7,"output":3,"cost":{"total":0.123456}})"),
            "2026-01-01T00:01:05.5Z") +
      R"({"type":"custom","customType":"quillbeam-trace-tree-marker","id":"T","parentId":"D","timestamp":"2026-01-01T00:01:06Z"})"
      "\n";
  auto ev = Parse(body);
  ASSERT_TRUE(ev) << ev.error().Message();
  const auto& d = ev->data;
  EXPECT_EQ(d.agent.version, "0.9");
  EXPECT_EQ(d.usage->input_tokens, 7);
  EXPECT_EQ(d.usage->total_tokens, 10);
  EXPECT_DOUBLE_EQ(d.usage->estimated_cost_usd, 0.1235);
  EXPECT_EQ(d.raw_session.at("main").size(), 2u);
  EXPECT_EQ(d.session.ended_at, "2026-01-01T00:01:06Z");
  EXPECT_EQ(d.session.duration_seconds, 66);
  EXPECT_EQ(d.conversation->total_messages, 2);
  EXPECT_EQ(d.tools_used->summary.at(0).tool_name, "bash");
  EXPECT_TRUE(d.warnings.empty());
}

TEST_F(PiSession, UsageWarnings) {
  std::string body = Header();
  std::string parent;
  int id = 0;
  for (const std::string& usage :
       std::vector<std::string>{R"({"input":12,"output":12.0,"cacheRead":1.2e1})",
                                R"({"input":12.5})", R"({"input":-1})", R"({"input":"12"})",
                                R"({"input":1e19})", R"({"output":7,"input":-5,"totalTokens":-1})",
                                R"({"cost":0.5})", R"({"cost":{"total":null}})", "[]"}) {
    std::string me = "e" + std::to_string(++id);
    body += Entry(me, parent, Assistant(usage, id == 9 ? "" : "m"));
    parent = me;
  }
  body += "{\"type\":\"message\",\"id\":\"cut";
  auto ev = Parse(body);
  ASSERT_TRUE(ev) << ev.error().Message();
  const auto& d = ev->data;
  EXPECT_EQ(d.usage->input_tokens, 12);
  EXPECT_EQ(d.usage->output_tokens, 19);
  EXPECT_EQ(d.usage->cache_read_input_tokens, 12);
  EXPECT_EQ(d.model->primary, "");
  EXPECT_EQ(d.model->models_used, std::vector<std::string>{"m"});
  EXPECT_EQ(d.warnings, (std::vector<std::string>{
                            "Pi entry on line 3 has invalid usage.input; ignored",
                            "Pi entry on line 4 has invalid usage.input; ignored",
                            "Pi entry on line 5 has invalid usage.input; ignored",
                            "Pi entry on line 6 has invalid usage.input; ignored",
                            "Pi entry on line 7 has invalid usage.input; ignored",
                            "Pi entry on line 7 has invalid usage.totalTokens; ignored",
                            "Pi entry on line 8 has invalid usage.cost.total; ignored",
                            "Pi entry on line 10 has invalid usage.usage; ignored",
                            "ignored truncated final Pi session line 11",
                        }));
  auto bad = pi_.ParseSession({.session_dir = "/x", .session_id = "a/b"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "parse Pi session: invalid options");
}

TEST_F(PiSession, CopyChecksTheTranscript) {
  fs::path t = root() / "pi" / "s1.jsonl";
  WriteText(t, "\n" + Header() + Entry("A", ""));
  fs::path raw = state::RawSessionPath(store().RawSessionDir(), "s1");
  ASSERT_TRUE(pi_.CopySessionData(store(), {.session_id = "s1", .transcript_path = t.string()}));
  EXPECT_EQ(ReadText(raw), "\n" + Header() + Entry("A", ""));
  WriteText(root() / "key", "-----BEGIN OPENSSH PRIVATE KEY-----\n");
  ASSERT_EQ(::mkfifo((root() / "fifo").c_str(), 0600), 0);
  for (const std::string& path :
       {std::string(), (root() / "key").string(), (root() / "fifo").string(),
        (root() / "missing").string(), root().string()}) {
    auto s = pi_.CopySessionData(store(), {.session_id = "s1", .transcript_path = path});
    ASSERT_FALSE(s) << path;
    EXPECT_EQ(s.error().Message(), "copy Pi session: transcript unavailable");
  }
  WriteText(t, Header("other"));
  EXPECT_FALSE(pi_.CopySessionData(store(), {.session_id = "s1", .transcript_path = t.string()}));
  EXPECT_EQ(ReadText(raw), "\n" + Header() + Entry("A", ""));
  auto s = pi_.CopySessionData(store(), {.session_id = "a/b", .transcript_path = t.string()});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "copy Pi session: invalid session");
}

}  // namespace
}  // namespace qb::trace::adapters::pi
