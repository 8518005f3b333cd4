/*
 * Checks the names, record conversions and actions for integrations at two levels. The first two
 * tests call the parsing and conversion functions directly on hand-built records. The last one
 * runs the actions against the fixture backend as a single chain: the registration id feeds the
 * attach, and the attachment id feeds the detach. It also reads recorded requests by index,
 * compares call counts and sets faults on that same backend, so moving or adding a step can change
 * what later checks see.
 */
#include <gtest/gtest.h>

#include "platform/backend_fixture_test.h"
#include "platform/integrations.h"
#include "platform/projects.h"

namespace qb::platform {
namespace {

namespace pb = backend::v1;
using testing::kCtx;
// The bare method name is appended to this, as in "/backend.v1.IntegrationsService/Attach", so the
// trailing slash is needed.
const std::string kIntegrations = "/backend.v1.IntegrationsService/";

TEST(Integrations, NamesBothWays) {
  EXPECT_EQ(*ParseTriggerName("finding-created"), pb::ATTACHMENT_TRIGGER_TYPE_FINDING_CREATED);
  // Capitals alone make a trigger unknown, and the message quotes the caller's own spelling.
  EXPECT_EQ(ParseTriggerName("Finding-Created").error().Message(),
            "unknown trigger \"Finding-Created\"");
  EXPECT_EQ(ParseTargetTypeName("team").error().Message(), "unsupported target type \"team\"");
  EXPECT_EQ(TriggerName(pb::ATTACHMENT_TRIGGER_TYPE_REMEDIATION_ALREADY_FIXED),
            "remediation-already-fixed");
  // 0 is named by the enumeration but not by the table, so its full name comes out; 77 has neither
  // and falls back to digits.
  EXPECT_EQ(TriggerName(0), "ATTACHMENT_TRIGGER_TYPE_UNSPECIFIED");
  EXPECT_EQ(TriggerName(77), "77");
  EXPECT_EQ(TargetTypeName(pb::INTEGRATION_SERVICE_TARGET_WORKFLOW), "workflow");
  // The inner object is given z before a and still comes out sorted, so nested keys are ordered
  // too.
  EXPECT_EQ(*CompactSortedJSON({{"b", base::Json{{"z", 1}, {"a", 2}}}, {"a", "x"}}),
            R"({"a":"x","b":{"a":2,"z":1}})");
  EXPECT_EQ(*CompactSortedJSON({}), "{}");
  // A lone 0xff byte is not valid UTF-8, so it cannot be written as JSON; the failure has to come
  // back as an error result.
  EXPECT_FALSE(CompactSortedJSON({{"bad", std::string("\xff")}}));
}

TEST(Integrations, Conversions) {
  EXPECT_EQ(AttachmentOf(nullptr).error().Message(), "nil input");
  pb::IntegrationAttachment a;
  a.set_id("att-1");
  // Well-formed JSON, but an array: the conversion must refuse it because a config has to be an
  // object.
  a.set_config("[1,2]");
  auto bad = AttachmentOf(&a);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("unmarshal attachment config for att-1: "));
  a.clear_config();
  a.add_triggers(pb::ATTACHMENT_TRIGGER_TYPE_SYSTEM_EVENTS);
  auto j = ToJson(*AttachmentOf(&a));
  EXPECT_TRUE(j["createdAt"].is_null());
  // An absent config leaves its key out altogether, so the key is looked for instead of its value.
  EXPECT_FALSE(j.contains("config"));
  EXPECT_EQ(j["triggers"][0], "system-events");
  EXPECT_EQ(j["targetType"], "INTEGRATION_SERVICE_TARGET_UNSPECIFIED");

