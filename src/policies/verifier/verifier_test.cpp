#include "policies/verifier/verifier.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "api/validate.h"
#include "base/hash.h"
#include "base/tasks.h"
#include "controlplane/v1/workflow_run.grpc.pb.h"
#include "fakecp/fakecp.h"
#include "policies/engine/wasm/wat_testutil.h"
#include "rego/policy.h"
#include "sigstore/encoding.h"

namespace qb::policies {
namespace {

namespace fs = std::filesystem;
namespace wc = workflowcontract::v1;
using Kind = wc::CraftingSchema::Material;

class TestChannel : public api::CallChannel {
 public:
  explicit TestChannel(const std::string& addr)
      : ch_(grpc::CreateChannel(addr, grpc::InsecureChannelCredentials())) {}
  std::shared_ptr<grpc::Channel> Channel() const override { return ch_; }
  base::Result<std::unique_ptr<grpc::ClientContext>> NewContext(
      const api::CallContext& c) const override {
    auto ctx = std::make_unique<grpc::ClientContext>();
    if (c.deadline) ctx->set_deadline(*c.deadline);
    return ctx;
  }
  base::Error CallError(const grpc::Status& st) const override {
    return base::Error::New(st.error_message());
  }

 private:
  std::shared_ptr<grpc::Channel> ch_;
};

std::string PolicyYAML(const std::string& name, const std::string& kind,
                       const std::vector<std::string>& scripts) {
  std::string y = "apiVersion: quillbeam.dev/v1\nkind: Policy\nmetadata:\n  name: " + name +
                  "\nspec:\n  policies:\n";
  for (const auto& s : scripts) {
    y += "    - kind: " + kind + "\n      embedded: |\n";
    std::string line;
    std::istringstream in(s);
    while (std::getline(in, line)) y += "        " + line + "\n";
  }
  return y;
}

const char* kViolates =
    "package quillbeam.main\n\nimport rego.v1\n\nviolations contains \"bad\" if input.x == 1\n";
const char* kIgnores = "package quillbeam.main\n\nimport rego.v1\n\nignore := true\n";
const char* kSkips = "package quillbeam.main\n\nimport rego.v1\n\nvalid_input if input.nothing\n";

class VerifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qb-verifier-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    auto p = dir_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p.string();
  }

  api::CraftedMaterial Evidence(const std::string& id, const std::string& json) {
    api::CraftedMaterial m;
    m.set_id(id);
    m.set_material_type(Kind::EVIDENCE);
    m.mutable_artifact()->set_name(id + ".json");
    m.mutable_artifact()->set_digest("sha256:" + base::Sha256Hex(json));
    m.mutable_artifact()->set_content(json);
    m.set_inline_cas(true);
    return m;
  }

  fs::path dir_;
};

TEST_F(VerifierTest, FilePolicyViolationAndRecord) {
  auto p = Write("p.yaml", PolicyYAML("check", "EVIDENCE", {kViolates}));
  wc::Policies pols;
  auto* a = pols.add_materials();
  a->set_ref("file://" + p);
  (*a->mutable_with())["x"] = "y";
  a->set_gate(true);
  PolicyVerifier v(&pols, nullptr, base::Logger());
  auto evals = v.VerifyMaterial(Context::Background(), Evidence("m", R"({"x":1})"), "", "");
  ASSERT_TRUE(evals) << evals.error().Message();
  ASSERT_EQ(evals->size(), 1u);
  const auto& e = (*evals)[0];
  EXPECT_EQ(e.name(), "check");
  EXPECT_EQ(e.material_name(), "m");
  ASSERT_EQ(e.violations_size(), 1);
  EXPECT_EQ(e.violations(0).message(), "bad");
  EXPECT_EQ(e.sources_size(), 1);  // file references keep what ran
  EXPECT_EQ(e.policy_reference().uri(), "file://" + p);
  EXPECT_EQ(e.policy_reference().digest(),
            "sha256:" + base::Sha256Hex(PolicyYAML("check", "EVIDENCE", {kViolates})));
  EXPECT_TRUE(e.gate());
  EXPECT_EQ(e.with().at("x"), "y");
}

