#include "policies/engine/wasm/engine.h"

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <optional>

#include "base/files.h"
#include "controlplane/v1/workflow_run.grpc.pb.h"
#include "fakecp/attestation_fake.h"
#include "fakecp/referrer_fake.h"
#include "localserver/running.h"
#include "peakmem/peak_memory.h"
#include "policies/engine/builtins/discover.h"
#include "policies/engine/wasm/test_plugins.h"
#include "policies/engine/wasm/wat_testutil.h"
#include "sigstore/encoding.h"

namespace qb::policies::engine::wasm {
namespace {

using testing::Assemble;
using testing::Module;
using namespace testing::plugins;

// Plug-in log messages pass the runtime's filter in every test of this binary.
[[maybe_unused]] const bool kLevelSet = (SetGlobalLogLevelOnce(base::Level::kTrace), true);

struct Plug {
  std::string wat;
  std::string input = "{}";
  std::optional<nlohmann::json> args;
  std::chrono::milliseconds timeout{2000};
  bool raw = false;
};

struct Captured {
  std::mutex mu;
  std::vector<std::string> lines;
  base::Logger Logger() {
    return base::Logger(
        [this](base::Level, std::string_view l) {
          std::lock_guard lock(mu);
          lines.emplace_back(l);
        },
        false, base::Level::kDebug);
  }
  bool Has(std::string_view s) {
    std::lock_guard lock(mu);
    for (const auto& l : lines)
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
};

base::Result<EvaluationResult> Exec(const Plug& r, Captured* log = nullptr) {
  std::string why;
  auto bytes = Assemble(r.wat, &why);
  EXPECT_TRUE(bytes) << why;
  if (!bytes) return base::Fail("assembly failed");
  std::vector<Option> opts = {WithExecutionTimeout(r.timeout), WithIncludeRawData(r.raw)};
  if (log) opts.push_back(WithLogger(log->Logger()));
  auto eng = NewEngine(opts);
  return eng->Verify(Context::Background(), {*bytes, "wasm-check"}, r.input, r.args);
}

class WasmEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HaveWat2Wasm()) GTEST_SKIP() << "wat2wasm is not installed";
  }
};

TEST_F(WasmEngineTest, ResultDocuments) {
  struct Case {
    std::string output;
    int rc;
    std::vector<std::string> violations;
    bool skipped;
    std::string skip_reason;
  };
  const Case cases[] = {
      {R"({"violations":["bad thing"]})", 0, {"bad thing"}, false, ""},
      {R"({"Violations":[{"message":"structured"}],"extra":1})", 0, {"structured"}, false, ""},
      {R"({"findings":[{"message":"f1"}],"violations":["ignored"]})", 0, {"f1"}, false, ""},
      {R"({"skipped":true,"skip_reason":"not an SBOM","violations":null})",
       0,
       {},
       true,
       "not an SBOM"},
      // A non-zero return without an error is not a failure.
      {R"({"violations":["still read"]})", 7, {"still read"}, false, ""},
  };
  for (const auto& c : cases) {
    auto res = Exec({.wat = Constant(c.output, c.rc)});
    ASSERT_TRUE(res) << c.output << ": " << res.error().Message();
    std::vector<std::string> got;
    for (const auto& v : res->violations) {
      EXPECT_EQ(v.subject, "wasm-check");
      got.push_back(v.violation);
    }
    EXPECT_EQ(got, c.violations) << c.output;
    EXPECT_EQ(res->skipped, c.skipped) << c.output;
    EXPECT_EQ(res->skip_reason, c.skip_reason) << c.output;
  }
}

