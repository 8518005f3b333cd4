// `workflow-template` against the local platform server with a built-in
// template and an organisation's own one; the shared delivery and input
// texts.
#include <gtest/gtest.h>

#include "backend/v1/workflow_templates.pb.h"
#include "platformcmd/commands_fixture_test.h"
#include "platformcmd/workflow_texts.h"

namespace qb::platformcmd {
namespace {

using testing::Commands;
using testing::Contains;
using testing::Logged;
namespace pb = backend::v1;
const std::string kTemplates = "/backend.v1.WorkflowTemplateService/";

void AddTemplate(Commands& c, const std::string& name, bool builtin, bool both_modes) {
  std::lock_guard l(c.backend.model->mu());
  fakebackend::FakeTemplate t;
  t.org_id = builtin ? "" : c.backend.org_id;
  t.item.set_id(fakecp::NewUUID());
  t.item.set_name(name);
  t.item.set_builtin(builtin);
  if (both_modes) {
    t.item.set_display_name("AI Code Analysis");
    t.item.add_delivery(pb::PlatformWorkflowTemplate::DELIVERY_MODE_PULL_REQUEST);
    t.item.add_delivery(pb::PlatformWorkflowTemplate::DELIVERY_MODE_MANAGED);
    t.item.add_prerequisites(pb::PlatformWorkflowTemplate::PREREQUISITE_SCM_REPOSITORY);
    t.item.set_inputs_json_schema(
        R"({"type":"object","required":["branch"],"properties":{
          "branch":{"type":"string","description":"Branch to scan","default":"main"},
          "bare":{}}})");
  } else {
    t.item.set_display_name(name);
    t.item.add_scm_providers("github");
  }
  c.backend.model->store.templates.push_back(std::move(t));
}

TEST(WorkflowTexts, DeliveryAndInputCells) {
  const std::string managed = "DELIVERY_MODE_MANAGED", pr = "DELIVERY_MODE_PULL_REQUEST";
  EXPECT_EQ(DeliveryLabel({pr, managed}), "Run periodically, Run in PRs");
  EXPECT_EQ(DeliveryLabel({managed, pr}), "Run periodically, Run in PRs");
  EXPECT_EQ(DeliveryLabel({}), "Push from CI");
  EXPECT_EQ(DeliveryLabel({"DELIVERY_MODE_MANUAL"}), "Push from CI");
  EXPECT_EQ(DeliveryShort({pr, managed}), "periodic, pr");
  EXPECT_EQ(DeliveryShort({}), "manual");

  struct Case {
    platform::WorkflowTemplateInputItem in;
    const char* cell;
  } cases[] = {
      {{}, "()"},
      {{.description = "d"}, "d ()"},
      {{.type = "string",
        .description = "Branch to scan",
        .default_value = "main",
        .required = true},
       "Branch to scan (string, required, default: main)"},
      {{.allowed_values = {"a", "b"}}, "(one of: a|b)"},
      {{.description = "x\x1b[2J"}, "x\\x1b[2J ()"},
  };
  for (const auto& c : cases) EXPECT_EQ(TemplateInputCell(c.in), c.cell);
}

TEST(WorkflowTemplateCmd, ListFiltersAndDescribes) {
  Commands c;
  auto r = c.Exec({"workflow-template", "list"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_EQ(r.out, "No workflow templates found\n");
  r = c.Exec({"wf-template", "ls"}, "json");
  EXPECT_TRUE(Contains(r.out, "\"templates\": []")) << r.out;

  AddTemplate(c, "ai-code-analysis", true, true);
  AddTemplate(c, "mine", false, false);
  size_t calls = c.backend.CallCount();
  r = c.Exec({"workflow-template", "list", "--type", "Builtin"});
  EXPECT_EQ(r.Error(), "invalid --type \"Builtin\", want one of: builtin, custom");
  EXPECT_EQ(c.backend.CallCount(), calls);

  r = c.Exec({"workflow-template", "list"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Contains(r.out, "ai-code-analysis")) << r.out;
  r = c.Exec({"workflow-template", "list", "--type", "custom"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_FALSE(Contains(r.out, "ai-code-analysis")) << r.out;
  auto sent = c.backend.Requests<pb::WorkflowTemplateServiceListRequest>(kTemplates + "List");
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_FALSE(sent[2].has_builtin());
  ASSERT_TRUE(sent[3].has_builtin());
  EXPECT_FALSE(sent[3].builtin());

  r = c.Exec({"workflow-template", "describe", "--name", "ai-code-analysis"});
  ASSERT_TRUE(r.status) << r.Error();
  for (const char* want :
       {"ai-code-analysis (AI Code Analysis)", "Run periodically, Run in PRs", "SCM_REPOSITORY",
        "All", "Input \"branch\"", "Branch to scan (string, required, default: main)",
        "Input \"bare\"", "()", "builtin"})
    EXPECT_TRUE(Contains(r.out, want)) << want << "\n" << r.out;
  r = c.Exec({"workflow-template", "describe", "--name", "mine"});
  ASSERT_TRUE(r.status) << r.Error();
  for (const char* want : {"Push from CI", "github", "custom"})
    EXPECT_TRUE(Contains(r.out, want)) << want << "\n" << r.out;
  EXPECT_FALSE(Contains(r.out, "mine (mine)")) << r.out;
  EXPECT_FALSE(Contains(r.out, "Requires")) << r.out;
}

TEST(WorkflowTemplateCmd, DeleteIsGuarded) {
  Commands c;
  AddTemplate(c, "mine", false, false);
  c.console = false;
  auto r = c.Exec({"workflow-template", "delete", "--name", "mine"});
  EXPECT_TRUE(Contains(r.Error(), "re-run with --yes")) << r.Error();
  EXPECT_TRUE(c.backend.server->CallsOf(kTemplates + "Delete").empty());
  c.console = true;
  r = c.Exec({"workflow-template", "delete", "--name", "mine"}, "table", "n\n");
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(r.out.ends_with("Workflow template deletion cancelled\n")) << r.out;
  r = c.Exec({"workflow-template", "delete", "--name", "mine", "--yes"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Logged(r, "Workflow template 'mine' deleted"));
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace qb::platformcmd