// The failing expression is on line 6 of the Rego text, line 14 of the
// document that embeds it; the default rules added before it move neither.
TEST_F(VerifierTest, FailingBuiltinNamesItsRowsInTheTextAndTheDocument) {
  const char* kFails =
      "package quillbeam.main\n\nimport rego.v1\n\nviolations contains \"bad\" if {\n"
      "  to_number(input.x) > 1\n}\n";
  auto p = Write("p.yaml", PolicyYAML("check", "EVIDENCE", {kFails}));
  wc::Policies pols;
  pols.add_materials()->set_ref("file://" + p);
  PolicyVerifier v(&pols, nullptr, base::Logger());
  auto evals = v.VerifyMaterial(Context::Background(), Evidence("m", R"({"x":"abc"})"), "", "");
  ASSERT_FALSE(evals);
  EXPECT_NE(evals.error().Message().find("check:6 (document line 14): eval_builtin_error: "
                                         "to_number:"),
            std::string::npos)
      << evals.error().Message();
}

TEST_F(VerifierTest, EmbeddedPolicyRecordIsAValidState) {
  wc::Policies pols;
  auto* a = pols.add_materials();
  auto* pol = a->mutable_embedded();
  pol->set_api_version("quillbeam.dev/v1");
  pol->set_kind("Policy");
  pol->mutable_metadata()->set_name("inline");
  auto* e = pol->mutable_spec()->add_policies();
  e->set_kind(Kind::EVIDENCE);
  e->set_embedded(kViolates);
  PolicyVerifier v(&pols, nullptr, base::Logger());
  auto evals = v.VerifyMaterial(Context::Background(), Evidence("m", R"({"x":1})"), "", "");
  ASSERT_TRUE(evals) << evals.error().Message();
  ASSERT_EQ(evals->size(), 1u);
  EXPECT_FALSE((*evals)[0].has_policy_reference());
  auto st = api::Validate((*evals)[0]);
  EXPECT_TRUE(st) << st.error().Message();
}

TEST_F(VerifierTest, PinnedDigest) {
  std::string body = PolicyYAML("check", "EVIDENCE", {kViolates});
  auto p = Write("p.yaml", body);
  std::string real = "sha256:" + base::Sha256Hex(body);
  std::string bad = "sha256:" + std::string(64, 'a');
  struct Case {
    std::string digest;
    std::string want_error;  // empty: loads
  } cases[] = {
      {real, ""},
      {bad, "digest mismatch: got " + real + ", want " + bad},
  };
  for (const auto& c : cases) {
    wc::Policies pols;
    pols.add_materials()->set_ref("file://" + p + "@" + c.digest);
    PolicyVerifier v(&pols, nullptr, base::Logger());
    auto evals = v.VerifyMaterial(Context::Background(), Evidence("m", "{}"), "", "");
    if (c.want_error.empty()) {
      EXPECT_TRUE(evals) << evals.error().Message();
    } else {
      ASSERT_FALSE(evals);
      EXPECT_NE(evals.error().Message().find(c.want_error), std::string::npos)
          << evals.error().Message();
      EXPECT_TRUE(base::As<PolicyError>(evals.error()));
    }
  }
}

TEST_F(VerifierTest, SelectorsAndKinds) {
  auto any_kind = Write("any.yaml",
                        "apiVersion: quillbeam.dev/v1\nkind: Policy\nmetadata:\n  name: any\n"
                        "spec:\n  policies:\n    - embedded: |\n        package quillbeam.main\n");
  auto sbom = Write("sbom.yaml", PolicyYAML("sbom", "SBOM_CYCLONEDX_JSON", {kViolates}));
  auto ev = Write("ev.yaml", PolicyYAML("ev", "EVIDENCE", {kViolates}));
  using MM = wc::PolicyAttachment::MaterialSelector;
  struct Case {
    std::string name;
    std::string ref;
    std::string selector;
    MM::MatchMode mode;
    std::string material;
    bool applies;
    bool policy_input = false;  // the evidence of --policy-input-from-file
  } cases[] = {
      {"prefix hit", any_kind, "sbom-", MM::PREFIX, "sbom-app", true},
      // A policy input's file is no subject of material policies.
      {"prefix hit, policy input", any_kind, "sbom-", MM::PREFIX, "sbom-app-banned", false, true},
      {"kind matches, policy input", ev, "", MM::UNSPECIFIED, "x-banned", false, true},
      {"prefix equal", any_kind, "sbom-", MM::PREFIX, "sbom-", true},
      {"prefix miss", any_kind, "sbom-", MM::PREFIX, "app-sbom", false},
      {"exact miss", any_kind, "sbom-", MM::EXACT, "sbom-app", false},
      {"exact hit", any_kind, "sbom-", MM::EXACT, "sbom-", true},
      {"no kinds no selector", any_kind, "", MM::UNSPECIFIED, "x", false},
      {"other kind", sbom, "", MM::UNSPECIFIED, "x", false},
      {"kind but other name", ev, "y", MM::EXACT, "x", false},
      {"kind matches", ev, "", MM::UNSPECIFIED, "x", true},
  };
  for (const auto& c : cases) {
    wc::Policies pols;
    auto* a = pols.add_materials();
    a->set_ref("file://" + c.ref);
    a->mutable_selector()->set_name(c.selector);
    a->mutable_selector()->set_match_mode(c.mode);
    PolicyVerifier v(&pols, nullptr, base::Logger());
    api::CraftedMaterial m = Evidence(c.material, "{}");
    if (c.policy_input) (*m.mutable_annotations())[std::string(kAnnotationPolicyInput)] = "banned";
    auto evals = v.VerifyMaterial(Context::Background(), m, "", "");
    ASSERT_TRUE(evals) << c.name << ": " << evals.error().Message();
    EXPECT_EQ(evals->size(), c.applies ? 1u : 0u) << c.name;
  }
}