TEST_F(WasmEngineTest, BadOutputs) {
  const std::pair<std::string, std::string> cases[] = {
      {"not json", "failed to parse policy output: "},
      {R"({"skipped":"yes"})", "failed to parse policy output: "},
      {R"({"violations":[42]})",
       "violation in policy \"wasm-check\": violation must be a string or object, got "
       "json.Number"},
      {R"({"findings":["text"]})",
       "finding in policy \"wasm-check\": finding must be a JSON object: "},
      {"{\"violations\":[\"\xff\xfe\"]}", "failed to parse policy output: "},
      {"{\"skip_reason\":\"\xc3\"}", "failed to parse policy output: "},
  };
  for (const auto& [out, want] : cases) {
    auto res = Exec({.wat = Constant(out)});
    ASSERT_FALSE(res) << out;
    EXPECT_EQ(res.error().Message().rfind(want, 0), 0u) << res.error().Message();
  }
}

TEST_F(WasmEngineTest, InputReachesThePluginUnchanged) {
  std::string input = R"({"violations":["from the input, thirty-odd bytes"]})";
  auto res = Exec({.wat = kEcho, .input = input, .raw = true});
  ASSERT_TRUE(res) << res.error().Message();
  ASSERT_EQ(res->violations.size(), 1u);
  EXPECT_EQ(res->violations[0].violation, "from the input, thirty-odd bytes");
  ASSERT_TRUE(res->raw_data);
  EXPECT_EQ(res->raw_data->input, input);
  EXPECT_EQ(res->raw_data->output, input);
}

TEST_F(WasmEngineTest, RawOutputIsThePluginsBytes) {
  std::string out = "{ \"violations\" : [ ] ,\n \"skipped\":false }";
  auto res = Exec({.wat = Constant(out), .raw = true});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->raw_data->output, out);
}

TEST_F(WasmEngineTest, ArgumentsArriveAsConfiguration) {
  auto none = Exec({.wat = kArgs, .args = nlohmann::json::object()});
  ASSERT_TRUE(none) << none.error().Message();
  ASSERT_EQ(none->violations.size(), 1u);
  EXPECT_EQ(none->violations[0].violation, "none");
  auto with = Exec({.wat = kArgs, .args = nlohmann::json{{"skip_reason", "from args"}}});
  ASSERT_TRUE(with) << with.error().Message();
  EXPECT_EQ(with->skip_reason, "from args");
  EXPECT_TRUE(with->violations.empty());
}

TEST_F(WasmEngineTest, FailuresAreClassified) {
  const std::pair<Plug, std::string> cases[] = {
      {{.wat = kBusy, .timeout = std::chrono::milliseconds(100)},
       "policy execution failed: Policy execution timeout exceeded\n\nHint: The policy took too "
       "long to execute. Consider optimizing network calls, reducing data processing, or "
       "increasing the timeout with WithExecutionTimeout()."},
      {{.wat = kGrow}, "policy execution failed: Policy exceeded memory limits\n\nHint: "},
      {{.wat = kDivide},
       "policy execution failed: Runtime error in policy: integer divide by zero"},
      {{.wat = kErrorSet},
       "policy execution failed: input is not an SBOM\n\nHint: Enable debug logging with --debug "
       "for more details."},
      {{.wat = kHttp},
       "policy execution failed: HTTP request blocked - hostname 'evil.example' is not in the "
       "allowed hosts list\n\nHint: Add the hostname using --allowed-hostnames flag or configure "
       "it in your policy engine.\nAttempted URL: https://evil.example:8443/x"},
      {{.wat = kBadOffset},
       "policy execution failed: Runtime error in policy: invalid memory offset 123456"},
      {{.wat = kExit}, "policy execution failed: plug-in exited with code 3"},
      {{.wat = kNoExecute},
       "wasm module validation failed: missing required 'Execute' function export"},
      {{.wat = kUnknownImport}, "failed to create WASM plugin: unknown import: env.nope"},
  };
  for (const auto& [run, want] : cases) {
    auto res = Exec(run);
    ASSERT_FALSE(res) << want;
    EXPECT_EQ(res.error().Message().substr(0, want.size()), want);
    if (want.starts_with("policy execution failed")) {
      const PolicyError* pe = res.error().As<PolicyError>();
      EXPECT_TRUE(pe != nullptr) << want;
    }
  }
}

