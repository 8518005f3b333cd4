#include "platform/builtins/builtins.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "backend/v1/assessment.pb.h"
#include "backend/v1/evidence.pb.h"
#include "controlplane/v1/cas_redirect.pb.h"
#include "fakecp/fakecp.h"
#include "frame/connection.h"
#include "localserver/running.h"
#include "platform/backend_fixture_test.h"
#include "platform/frameworks.h"
#include "platform/projects.h"
#include "policies/engine/rego/boilerplate.h"
#include "policies/engine/rego/compiled_cache.h"
#include "policies/engine/rego/engine.h"

namespace qb::platform::builtins {
namespace {

namespace pb = backend::v1;

// The policy's one violation: the built-in's answer as JSON.
base::Result<std::string> Eval(const std::string& call, const std::string& input = "{}") {
  auto src = policies::engine::rego::InjectBoilerplate(
      "package main\n\nimport rego.v1\n\nviolations contains json.marshal(r) if {\n  r := " + call +
          "\n}\n",
      "platform-builtins");
  if (!src) return base::Fail(src.error());
  auto eng = policies::engine::rego::NewEngine({});
  auto res = TRY(
      eng->Verify(base::Context::Background(), {*src, "platform-builtins"}, input, std::nullopt));
  if (res.violations.size() != 1) return base::Failf("{} violations", res.violations.size());
  return res.violations[0].violation;
}

// Answers the procedure with `answer`, keeping the requests.
template <class Req>
std::shared_ptr<std::vector<Req>> Script(testing::Backend& be, const std::string& procedure,
                                         const google::protobuf::Message& answer) {
  auto seen = std::make_shared<std::vector<Req>>();
  std::shared_ptr<google::protobuf::Message> a(answer.New());
  a->CopyFrom(answer);
  be.server->SetHandler(procedure,
                        [seen, a](const fakecp::RecordedCall&, const google::protobuf::Message& req,
                                  google::protobuf::Message* resp) {
                          seen->push_back(static_cast<const Req&>(req));
                          resp->CopyFrom(*a);
                          return grpc::Status::OK;
                        });
  return seen;
}

// A clock whose waits pass at once, moving time on by the wait. Each thread
// keeps its own time, so evaluations running side by side do not use up
// each other's wait limit.
struct FakeClock {
  static int64_t& Now() {
    thread_local int64_t now = 0;
    return now;
  }
  WaitClock Clock() const {
    return {[] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(Now())); },
            [](const base::Context&, std::chrono::steady_clock::duration d) -> base::Status {
              Now() += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
              return base::Ok();
            }};
  }
};

class BuiltinsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(RegisterBuiltins(be_.opts, {FakeClock().Clock()})); }
  // The registry and the policies compiled against it would keep this
  // test's client, and with it a pooled connection that holds the fake
  // server's stop for its keep-alive time.
  void TearDown() override {
    ASSERT_TRUE(RegisterBuiltins(ActionOpts{}, {FakeClock().Clock()}));
    policies::engine::rego::CompiledPolicies().Clear();
  }
  testing::Backend be_;
};

TEST_F(BuiltinsTest, EvidenceRequests) {
  pb::EvidenceServiceListResponse answer;
  answer.add_results()->set_id("e-1");
  answer.mutable_pagination()->set_next_cursor("c2");
  auto seen =
      Script<pb::EvidenceServiceListRequest>(be_, "/backend.v1.EvidenceService/List", answer);
  auto r = Eval(
      R"(quillbeam.evidence({"project_name": "shop", "limit": " 10x", "latest": true,
          "kind": ["SBOM_CYCLONEDX_JSON", "NOPE"], "workflow_name": ["a", 3, "b"]}))");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, R"({"pagination":{"next_cursor":"c2"},"results":[{"id":"e-1"}]})");
  ASSERT_EQ(seen->size(), 1u);
  const auto& req = (*seen)[0];
  EXPECT_EQ(req.project_name(), "shop");
  EXPECT_EQ(req.pagination().limit(), 10);
  EXPECT_TRUE(req.latest());
  ASSERT_EQ(req.kind_size(), 1);
  EXPECT_EQ(req.kind(0), pb::SBOM_CYCLONEDX_JSON);
  EXPECT_EQ(req.workflow_name_size(), 2);

  auto ignored = Eval(R"(quillbeam.evidence({"limit": "ten"}))");
  ASSERT_TRUE(ignored) << ignored.error().Message();
  EXPECT_FALSE((*seen)[1].has_pagination());

  auto bad = Eval(R"(quillbeam.evidence({"limit": 10}))");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("quillbeam.evidence: not supported type"), std::string::npos)
      << bad.error().Message();
  bad = Eval(R"(quillbeam.project_compliance({"project_name": "p", "x": true}))");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("not supported type"), std::string::npos);
  EXPECT_EQ(seen->size(), 2u);
}