TEST_F(VerifierTest, IgnoredAndSkippedScripts) {
  auto p = Write("p.yaml", PolicyYAML("two", "EVIDENCE", {kIgnores, kSkips}));
  auto all_ignored = Write("i.yaml", PolicyYAML("none", "EVIDENCE", {kIgnores}));
  wc::Policies pols;
  pols.add_materials()->set_ref("file://" + p);
  pols.add_materials()->set_ref("file://" + all_ignored);
  PolicyVerifier v(&pols, nullptr, base::Logger(),
                   {WithIncludeRawData(true), WithDefaultGate(true)});
  auto evals = v.VerifyMaterial(Context::Background(), Evidence("m", "{}"), "", "");
  ASSERT_TRUE(evals) << evals.error().Message();
  ASSERT_EQ(evals->size(), 1u);
  const auto& e = (*evals)[0];
  EXPECT_TRUE(e.skipped());
  ASSERT_EQ(e.skip_reasons_size(), 1);
  EXPECT_EQ(e.skip_reasons(0), "the file content is not recognized");
  EXPECT_EQ(e.sources_size(), 1);
  EXPECT_EQ(e.raw_results_size(), 2);
  EXPECT_TRUE(e.gate());
}

TEST_F(VerifierTest, MissingProductBuiltinSkips) {
  const char* uses =
      "package quillbeam.main\n\nimport rego.v1\n\n"
      "violations contains x if x := quillbeam.evidence(1)\n"
      "violations contains y if y := quillbeam.evidence(2)\n";
  wc::Policies pols;
  pols.add_materials()->set_ref("file://" + Write("p.yaml", PolicyYAML("b", "EVIDENCE", {uses})));
  PolicyVerifier v(&pols, nullptr, base::Logger());
  auto evals = v.VerifyMaterial(Context::Background(), Evidence("m", "{}"), "", "");
  ASSERT_TRUE(evals) << evals.error().Message();
  ASSERT_EQ(evals->size(), 1u);
  EXPECT_TRUE((*evals)[0].skipped());
  ASSERT_EQ((*evals)[0].skip_reasons_size(), 1);
  EXPECT_EQ((*evals)[0].skip_reasons(0),
            "policy requires builtin functions not available in this CLI version: "
            "quillbeam.evidence, quillbeam.evidence — please upgrade to the latest version");
}

TEST_F(VerifierTest, NoBranchForKind) {
  wc::Policies pols;
  auto* a = pols.add_attestation();
  a->set_ref("file://" + Write("p.yaml", PolicyYAML("ev", "EVIDENCE", {kViolates})));
  PolicyVerifier v(&pols, nullptr, base::Logger());
  auto evals = v.VerifyStatement(Context::Background(), in_toto_attestation::v1::Statement());
  ASSERT_TRUE(evals) << evals.error().Message();
  EXPECT_TRUE(evals->empty());
}

TEST_F(VerifierTest, PhaseFilter) {
  std::string y = PolicyYAML("ph", "EVIDENCE", {kViolates}) + "      attestation_phases: [INIT]\n";
  auto p = Write("p.yaml", y);
  struct Case {
    EvalPhase phase;
    size_t want;
  } cases[] = {{EvalPhase::kNone, 1}, {EvalPhase::kInit, 1}, {EvalPhase::kPush, 0}};
  for (const auto& c : cases) {
    wc::Policies pols;
    pols.add_materials()->set_ref("file://" + p);
    PolicyVerifier v(&pols, nullptr, base::Logger(), {WithEvalPhase(c.phase)});
    auto evals = v.VerifyMaterial(Context::Background(), Evidence("m", "{}"), "", "");
    ASSERT_TRUE(evals) << evals.error().Message();
    EXPECT_EQ(evals->size(), c.want) << static_cast<int>(c.phase);
  }
}

