// What `workflow create --template` decides before the create call, and the
// template context that listings are enriched with, against the local
// platform server.
#include "platformcmd/workflow_create.h"

#include <gtest/gtest.h>

#include "backend/v1/workflow_templates.pb.h"
#include "platform/backend_fixture_test.h"
#include "platformcmd/workflow_enrich.h"

namespace qb::platformcmd {
namespace {

namespace pb = backend::v1;
using platform::WorkflowTemplateListItem;
using platform::WorkflowTemplateListResult;

// The ASSERT checks end the whole test at the first failure, because the lines after them read the
// error or the value and need it to be there.
TEST(WorkflowCreate, EveryAndInputs) {
  EXPECT_TRUE(ValidateEvery(""));
  EXPECT_TRUE(ValidateEvery("24h"));
  auto bad = ValidateEvery("12h");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "invalid --every value \"12h\": only \"24h\" is supported today");

  // Two layers are checked here: the parse succeeds, and the optional inside it is unset. That is
  // a different answer from a map that is present but empty.
  EXPECT_FALSE(ParseInputs({}).value().has_value());
  // A null error marks a row that must parse, and only then is want compared. Rows with an error
  // leave want empty, and the loop moves on before looking at it.
  struct Case {
    std::vector<std::string> values;
    std::map<std::string, std::string> want;
    const char* error;
  } cases[] = {
      {{"a=b=c"}, {{"a", "b=c"}}, nullptr},
      {{"a="}, {{"a", ""}}, nullptr},
      {{"a=1", "b=2", "a=3"}, {{"a", "3"}, {"b", "2"}}, nullptr},
      {{"severity"}, {}, "invalid --input value \"severity\": expected key=value"},
      {{"ok=1", "=x"}, {}, "invalid --input value \"=x\": expected key=value"},
  };
  for (const auto& c : cases) {
    auto r = ParseInputs(c.values);
    if (c.error) {
      ASSERT_FALSE(r) << c.values[0];
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    // r-> reaches the optional inside the result, and value() the map inside that. The row a=1,
    // b=2, a=3 must end as two entries, with a holding 3.
    EXPECT_EQ(r->value(), c.want) << c.values[0];
  }
}

// The wanted lists are compared in order. The template named both declares pull request first, yet
// managed is expected first, so the order comes from DeliveryModesFor and not from the template.
TEST(WorkflowCreate, DeliveryModesFollowFlagsElseTheTemplate) {
  const auto kManaged = pb::PlatformWorkflowTemplate::DELIVERY_MODE_MANAGED;
  const auto kPR = pb::PlatformWorkflowTemplate::DELIVERY_MODE_PULL_REQUEST;
  // The third template carries a mode name that maps to neither delivery mode. It must add nothing
  // to the result and raise no error.
  WorkflowTemplateListItem both, manual, unknown;
  both.delivery = {"DELIVERY_MODE_PULL_REQUEST", "DELIVERY_MODE_MANAGED"};
  manual.delivery = {"DELIVERY_MODE_MANUAL"};
  unknown.delivery = {"DELIVERY_MODE_SOMETHING_NEW"};
  struct Case {
    const WorkflowTemplateListItem* t;
    // Each choice has three states: unset follows the template, while true and false override it.
    // With run_pr false and every unset, the template both keeps managed delivery and loses pull
    // request.
    std::optional<bool> every, run_pr;
    std::vector<platform::DeliveryMode> want;
  } cases[] = {
      {&both, std::nullopt, std::nullopt, {kManaged, kPR}},
      {&both, std::nullopt, false, {kManaged}},
      {&both, false, std::nullopt, {kPR}},  // --every "" turns scheduling off
      {&manual, std::nullopt, std::nullopt, {}},
      {&manual, true, true, {kManaged, kPR}},  // the backend decides
      {&unknown, std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(DeliveryModesFor(*c.t, c.every, c.run_pr), c.want);
}

// Fields not passed in keep their defaults, so delivery, inputs and texts are empty. The
// enrichment test relies on this when it expects no displayName in the JSON.
WorkflowTemplateListItem TemplateItem(std::string id, std::string name, bool builtin) {
  WorkflowTemplateListItem t;
  t.id = std::move(id);
  t.name = std::move(name);
  t.builtin = builtin;
  return t;
}

// One listing covers both kinds of name clash: b1 and o1 share a name across the built-in and own
// templates, while o2 and o3 share one within the organisation's own.
TEST(WorkflowCreate, ResolutionPrefersTheOrganisationsTemplate) {
  // Records the filter of every lister call, to show later that the index is built from unfiltered
  // listings.
  std::vector<std::optional<bool>> filters;
  WorkflowTemplateListResult listed{
      {TemplateItem("b1", "sast-scan", true), TemplateItem("o1", "sast-scan", false),
       TemplateItem("b2", "zeta", true), TemplateItem("o2", "alpha", false),
       TemplateItem("o3", "alpha", false)}};
  // The listing is captured by reference and copied into each answer, so clearing it further down
  // changes what this same lister returns.
  WorkflowTemplateLister lister = [&](const base::Context&, std::optional<bool> builtin) {
    filters.push_back(builtin);
    return base::Result<WorkflowTemplateListResult>(listed);
  };
  auto ctx = base::Context::Background();
  EXPECT_EQ(ResolveWorkflowTemplate(ctx, lister, "sast-scan").value().id, "o1");
  EXPECT_EQ(ResolveWorkflowTemplate(ctx, lister, "zeta").value().id, "b2");
  EXPECT_EQ(ResolveWorkflowTemplate(ctx, lister, "alpha").value().id, "o3");  // later wins
  auto missing = ResolveWorkflowTemplate(ctx, lister, "nope");
  ASSERT_FALSE(missing);
  // Five templates give three names here, as the two that occur twice are named once.
  EXPECT_EQ(missing.error().Message(),
            "workflow template \"nope\" not found. Available templates: alpha, sast-scan, zeta");
  for (const auto& f : filters) EXPECT_FALSE(f.has_value());

  listed.templates.clear();
  missing = ResolveWorkflowTemplate(ctx, lister, "nope");
  EXPECT_EQ(missing.error().Message(),
            "workflow template \"nope\" not found: no workflow templates are available in this "
            "organization");

  WorkflowTemplateLister failing = [](const base::Context&, std::optional<bool>) {
    return base::Result<WorkflowTemplateListResult>(base::Fail("unavailable: down"));
  };
  EXPECT_EQ(ResolveWorkflowTemplate(ctx, failing, "x").error().Message(),
            "listing workflow templates: unavailable: down");
}

// Follows the enrichment path without a server: picking identifiers, the table cell, then the
// JSON.
TEST(WorkflowEnrich, IdentifiersAndCells) {
  admin::WorkflowItem plain, a1, a2, b;
  plain.id = "w0";
  a1.id = "w1";
  a1.workflow_template_id = "ta";
  b.id = "w2";
  b.workflow_template_id = "tb";
  a2.id = "w3";
  a2.workflow_template_id = "ta";
  // Template ta comes both before and after tb, so the result shows that a repeat is dropped and
  // first positions are kept. w3 stays although its template was already seen, and w0 goes because
  // it has none.
  auto ids = CollectEnrichmentIDs({plain, a1, b, a2});
  EXPECT_EQ(ids.workflow_ids, (std::vector<std::string>{"w1", "w2", "w3"}));
  EXPECT_EQ(ids.template_ids, (std::vector<std::string>{"ta", "tb"}));

  EXPECT_EQ(TemplateCell(std::nullopt), "");
  WorkflowTemplateInfo info;
  info.id = "ta";
  EXPECT_EQ(TemplateCell(info), "ta (manual)");  // a deleted template
  info.name = "sast-scan";
  info.modes = {"DELIVERY_MODE_MANAGED", "DELIVERY_MODE_PULL_REQUEST"};
  EXPECT_EQ(TemplateCell(info), "sast-scan (periodic, pr)");

  admin::WorkflowListResult list{{plain, a1}, admin::OffsetPagination{1, 10, 1, 2}};
  TemplateContext data;
  // Templates are keyed by template identifier and onboarding by workflow identifier, hence ta
  // here and w1 below.
  data.templates["ta"] = TemplateItem("ta", "sast-scan", true);
  data.onboarding["w1"].modes = {"DELIVERY_MODE_MANAGED"};
  data.onboarding["w1"].managed = true;
  data.onboarding["w1"].inputs = {{"severity", "high"}};
  base::Json j = ToJson(EnrichWorkflowList(list, data));
  // A workflow without a template has no such key at all, rather than a null one.
  EXPECT_FALSE(j["workflows"][0].contains("template"));
  // The dump is compared as text, so this also fixes the key order and that the empty display name
  // and description are left out.
  EXPECT_EQ(j["workflows"][1]["template"].dump(),
            R"({"name":"sast-scan","modes":["DELIVERY_MODE_MANAGED"],"inputs":{"severity":"high"},)"
            R"("managed":true,"pullRequest":false})");
  EXPECT_EQ(j["workflows"][1]["id"], "w1");
  EXPECT_EQ(j["pagination"]["totalCount"], 2);
  EXPECT_TRUE(ToJson(UnenrichedWorkflowList({{}, std::nullopt}))["workflows"].is_null());
}

TEST(WorkflowEnrich, FetchesEachTemplateOnceAndSkipsDeletedOnes) {
  platform::testing::Backend backend;
  std::string kept;
  {
    // The inner scope holds the model's lock only while seeding and reading the identifier, and
    // releases it before any call is made.
    std::lock_guard l(backend.model->mu());
    fakebackend::SeedWorkflowTemplates(*backend.model);
    kept = backend.model->store.templates.back().item.id();
  }
  std::string gone = "00000000-0000-4000-8000-000000000bad";
  auto ctx = base::Context::Background();
  const std::string wf = "00000000-0000-4000-8000-0000000000a1";
  auto r = FetchTemplateContext(ctx, backend.opts, {wf}, {kept, gone});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->templates.size(), 1u);
  EXPECT_EQ(r->templates.at(kept).name, "sast-scan");
  // One call for each identifier, including the deleted one, and a single onboarding call.
  EXPECT_EQ(backend.server->CallsOf("/backend.v1.WorkflowTemplateService/Describe").size(), 2u);
  EXPECT_EQ(backend.server->CallsOf("/backend.v1.WorkflowService/DescribeWorkflows").size(), 1u);

  // Any other failure is the answer, whichever call made it.
  auto down = platform::NewActionOpts(&backend.global, {.platform_api = "http://127.0.0.1:1"}, "");
  ASSERT_TRUE(down) << down.error().Message();
  // With the server unreachable the calls fail with something other than not-found, so the whole
  // fetch fails instead of returning an empty context.
  EXPECT_FALSE(FetchTemplateContext(ctx, *down, {wf}, {kept, gone}));
}

}  // namespace
}  // namespace qb::platformcmd
