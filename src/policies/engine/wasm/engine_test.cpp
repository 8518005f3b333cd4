#include "policies/engine/wasm/engine.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

#include "policies/engine/wasm/wat_testutil.h"

namespace qb::policies::engine::wasm {
namespace {

using testing::Assemble;
using testing::Module;

// Plug-in log messages pass the runtime's filter in every test of this binary.
[[maybe_unused]] const bool kLevelSet = (SetGlobalLogLevelOnce(base::Level::kTrace), true);

// A JSON text as a WAT data string.
std::string Data(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("\\{:02x}", c);
  return out;
}

// A plug-in whose Execute sets `json` as its output and returns `rc`.
std::string Constant(std::string_view json, int rc = 0) {
  return Module(fmt::format(R"((data (i32.const 0) "{}")
    (func (export "Execute") (result i32)
      (call $output (i32.const 0) (i32.const {})) (i32.const {})))",
                            Data(json), json.size(), rc));
}

// Copies the input to the output with 8-byte loads and a byte-wise tail.
const std::string kEcho = Module(R"(
  (import "extism:host/env" "input_length" (func $input_length (result i64)))
  (import "extism:host/env" "input_load_u8" (func $input_load_u8 (param i64) (result i32)))
  (import "extism:host/env" "input_load_u64" (func $input_load_u64 (param i64) (result i64)))
  (import "extism:host/env" "store_u64" (func $store_u64 (param i64 i64)))
  (func (export "Execute") (result i32)
    (local $n i64) (local $o i64) (local $i i64)
    (local.set $n (call $input_length))
    (local.set $o (call $alloc (local.get $n)))
    (block $d (loop $l
      (br_if $d (i64.gt_u (i64.add (local.get $i) (i64.const 8)) (local.get $n)))
      (call $store_u64 (i64.add (local.get $o) (local.get $i)) (call $input_load_u64 (local.get $i)))
      (local.set $i (i64.add (local.get $i) (i64.const 8)))
      (br $l)))
    (block $d2 (loop $l2
      (br_if $d2 (i64.ge_u (local.get $i) (local.get $n)))
      (call $store_u8 (i64.add (local.get $o) (local.get $i)) (call $input_load_u8 (local.get $i)))
      (local.set $i (i64.add (local.get $i) (i64.const 1)))
      (br $l2)))
    (call $output_set (local.get $o) (local.get $n))
    (i32.const 0)))");

// Outputs the "args" configuration value, or a violation "none" without it.
const std::string kArgs = Module(R"(
  (import "extism:host/env" "config_get" (func $config_get (param i64) (result i64)))
  (import "extism:host/env" "length" (func $length (param i64) (result i64)))
  (data (i32.const 0) "args")
  (data (i32.const 8) "{\"violations\":[\"none\"]}")
  (func (export "Execute") (result i32)
    (local $v i64)
    (local.set $v (call $config_get (call $block (i32.const 0) (i32.const 4))))
    (if (i64.eqz (local.get $v))
      (then (call $output (i32.const 8) (i32.const 23)))
      (else (call $output_set (local.get $v) (call $length (local.get $v)))))
    (i32.const 0)))");

const std::string kBusy =
    Module(R"((func (export "Execute") (result i32) (loop $l (br $l)) (i32.const 0)))");
const std::string kGrow = Module(R"((func (export "Execute") (result i32)
    (if (i32.lt_s (memory.grow (i32.const 65000)) (i32.const 0)) (then unreachable))
    (i32.const 0)))");
const std::string kDivide = Module(R"((func $div (param i32) (result i32)
      (i32.div_s (i32.const 1) (local.get 0)))
    (func (export "Execute") (result i32) (call $div (i32.const 0))))");
const std::string kErrorSet = Module(R"((data (i32.const 0) "input is not an SBOM")
    (func (export "Execute") (result i32)
      (call $error_set (call $block (i32.const 0) (i32.const 20))) (i32.const 1)))");
const std::string kNoExecute = Module(R"((func (export "Other") (result i32) (i32.const 0)))");
const std::string kHttpRequest =
    R"({"url":"https://evil.example:8443/x","method":"GET","headers":{}})";
const std::string kHttp = Module(fmt::format(
    R"((import "extism:host/env" "http_request" (func $http (param i64 i64) (result i64)))
    (data (i32.const 0) "{}")
    (func (export "Execute") (result i32)
      (drop (call $http (call $block (i32.const 0) (i32.const {})) (i64.const 0))) (i32.const 0)))",
    Data(kHttpRequest), kHttpRequest.size()));
const std::string kBadOffset = Module(R"(
    (import "extism:host/env" "load_u64" (func $load_u64 (param i64) (result i64)))
    (func (export "Execute") (result i32) (drop (call $load_u64 (i64.const 123456))) (i32.const 0)))");
const std::string kUnknownImport = Module(R"(
    (import "env" "nope" (func $nope))
    (func (export "Execute") (result i32) (i32.const 0)))");
const std::string kLogAndPrint = Module(R"(
    (import "extism:host/env" "log_info" (func $log_info (param i64)))
    (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
    (import "wasi_snapshot_preview1" "path_open"
      (func $path_open (param i32 i32 i32 i32 i32 i64 i64 i32 i32) (result i32)))
    (data (i32.const 0) "hello from the plug-in")
    (data (i32.const 32) "printed line\n")
    (data (i32.const 48) "\20\00\00\00\0d\00\00\00")
    (data (i32.const 64) "{\"violations\":[]}")
    (func (export "Execute") (result i32)
      (call $log_info (call $block (i32.const 0) (i32.const 22)))
      (drop (call $fd_write (i32.const 1) (i32.const 48) (i32.const 1) (i32.const 56)))
      ;; no files: opening one answers ENOSYS (52)
      (if (i32.ne (call $path_open (i32.const 3) (i32.const 0) (i32.const 0) (i32.const 0)
                                   (i32.const 0) (i64.const 0) (i64.const 0) (i32.const 0)
                                   (i32.const 0)) (i32.const 52)) (then unreachable))
      (call $output (i32.const 64) (i32.const 17))
      (i32.const 0)))");
const std::string kExit = Module(R"(
    (import "wasi_snapshot_preview1" "proc_exit" (func $exit (param i32)))
    (func (export "Execute") (result i32) (call $exit (i32.const 3)) (i32.const 0)))");
// Asks quillbeam_discover in both namespaces; without a connection each
// answers 0 and the plug-in reports no violation.
const std::string kDiscover = Module(R"(
    (import "env" "quillbeam_discover" (func $d1 (param i64 i64) (result i64)))
    (import "extism:host/user" "quillbeam_discover" (func $d2 (param i64 i64) (result i64)))
    (data (i32.const 0) "sha256:aa")
    (data (i32.const 16) "{\"violations\":[]}")
    (data (i32.const 48) "{\"violations\":[\"answered\"]}")
    (func (export "Execute") (result i32)
      (if (i64.eqz (i64.or (call $d1 (call $block (i32.const 0) (i32.const 9)) (i64.const 0))
                           (call $d2 (call $block (i32.const 0) (i32.const 9)) (i64.const 0))))
        (then (call $output (i32.const 16) (i32.const 17)))
        (else (call $output (i32.const 48) (i32.const 27))))
      (i32.const 0)))");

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
        [this](std::string_view l) {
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
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    if (!thread_.joinable()) return;
    srv_.stop();
    thread_.join();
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
  std::thread thread_;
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

}  // namespace
}  // namespace qb::policies::engine::wasm