// Many attachments at once; run under ThreadSanitizer to check the slots,
// the tracker and the shared cache.
TEST_F(VerifierTest, ConcurrentAttachmentsTsan) {
  auto good = Write("good.yaml", PolicyYAML("good", "EVIDENCE", {kViolates}));
  wc::Policies pols;
  for (int i = 0; i < 40; ++i) {
    auto* a = pols.add_materials();
    a->set_ref("file://" + good);
    (*a->mutable_with())["i"] = std::to_string(i);
  }
  auto rt = std::make_shared<RuntimeInputs>();
  rt->scoped["good"]["extra"] = "1";
  PolicyVerifier v(&pols, nullptr, base::Logger(), {WithRuntimeInputs(rt)});
  auto evals = v.VerifyMaterial(Context::Background(), Evidence("m", R"({"x":1})"), "", "");
  ASSERT_TRUE(evals) << evals.error().Message();
  ASSERT_EQ(evals->size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ((*evals)[i].with().at("i"), std::to_string(i));

  // Two attachments failing at once give one failure and no records.
  auto broken =
      Write("broken.yaml", PolicyYAML("broken", "EVIDENCE", {"package x\n\nthis is not rego"}));
  pols.mutable_materials(7)->set_ref("file://" + broken);
  pols.mutable_materials(31)->set_ref("file://" + broken);
  PolicyVerifier v2(&pols, nullptr, base::Logger());
  auto failed = v2.VerifyMaterial(Context::Background(), Evidence("m", "{}"), "", "");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::As<PolicyError>(failed.error()));
}

TEST_F(VerifierTest, RunTasksBoundsConcurrency) {
  std::atomic<int> running{0}, peak{0};
  auto st = PolicyVerifier::RunTasks(Context::Background(), 50, 5,
                                     [&](const Context&, size_t) -> base::Status {
                                       int now = ++running;
                                       int p = peak.load();
                                       while (now > p && !peak.compare_exchange_weak(p, now)) {
                                       }
                                       std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                       --running;
                                       return base::Ok();
                                     });
  ASSERT_TRUE(st);
  EXPECT_LE(peak.load(), 5);
}

// A task stopped for want of the memory Rego evaluations share runs again
// alone once the others are done; a shortage alone, or any other failure,
// is the answer.
TEST_F(VerifierTest, RunTasksRunsTasksShortOfSharedMemoryAgainAlone) {
  const base::Error shortage = base::Error::WithPayload(rego::MemoryShortage{}, "ran short");
  struct Case {
    const char* what;
    std::set<size_t> short_once, short_always, broken;
    const char* error;  // empty: success
  } cases[] = {
      {"short beside others, fine alone", {1, 4, 7}, {}, {}, ""},
      {"short even alone", {}, {5}, {}, "ran short"},
      {"another failure wins", {2}, {}, {6}, "broken"},
  };
  for (const auto& c : cases) {
    std::mutex mu;
    std::map<size_t, int> calls;
    std::atomic<int> running{0};
    std::vector<size_t> alone;  // tasks that ran with no other running
    auto st = PolicyVerifier::RunTasks(
        Context::Background(), 10, 4, [&](const Context&, size_t i) -> base::Status {
          int first_call;
          {
            std::lock_guard l(mu);
            first_call = calls[i]++ == 0;
          }
          int now = ++running;
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          --running;
          if (!first_call) {
            std::lock_guard l(mu);
            if (now == 1) alone.push_back(i);
          }
          if (c.broken.count(i)) return base::Fail("broken");
          if (c.short_always.count(i) || (first_call && c.short_once.count(i)))
            return base::Fail(base::Wrap("failed to execute policy", shortage));
          return base::Ok();
        });
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(st) << c.what << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.what;
      EXPECT_NE(st.error().Message().find(c.error), std::string::npos) << c.what;
      continue;
    }
    for (size_t i = 0; i < 10; ++i)
      EXPECT_EQ(calls[i], c.short_once.count(i) ? 2 : 1) << c.what << " task " << i;
    EXPECT_EQ(std::set<size_t>(alone.begin(), alone.end()), c.short_once) << c.what;
  }
}