TEST_F(BuiltinsTest, ProjectComplianceFromTheLocalPlatform) {
  auto ctx = base::Context::Background();
  ASSERT_TRUE(ProjectCreate(be_.opts, "shop", "").Run(ctx));
  ASSERT_TRUE(ProjectVersionCreate(be_.opts, "shop", "v1", false, std::nullopt).Run(ctx));
  auto described = FrameworkDescribe(be_.opts).Run(ctx, "supply-chain-baseline");
  ASSERT_TRUE(described) << described.error().Message();
  std::string fw = described->id;
  std::string call = R"(quillbeam.project_compliance({"project_name": "shop",
      "project_version_name": "v1", "framework_ids": [")" +
                     fw + R"("]}))";
  auto statuses = [&]() -> base::Result<std::vector<std::string>> {
    auto r = TRY(Eval(call));
    auto j = base::Json::parse(r);
    std::vector<std::string> out;
    for (const auto& e : j["evaluations"]) {
      EXPECT_EQ(e["framework_name"], "supply-chain-baseline");
      out.push_back(e["name"].get<std::string>() + "=" + e["status"].get<std::string>());
    }
    return out;
  };
  auto before = statuses();
  ASSERT_TRUE(before) << before.error().Message();
  ASSERT_EQ(before->size(), 5u);  // one per requirement of the framework
  EXPECT_EQ((*before)[0], "sbom-present=missing-evidence");
  {
    std::lock_guard l(be_.model->mu());
    fakebackend::FakeEvidence e{be_.org_id, {}};
    e.item.set_id("e-1");
    e.item.set_project_name("shop");
    e.item.set_project_version_name("v1");
    be_.model->evidence.push_back(e);
  }
  auto after = statuses();
  ASSERT_TRUE(after) << after.error().Message();
  for (const auto& s : *after) EXPECT_TRUE(s.ends_with("=compliant")) << s;

  // The backend's rule: a version id, or both names.
  auto bad = Eval(R"(quillbeam.project_compliance({"project_name": "shop"}))");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("failed to call project compliance endpoint"),
            std::string::npos)
      << bad.error().Message();
  bad = Eval(
      R"(quillbeam.project_compliance({"project_name": "shop", "project_version_name": "v9"}))");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("not_found"), std::string::npos) << bad.error().Message();
}

TEST_F(BuiltinsTest, EffectiveAssessments) {
  pb::AssessmentServiceListEffectiveResponse answer;
  auto* e = answer.add_results();
  e->mutable_lookup()->set_external_id("CVE-1");
  e->mutable_lookup()->set_identity("pkg:npm/a");
  e->set_effective_status(pb::ASSESSMENT_STATUS_NOT_AFFECTED);
  auto seen = Script<pb::AssessmentServiceListEffectiveRequest>(
      be_, "/backend.v1.AssessmentService/ListEffective", answer);
  const std::string type_error =
      "rego_type_error: quillbeam.effective_assessments: invalid argument(s)\n\thave: (";
  struct Case {
    std::string request, want, input = "{}";
  } cases[] = {
      {R"({"project_name": "p", "finding_type": "VULNERABILITY", "lookups": []})", "[]"},
      {R"({"finding_type": "VULNERABILITY", "lookups": []})", "project_name is required"},
      // Keys of the wrong type are found by the compiler when written out,
      // by the built-in when they come from the input.
      {R"({"finding_type": 1, "project_name": 2})", type_error},
      {"input.request", "finding_type must be a string",
       R"({"request": {"finding_type": 1, "project_name": 2}})"},
      {R"({"project_name": "p", "finding_type": "VULNERABILITY", "project_version_name": true})",
       type_error},
      {R"({"project_name": "p", "finding_type": "VULNERABILITY", "lookups": "CVE-1"})", type_error},
      {R"({"project_name": "p", "finding_type": "VULNERABILITY", "lookups": [{"external_id": "a",
          "identity": 3}]})",
       type_error},
      {R"({"project_name": "p", "finding_type": "VULNERABILITY", "lookups": [{"external_id": "a",
          "identity": input.identity}]})",
       "identity must be a string", R"({"identity": 3})"},
      {R"(["p", "VULNERABILITY"])", type_error},
      {R"({"project_name": "p", "finding_type": "X"})", "unknown finding_type \"X\""},
      {R"({"project_name": "p", "finding_type": "VULNERABILITY", "lookups": [{"external_id": "a",
          "identity": "b", "purl": "c"}]})",
       "unsupported field \"purl\" in lookup entry"},
      {R"({"project_name": "p", "finding_type": "VULNERABILITY", "lookups": [{"external_id": "a"}]})",
       "each lookup entry must set external_id and identity"},
      {R"({"project_name": "p", "finding_type": "FINDING_TYPE_VULNERABILITY", "lookups":
          [{"external_id": "CVE-1", "identity": "pkg:npm/a"}]})",
       R"([{"effective_status":"ASSESSMENT_STATUS_NOT_AFFECTED","lookup":{"external_id":"CVE-1","identity":"pkg:npm/a"}}])"},
  };
  for (const auto& c : cases) {
    auto r = Eval("quillbeam.effective_assessments(" + c.request + ")", c.input);
    std::string got = r ? *r : r.error().Message();
    EXPECT_NE(got.find(c.want), std::string::npos) << c.request << "\n" << got;
  }
  EXPECT_EQ(seen->size(), 1u);
  be_.server->SetFault("/backend.v1.AssessmentService/ListEffective", 14, "down");
  auto down = Eval(
      R"(quillbeam.effective_assessments({"project_name": "p", "finding_type": "VULNERABILITY",
          "lookups": [{"external_id": "a", "identity": "b"}]}))");
  ASSERT_TRUE(down) << down.error().Message();
  EXPECT_EQ(*down, "[]");
}