// Grows its memory a mebibyte at a time until refused, touching every page.
const std::string kGrowAndTouch = Module(R"((func (export "Execute") (result i32)
    (local $p i32) (local $end i32)
    (block $done (loop $grow
      (local.set $p (memory.grow (i32.const 16)))
      (br_if $done (i32.lt_s (local.get $p) (i32.const 0)))
      (local.set $p (i32.mul (local.get $p) (i32.const 65536)))
      (local.set $end (i32.add (local.get $p) (i32.const 1048576)))
      (loop $touch
        (i32.store8 (local.get $p) (i32.const 1))
        (local.set $p (i32.add (local.get $p) (i32.const 4096)))
        (br_if $touch (i32.lt_u (local.get $p) (local.get $end))))
      (br $grow)))
    (i32.const 0)))");

TEST_F(WasmEngineTest, MemoryFollowsTheInput) {
  EXPECT_EQ(MemoryLimitFor(0), kBaseMemoryLimit);
  EXPECT_EQ(MemoryLimitFor(1 << 20), kBaseMemoryLimit + (4u << 20));
  EXPECT_EQ(MemoryLimitFor(uint64_t{1} << 40), kMemoryLimit);
  // A module of a few bytes that takes all it may: the process grows by the
  // small input's limit, not by the most any policy may have.
  std::string why;
  auto bytes = Assemble(kGrowAndTouch, &why);
  ASSERT_TRUE(bytes) << why;
  if (peakmem::kInstrumented) GTEST_SKIP() << "a sanitizer's memory is not the code's";
  auto peak = peakmem::Measure([&] {
    // It ends without output once its growth is refused: only the memory counts.
    (void)NewEngine({})->Verify(Context::Background(), {*bytes, "grow"}, "{}", std::nullopt);
  });
  ASSERT_TRUE(peak.ok);
  EXPECT_LT(peak.growth_bytes, kBaseMemoryLimit + (40u << 20));
  EXPECT_GT(peak.growth_bytes, kBaseMemoryLimit / 2);
}

TEST_F(WasmEngineTest, LogsAndOutputGoToTheLogger) {
  Captured log;
  auto res = Exec({.wat = kLogAndPrint}, &log);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_TRUE(log.Has("hello from the plug-in policy=wasm-check"));
  EXPECT_TRUE(log.Has("printed line policy=wasm-check"));
  EXPECT_TRUE(log.Has("Starting WASM policy execution"));
}

TEST_F(WasmEngineTest, TrapsKeepTheirStackTrace) {
  Captured log;
  auto res = Exec({.wat = kDivide}, &log);
  ASSERT_FALSE(res);
  const PolicyError* pe = res.error().As<PolicyError>();
  ASSERT_TRUE(pe != nullptr);
  EXPECT_EQ(pe->category, "panic");
  EXPECT_EQ(pe->original_error.rfind(
                "runtime error: integer divide by zero (wasm trap)\nwasm stack trace:\n  0: ", 0),
            0u)
      << pe->original_error;
  EXPECT_TRUE(log.Has("Original WASM error (for debugging)"));
  EXPECT_TRUE(log.Has("error_category=panic"));
}

TEST_F(WasmEngineTest, DiscoverWithoutConnectionAnswersZero) {
  auto res = Exec({.wat = kDiscover});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_TRUE(res->violations.empty());
}

// Requests `url` with a POST body and outputs the response body; a status
// other than 200 traps.
std::string Fetch(const std::string& url) {
  std::string req =
      fmt::format(R"({{"url":"{}","method":"post","headers":{{"X-Test":"1"}}}})", url);
  return Module(fmt::format(R"(
    (import "extism:host/env" "http_request" (func $http (param i64 i64) (result i64)))
    (import "extism:host/env" "http_status_code" (func $status (result i32)))
    (import "extism:host/env" "length" (func $length (param i64) (result i64)))
    (data (i32.const 0) "{}")
    (data (i32.const 1024) "body!")
    (func (export "Execute") (result i32) (local $r i64)
      (local.set $r (call $http (call $block (i32.const 0) (i32.const {}))
                                (call $block (i32.const 1024) (i32.const 5))))
      (if (i32.ne (call $status) (i32.const 200)) (then unreachable))
      (call $output_set (local.get $r) (call $length (local.get $r)))
      (i32.const 0)))",
                            Data(req), req.size()));
}

