// The attestation road under failure: every remote call failing in turn,
// the commands killed at each of their file-system changes, and no secret
// in anything the road prints or writes. Each case runs the built executable
// against its own fake control plane and artifact store.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <thread>

#include "attestation/cli_test_fixture.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/process.h"
#include "fakecp/attestation_fake.h"
#include "fakecp/fakecp.h"

namespace qb::attestation {
namespace {

namespace fs = std::filesystem;
using cli_test::Outcome;

// Larger than the upload chunk, so a stream can be cut halfway.
const std::string& ArtifactBytes() {
  static const std::string bytes = [] {
    std::string s(5 << 18, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 7919) >> 5);
    return s;
  }();
  return bytes;
}

// One road with its own servers and home folder: init, add an artifact and
// a JSON document, push.
class Road : public cli_test::CLIFixture {
 public:
  explicit Road(bool remote_state) : remote_(remote_state) { SetUp(); }
  void TestBody() override {}

  std::vector<std::string> StateArgs() const {
    if (remote_) return {"--attestation-id", run_id_};
    return {"--local-state-path", state_};
  }

  // The steps of the road, in order.
  std::vector<std::string> StepNames() const {
    return {"init", "add artifact", "add evidence", "push"};
  }

  Outcome Step(size_t i, std::vector<std::string> env = {}) {
    std::vector<std::string> a;
    switch (i) {
      case 0:
        if (remote_) {
          Outcome r = Init({"--remote-state", "--output", "json"}, env);
          if (r.code == 0) {
            auto j = base::ParseJSON(r.out);
            if (j && j->contains("attestationID")) run_id_ = (*j)["attestationID"];
          }
          return r;
        }
        return Init({}, env);
      case 1:
        a = {"attestation", "add", "--kind",  "ARTIFACT",
             "--name",      "app", "--value", ArtifactPath()};
        break;
      case 2:
        a = {"attestation", "add",    "--kind",  "EVIDENCE",
             "--name",      "report", "--value", EvidencePath()};
        break;
      default:
        a = {"attestation", "push", "--key", Key()};
    }
    auto s = StateArgs();
    a.insert(a.end(), s.begin(), s.end());
    return Exec(a, env);
  }

  std::string ArtifactPath() {
    auto p = Home() / "app.bin";
    if (!fs::exists(p)) WriteFile("app.bin", ArtifactBytes());
    return p.string();
  }
  std::string EvidencePath() {
    auto p = Home() / "report.json";
    if (!fs::exists(p)) WriteFile("report.json", R"({"passed": true, "checks": [1, 2, 3]})");
    return p.string();
  }

  // The materials the crafting state holds, by name; nullopt when the state
  // cannot be read.
  std::optional<std::set<std::string>> Materials() {
    std::vector<std::string> a = {"attestation", "status", "--output", "json"};
    auto s = StateArgs();
    a.insert(a.end(), s.begin(), s.end());
    Outcome r = Exec(a);
    if (r.code != 0) return std::nullopt;
    auto j = base::ParseJSON(r.out);
    if (!j) return std::nullopt;
    std::set<std::string> names;
    for (const auto& m : (*j)["materials"])
      if (m.value("Set", false)) names.insert(m.value("name", ""));
    return names;
  }

