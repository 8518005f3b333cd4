// What the pre-push tests share: the managed hooks installed by a real
// session, the assistant's hooks and `git push` run as processes with the
// built `quillbeam` first on PATH, against the fake control plane and
// artifact store of the test process, and readers of the evidence pushed.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "controlplane/v1/response_messages.pb.h"
#include "fakecp/signing_fake.h"
#include "harness/platform.h"
#include "tracecmd/hooks/fixture_test.h"

namespace qb::tracecmd::push::testing {

namespace fs = std::filesystem;
namespace pb = controlplane::v1;

using hooks::testing::ReadText;
using hooks::testing::WriteText;

inline constexpr const char* kPlantedToken = "ghp_R7wX2mKq9LpZ4vN8sT1bY6cH3jD5fG0aE2uW";

class PushE2ETest : public hooks::testing::HookFixture {
 protected:
  void SetUp() override {
    HookFixture::SetUp();
    PutDriverFirstOnPath();
    if (HasFatalFailure()) return;
    auto p = harness::FakePlatform::Start({.admin = fakecp::AdminOptions{}});
    ASSERT_TRUE(p) << p.error().Message();
    platform_ = std::make_unique<harness::FakePlatform>(std::move(*p));
    auto signing = fakecp::SigningFake::Install(*platform_->cp);
    ASSERT_TRUE(signing) << signing.error().Message();
    signing_ = *signing;
    SetEnv("QUILLBEAM_CONTROL_PLANE_API", platform_->cp->Address());
    SetEnv("QUILLBEAM_ARTIFACT_CAS_API", platform_->cas->Address());
    SetEnv("QUILLBEAM_API_INSECURE", "true");
    SetEnv("QUILLBEAM_TOKEN", fakecp::MintUserToken("u-1"));
    UnsetEnv("QUILLBEAM_TRACE_NO_REDACT");
    UnsetEnv("QUILLBEAM_ORGANIZATION");
    tmp_ = root() / "tmp";
    fs::create_directories(tmp_);
    SetEnv("TMPDIR", tmp_.string());
    SetEnv("GIT_EDITOR", "true");
    remote_ = root() / "remote.git";
    fs::create_directories(remote_);
    Git(remote_, {"init", "-q", "--bare"});
    repo_ = InitRepo("repo");
    Settings("projectName: web\norganization: demo-org\n");
    WriteText(repo_ / ".gitignore", ".quillbeam.yml\n");
    WriteText(repo_ / "README", "hello\n");
    init_sha_ = CommitAll(repo_, "init");
    Git(repo_, {"remote", "add", "origin", remote_.string()});
    Git(repo_, {"push", "-q", "origin", "main"});
  }

  void Settings(const std::string& yml) { WriteText(repo_ / ".quillbeam.yml", yml); }

  fs::path TranscriptOf(const std::string& sid) {
    std::string enc = repo_.string();
    for (char& c : enc)
      if (c == '/' || c == '.') c = '-';
    return root() / "home/.claude/projects" / enc / (sid + ".jsonl");
  }

  std::string Payload(const std::string& sid, const std::string& tool = "",
                      const base::Json& input = nullptr, const std::string& tool_use = "") {
    base::Json j = {{"session_id", sid},
                    {"hook_event_name", "x"},
                    {"cwd", repo_.string()},
                    {"transcript_path", TranscriptOf(sid).string()}};
    if (!tool.empty()) j["tool_name"] = tool;
    if (!input.is_null()) j["tool_input"] = input;
    if (!tool_use.empty()) j["tool_use_id"] = tool_use;
    return j.dump();
  }

  Ran Hook(std::vector<std::string> args, const std::string& payload) {
    args.insert(args.begin(), {"quillbeam", "trace", "hook"});
    return RunIn(repo_, args, payload);
  }