class WasmHttpTest : public WasmEngineTest {
 protected:
  void SetUp() override {
    WasmEngineTest::SetUp();
    if (IsSkipped()) return;
    srv_.Post("/ok", [](const httplib::Request& q, httplib::Response& r) {
      std::string v = q.body == "body!" && q.get_header_value("X-Test") == "1" ? "served" : "bad";
      r.set_content(R"({"violations":[")" + v + R"("]})", "application/json");
    });
    srv_.Post("/hop", [](const httplib::Request&, httplib::Response& r) {
      r.status = 307;
      r.set_header("Location", "/ok");
    });
    srv_.Post("/away", [this](const httplib::Request&, httplib::Response& r) {
      r.status = 307;
      r.set_header("Location", fmt::format("http://localhost:{}/ok", port_));
    });
    srv_.Post("/loop", [](const httplib::Request&, httplib::Response& r) {
      r.status = 307;
      r.set_header("Location", "/loop");
    });
    running_.emplace(srv_);
    port_ = running_->port();
  }
  void TearDown() override {
    if (running_) running_->Stop();
  }
  base::Result<EvaluationResult> Get(const std::string& path, bool public_only = false) {
    auto bytes = Assemble(Fetch(fmt::format("http://127.0.0.1:{}{}", port_, path)));
    EXPECT_TRUE(bytes);
    if (!bytes) return base::Fail("assembly failed");
    std::vector<Option> opts = {WithAllowedHostnames({"127.0.0.1"}),
                                WithExecutionTimeout(std::chrono::seconds(5))};
    if (public_only) opts.push_back(WithPublicTargetsOnly());
    auto eng = NewEngine(opts);
    return eng->Verify(Context::Background(), {*bytes, "wasm-check"}, "{}", std::nullopt);
  }
  httplib::Server srv_;
  std::optional<localserver::Running> running_;
  int port_ = 0;
};

TEST_F(WasmHttpTest, AllowedHostsAreCheckedOnEveryHop) {
  for (const char* path : {"/ok", "/hop"}) {
    auto res = Get(path);
    ASSERT_TRUE(res) << path << ": " << res.error().Message();
    ASSERT_EQ(res->violations.size(), 1u) << path;
    EXPECT_EQ(res->violations[0].violation, "served") << path;
  }
  auto away = Get("/away");
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().Message().rfind(
                "policy execution failed: HTTP request blocked - hostname 'localhost' is not in "
                "the allowed hosts list",
                0),
            0u)
      << away.error().Message();
  EXPECT_NE(
      away.error().Message().find(fmt::format("Attempted URL: http://localhost:{}/ok", port_)),
      std::string::npos);
  // Callers that asked for public targets only keep plug-ins off loopback.
  EXPECT_FALSE(Get("/ok", /*public_only=*/true));
  auto loop = Get("/loop");
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().Message().find("stopped after 10 redirects"), std::string::npos)
      << loop.error().Message();
}