  bool remote_;
  std::string run_id_;
  using CLIFixture::att_;
  using CLIFixture::cas_;
  using CLIFixture::cp_;
  using CLIFixture::Exec;
  using CLIFixture::Home;
  using CLIFixture::Key;
  using CLIFixture::state_;
  using CLIFixture::token_;
};

// A failed command must say why and exit with an ordinary failure code,
// never die of a signal or an uncaught exception.
void ExpectCleanFailure(const Outcome& r, const std::string& what) {
  EXPECT_GT(r.code, 0) << what;
  EXPECT_LT(r.code, 128) << what << ": died of a signal\n" << r.err;
  EXPECT_NE(r.err.find("ERR "), std::string::npos) << what << ": no error message\n" << r.err;
  EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << what << "\n" << r.err;
}

struct Injection {
  bool on_cas;
  std::string method;
  std::string kind;
  fakecp::Fault fault;
};

std::string Describe(const Injection& in, bool remote) {
  return in.kind + " on " + in.method + (remote ? " (remote state)" : " (local state)");
}

// The remote calls of a clean road, in their first order, per server.
std::vector<std::pair<bool, std::string>> RoadCalls(bool remote) {
  Road road(remote);
  for (size_t i = 0; i < road.StepNames().size(); ++i) {
    Outcome r = road.Step(i);
    EXPECT_EQ(r.code, 0) << road.StepNames()[i] << ": " << r.err;
  }
  std::vector<std::pair<bool, std::string>> out;
  std::set<std::pair<bool, std::string>> seen;
  for (bool cas : {false, true}) {
    for (const auto& c : (cas ? road.cas_ : road.cp_)->Calls()) {
      if (seen.insert({cas, c.method}).second) out.push_back({cas, c.method});
    }
  }
  return out;
}

std::vector<Injection> Injections(const std::vector<std::pair<bool, std::string>>& calls) {
  std::vector<Injection> out;
  for (const auto& [cas, method] : calls) {
    auto add = [&](std::string kind, grpc::StatusCode code) {
      out.push_back({cas, method, kind, {.code = code, .message = "injected " + kind, .times = 1}});
    };
    add("unavailable", grpc::StatusCode::UNAVAILABLE);
    add("deadline exceeded", grpc::StatusCode::DEADLINE_EXCEEDED);
    add("permission denied", grpc::StatusCode::PERMISSION_DENIED);
    if (method.find("AttestationStateService") != std::string::npos) {
      out.push_back({cas,
                     method,
                     "conflict",
                     {.code = grpc::StatusCode::ABORTED,
                      .message = "injected conflict",
                      .reason = "ATTESTATION_STATE_ERROR_CONFLICT",
                      .times = 1}});
    }
    if (method == fakecp::kByteStreamWrite) {
      out.push_back({cas,
                     method,
                     "stream cut halfway",
                     {.code = grpc::StatusCode::UNAVAILABLE,
                      .message = "injected cut",
                      .after_bytes = static_cast<int64_t>(ArtifactBytes().size() / 2),
                      .times = 1}});
    }
  }
  return out;
}

// Runs the road with one fault armed; each failed step is checked and run
// once more, as a person or a pipeline retry would.
void RunWithFault(const Injection& in, bool remote) {
  const std::string what = Describe(in, remote);
  Road road(remote);
  (in.on_cas ? road.cas_ : road.cp_)->SetFault(in.method, in.fault);
  bool failed_once = false;
  for (size_t i = 0; i < road.StepNames().size(); ++i) {
    const std::string step = what + ", " + road.StepNames()[i];
    Outcome r = road.Step(i);
    if (r.code != 0) {
      failed_once = true;
      ExpectCleanFailure(r, step);
      EXPECT_NE(r.err.find("injected"), std::string::npos) << step << ": cause not told\n" << r.err;
      // The state is whole: readable, and an add that failed recorded nothing.
      if (i > 0) {
        auto names = road.Materials();
        ASSERT_TRUE(names.has_value()) << step << ": state unreadable after the failure";
        const char* half = i == 1 ? "app" : i == 2 ? "report" : "";
        EXPECT_EQ(names->count(half), 0u) << step << ": half-added material";
      }
      r = road.Step(i);
      ASSERT_EQ(r.code, 0) << step << ", retried: " << r.err;
    }
  }
  // Completed exactly once.
  auto stored = road.att_->Stored();
  ASSERT_EQ(stored.size(), 1u) << what;
  if (!failed_once) {
    EXPECT_EQ(road.att_->Runs().size(), 1u) << what;
  }
  size_t open_runs = 0;
  for (const auto& run : road.att_->Runs()) open_runs += run.canceled ? 0 : 1;
  EXPECT_GE(open_runs, 1u) << what;
  // What was recorded was uploaded whole.
  auto blob = road.cas_->Blob(base::Sha256Hex(ArtifactBytes()));
  ASSERT_TRUE(blob.has_value()) << what << ": artifact not in the store";
  EXPECT_TRUE(*blob == ArtifactBytes()) << what << ": stored artifact differs";
  EXPECT_NE(stored[0].bundle.find("payload"), std::string::npos) << what;
}

void FaultOnEveryRemoteCall(bool remote) {
  std::vector<Injection> cases = Injections(RoadCalls(remote));
  ASSERT_FALSE(cases.empty());
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  for (unsigned w = 0; w < n; ++w) {
    workers.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < cases.size();) RunWithFault(cases[i], remote);
    });
  }
  for (auto& t : workers) t.join();
  std::cout << "injected faults: " << cases.size() << "\n";
}

TEST(Reliability, FaultOnEveryRemoteCallWithLocalState) { FaultOnEveryRemoteCall(false); }
TEST(Reliability, FaultOnEveryRemoteCallWithRemoteState) { FaultOnEveryRemoteCall(true); }

// The state file's text, or nullopt when it is absent.
std::optional<std::string> StateText(const std::string& path) {
  if (!fs::exists(path)) return std::nullopt;
  auto r = base::ReadFile(path);
  return r ? std::optional<std::string>(*r) : std::nullopt;
}

std::vector<std::string> KillEnv(const std::string& count_file, long at) {
  std::vector<std::string> env = {std::string("LD_PRELOAD=") + QB_KILLPOINT_LIBRARY,
                                  "ASAN_OPTIONS=verify_asan_link_order=0"};
  if (!count_file.empty()) env.push_back("QB_KILL_COUNT=" + count_file);
  if (at > 0) env.push_back("QB_KILL_AT=" + std::to_string(at));
  return env;
}