TEST_F(VerifierTest, ConcurrencyFollowsTheProcessorsTheProcessMayUse) {
  EXPECT_EQ(DefaultConcurrency(), base::UsableProcessors());
  PolicyVerifier v(nullptr, nullptr, base::Logger());
  EXPECT_EQ(v.options().max_concurrency, base::UsableProcessors());
}

TEST_F(VerifierTest, ControlPlaneLoadsOncePerVerifier) {
  auto srv = fakecp::FakeServer::Start();
  ASSERT_TRUE(srv) << srv.error().Message();
  std::atomic<int> calls{0};
  wc::Policy pol;
  pol.set_api_version("quillbeam.dev/v1");
  pol.set_kind("Policy");
  pol.mutable_metadata()->set_name("remote");
  auto* e = pol.mutable_spec()->add_policies();
  e->set_kind(Kind::EVIDENCE);
  e->set_embedded(kViolates);
  const std::string method = "/controlplane.v1.AttestationService/GetPolicy";
  (*srv)->SetHandler(method, [&](const fakecp::RecordedCall&, std::string* out) {
    ++calls;
    controlplane::v1::AttestationServiceGetPolicyResponse r;
    *r.mutable_policy() = pol;
    r.mutable_reference()->set_url("quillbeam://remote?org=acme");
    r.mutable_reference()->set_digest("sha256:" + std::string(64, 'b'));
    *out = r.SerializeAsString();
    return grpc::Status::OK;
  });
  auto client = std::make_shared<TestChannel>((*srv)->Address());
  wc::Policies pols;
  pols.add_materials()->set_ref("myorg/remote");
  pols.add_materials()->set_ref("myorg/remote");
  PolicyVerifier v(&pols, client, base::Logger());
  auto evals = v.VerifyMaterial(Context::Background(), Evidence("m", R"({"x":1})"), "", "");
  ASSERT_TRUE(evals) << evals.error().Message();
  ASSERT_EQ(evals->size(), 2u);
  EXPECT_EQ(calls.load(), 1);
  auto req =
      (*srv)->Calls(method)[0].Request<controlplane::v1::AttestationServiceGetPolicyRequest>();
  EXPECT_EQ(req.org_name(), "myorg");
  EXPECT_EQ(req.policy_name(), "remote");
  EXPECT_EQ((*evals)[0].policy_reference().org_name(), "acme");
  EXPECT_EQ((*evals)[0].sources_size(), 0);  // control-plane policies keep no sources
}

TEST_F(VerifierTest, ControlPlaneReplyWithoutDigest) {
  auto srv = fakecp::FakeServer::Start();
  ASSERT_TRUE(srv);
  controlplane::v1::AttestationServiceGetPolicyResponse r;
  r.mutable_policy()->mutable_metadata()->set_name("x");
  (*srv)->SetResponse("/controlplane.v1.AttestationService/GetPolicy", r);
  auto client = std::make_shared<TestChannel>((*srv)->Address());
  QuillbeamLoader l(client, NewPolicyCache());
  wc::PolicyAttachment a;
  a.set_ref("x");
  auto got = l.Load(Context::Background(), a);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("parsing digest: "), std::string::npos);
}

// Rego and WebAssembly policies of one material, run side by side: the
// plug-ins read the input's text (made once for all of them, numbers as
// written), the Rego policy its value.
TEST_F(VerifierTest, ConcurrentRegoAndWebAssemblyPoliciesShareTheInput) {
  namespace wt = engine::wasm::testing;
  if (!wt::HaveWat2Wasm()) GTEST_SKIP() << "wat2wasm is not installed";
  auto echo = wt::Assemble(wt::EchoModule());
  ASSERT_TRUE(echo);
  wc::Policies pols;
  // Binary plug-ins are embedded as base64, Rego as its text.
  const auto add = [&](const std::string& name, const std::string& embedded) {
    auto* pol = pols.add_materials()->mutable_embedded();
    pol->set_api_version("quillbeam.dev/v1");
    pol->set_kind("Policy");
    pol->mutable_metadata()->set_name(name);
    auto* script = pol->mutable_spec()->add_policies();
    script->set_kind(Kind::EVIDENCE);
    script->set_embedded(embedded);
  };
  for (int i = 0; i < 4; ++i) add("echo-" + std::to_string(i), sigstore::Base64Encode(*echo));
  add("rego",
      "package quillbeam.main\n\nimport rego.v1\n\n"
      "violations contains sprintf(\"rego saw %v\", [input.n]) if input.n == 1.5\n");
  PolicyVerifier v(&pols, nullptr, base::Logger());
  auto evals =
      v.VerifyMaterial(Context::Background(),
                       Evidence("m", R"({"n":1.50,"violations":["as written: 1.50"]})"), "", "");
  ASSERT_TRUE(evals) << evals.error().Message();
  ASSERT_EQ(evals->size(), 5u);
  for (const auto& e : *evals) {
    ASSERT_EQ(e.violations_size(), 1) << e.name();
    EXPECT_EQ(e.violations(0).message(), e.name() == "rego" ? "rego saw 1.5" : "as written: 1.50");
  }
}

