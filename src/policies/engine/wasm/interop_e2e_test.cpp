// The plug-in layer against the framework's own Node kit (@extism/extism,
// the pinned package that scripts/fetch-schemas unpacks into the build
// folder; the test never fetches anything itself): every test plug-in,
// WAT and C, runs in both with the same input, configuration, allowed hosts
// and stub discover functions answering 0. Outputs must be byte-identical;
// a case that fails must fail in both, with the plug-in's own message where
// it set one. Skipped without node or without the fetched kit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/files.h"
#include "base/process.h"
#include "policies/engine/wasm/plugin.h"
#include "policies/engine/wasm/test_plugins.h"
#include "sigstore/encoding.h"

namespace qb::policies::engine::wasm {
namespace {

namespace fs = std::filesystem;
using namespace testing::plugins;

constexpr const char* kKitPackage = "@extism/extism@1.0.3";
// Where scripts/fetch-schemas keeps it, below the build folder.
constexpr const char* kKitFolder = "npm/@extism__extism@1.0.3";

// Runs a list of jobs {wasm, input (Base64), config, allowed_hosts, worker} and
// prints one result {ok, output (Base64) | error} per job. The input is
// copied into its own buffer: the kit reads a view from offset 0 of the
// buffer's memory, which a pooled Node Buffer does not start at.
constexpr const char* kRunner = R"(
const fs = require('fs');
const createPlugin = require(process.argv[3]);
const zero = () => 0n;
async function main() {
  const jobs = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
  const results = [];
  for (const job of jobs) {
    const r = {};
    try {
      const plugin = await createPlugin(
          {wasm: [{data: fs.readFileSync(job.wasm)}]},
          {useWasi: true, runInWorker: job.worker, config: job.config,
           allowedHosts: job.allowed_hosts,
           functions: {'env': {quillbeam_discover: zero},
                       'extism:host/user': {quillbeam_discover: zero}}});
      try {
        const out = await plugin.call('Execute', new Uint8Array(Buffer.from(job.input, 'base64')));
        r.ok = true;
        r.output = out ? Buffer.from(out.bytes()).toString('base64') : '';
      } finally {
        await plugin.close();
      }
    } catch (e) {
      r.ok = false;
      r.error = String(e && e.message ? e.message : e);
    }
    results.push(r);
  }
  process.stdout.write(JSON.stringify(results));
}
main().catch((e) => { console.error(e); process.exit(2); });
)";

class NodeKit {
 public:
  NodeKit() {
    if (base::LookPath("node").empty()) {
      skip = "node not found: skipping the interoperability test with " + std::string(kKitPackage);
      return;
    }
    const char* bin = std::getenv("QB_BINARY_DIR");
    fs::path folder = fs::path(bin ? bin : ".") / kKitFolder;
    if (!fs::exists(folder / ".complete")) {
      skip = std::string(kKitPackage) + " is not in " + folder.string() +
             " (scripts/fetch-schemas fetches it): skipping the interoperability test";
      return;
    }
    kit_ = folder / "package";
    auto tmp = base::TempDir::Create("qb-wasm-interop-runner");
    if (!tmp) {
      error = tmp.error().Message();
      return;
    }
    runner_dir_.emplace(std::move(*tmp));
    auto st = base::WriteFileAtomic(runner_dir_->path() / "run.js", kRunner, 0644);
    if (!st) error = st.error().Message();
  }

  base::Result<nlohmann::json> Run(const nlohmann::json& jobs) const {
    auto tmp = TRY(base::TempDir::Create("qb-wasm-interop"));
    auto path = tmp.path() / "jobs.json";
    TRY(base::WriteFileAtomic(path, jobs.dump(), 0600));
    auto r = TRY(base::RunProcess(
        {.argv = {"node", "--no-warnings", (runner_dir_->path() / "run.js").string(), path.string(),
                  kit_.string()},
         .timeout = std::chrono::seconds(120)}));
    if (r.exit_code != 0) return base::Failf("node failed: {}", r.stderr_text);
    auto j = nlohmann::json::parse(r.stdout_text, nullptr, false);
    if (!j.is_array()) return base::Failf("node printed no results: {}", r.stdout_text);
    return j;
  }

  std::string skip, error;