TEST(WasmClassify, Table) {
  struct Case {
    std::string text, category, message, hint_start;
  };
  const Case cases[] = {
      {"HTTP request to 'http://a.example/p' is not allowed", "http_forbidden",
       "HTTP request blocked - hostname 'a.example' is not in the allowed hosts list",
       "Add the hostname"},
      {"x: Host not allowed", "http_forbidden",
       "HTTP request blocked - hostname is not in the allowed hosts list", "Add the hostname"},
      {"call: context deadline exceeded", "timeout", "Policy execution timeout exceeded",
       "The policy took"},
      {"out of memory: no", "memory", "Policy exceeded memory limits", "Review data"},
      {"runtime error: index out of range (wasm trap)\nwasm stack trace:\n  0: func[1]", "panic",
       "Runtime error in policy: index out of range", "The policy encountered"},
      {"runtime error:   spaced  ", "panic", "Runtime error in policy: spaced",
       "The policy encountered"},
      {"  first line (wasm trap)\nsecond", "unknown", "first line",
       "Enable debug logging with --debug for more details."},
      {"\nhidden", "unknown", "Policy execution failed",
       "Enable debug logging with --debug for detailed error information."},
      {"wasm stack trace:\n  0: func[0]", "unknown", "Policy execution failed", "Enable debug"},
      {"", "unknown", "Policy execution failed", "Enable debug"},
  };
  for (const auto& c : cases) {
    PolicyError e = ClassifyError(c.text);
    EXPECT_EQ(e.category, c.category) << c.text;
    EXPECT_EQ(e.user_message, c.message) << c.text;
    EXPECT_EQ(e.hint.rfind(c.hint_start, 0), 0u) << c.text << " -> " << e.hint;
    EXPECT_EQ(e.original_error, c.text);
  }
  EXPECT_EQ((PolicyError{"unknown", "m", "", ""}.Text()), "m");
  EXPECT_EQ((PolicyError{"unknown", "m", "h", ""}.Text()), "m\n\nHint: h");
}

TEST_F(WasmHttpTest, BodyOverTheCapFails) {
  srv_.Post("/big", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(std::string((32u << 20) + 1, 'x'), "text/plain");
  });
  auto res = Get("/big");
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().Message().find("response body exceeds 33554432 bytes"), std::string::npos)
      << res.error().Message();
}

// The C plug-in (testdata/license_policy.c), built for wasm32-wasi.
class CPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string_view(QB_C_PLUGIN).empty())
      GTEST_SKIP() << "no wasm32-wasi C toolchain: the C plug-in was not built";
    auto b = base::ReadFile(QB_C_PLUGIN);
    ASSERT_TRUE(b) << b.error().Message();
    bytes_ = std::move(*b);
  }
  base::Result<EvaluationResult> Run(const std::string& input,
                                     const std::optional<nlohmann::json>& args, Captured* log) {
    auto eng =
        NewEngine({WithExecutionTimeout(std::chrono::seconds(5)), WithLogger(log->Logger())});
    return eng->Verify(Context::Background(), {bytes_, "c-check"}, input, args);
  }
  std::string bytes_;
};

TEST_F(CPluginTest, ScansItsInputWithoutFilesOrEnvironment) {
  const std::string input =
      R"({"components":[{"license":"GPL-3.0-only"},{"license":"MIT"},{"n":"GPL-3.0-only"}]})";
  struct Case {
    std::optional<nlohmann::json> args;
    std::vector<std::string> violations;
  };
  const Case cases[] = {
      {std::nullopt,
       {"string 3 names the denied licence GPL-3.0-only",
        "string 7 names the denied licence GPL-3.0-only"}},
      {nlohmann::json{{"license", "MIT"}}, {"string 5 names the denied licence MIT"}},
  };
  for (const auto& c : cases) {
    Captured log;
    ::testing::internal::CaptureStdout();
    auto res = Run(input, c.args, &log);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(res) << res.error().Message();
    std::vector<std::string> got;
    for (const auto& v : res->violations) got.push_back(v.violation);
    // No "a file could be opened" or "the environment is visible".
    EXPECT_EQ(got, c.violations);
    EXPECT_TRUE(log.Has("scanned 82 bytes, 7 strings policy=c-check"));
    EXPECT_EQ(out.find("scanned"), std::string::npos) << "printf reached our standard output";
  }
}

TEST_F(CPluginTest, ReportsItsOwnError) {
  Captured log;
  auto res = Run("[1,2]", std::nullopt, &log);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(),
            "policy execution failed: input is not a JSON object\n\nHint: Enable debug logging "
            "with --debug for more details.");
}