// The verifier's context reaches a running plug-in: cancelling it ends a
// busy loop long before the 60-second execution time-out.
TEST_F(VerifierTest, CancellationStopsAWebAssemblyPolicy) {
  if (!engine::wasm::testing::HaveWat2Wasm()) GTEST_SKIP() << "wat2wasm is not installed";
  auto wasm = engine::wasm::testing::Assemble(
      "(module (memory (export \"memory\") 1) (func (export \"Execute\") (result i32) "
      "(loop $l (br $l)) (i32.const 0)))");
  ASSERT_TRUE(wasm);
  wc::Policies pols;
  auto* pol = pols.add_materials()->mutable_embedded();
  pol->set_api_version("quillbeam.dev/v1");
  pol->set_kind("Policy");
  pol->mutable_metadata()->set_name("busy");
  auto* script = pol->mutable_spec()->add_policies();
  script->set_kind(Kind::EVIDENCE);
  script->set_embedded(sigstore::Base64Encode(*wasm));
  PolicyVerifier v(&pols, nullptr, base::Logger());
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto evals = v.VerifyMaterial(ctx, Evidence("m", R"({"x":1})"), "", "");
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(evals);
  EXPECT_NE(evals.error().Message().find("context canceled"), std::string::npos)
      << evals.error().Message();
}

TEST(Refs, Grammar) {
  struct Case {
    std::string ref, provider, org, name;
  } cases[] = {
      {"my-policy", "", "", "my-policy"},
      {"myorg/my-policy", "", "myorg", "my-policy"},
      {"quillbeam://prov:myorg/my-policy@sha256:abc", "prov", "myorg", "my-policy@sha256:abc"},
      {"C:\\p.yaml", "C", "", "\\p.yaml"},
  };
  for (const auto& c : cases) {
    auto p = ProviderParts(c.ref);
    EXPECT_EQ(p.provider, c.provider) << c.ref;
    EXPECT_EQ(p.org_name, c.org) << c.ref;
    EXPECT_EQ(p.name, c.name) << c.ref;
  }
  EXPECT_EQ(RefParts("file://a").first, "file");
  EXPECT_EQ(ExtractDigest("https://u@h/p.yaml").first, "https://u");
}

TEST(FlightTest, ConcurrentCallsShareOneRun) {
  Flight<int> f;
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  std::vector<std::thread> ts;
  std::vector<int> got(8);
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      ++started;
      got[i] = *f.Do("k", [&]() -> base::Result<int> {
        ++runs;
        while (!release) std::this_thread::yield();
        return 7;
      });
    });
  }
  while (started < 8) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  release = true;
  for (auto& t : ts) t.join();
  EXPECT_EQ(runs.load(), 1);
  for (int v : got) EXPECT_EQ(v, 7);
}

TEST(CacheTest, ExpiresAndBounds) {
  auto now = std::chrono::steady_clock::now();
  cache::Clock clock;
  clock.now = [&] { return now; };
  auto c = *cache::New<int>({cache::WithTTL(std::chrono::milliseconds(20)),
                             cache::WithMaxEntries(2), cache::WithClock(clock)});
  auto ctx = Context::Background();
  ASSERT_TRUE(c->Set(ctx, "a", 1));
  ASSERT_TRUE(c->Set(ctx, "b", 2));
  ASSERT_TRUE(c->Set(ctx, "c", 3));
  EXPECT_FALSE(c->Get(ctx, "a")->found);
  EXPECT_TRUE(c->Get(ctx, "b")->found);
  EXPECT_EQ(c->Get(ctx, "c")->value, 3);
  now += std::chrono::milliseconds(30);
  EXPECT_FALSE(c->Get(ctx, "c")->found);
}

}  // namespace
}  // namespace qb::policies