  pb::IntegrationRegistration r;
  r.set_id("reg-1");
  auto reg = admin::ToJson(*RegisteredIntegrationOf(&r));
  // A registration without a creation time prints the epoch, where an attachment without one gives
  // null.
  EXPECT_EQ(reg["createdAt"], "1970-01-01T00:00:00Z");
  EXPECT_TRUE(reg["config"].is_null());
  // A JSON string parses but is no object, so it fails like the array above, with the
  // registration's id in the message.
  r.set_config("\"text\"");
  EXPECT_TRUE(RegisteredIntegrationOf(&r).error().Message().starts_with(
      "failed to unmarshal config for integration reg-1: "));

  pb::Integration i;
  i.set_id("x");
  // An unreadable schema does not fail the conversion: the raw text is kept and only the parsed
  // form stays empty.
  i.set_registration_schema("{not json");
  auto avail = AvailableIntegrationOf(&i);
  ASSERT_TRUE(avail);
  EXPECT_EQ(avail->registration->raw, "{not json");
  EXPECT_FALSE(avail->registration->parsed);
  auto aj = ToJson(*avail);
  EXPECT_TRUE(aj["attachment"].is_null());
  EXPECT_TRUE(aj["subscribedInputs"].is_null());
}

TEST(Integrations, RegisterAttachListDetach) {
  testing::Backend b;
  auto avail = AvailableIntegrationList(b.opts).Run(kCtx);
  ASSERT_TRUE(avail) << avail.error().Message();
  ASSERT_EQ(avail->result.size(), 1u);
  EXPECT_EQ(avail->result[0].id, "dependency-track");
  EXPECT_FALSE(avail->result[0].registration->properties.empty());
  // A lookup that finds nothing succeeds with an empty optional, hence one check on the result and
  // another on the value in it.
  auto described = AvailableIntegrationDescribe(b.opts).Run(kCtx, "Dependency-Track");
  ASSERT_TRUE(described);
  EXPECT_FALSE(described->has_value());

  auto reg = RegisteredIntegrationAdd(b.opts).Run(
      kCtx, "dependency-track", "dt", "main instance",
      {{"instanceURI", "https://dt.example"}, {"apiKey", "s3cret"}});
  ASSERT_TRUE(reg) << reg.error().Message();
  // Requests are kept in call order: [0] is this registration and [1] below is the one for dt2.
  auto sent = b.Requests<pb::IntegrationsServiceRegisterRequest>(kIntegrations + "Register")[0];
  EXPECT_EQ(sent.config(), R"({"apiKey":"s3cret","instanceURI":"https://dt.example"})");
  // The caller names no target; the action fills in the organisation itself.
  EXPECT_EQ(sent.target_type(), pb::INTEGRATION_SERVICE_TARGET_ORGANIZATION);
  EXPECT_FALSE(reg->config.contains("apiKey"));  // writeOnly: never answered
  // With no options the config goes out as an empty string. The request is still recorded, which
  // shows that the refusal comes from the backend and not from a local check.
  auto noopts = RegisteredIntegrationAdd(b.opts).Run(kCtx, "dependency-track", "dt2", "", {});
  ASSERT_FALSE(noopts);  // the schema requires settings
  EXPECT_TRUE(b.Requests<pb::IntegrationsServiceRegisterRequest>(kIntegrations + "Register")[1]
                  .config()
                  .empty());

  ASSERT_TRUE(ProjectCreate(b.opts, "api", "").Run(kCtx));
  auto projects = *b.opts.GetProjectsClient();
  std::string project_id = *ResolveProjectByName(kCtx, *projects, "api");
  auto missing = ResolveProjectByName(kCtx, *projects, "nope");
  EXPECT_TRUE(missing.error().Message().starts_with("describe project \"nope\": not_found"));
  auto integrations = *b.opts.GetIntegrationsClient();
  EXPECT_EQ(ResolveRegistrationByName(kCtx, *integrations, "dt")->id(), reg->id);
  EXPECT_EQ(ResolveRegistrationByName(kCtx, *integrations, "DT").error().Message(),
            "registered integration \"DT\" not found");

  // The count is taken just before the bad trigger, so an equal count afterwards proves that names
  // are parsed before anything is sent.
  size_t before = b.CallCount();
  AttachedIntegrationAttach attach(b.opts);
  auto badtrigger = attach.Run(kCtx, {.registration_id = reg->id,
                                      .target_type = "project",
                                      .target_id = project_id,
                                      .triggers = {"Finding-Created"}});
  EXPECT_EQ(badtrigger.error().Message(), "unknown trigger \"Finding-Created\"");
  EXPECT_EQ(b.CallCount(), before);
  auto noconfig = attach.Run(
      kCtx, {.registration_id = reg->id, .target_type = "project", .target_id = project_id});
  ASSERT_FALSE(noconfig);  // projectName is required by the attachment schema
  auto attached = b.Requests<pb::IntegrationsServiceAttachRequest>(kIntegrations + "Attach");
  // An attachment without a config sends "{}", unlike a registration. The bad trigger never
  // reached the backend, so [0] is the call just made.
  EXPECT_EQ(attached[0].config(), "{}");
  EXPECT_EQ(attached[0].triggers_size(), 0);
  auto item = attach.Run(kCtx, {.registration_id = reg->id,
                                .target_type = "project",
                                .target_id = project_id,
                                .config = std::map<std::string, base::Json>{{"projectName", "api"}},
                                .triggers = {"finding-created", "system-events"}});
  ASSERT_TRUE(item) << item.error().Message();
  // The names became enumeration values on the way out and names again on the way back, in the
  // order given.
  EXPECT_EQ(item->triggers, (std::vector<std::string>{"finding-created", "system-events"}));
  EXPECT_EQ(item->target_type, "project");

  auto badtype = AttachedIntegrationList(b.opts).Run(kCtx, "team", "");
  EXPECT_EQ(badtype.error().Message(), "unsupported target type \"team\"");
  auto list = AttachedIntegrationList(b.opts).Run(kCtx, "project", project_id);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->result.size(), 1u);
  ASSERT_TRUE(list->result[0].registration);
  EXPECT_EQ(list->result[0].registration->name, "dt");
  EXPECT_EQ(ToJson(*list)["result"][0]["config"]["projectName"], "api");

  // The enrichment failing leaves the list without registrations, logged at debug.
  b.server->SetFault(kIntegrations + "ListRegistrations", 14, "down");
  // The level has to let debug lines through, or the last log entry read below would not be the
  // enrichment failure.
  b.global.logger = b.global.logger.WithLevel(base::Level::kDebug);
  auto bare = AttachedIntegrationList(b.opts).Run(kCtx, "project", project_id);
  ASSERT_TRUE(bare) << bare.error().Message();
  EXPECT_FALSE(bare->result[0].registration);
  EXPECT_NE(b.logs->back().find("failed to enrich attachments with registration details"),
            std::string::npos);

  b.server->SetFault(kIntegrations + "ListRegistrations", 0, "");
  // Counted after the earlier lists, so an unchanged number shows that an empty attachment list
  // skips the registrations call.
  size_t regs = b.server->CallsOf(kIntegrations + "ListRegistrations").size();
  auto empty = AttachedIntegrationList(b.opts).Run(kCtx, "product", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(ToJson(*empty).dump(), R"({"result":[]})");
  EXPECT_EQ(b.server->CallsOf(kIntegrations + "ListRegistrations").size(), regs);

  ASSERT_TRUE(AttachedIntegrationDetach(b.opts).Run(kCtx, item->id));
  auto gone = AttachedIntegrationDescribe(b.opts).Run(kCtx, item->id);
  ASSERT_FALSE(gone);
  // The backend's failure arrives with no text in front, so it starts with the code, unlike the
  // project lookup's error above.
  EXPECT_TRUE(gone.error().Message().starts_with("not_found"));
  ASSERT_TRUE(RegisteredIntegrationDelete(b.opts).Run(kCtx, reg->id));
}

}  // namespace
}  // namespace qb::platform
