#include "tracecmd/init/workflow.h"

#include <gtest/gtest.h>

#include <map>

#include "api/error_reason.h"
#include "fakecp/admin_fake.h"
#include "fakecp/fakecp.h"
#include "frame/connection.h"

namespace qb::tracecmd::init {
namespace {

base::Error Code(grpc::StatusCode code, std::string msg = "x") {
  return api::GrpcStatusError({.code = static_cast<int>(code), .message = std::move(msg)});
}

// The control plane as a table: what each call answers, and what was called.
struct Script {
  std::optional<base::Error> view_failure;  // else the workflow exists
  std::string existing_contract;
  std::optional<base::Error> find_failure;
  std::optional<admin::WorkflowContractItem> contract;
  std::optional<base::Error> create_failure;
};

struct TableAPI : TraceWorkflowAPI, Script {
  explicit TableAPI(Script s) : Script(std::move(s)) {}
  std::vector<std::string> calls;
  std::string created_with = "<none>";

  base::Result<admin::WorkflowItem> CreateWorkflow(const std::string& project,
                                                   const std::string& workflow,
                                                   const std::string& c) override {
    calls.push_back("create");
    created_with = c;
    if (create_failure) return base::Fail(*create_failure);
    admin::WorkflowItem w;
    w.name = workflow;
    w.project = project;
    w.contract_name = c.empty() ? "generated" : c;
    return w;
  }
  base::Result<std::optional<admin::WorkflowContractItem>> FindContract(
      const std::string&) override {
    calls.push_back("find");
    if (find_failure) return base::Fail(*find_failure);
    return contract;
  }
  base::Result<admin::WorkflowItem> ViewWorkflow(const std::string&, const std::string&) override {
    calls.push_back("view");
    if (view_failure) return base::Fail(*view_failure);
    admin::WorkflowItem w;
    w.contract_name = existing_contract;
    return w;
  }
};

admin::WorkflowContractItem Contract(std::string scope_type = "", std::string scope_name = "") {
  admin::WorkflowContractItem c;
  c.name = "c";
  if (!scope_type.empty()) c.scoped_entity = admin::ScopedEntity{scope_type, "id", scope_name};
  return c;
}

TEST(EnsureTraceWorkflowTest, Branches) {
  struct Case {
    const char* name;
    Script api;
    EnsureTraceWorkflowOpts opts;
    std::vector<std::string> calls;
    TraceWorkflowResult want;
    std::string created_with = "<none>";
    std::string error;
  };
  const auto kNotFound = Code(grpc::StatusCode::NOT_FOUND);
  const EnsureTraceWorkflowOpts kDefault{
      .project_name = "b", .workflow_name = "w", .contract_name = "c"};
  EnsureTraceWorkflowOpts required = kDefault;
  required.contract_required = true;
  const std::vector<Case> cases = {
      {.name = "existing workflow with another contract: left as it is",
       .api = {.existing_contract = "other"},
       .opts = required,
       .calls = {"view"},
       .want = {false, "other"}},
      {.name = "the default contract missing, not required: created without one",
       .api = {.view_failure = kNotFound},
       .opts = kDefault,
       .calls = {"view", "find", "create"},
       .want = {true, "generated"},
       .created_with = ""},
      {.name = "a named contract missing: refused, nothing created",
       .api = {.view_failure = kNotFound},
       .opts = required,
       .calls = {"view", "find"},
       .error = "contract \"c\" does not exist in this organization"},
      {.name = "a contract of project a asked for project b falls back",
       .api = {.view_failure = kNotFound, .contract = Contract("project", "a")},
       .opts = kDefault,
       .calls = {"view", "find", "create"},
       .want = {true, "generated"},
       .created_with = ""},
      {.name = "the same contract when named is refused",
       .api = {.view_failure = kNotFound, .contract = Contract("project", "a")},
       .opts = required,
       .calls = {"view", "find"},
       .error = "contract \"c\" is scoped to project \"a\", so it cannot be used in project \"b\""},
      {.name = "a contract of this project is used",
       .api = {.view_failure = kNotFound, .contract = Contract("project", "b")},
       .opts = required,
       .calls = {"view", "find", "create"},
       .want = {true, "c"},
       .created_with = "c"},
      {.name = "an organisation-wide contract is used",
       .api = {.view_failure = kNotFound, .contract = Contract()},
       .opts = kDefault,
       .calls = {"view", "find", "create"},
       .want = {true, "c"},
       .created_with = "c"},
      {.name = "a failed contract look-up falls back unless required",
       .api = {.view_failure = kNotFound,
               .find_failure = Code(grpc::StatusCode::PERMISSION_DENIED, "no")},
       .opts = kDefault,
       .calls = {"view", "find", "create"},
       .want = {true, "generated"},
       .created_with = ""},
      {.name = "a failed contract look-up when required",
       .api = {.view_failure = kNotFound,
               .find_failure = Code(grpc::StatusCode::PERMISSION_DENIED, "no")},
       .opts = required,
       .calls = {"view", "find"},
       .error = "looking up contract \"c\": rpc error: code = PermissionDenied desc = no"},
      {.name = "no contract named: no look-up",
       .api = {.view_failure = kNotFound},
       .opts = {.project_name = "b", .workflow_name = "w"},
       .calls = {"view", "create"},
       .want = {true, "generated"},
       .created_with = ""},
      {.name = "created meanwhile by someone else",
       .api = {.view_failure = kNotFound,
               .contract = Contract(),
               .create_failure = Code(grpc::StatusCode::ALREADY_EXISTS)},
       .opts = kDefault,
       .calls = {"view", "find", "create"},
       .want = {false, ""},
       .created_with = "c"},
      {.name = "another create failure",
       .api = {.view_failure = kNotFound,
               .contract = Contract(),
               .create_failure = Code(grpc::StatusCode::PERMISSION_DENIED, "viewer")},
       .opts = kDefault,
       .calls = {"view", "find", "create"},
       .created_with = "c",
       .error = "creating workflow \"w\" in project \"b\": rpc error: code = PermissionDenied "
                "desc = viewer"},
      {.name = "a look-up failure other than NotFound",
       .api = {.view_failure = Code(grpc::StatusCode::UNAUTHENTICATED, "expired")},
       .opts = kDefault,
       .calls = {"view"},
       .error = "looking up workflow \"w\" in project \"b\": rpc error: code = Unauthenticated "
                "desc = expired"},
      {.name = "no workflow name: nothing called",
       .opts = {.project_name = "b"},
       .error = "project and workflow names are required"},
      {.name = "no project name: nothing called",
       .opts = {.workflow_name = "w"},
       .error = "project and workflow names are required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableAPI api(c.api);
    auto r = EnsureTraceWorkflow(api, base::Logger(), c.opts);
    EXPECT_EQ(api.calls, c.calls);
    EXPECT_EQ(api.created_with, c.created_with);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->created, c.want.created);
    EXPECT_EQ(r->contract_name, c.want.contract_name);
  }
}

// The adapter over the core actions against the fake control plane: the
// codes its answers carry are the ones the rules above test for.
class CpTraceWorkflowAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = fakecp::FakeServer::Start();
    ASSERT_TRUE(f.has_value());
    fake_ = std::move(*f);
    model_ = std::make_shared<fakecp::Model>();
    fakecp::InstallAdmin(*fake_, model_, {.org = "acme"});
    auto conn = frame::New(fake_->Address(), fakecp::MintUserToken("u-1"),
                           {frame::WithInsecure(true), frame::WithOrgName("acme")});
    ASSERT_TRUE(conn.has_value());
    opts_.cp_connection = *conn;
    std::lock_guard l(model_->mu);
    org_id_ = model_->OrgByName("acme")->item.id();
  }

