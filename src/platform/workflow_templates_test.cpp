/*
 * Checks the schema parser on its own, then takes one template through its whole life against a
 * test backend. The second test is a single chain: the template applied from a document is listed,
 * described by name and then by id, and used to create a workflow, whose id feeds the onboarding
 * query before the template is deleted. Later steps use what earlier ones made, so their order
 * matters. The backend's call counter shows which requests are settled without reaching it.
 */
#include "platform/workflow_templates.h"

#include <gtest/gtest.h>

#include "platform/apply_single.h"
#include "platform/backend_fixture_test.h"
#include "platform/policies.h"

namespace qb::platform {
namespace {

TEST(TemplateInputsTest, SortedTypedAndTolerant) {
  auto inputs = ParseTemplateInputs(
      R"({"properties":{"zone":{"type":"string","enum":["eu","us"]},)"
      R"("count":{"type":"integer","default":1000000},"app":{"default":true,"description":"d"},)"
      R"("small":{"default":0.00001},"three":{"default":3},"nil":{"default":null}},)"
      R"("required":["zone"]})");
  std::vector<std::string> names, defaults;
  for (const auto& i : inputs) {
    names.push_back(i.name);
    defaults.push_back(i.default_value);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"app", "count", "nil", "small", "three", "zone"}));
  // Numbers print in general format: 1000000 has exponent 6 and turns into 1e+06, even for a
  // property typed integer, and 0.00001 turns into 1e-05. The empty entries are nil, whose default
  // is null, and zone, which has none.
  EXPECT_EQ(defaults, (std::vector<std::string>{"true", "1e+06", "", "1e-05", "3", ""}));
  EXPECT_TRUE(inputs[5].required);
  EXPECT_FALSE(inputs[0].required);
  EXPECT_EQ(inputs[5].allowed_values, (std::vector<std::string>{"eu", "us"}));
  EXPECT_TRUE(ParseTemplateInputs("").empty());
  EXPECT_TRUE(ParseTemplateInputs("{not json").empty());
  // Valid JSON whose properties is an array, not an object, also counts as no inputs.
  EXPECT_TRUE(ParseTemplateInputs(R"({"properties":[1,2]})").empty());
}

TEST(WorkflowTemplatesTest, ApplyListDescribeCreateAndOnboarding) {
  testing::Backend be;
  auto ctx = base::Context::Background();
  // The schema puts b before a, so finding a at inputs[0] later on proves the sorting.
  std::string doc =
      "apiVersion: quillbeam.dev/v1\nkind: WorkflowTemplate\nmetadata:\n  name: build\n"
      "  description: d\nspec:\n  inputs_json_schema: '{\"properties\":{\"b\":{},\"a\":{}}}'\n";
  auto row = WorkflowTemplateApply(be.opts).RunFromRawData(ctx, doc, "build", false, {});
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_EQ(row->status, "created");
  EXPECT_EQ(row->current_revision, 0);

  auto list = WorkflowTemplateList(be.opts).Run(ctx, std::nullopt);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->templates.size(), 1u);
  EXPECT_EQ(list->templates[0].inputs[0].name, "a");
  // The applied template is not builtin, so this finds nothing, and the JSON must still carry an
  // empty array.
  auto none = WorkflowTemplateList(be.opts).Run(ctx, true);
  ASSERT_TRUE(none);
  EXPECT_EQ(ToJson(*none).dump(), "{\"templates\":[]}");

  auto by_name = WorkflowTemplateDescribe(be.opts).ByName(ctx, "build");
  ASSERT_TRUE(by_name) << by_name.error().Message();
  auto by_id = WorkflowTemplateDescribe(be.opts).ByID(ctx, by_name->id);
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->name, "build");

  auto wf = WorkflowCreateFromTemplate(be.opts).Run(
      ctx, {.project_name = "shop",
            .workflow_template_id = by_id->id,
            .name = "ci",
            .inputs = {{"k", "v"}},
            .modes = {backend::v1::PlatformWorkflowTemplate::DELIVERY_MODE_PULL_REQUEST,
                      backend::v1::PlatformWorkflowTemplate::DELIVERY_MODE_MANAGED}});
  ASSERT_TRUE(wf) << wf.error().Message();
  EXPECT_EQ(wf->project_name, "shop");

  // Baseline for the checks below: asking for no ids must leave the count unchanged.
  size_t calls = be.CallCount();
  auto empty = WorkflowOnboarding(be.opts).Describe(ctx, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(be.CallCount(), calls);
  auto info = WorkflowOnboarding(be.opts).Describe(ctx, {wf->id});
  ASSERT_TRUE(info) << info.error().Message();
  ASSERT_EQ(info->count(wf->id), 1u);
  const auto& i = info->at(wf->id);
  // Passed in as pull request, then managed; returned sorted.
  EXPECT_EQ(i.modes,
            (std::vector<std::string>{"DELIVERY_MODE_MANAGED", "DELIVERY_MODE_PULL_REQUEST"}));
  EXPECT_TRUE(i.managed);
  EXPECT_TRUE(i.pull_request);
  EXPECT_EQ(i.inputs.at("k"), "v");

  auto del = WorkflowTemplateDelete(be.opts).Run(ctx, "");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().Message(), "workflow template name is required");
  // The one extra call is the onboarding lookup above, so the delete with an empty name sent
  // nothing.
  EXPECT_EQ(be.CallCount(), calls + 1);
  ASSERT_TRUE(WorkflowTemplateDelete(be.opts).Run(ctx, "build"));
  auto gone = WorkflowTemplateDescribe(be.opts).ByName(ctx, "build");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message().rfind("describing workflow template: not_found", 0), 0u)
      << gone.error().Message();
  // What was asked for is named.
  EXPECT_NE(gone.error().Message().find("workflow template \"build\" not found"), std::string::npos)
      << gone.error().Message();
}

}  // namespace
}  // namespace qb::platform