// A DSSE envelope whose statement names one material.
std::string Envelope(const std::string& material_digest) {
  nlohmann::json statement = {{"_type", "https://in-toto.io/Statement/v1"},
                              {"predicate",
                               {{"materials",
                                 {{{"digest", {{"sha256", material_digest}}},
                                   {"annotations",
                                    {{"quillbeam.material.type", "CONTAINER_IMAGE"},
                                     {"quillbeam.material.name", "app"}}}}}}}}};
  return nlohmann::json{{"payloadType", "application/vnd.in-toto+json"},
                        {"payload", sigstore::Base64Encode(statement.dump())},
                        {"signatures", nlohmann::json::array()}}
      .dump();
}

TEST_F(WasmEngineTest, DiscoverInBothNamespacesAnswersFromTheReferrerService) {
  auto cp = fakecp::FakeServer::Start();
  ASSERT_TRUE(cp) << cp.error().Message();
  auto att = fakecp::AttestationFake::Install(**cp, nullptr);
  fakecp::InstallReferrer(**cp, att);
  auto channel = grpc::CreateChannel((*cp)->Address(), grpc::InsecureChannelCredentials());
  {
    auto stub = ::controlplane::v1::AttestationService::NewStub(channel);
    grpc::ClientContext cc;
    ::controlplane::v1::AttestationServiceStoreRequest req;
    ::controlplane::v1::AttestationServiceStoreResponse resp;
    req.set_workflow_run_id("run-1");
    req.set_attestation_bundle(Envelope(std::string(64, 'b')));
    auto st = stub->Store(&cc, req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
  }
  ASSERT_EQ(att->Stored().size(), 1u);
  const std::string digest = att->Stored()[0].digest;

  auto ctx = Context::Background();
  builtins::DiscoverService svc(std::make_shared<builtins::GrpcReferrerClient>(channel));
  auto want = builtins::DiscoverHostAnswer(ctx, svc, digest, "");
  ASSERT_TRUE(want);
  auto doc = nlohmann::json::parse(*want);
  EXPECT_EQ(doc["digest"], digest);
  EXPECT_EQ(doc["kind"], "ATTESTATION");
  ASSERT_EQ(doc["references"].size(), 1u);
  EXPECT_EQ(doc["references"][0]["digest"], "sha256:" + std::string(64, 'b'));
  EXPECT_EQ(doc["references"][0]["kind"], "CONTAINER_IMAGE");
  EXPECT_EQ(doc["truncated"], false);

  for (const char* ns : {"env", "extism:host/user"}) {
    SCOPED_TRACE(ns);
    auto bytes = Assemble(Module(fmt::format(R"(
      (import "{}" "quillbeam_discover" (func $d (param i64 i64) (result i64)))
      (import "extism:host/env" "length" (func $length (param i64) (result i64)))
      (data (i32.const 0) "{}")
      (data (i32.const 128) "{}")
      (func (export "Execute") (result i32) (local $r i64)
        (local.set $r (call $d (call $block (i32.const 0) (i32.const {})) (i64.const 0)))
        (if (i64.eqz (local.get $r)) (then unreachable))
        (call $output_set (local.get $r) (call $length (local.get $r)))
        ;; a digest the control plane does not know, asked for as an artifact
        (if (i64.eqz (call $d (call $block (i32.const 128) (i32.const 9))
                              (call $block (i32.const 128) (i32.const 0)))) (then unreachable))
        (i32.const 0)))",
                                             ns, digest, "sha256:cc", digest.size())));
    ASSERT_TRUE(bytes);
    auto p = Plugin::Create(ctx, {.module = *bytes},
                            {.functions = CreateDiscoverHostFunctions(channel)});
    ASSERT_TRUE(p) << p.error().Message();
    auto out = (*p)->Call(ctx, "Execute", "");
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->output, *want);
  }
}

}  // namespace
}  // namespace qb::policies::engine::wasm
