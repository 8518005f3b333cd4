// attestation add and status over inputs that must never hang or abort the
// command: values that are no regular file, files past a reader's bound, a
// process that runs out of memory, an oversized state file and contracts
// whose template bindings would render without end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "attestation/cli_test_fixture.h"
#include "harness/command_line.h"
#include "peakmem/peak_memory.h"

namespace qb::attestation {
namespace {

namespace fs = std::filesystem;
using cli_test::Outcome;

using harness::Has;

// A file of `size` bytes that takes no room on disk.
std::string SparseFile(const std::string& path, off_t size) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  EXPECT_NE(f, nullptr);
  if (f) {
    EXPECT_EQ(::ftruncate(::fileno(f), size), 0);
    std::fclose(f);
  }
  return path;
}

constexpr off_t kMiB = off_t(1) << 20;

class HostileInputs : public cli_test::CLIFixture {
 protected:
  // Uploads above 1 MiB are refused by the store's bound, so a big file
  // that detection hands to ARTIFACT ends there without being sent.
  harness::PlatformOptions Options() override {
    return {.attestation = {.cas_max_bytes = 1 << 20}};
  }

  // Whether the attestation starts under the platform's default contract.
  virtual bool InitOnSetUp() { return true; }

  void SetUp() override {
    CLIFixture::SetUp();
    if (!InitOnSetUp()) return;
    Outcome r = Init();
    ASSERT_EQ(r.code, 0) << r.err;
  }

  // Runs with the process's address space capped, so a command that tries
  // to hold a big file in memory meets an allocation failure for certain.
  // Runs the command under an address-space cap. A sanitizer's shadow memory
  // alone is past any such cap, so the tests that use it skip there.
  Outcome WithMemoryCap(const std::string& cap, const std::vector<std::string>& args) {
    std::string saved_executable = cli_.executable;
    std::vector<std::string> saved_args = cli_.args;
    cli_.executable = "/usr/bin/prlimit";
    cli_.args = {"--as=" + cap, harness::Executable()};
    for (const auto& a : platform_.Flags()) cli_.args.push_back(a);
    Outcome r = Exec(args);
    cli_.executable = saved_executable;
    cli_.args = saved_args;
    return r;
  }
};

TEST_F(HostileInputs, ValuesThatAreNoRegularFileAreRefused) {
  std::string fifo = cli_.Path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string value;
    std::vector<std::string> kind;
  };
  const Case kCases[] = {
      {fifo, {}},
      {fifo, {"--kind", "ARTIFACT"}},
      {fifo, {"--kind", "SBOM_CYCLONEDX_JSON"}},
      {"/dev/zero", {}},
      {"/dev/zero", {"--kind", "ARTIFACT"}},
      {"/dev/null", {"--kind", "JUNIT_XML"}},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> args = {"--value", c.value};
    args.insert(args.end(), c.kind.begin(), c.kind.end());
    Outcome r = Add(args);
    EXPECT_FALSE(r.timed_out) << c.value;
    EXPECT_EQ(r.code, 1) << c.value << ": " << r.err;
    EXPECT_TRUE(Has(r.err, c.value + " is not a regular file")) << c.value << ": " << r.err;
  }
}

TEST_F(HostileInputs, BigFilesNeverAbortTheCommand) {
  if (peakmem::kInstrumented)
    GTEST_SKIP() << "an address-space cap cannot hold a sanitizer's shadow memory";
  std::string big = SparseFile(cli_.Path("big.bin"), 600 * kMiB);
  std::string mid = SparseFile(cli_.Path("mid.bin"), 300 * kMiB);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want;
  };
  const Case kCases[] = {
      {"no kind: every reader refuses by size, ARTIFACT takes it",
       {"--value", big},
       "this file is too big for the"},
      {"a structured kind refuses a file past its bound",
       {"--value", big, "--kind", "SBOM_CYCLONEDX_JSON"},
       big + " holds 600M, more than the 512M a SBOM_CYCLONEDX_JSON material may hold"},
      {"an allocation failure is the command's error",
       {"--value", mid, "--kind", "SBOM_CYCLONEDX_JSON"},
       "out of memory"},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> args = {"attestation", "add", "--local-state-path", state_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = WithMemoryCap(std::to_string(256 * kMiB), args);
    EXPECT_EQ(r.code, 1) << c.name << ": " << r.err;
    EXPECT_TRUE(Has(r.err, c.want)) << c.name << ": " << r.err;
    EXPECT_FALSE(Has(r.err, "terminate called")) << c.name;
  }
}