// Kills `add` and `push` after each of their file-system changes: the state
// file is then the old or the new whole state (or, once push is through,
// gone), and running the command again completes the road.
TEST(Reliability, KilledAtEveryFileSystemChange) {
  Road road(/*remote_state=*/false);
  ASSERT_EQ(road.Step(0).code, 0);
  const std::string count_file = (road.Home() / "points").string();
  int kill_points = 0;
  for (size_t step : {1u, 2u, 3u}) {
    const std::string name = road.StepNames()[step];
    auto old_state = StateText(road.state_);
    ASSERT_TRUE(old_state.has_value()) << name;
    auto old_names = road.Materials();
    ASSERT_TRUE(old_names.has_value());

    // Learn the points of a whole run, then undo it.
    Outcome whole = road.Step(step, KillEnv(count_file, 0));
    ASSERT_EQ(whole.code, 0) << name << ": " << whole.err;
    auto new_names = step == 3 ? std::optional<std::set<std::string>>() : road.Materials();
    long points = std::stol(base::ReadFile(count_file).value_or("0"));
    ASSERT_GT(points, 0) << name;
    ASSERT_TRUE(base::WriteFileAtomic(road.state_, *old_state, 0600));

    for (long at = 1; at <= points; ++at) {
      const std::string what = name + " killed at point " + std::to_string(at);
      ++kill_points;
      Outcome killed = road.Step(step, KillEnv("", at));
      EXPECT_TRUE(killed.code == 128 + SIGKILL || killed.code == 0) << what << ": " << killed.err;
      auto now = StateText(road.state_);
      if (!now) {
        EXPECT_EQ(step, 3u) << what << ": state file lost";
      } else {
        auto names = road.Materials();
        ASSERT_TRUE(names.has_value()) << what << ": state file not whole";
        EXPECT_TRUE(*names == *old_names || (new_names && *names == *new_names))
            << what << ": neither the old nor the new state";
        if (*names == *old_names) {
          Outcome rerun = road.Step(step);
          EXPECT_EQ(rerun.code, 0) << what << ", rerun: " << rerun.err;
        }
      }
      // Back to the state before the step for the next point.
      ASSERT_TRUE(base::WriteFileAtomic(road.state_, *old_state, 0600));
    }
    // Leave the step done for the next one.
    if (step != 3) {
      ASSERT_EQ(road.Step(step).code, 0) << name;
    }
  }
  std::cout << "kill points: " << kill_points << "\n";
}

// The road at --debug with every credential set to a marker: no marker in
// any output, in the state file, in the bundle or in any file written.
TEST(Reliability, NoSecretInAnyOutput) {
  Road road(/*remote_state=*/false);
  const std::string password = "qb-marker-signing-password-5b1f";
  const std::string registry_password = "qb-marker-registry-password-9c2e";
  const fs::path key = road.Home() / "encrypted.key";
  auto made = base::RunProcess(
      {.argv = {"/usr/bin/openssl", "pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", road.Key(),
                "-out", key.string(), "-passout", "pass:" + password}});
  ASSERT_TRUE(made && made->exit_code == 0);
  const std::string bundle = (road.Home() / "bundle.json").string();
  const std::vector<std::string> env = {"QUILLBEAM_SIGNING_PASSWORD=" + password};

  std::string seen;  // everything printed and every state written
  auto run = [&](std::vector<std::string> args) {
    args.push_back("--debug");
    Outcome r = road.Exec(args, env);
    EXPECT_EQ(r.code, 0) << args[1] << ": " << r.err;
    seen += r.out + r.err;
    if (auto st = StateText(road.state_)) seen += *st;
  };
  run({"attestation", "init", "--local-state-path", road.state_, "--workflow", "build", "--project",
       "demo"});
  run({"attestation", "add", "--local-state-path", road.state_, "--kind", "ARTIFACT", "--name",
       "app", "--value", road.ArtifactPath(), "--registry-server", "registry.example.test",
       "--registry-username", "robot", "--registry-password", registry_password});
  run({"attestation", "add", "--local-state-path", road.state_, "--kind", "EVIDENCE", "--name",
       "report", "--value", road.EvidencePath()});
  run({"attestation", "push", "--local-state-path", road.state_, "--key", key.string(), "--bundle",
       bundle});
  ASSERT_EQ(road.att_->Stored().size(), 1u);

  // The artifact store's upload token, as the store received it.
  std::vector<std::string> markers = {password, registry_password, road.token_};
  markers.push_back(road.token_.substr(road.token_.rfind('.') + 1));  // its signature
  for (const auto& call : road.cas_->Calls(fakecp::kByteStreamWrite)) {
    std::string auth = call.Header("authorization");
    if (auth.rfind("Bearer ", 0) == 0) markers.push_back(auth.substr(7));
  }
  ASSERT_GT(markers.size(), 4u) << "no upload token seen";
  for (const auto& e : fs::recursive_directory_iterator(road.Home())) {
    if (!e.is_regular_file()) continue;
    if (auto text = base::ReadFile(e.path())) seen += *text;
  }
  seen += road.att_->Stored()[0].bundle;
  for (const auto& m : markers) {
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(seen.find(m), std::string::npos) << "secret found: " << m.substr(0, 12) << "...";
  }
}

}  // namespace
}  // namespace qb::attestation
