#include "tracecmd/executor/executor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>

#include "base/hash.h"
#include "controlplane/v1/status.grpc.pb.h"
#include "controlplane/v1/workflow_run.pb.h"
#include "fakecp/signing_fake.h"
#include "frame/settings.h"
#include "harness/platform.h"

namespace qb::tracecmd::executor {
namespace {

namespace fs = std::filesystem;
namespace pb = controlplane::v1;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = harness::FakePlatform::Start({.admin = fakecp::AdminOptions{}});
    ASSERT_TRUE(p) << p.error().Message();
    platform_ = std::make_unique<harness::FakePlatform>(std::move(*p));
    auto signing = fakecp::SigningFake::Install(*platform_->cp);
    ASSERT_TRUE(signing) << signing.error().Message();
    signing_ = *signing;
    frame::Settings& s = frame::Settings::Global();
    s.Set(frame::kKeyControlPlaneAPI, platform_->cp->Address());
    s.Set(frame::kKeyCASAPI, platform_->cas->Address());
    s.Set(frame::kKeyInsecure, true);
    dir_ = fs::temp_directory_path() /
           ("qb-executor-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    state_ = (dir_ / "state.json").string();
    opts_ = Opts(fakecp::MintUserToken("u-1"), "demo-org");
  }
  void TearDown() override {
    frame::Settings::Global().Reset();
    fs::remove_all(dir_);
  }

  frame::ActionsOpts Opts(const std::string& token, const std::string& org) {
    frame::ActionsOpts o;
    auto conn = frame::New(platform_->cp->Address(), token,
                           {frame::WithInsecure(true), frame::WithOrgName(org)});
    EXPECT_TRUE(conn) << conn.error().Message();
    if (conn) o.cp_connection = *conn;
    o.auth_token_raw = token;
    o.cli_version = "1.2.3";
    return o;
  }

  std::string Write(const std::string& name, const std::string& content) {
    fs::path p = dir_ / name;
    std::ofstream(p) << content;
    return p.string();
  }

  std::unique_ptr<harness::FakePlatform> platform_;
  std::shared_ptr<fakecp::SigningFake> signing_;
  fs::path dir_;
  std::string state_;
  frame::ActionsOpts opts_;
};

TEST_F(ExecutorTest, ConstructionRefusesMissingOptions) {
  auto ex = NewAttestationExecutor(nullptr, "1");
  ASSERT_FALSE(ex);
  EXPECT_EQ(ex.error().Message(), "base action options are required");
}

TEST_F(ExecutorTest, ForcedOrganisation) {
  struct Case {
    const char* name;
    std::string token;
    std::string org;
    bool ok;
    bool owns;
  };
  const std::string api_acme = fakecp::MintAPIToken("t-1", "org-1", "acme", "ci");
  const Case cases[] = {
      {"same organisation, other letter case", api_acme, "ACME", true, true},
      {"another organisation", api_acme, "b", false, false},
      {"user token, any organisation", fakecp::MintUserToken("u-1"), "whatever", true, true},
      {"empty organisation", api_acme, "", true, false},
  };
  for (const Case& c : cases) {
    platform_->cp->ClearCalls();
    frame::ActionsOpts base = opts_;
    base.auth_token_raw = c.token;
    auto ex = NewAttestationExecutor(&base, "1", {WithForcedOrganization(c.org)});
    ASSERT_EQ(bool(ex), c.ok) << c.name;
    EXPECT_TRUE(platform_->cp->Calls().empty()) << c.name;
    if (!c.ok) {
      EXPECT_EQ(ex.error().Message(),
                "credentials belong to organization \"acme\" but \"b\" is configured: API tokens "
                "are bound to their own organization, so mint a token for \"b\" instead");
      continue;
    }
    EXPECT_EQ((*ex)->OwnsConnection(), c.owns) << c.name;
    // The caller's record keeps its own connection either way.
    EXPECT_EQ(base.cp_connection, opts_.cp_connection) << c.name;
    EXPECT_EQ((*ex)->ActionOpts().cp_connection != base.cp_connection, c.owns) << c.name;
    EXPECT_TRUE((*ex)->Close()) << c.name;
    EXPECT_TRUE((*ex)->Close()) << c.name;
    EXPECT_FALSE((*ex)->OwnsConnection()) << c.name;
  }
}

TEST_F(ExecutorTest, FailedOptionClosesTheConnectionOpenedBefore) {
  frame::ActionsOpts base = opts_;
  base.auth_token_raw = fakecp::MintAPIToken("t-1", "org-1", "demo-org", "ci");
  std::shared_ptr<frame::Connection> opened;
  auto ex = NewAttestationExecutor(&base, "1",
                                   {WithForcedOrganization("demo-org"),
                                    [&](AttestationExecutor& e) -> base::Status {
                                      opened = e.ActionOpts().cp_connection;
                                      return base::Ok();
                                    },
                                    WithForcedOrganization("other")});
  ASSERT_FALSE(ex);
  EXPECT_TRUE(Contains(ex.error().Message(), "credentials belong to organization"));
  ASSERT_TRUE(opened);
  ASSERT_NE(opened, opts_.cp_connection);
  EXPECT_FALSE(opened->Call(&pb::StatusService::Stub::Infoz, pb::InfozRequest{}));
}

TEST_F(ExecutorTest, CheckAuth) {
  auto ex = NewAttestationExecutor(&opts_, "1");
  ASSERT_TRUE(ex);
  EXPECT_TRUE((*ex)->CheckAuth());
  platform_->cp->SetFault(fakecp::kContextCurrent,
                          {.code = grpc::StatusCode::UNAUTHENTICATED, .message = "bad token"});
  auto st = (*ex)->CheckAuth();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("reaching the quillbeam control plane: "))
      << st.error().Message();
}