 private:
  fs::path kit_;
  std::optional<base::TempDir> runner_dir_;
};

struct Case {
  std::string name;
  std::string wasm;  // the module's bytes
  std::string input;
  std::map<std::string, std::string> config;
  std::string error;  // the plug-in's own message, when it sets one
};

base::Result<CallOutput> RunOurs(const Case& c) {
  auto ctx = base::Context::Background();
  std::vector<UserFunction> stubs;
  for (const char* ns : {"env", "extism:host/user"}) {
    stubs.push_back({ns,
                     "quillbeam_discover",
                     {{::wasm::ValType::kI64, ::wasm::ValType::kI64}, {::wasm::ValType::kI64}},
                     [](CurrentPlugin&, std::span<const ::wasm::Value>,
                        std::span<::wasm::Value> r) -> base::Status {
                       r[0] = ::wasm::Value::I64(0);
                       return base::Ok();
                     }});
  }
  Manifest m{.module = c.wasm,
             .config = c.config,
             .allowed_hosts = {"127.0.0.1"},
             .timeout = std::chrono::seconds(5)};
  auto p = TRY(Plugin::Create(ctx, m, {.functions = std::move(stubs)}));
  return p->Call(ctx, "Execute", c.input);
}

TEST(WasmInterop, SameOutputsAndFailuresAsTheNodeKit) {
  if (!testing::HaveWat2Wasm()) GTEST_SKIP() << "wat2wasm is not installed";
  NodeKit kit;
  if (!kit.skip.empty()) GTEST_SKIP() << kit.skip;
  ASSERT_EQ(kit.error, "");

  std::string big = "{\"items\":[";
  for (int i = 0; i < 20000; ++i) big += (i ? "," : "") + std::to_string(i);
  big += "],\"violations\":[\"big\"]}";
  const std::pair<std::string, std::string> wat[] = {
      {"constant", Constant(R"({"violations":["a","b"],"skipped":false})")},
      {"constant rc 7", Constant(R"({"violations":["rc"]})", 7)},
      {"echo", kEcho},
      {"args", kArgs},
      {"divide by zero", kDivide},
      {"error_set", kErrorSet},
      {"bad offset", kBadOffset},
      {"discover stubs", kDiscover},
      {"proc_exit", kExit},
      {"refused host", kHttp},
  };
  std::vector<Case> cases;
  for (const auto& [name, text] : wat) {
    std::string why;
    auto bytes = testing::Assemble(text, &why);
    ASSERT_TRUE(bytes) << name << ": " << why;
    for (const std::string& in : {std::string("{}"), std::string("{\"violations\":[\"x\"]} "), big})
      cases.push_back({name, *bytes, in, {}, name == "error_set" ? "input is not an SBOM" : ""});
  }
  for (size_t i = 0; i < cases.size(); ++i)
    if (cases[i].name == "args") cases[i].config = {{"args", R"({"skip_reason":"from args"})"}};

  if (!std::string_view(QB_C_PLUGIN).empty()) {
    auto c = base::ReadFile(QB_C_PLUGIN);
    ASSERT_TRUE(c);
    const std::string licences =
        R"({"components":[{"license":"GPL-3.0-only"},{"license":"MIT"},{"n":"GPL-3.0-only"}]})";
    cases.push_back({"C", *c, licences, {}, ""});
    cases.push_back({"C with args", *c, licences, {{"args", R"({"license":"MIT"})"}}, ""});
    cases.push_back({"C big", *c, big, {}, ""});
    cases.push_back({"C not an object", *c, "[1]", {}, "input is not a JSON object"});
  }

  auto tmp = base::TempDir::Create("qb-wasm-interop-mods");
  ASSERT_TRUE(tmp);
  nlohmann::json jobs = nlohmann::json::array();
  for (size_t i = 0; i < cases.size(); ++i) {
    auto path = tmp->path() / (std::to_string(i) + ".wasm");
    ASSERT_TRUE(base::WriteFileAtomic(path, cases[i].wasm, 0600));
    jobs.push_back({{"wasm", path.string()},
                    {"input", sigstore::Base64Encode(cases[i].input)},
                    {"config", cases[i].config},
                    {"allowed_hosts", {"127.0.0.1"}},
                    // Only a worker can wait for a request inside a call.
                    {"worker", cases[i].name == "refused host"}});
  }
  auto theirs = kit.Run(jobs);
  ASSERT_TRUE(theirs) << theirs.error().Message();
  ASSERT_EQ(theirs->size(), cases.size());

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name + " with " + std::to_string(c.input.size()) + " input bytes");
    const auto& t = (*theirs)[i];
    auto ours = RunOurs(c);
    ASSERT_EQ(ours.has_value(), t["ok"].get<bool>())
        << "ours: " << (ours ? "ok" : ours.error().Message()) << "; theirs: " << t.dump();
    if (ours) {
      auto out = sigstore::Base64Decode(t["output"].get<std::string>());
      ASSERT_TRUE(out);
      EXPECT_EQ(ours->output, *out);
    } else if (!c.error.empty()) {
      EXPECT_NE(ours.error().Message().find(c.error), std::string::npos) << ours.error().Message();
      EXPECT_NE(t["error"].get<std::string>().find(c.error), std::string::npos) << t.dump();
    }
  }
}

}  // namespace
}  // namespace qb::policies::engine::wasm