  std::unique_ptr<fakecp::FakeServer> fake_;
  std::shared_ptr<fakecp::Model> model_;
  frame::ActionsOpts opts_;
  std::string org_id_;
};

TEST_F(CpTraceWorkflowAPITest, CreatesOnceWithTheDefaultContractAndFallsBackWithoutIt) {
  CpTraceWorkflowAPI api(opts_);
  EnsureTraceWorkflowOpts o{.project_name = "app",
                            .workflow_name = "ai-coding-session",
                            .contract_name = kDefaultTraceContract};
  // The organisation has no trace contract yet: the workflow gets the
  // control plane's default.
  auto first = EnsureTraceWorkflow(api, base::Logger(), o);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->created);
  EXPECT_NE(first->contract_name, kDefaultTraceContract);
  auto again = EnsureTraceWorkflow(api, base::Logger(), o);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->contract_name, first->contract_name);

  o.contract_required = true;
  o.workflow_name = "named";
  auto refused = EnsureTraceWorkflow(api, base::Logger(), o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "contract \"quillbeam-ai-coding-session\" does not exist in this organization");

  {
    std::lock_guard l(model_->mu);
    model_->NewContract(org_id_, kDefaultTraceContract, "", "", "");
  }
  auto with = EnsureTraceWorkflow(api, base::Logger(), o);
  ASSERT_TRUE(with) << with.error().Message();
  EXPECT_TRUE(with->created);
  EXPECT_EQ(with->contract_name, kDefaultTraceContract);
}

TEST_F(CpTraceWorkflowAPITest, CodesOfTheControlPlane) {
  CpTraceWorkflowAPI api(opts_);
  auto missing = api.FindContract("nope");
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_FALSE(missing->has_value());

  fake_->SetFault("/controlplane.v1.WorkflowContractService/Describe",
                  {.code = grpc::StatusCode::PERMISSION_DENIED, .message = "denied"});
  auto denied = api.FindContract("nope");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Message().find("rpc error: code = PermissionDenied"), 0u)
      << denied.error().Message();

  fake_->SetFault(fakecp::kWorkflowCreate, {.code = grpc::StatusCode::ALREADY_EXISTS, .times = 1});
  auto raced =
      EnsureTraceWorkflow(api, base::Logger(), {.project_name = "app", .workflow_name = "raced"});
  ASSERT_TRUE(raced) << raced.error().Message();
  EXPECT_FALSE(raced->created);
  EXPECT_EQ(raced->contract_name, "");

  fake_->SetFault("/controlplane.v1.WorkflowService/View",
                  {.code = grpc::StatusCode::UNAUTHENTICATED, .message = "expired"});
  auto unauth =
      EnsureTraceWorkflow(api, base::Logger(), {.project_name = "app", .workflow_name = "w"});
  ASSERT_FALSE(unauth);
  EXPECT_EQ(unauth.error().Message().rfind("looking up workflow \"w\" in project \"app\": ", 0), 0u)
      << unauth.error().Message();
  EXPECT_TRUE(fake_->Calls(fakecp::kWorkflowCreate).size() == 1);
}

}  // namespace
}  // namespace qb::tracecmd::init