TEST_F(ExecutorTest, InitAddPushAgainstTheControlPlane) {
  auto ex = NewAttestationExecutor(&opts_, "1.2.3", {WithLocalStatePath(state_)});
  ASSERT_TRUE(ex);
  auto id = (*ex)->Init("ai-coding-session", "web", "");
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_FALSE(id->empty());
  auto init_calls = platform_->cp->Calls(fakecp::kAttestationInit);
  ASSERT_EQ(init_calls.size(), 1u);
  auto ireq = init_calls[0].Request<pb::AttestationServiceInitRequest>();
  EXPECT_TRUE(ireq.use_latest_version());
  EXPECT_EQ(ireq.workflow_name(), "ai-coding-session");
  EXPECT_EQ(ireq.project_name(), "web");

  // A second add under the same name replaces the first.
  std::string first = Write("a.txt", "first");
  std::string second = Write("b.txt", "second");
  auto d1 = (*ex)->AddMaterial("notes", first, "EVIDENCE", {});
  ASSERT_TRUE(d1) << d1.error().Message();
  auto d2 = (*ex)->AddMaterial("notes", second, "EVIDENCE", {{"k", "v"}});
  ASSERT_TRUE(d2) << d2.error().Message();
  EXPECT_EQ(*d2, "sha256:" + base::Sha256Hex("second"));

  auto bad = (*ex)->AddMaterial("other-name", first, "NOT_A_KIND", {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("attestation add NOT_A_KIND: "))
      << bad.error().Message();
  EXPECT_FALSE(Contains(bad.error().Message(), "other-name: "));

  auto res = (*ex)->Push();
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_FALSE(res->digest.empty());
  EXPECT_EQ(res->GetOrganization(), "demo-org");
  ASSERT_EQ(platform_->attestation->Stored().size(), 1u);
  EXPECT_FALSE(fs::exists(state_));
}

TEST_F(ExecutorTest, InitWithAVersionAndReset) {
  auto ex = NewAttestationExecutor(&opts_, "1", {WithLocalStatePath(state_)});
  ASSERT_TRUE(ex);
  ASSERT_TRUE((*ex)->Init("ai-coding-session", "web", "v1"));
  // Init forces: a state left behind by a dead push does not block the next.
  ASSERT_TRUE((*ex)->Init("ai-coding-session", "web", "v1"));
  auto ireq = platform_->cp->Calls(fakecp::kAttestationInit)
                  .back()
                  .Request<pb::AttestationServiceInitRequest>();
  EXPECT_FALSE(ireq.use_latest_version());
  EXPECT_EQ(ireq.project_version(), "v1");
  ASSERT_TRUE((*ex)->Reset("cancellation", "nothing to attest"));
  auto cancels = platform_->cp->Calls(fakecp::kAttestationCancel);
  ASSERT_EQ(cancels.size(), 1u);
  auto creq = cancels[0].Request<pb::AttestationServiceCancelRequest>();
  EXPECT_EQ(creq.trigger(), pb::AttestationServiceCancelRequest::TRIGGER_TYPE_CANCELLATION);
  EXPECT_EQ(creq.reason(), "nothing to attest");
  EXPECT_FALSE(fs::exists(state_));
  auto again = (*ex)->Reset("cancellation", "x");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Message().starts_with("attestation reset: "));
}