TEST_F(BuiltinsTest, EvidencePrompt) {
  auto r =
      Eval(R"(quillbeam.evidence_prompt("the report names \"alpha\"", "is \"alpha\" there?"))");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, R"({"compliant":true,"reason":"every word found"})");

  {
    std::lock_guard l(be_.model->mu());
    be_.model->store.operations_stay_queued = true;
  }
  auto slow = Eval(R"(quillbeam.evidence_prompt("x", "y"))");
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().Message().find("AI evaluation timed out after 2m0s"), std::string::npos)
      << slow.error().Message();

  auto impl = EvidencePromptImpl(be_.opts, FakeClock().Clock());
  ::rego::BuiltinContext bctx;
  std::vector<::rego::Value> one = {::rego::Value::Str("x")};
  auto st = impl(bctx, one, [](::rego::Value) { return base::Ok(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "expected 2 arguments (evidence, prompt), got 1");
}

// A call whose value nothing receives is refused before the agent is asked;
// a used value starts the evaluation.
TEST_F(BuiltinsTest, EvidencePromptAsAStatement) {
  struct Case {
    std::string body, want;
    bool starts;
  } cases[] = {
      {R"(true
  quillbeam.evidence_prompt("x", "y"))",
       "quillbeam.evidence_prompt: expected 2 arguments (evidence, prompt), got 1", false},
      {R"(true
  not quillbeam.evidence_prompt("x", "y"))",
       "quillbeam.evidence_prompt: expected 2 arguments (evidence, prompt), got 1", false},
      {R"(quillbeam.evidence_prompt("x", "y"))", R"("compliant":)", true},
      {R"(true
  quillbeam.evidence_prompt("x", "y", out))",
       "true", true},
  };
  const std::string evaluate = "/backend.v1.AgentsService/EvaluateEvidence";
  for (const auto& c : cases) {
    size_t before = be_.server->CallsOf(evaluate).size();
    auto r = Eval(c.body);
    std::string got = r ? *r : r.error().Message();
    EXPECT_NE(got.find(c.want), std::string::npos) << c.body << "\n" << got;
    EXPECT_EQ(be_.server->CallsOf(evaluate).size() > before, c.starts) << c.body;
  }
}

TEST_F(BuiltinsTest, DeclarationsNameAndDescribeTheirOperands) {
  struct Case {
    std::string name;
    std::vector<std::string> arg_names, arg_descriptions;
    std::string result_name, result_description;
  } cases[] = {
      {"quillbeam.evidence",
       {"request"},
       {""},
       "response",
       "response object as in the Evidence API output"},
      {"quillbeam.project_compliance",
       {"request"},
       {""},
       "response",
       "response object as in the Compliance API output"},
      {"quillbeam.effective_assessments",
       {"request"},
       {"project context, finding type, and lookups"},
       "response",
       "per-lookup results, index-aligned with request.lookups"},
      {"quillbeam.download_artifact",
       {"digest"},
       {"SHA256 digest of the artifact (e.g., sha256:abc123...)"},
       "content",
       "the downloaded artifact content as a string"},
      {"quillbeam.evidence_prompt",
       {"evidence", "prompt"},
       {"CAS digest (sha256:...) or raw evidence content to evaluate",
        "the prompt to be passed on to the AI agent"},
       "response",
       "response object with AI evaluation result"},
  };
  for (const auto& c : cases) {
    auto b = ::rego::BuiltinRegistry::Global().Find(c.name);
    ASSERT_TRUE(b) << c.name;
    EXPECT_EQ(b->decl.arg_names, c.arg_names) << c.name;
    EXPECT_EQ(b->decl.arg_descriptions, c.arg_descriptions) << c.name;
    EXPECT_EQ(b->decl.result_name, c.result_name) << c.name;
    EXPECT_EQ(b->decl.result_description, c.result_description) << c.name;
    EXPECT_TRUE(b->decl.nondeterministic) << c.name;
  }
}