TEST_F(HostileInputs, OversizedStateFileIsRefused) {
  if (peakmem::kInstrumented)
    GTEST_SKIP() << "an address-space cap cannot hold a sanitizer's shadow memory";
  std::string state = SparseFile(cli_.Path("huge-state.json"), 600 * kMiB);
  std::string small = WriteFile("small.txt", "hello");
  const std::vector<std::string> kRuns[] = {
      {"attestation", "status", "--local-state-path", state},
      {"attestation", "add", "--local-state-path", state, "--value", small},
  };
  for (const auto& args : kRuns) {
    Outcome r = WithMemoryCap(std::to_string(512 * kMiB), args);
    EXPECT_EQ(r.code, 1) << args[1] << ": " << r.err;
    EXPECT_TRUE(Has(r.err, "the state file " + state +
                               " holds 600M, more than the 256M a crafting state may hold"))
        << args[1] << ": " << r.err;
  }
  EXPECT_EQ(fs::file_size(state), uintmax_t(600 * kMiB));
}

// A contract whose policy argument renders the binding `with`.
std::string BindingContract(const std::string& with) {
  return R"({"schemaVersion": "v1",
    "materials": [{"type": "EVIDENCE", "name": "report"}],
    "policies": {"materials": [{"embedded": {"apiVersion": "quillbeam.dev/v1", "kind": "Policy",
      "metadata": {"name": "bound"},
      "spec": {"inputs": [{"name": "x"}], "policies": [{"kind": "EVIDENCE", "embedded":
        "package quillbeam.main\n\nimport rego.v1\n\nviolations contains \"x\" if input.args.x\n"}]}},
      "with": {"x": ")" +
         with + R"("}}]}})";
}

class HostileBindings : public HostileInputs {
 protected:
  bool InitOnSetUp() override { return false; }

  // Adds a material under the contract with the binding `with`, without
  // and (when `graceful`) with --graceful-exit: either way the evaluation
  // fails with `want`.
  void ExpectAddFails(const std::string& with, const std::string& want, bool capped,
                      bool graceful_too) {
    std::string contract = WriteFile("contract.json", BindingContract(with));
    ASSERT_EQ(Init({"--contract", contract}).code, 0);
    std::string report = WriteFile("r.json", R"({"x": 1})");
    for (bool graceful : {false, true}) {
      if (graceful && !graceful_too) break;
      SCOPED_TRACE(graceful ? "graceful" : "plain");
      std::vector<std::string> args = {"attestation", "add",    "--local-state-path",
                                       state_,        "--name", "report",
                                       "--value",     report};
      if (graceful) args.push_back("--graceful-exit");
      Outcome r = capped ? WithMemoryCap(std::to_string(2048 * kMiB), args) : Exec(args);
      EXPECT_FALSE(r.timed_out);
      EXPECT_EQ(r.code, 1) << r.err;
      EXPECT_TRUE(Has(r.err, want)) << r.err;
      EXPECT_FALSE(Has(r.err, "terminate called")) << r.err;
    }
  }
};

TEST_F(HostileBindings, BindingPastItsMemoryBoundFailsTheEvaluation) {
  if (peakmem::kInstrumented)
    GTEST_SKIP() << "an address-space cap cannot hold a sanitizer's shadow memory";
  // Doubling a text 32 times would need 4 GiB.
  ExpectAddFails(R"({{$x := \"a\"}}{{range 32}}{{$x = printf \"%s%s\" $x $x}}{{end}}{{len $x}})",
                 "memory limit of 268435456 bytes exceeded", true, true);
}

TEST_F(HostileBindings, BindingPastThePolicyTimeOutFailsTheEvaluation) {
  // Hours of formatting within the bounds of steps and output: it ends at
  // the policy's execution time-out of 60 s, throttled to a tenth of a
  // processor for that minute.
  cli_.timeout = std::chrono::seconds(150);
  harness::Throttle(cli_);
  ExpectAddFails(R"({{range 4000000}}{{$y := printf \"%.200000f\" 1.0}}{{end}})",
                 "context deadline exceeded", false, false);
}

}  // namespace
}  // namespace qb::attestation