// A control plane that never answers must not hold the caller past the
// executor's limits.
TEST_F(ExecutorTest, SilentControlPlaneEndsWithinTheLimits) {
  platform_->cp->SetFault(fakecp::kFindOrCreateWorkflow, {.delay = std::chrono::seconds(30)});
  auto ex =
      NewAttestationExecutor(&opts_, "1",
                             {WithLocalStatePath(state_),
                              WithCallLimits({.retry_budget = std::chrono::milliseconds(300),
                                              .call_timeout = std::chrono::milliseconds(200)})});
  ASSERT_TRUE(ex);
  auto start = std::chrono::steady_clock::now();
  auto id = (*ex)->Init("ai-coding-session", "web", "");
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().Message().starts_with("attestation init: ")) << id.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(ExecutorTest, IdentityQuestions) {
  // Projects exist through their workflows.
  auto ex = NewAttestationExecutor(&opts_, "1", {WithLocalStatePath(state_)});
  ASSERT_TRUE(ex);
  for (const char* project : {"web", "api"}) ASSERT_TRUE((*ex)->Init("wf", project, ""));
  ASSERT_TRUE((*ex)->Reset("cancellation", "done"));
  auto projects = (*ex)->ListProjects();
  ASSERT_TRUE(projects) << projects.error().Message();
  ASSERT_EQ(projects->projects.size(), 2u);
  EXPECT_EQ(projects->projects[0].name, "api");
  EXPECT_EQ(projects->projects[1].name, "web");
  EXPECT_TRUE(projects->can_create_project);
  EXPECT_TRUE(projects->projects[0].can_create_workflow);

  frame::ActionsOpts viewer = Opts(fakecp::MintUserToken("u-3"), "demo-org");
  auto vex = NewAttestationExecutor(&viewer, "1");
  ASSERT_TRUE(vex);
  auto seen = (*vex)->ListProjects();
  ASSERT_TRUE(seen) << seen.error().Message();
  ASSERT_EQ(seen->projects.size(), 2u);
  EXPECT_FALSE(seen->can_create_project);
  EXPECT_FALSE(seen->projects[0].can_create_workflow);

  auto orgs = (*ex)->ListOrganizations();
  ASSERT_TRUE(orgs) << orgs.error().Message();
  EXPECT_FALSE(orgs->empty());
  ASSERT_TRUE((*ex)->CreateOrganization("fresh-org"));
  EXPECT_FALSE((*ex)->CreateOrganization("fresh-org"));
}

class ScriptedPages : public TraceProjectAPI {
 public:
  explicit ScriptedPages(std::deque<base::Result<TraceProjectPage>> pages)
      : pages_(std::move(pages)) {}
  base::Result<TraceProjectPage> ListProjectsPage(int32_t page, int32_t page_size) override {
    asked.push_back({page, page_size});
    if (pages_.empty()) return base::Fail("no more pages scripted");
    auto p = std::move(pages_.front());
    pages_.pop_front();
    return p;
  }
  std::vector<std::pair<int32_t, int32_t>> asked;

 private:
  std::deque<base::Result<TraceProjectPage>> pages_;
};

TEST(ListTraceProjectsTest, Paging) {
  auto page = [](std::vector<std::string> names, int32_t total, bool can_create) {
    TraceProjectPage p{.total_pages = total, .can_create_project = can_create};
    for (auto& n : names) p.projects.push_back({.name = n, .can_create_workflow = n == "web"});
    return base::Result<TraceProjectPage>(p);
  };
  struct Case {
    const char* name;
    std::deque<base::Result<TraceProjectPage>> pages;
    std::vector<std::string> want;
    size_t calls;
    bool can_create;
  };
  Case cases[] = {
      {"one page", {page({"b", "a"}, 1, true)}, {"a", "b"}, 1, true},
      {"a name on two pages is one",
       {page({"web", "api"}, 2, true), page({"web", "cli"}, 2, false)},
       {"api", "cli", "web"},
       2,
       false},
      {"an empty page ends the walk", {page({"x"}, 5, true), page({}, 5, false)}, {"x"}, 2, false},
      {"no total pages: one page", {page({"x"}, 0, true)}, {"x"}, 1, true},
  };
  for (Case& c : cases) {
    ScriptedPages api(std::move(c.pages));
    auto got = ListTraceProjects(api);
    ASSERT_TRUE(got) << c.name;
    std::vector<std::string> names;
    for (const auto& p : got->projects) names.push_back(p.name);
    EXPECT_EQ(names, c.want) << c.name;
    EXPECT_EQ(api.asked.size(), c.calls) << c.name;
    EXPECT_EQ(got->can_create_project, c.can_create) << c.name;
    for (size_t i = 0; i < api.asked.size(); i++) {
      EXPECT_EQ(api.asked[i].first, int32_t(i + 1)) << c.name;
      EXPECT_EQ(api.asked[i].second, 100) << c.name;
    }
  }
  // The first web keeps its flag.
  ScriptedPages dup({page({"web"}, 2, true), page({"web"}, 2, true)});
  auto got = ListTraceProjects(dup);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->projects.size(), 1u);

  ScriptedPages failing({page({"a"}, 3, true), base::Fail("boom")});
  auto failed = ListTraceProjects(failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "listing projects: boom");
}

TEST(ExecutableInfoTest, DigestOfTheRunningProgram) {
  auto info = ResolveExecutableInfo("9.9.9");
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->version, "9.9.9");
  auto want = base::Sha256FileHex(fs::read_symlink("/proc/self/exe"));
  ASSERT_TRUE(want);
  EXPECT_EQ(info->digest, "sha256:" + *want);
}

}  // namespace
}  // namespace qb::tracecmd::executor