// The compiler's errors on a call show what the declaration says of it.
TEST_F(BuiltinsTest, CallErrorsShowTheDeclaration) {
  struct Case {
    std::string call, want;
  } cases[] = {
      {"quillbeam.download_artifact(1)",
       "quillbeam.download_artifact: invalid argument(s)\n\thave: (number)\n\twant: (digest: "
       "string)\n\tdigest: SHA256 digest of the artifact (e.g., sha256:abc123...)\n\tresult "
       "content: the downloaded artifact content as a string"},
      {R"(quillbeam.evidence_prompt("x"))",
       "quillbeam.evidence_prompt: arity mismatch\n\thave: 1 operands\n\twant: 2\n\tevidence: "
       "CAS digest (sha256:...) or raw evidence content to evaluate\n\tprompt: the prompt to be "
       "passed on to the AI agent\n\tresult response: response object with AI evaluation result"},
      {"quillbeam.evidence(1)",
       "quillbeam.evidence: invalid argument(s)\n\thave: (number)\n\twant: (request: "
       "object[string: any])\n\tresult response: response object as in the Evidence API output"},
  };
  for (const auto& c : cases) {
    auto r = Eval(c.call);
    ASSERT_FALSE(r) << c.call;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << c.call << "\n"
                                                                   << r.error().Message();
  }
}

TEST_F(BuiltinsTest, ParallelEvaluationsGetTheirOwnAnswers) {
  constexpr int kN = 50;
  std::vector<std::string> got(kN);
  std::vector<std::thread> threads;
  for (int i = 0; i < kN; i++) {
    threads.emplace_back([&, i] {
      // Even evaluations hold their word, odd ones miss it.
      std::string evidence = i % 2 ? "nothing" : "w" + std::to_string(i);
      auto r = Eval(fmt::format(R"(quillbeam.evidence_prompt("{}", "has \"w{}\"?"))", evidence, i));
      got[i] = r ? *r : r.error().Message();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kN; i++) {
    std::string want = i % 2 ? fmt::format(R"({{"compliant":false,"reason":"missing w{}"}})", i)
                             : R"({"compliant":true,"reason":"every word found"})";
    EXPECT_EQ(got[i], want) << i;
  }
}

TEST(DownloadArtifactTest, LimitsAndConnection) {
  testing::Backend be;
  auto cp = fakecp::FakeServer::Start();
  ASSERT_TRUE(cp);
  httplib::Server blobs;
  std::string big(static_cast<size_t>(kMaxArtifactBytes) + 1, 'a');
  blobs.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  blobs.Get("/bin", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string("\xff\xfe", 2), "application/octet-stream");
  });
  localserver::Running running(blobs);
  std::string base = running.url();
  (*cp)->SetHandler("/controlplane.v1.CASRedirectService/GetDownloadURL",
                    [base](const fakecp::RecordedCall& call, std::string* out) {
                      auto req = call.Request<controlplane::v1::GetDownloadURLRequest>();
                      controlplane::v1::GetDownloadURLResponse resp;
                      if (req.digest() != "empty")
                        resp.mutable_result()->set_url(base + "/" + req.digest());
                      *out = resp.SerializeAsString();
                      return grpc::Status::OK;
                    });

  // Without a connection first.
  ASSERT_TRUE(RegisterBuiltins(be.opts));
  auto none = Eval(R"(quillbeam.download_artifact("bin"))");
  ASSERT_FALSE(none);
  EXPECT_NE(
      none.error().Message().find("no connection to the control plane: run quillbeam auth login"),
      std::string::npos);

  auto conn = frame::New((*cp)->Address(), "tok", {frame::WithInsecure(true)});
  ASSERT_TRUE(conn);
  be.global.cp_connection = *conn;
  ASSERT_TRUE(RegisterBuiltins(be.opts));
  struct Case {
    std::string digest, want;
  } cases[] = {
      {"bin", "\"//4=\""},
      {"big", "artifact exceeds maximum download size (104857600 bytes)"},
      {"missing", "failed to download artifact: HTTP 404"},
      {"empty", "empty download URL returned for digest empty"},
  };
  for (const auto& c : cases) {
    auto r = Eval("quillbeam.download_artifact(\"" + c.digest + "\")");
    std::string got = r ? *r : r.error().Message();
    EXPECT_NE(got.find(c.want), std::string::npos) << c.digest << ": " << got.substr(0, 200);
  }
}

}  // namespace
}  // namespace qb::platform::builtins