  // A Claude Code session with a transcript that carries a secret.
  void StartSession(const std::string& sid) {
    WriteText(
        TranscriptOf(sid),
        R"({"type":"user","timestamp":"2026-01-01T10:00:00Z","message":{"role":"user","content":"use token )" +
            std::string(kPlantedToken) + R"( please"}})" + "\n" +
            R"({"type":"assistant","timestamp":"2026-01-01T10:00:05Z","message":{"model":"claude-sonnet-4-6","usage":{"input_tokens":10,"output_tokens":5},"content":[{"type":"text","text":"done"}]}})" +
            "\n");
    ASSERT_EQ(Hook({"claude", "session-start"}, Payload(sid)).code, 0);
  }

  void WriteTool(const std::string& sid, const std::string& file, const std::string& text) {
    base::Json in = {{"file_path", (repo_ / file).string()}, {"content", text}};
    std::string p = Payload(sid, "Write", in, "w-" + file);
    ASSERT_EQ(Hook({"claude", "pre-tool-use"}, p).code, 0);
    WriteText(repo_ / file, text);
    ASSERT_EQ(Hook({"claude", "post-tool-use"}, p).code, 0);
  }

  Ran BashTool(const std::string& sid, const std::string& cmd, const std::string& id) {
    std::string p = Payload(sid, "Bash", {{"command", cmd}}, id);
    Ran pre = Hook({"claude", "pre-tool-use"}, p);
    EXPECT_EQ(pre.code, 0);
    Ran run = RunIn(repo_, {"bash", "-c", cmd});
    EXPECT_EQ(run.code, 0) << run.err;
    return Hook({"claude", "post-tool-use"}, p);
  }

  // The session of the scenario: a 5-line Write, an edit of 2 lines beside
  // a line a person wrote, a file a shell command wrote, a file a person wrote.
  void SessionWork(const std::string& sid) {
    StartSession(sid);
    WriteTool(sid, "a.txt", "a1\na2\na3\na4\na5\n");
    WriteText(repo_ / "b.txt", "human\n");
    WriteTool(sid, "b.txt", "human\nai1\nai2\n");
    BashTool(sid, "printf 'c1\\nc2\\nc3\\n' > c.txt", "bash-1");
    WriteText(repo_ / "d.txt", "h1\nh2\n");
  }

  Ran Push() { return RunIn(repo_, {"git", "push", "origin", "HEAD:main"}); }
  // The commits beyond the base branch are what a push covers: forgetting
  // that an earlier push moved the base pushes the same commits again. git
  // runs the hook with the refs it pushes, so the remote forgets them too.
  Ran PushAgain(const std::string& branch) {
    Git(repo_, {"update-ref", "refs/remotes/origin/main", init_sha_});
    Git(remote_, {"update-ref", "refs/heads/" + branch, init_sha_});
    return RunIn(repo_, {"git", "push", "--force", "origin", "HEAD:" + branch});
  }

  std::vector<pb::AttestationItem::Material> PushedMaterials(size_t index = 0) {
    auto stored = platform_->attestation->Stored();
    EXPECT_GT(stored.size(), index);
    if (stored.size() <= index) return {};
    auto item = fakecp::AttestationItemOfBundle(stored[index].bundle, stored[index].digest);
    return {item.materials().begin(), item.materials().end()};
  }

  std::optional<base::Json> EvidenceOf(const std::vector<pb::AttestationItem::Material>& mats,
                                       const std::string& name) {
    for (const auto& m : mats) {
      if (m.name() != name) continue;
      EXPECT_EQ(m.type(), "QUILLBEAM_AI_CODING_SESSION");
      std::string hex = m.hash().substr(m.hash().find(':') + 1);
      auto blob = platform_->cas->Blob(hex);
      EXPECT_TRUE(blob) << hex;
      if (!blob) return std::nullopt;
      EXPECT_EQ(blob->find(kPlantedToken), std::string::npos);
      return base::Json::parse(*blob);
    }
    ADD_FAILURE() << "no material " << name;
    return std::nullopt;
  }

  static const base::Json* FileOf(const base::Json& evidence, const std::string& path) {
    const base::Json* files = Member(evidence, {"data", "code_changes", "files"});
    if (!files || !files->is_array()) return nullptr;
    for (const auto& f : *files)
      if (f.value("path", "") == path) return &f;
    return nullptr;
  }
  static const base::Json* Member(const base::Json& j, std::initializer_list<const char*> keys) {
    const base::Json* at = &j;
    for (const char* k : keys) {
      if (!at->is_object() || !at->contains(k)) return nullptr;
      at = &(*at)[k];
    }
    return at;
  }

  // The material names of the sessions the stored attestation holds.
  std::set<std::string> SessionsOf(size_t index) {
    std::set<std::string> out;
    for (const auto& m : PushedMaterials(index))
      if (m.type() == "QUILLBEAM_AI_CODING_SESSION") out.insert(m.name());
    return out;
  }

  // The AI lines the stored evidence gives the file.
  int AILines(size_t index, const std::string& sid, const std::string& path) {
    auto ev = EvidenceOf(PushedMaterials(index), "ai-coding-session-" + sid.substr(0, 6));
    if (!ev) return -1;
    const base::Json* f = FileOf(*ev, path);
    if (!f) return -1;
    return f->value("ai_lines_added", 0);
  }

  // A session that writes three lines of `file`, and their commit.
  std::string Work(const std::string& sid, const std::string& file) {
    StartSession(sid);
    WriteTool(sid, file, sid + " 1\n" + sid + " 2\n" + sid + " 3\n");
    return CommitAll(repo_, "work of " + sid);
  }

  Ran GitRun(std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    return RunIn(repo_, args);
  }

  size_t Attestations() { return platform_->attestation->Stored().size(); }

  void ExpectNoTempEvidence() {
    for (const auto& e : fs::directory_iterator(tmp_))
      EXPECT_FALSE(e.path().filename().string().starts_with("quillbeam-trace-")) << e.path();
  }

  std::unique_ptr<harness::FakePlatform> platform_;
  std::shared_ptr<fakecp::SigningFake> signing_;
  fs::path repo_, remote_, tmp_;
  std::string init_sha_;
};

}  // namespace qb::tracecmd::push::testing
