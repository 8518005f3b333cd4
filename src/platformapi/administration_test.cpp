// The backend.v1 administration files (integrations, feature flags, API
// tokens, identity providers, organisation settings, users, audit and the
// services without a client): wire traps pinned by bytes, their field rules,
// and their clients against the local platform server.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <functional>

#include "api/validate.h"
#include "backend/v1/audit.pb.h"
#include "backend/v1/auth.pb.h"
#include "backend/v1/feature_flag.pb.h"
#include "backend/v1/instanceapitoken.pb.h"
#include "backend/v1/integrations.pb.h"
#include "backend/v1/linear.pb.h"
#include "backend/v1/machineidenity.pb.h"
#include "backend/v1/mcp.pb.h"
#include "backend/v1/operation_authorization.pb.h"
#include "backend/v1/organization_settings.pb.h"
#include "backend/v1/product_api_token.pb.h"
#include "backend/v1/saml_idp.pb.h"
#include "backend/v1/users.pb.h"
#include "backend/v1/wiz.pb.h"
#include "controlplane/v1/response_messages.pb.h"
#include "fakebackend/connect_server.h"
#include "platformapi/feature_flag_client.h"
#include "platformapi/instance_api_token_client.h"
#include "platformapi/integrations_client.h"
#include "platformapi/organization_settings_client.h"
#include "platformapi/product_api_token_client.h"
#include "platformapi/saml_idp_client.h"

namespace qb::platformapi {
namespace {

namespace pb = backend::v1;

// A well-formed lower-case UUID for fields whose rule asks for one, so that a case fails on the
// field it is about and not on its ids.
constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Two digits for each byte, so 4 gives "04" and the strings line up with the wire bytes. The loop
// variable is unsigned because plain char may be signed, which would turn bytes from 0x80 up into
// negative numbers.
std::string Hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// Each case serialises a small message and compares every byte, which pins field numbers, wire
// types and presence at once. A tag is the field number times 8 plus the wire type: 0 for varints,
// 2 for length-prefixed data such as text and nested messages. Changing a number in the schema
// therefore shows up here as a different hex string.
TEST(AdministrationTraps, EncodedBytes) {
  struct Case {
    const char* name;
    std::function<std::string()> encode;
    const char* hex;
  };
  const Case kCases[] = {
      {"MembershipRole ORG_CONTRIBUTOR is 4",
       [] {
         // 08 is field 1 as a varint (1 * 8 + 0), and 04 is the enum number.
         pb::UserServiceInfoResponse::Membership m;
         m.set_role(pb::MEMBERSHIP_ROLE_ORG_CONTRIBUTOR);
         return m.SerializeAsString();
       },
       "0804"},
      {"MembershipRole ORG_MEMBER is 5",
       [] {
         pb::UserServiceInfoResponse::Membership m;
         m.set_role(pb::MEMBERSHIP_ROLE_ORG_MEMBER);
         return m.SerializeAsString();
       },
       "0805"},
      {"IntegrationAttachment registration_error 10, declared before triggers 7",
       [] {
         // The output follows field numbers, not the order of the setters: 3a is field 7 with
         // length 1 and the packed trigger 4, then 52 is field 10 with length 0. The empty error
         // text is written because the field tracks presence.
         pb::IntegrationAttachment m;
         m.set_registration_error("");
         m.add_triggers(pb::ATTACHMENT_TRIGGER_TYPE_FINDING_CREATED);
         return m.SerializeAsString();
       },
       "3a0104"
       "5200"},
      {"OrgMembershipItem role 6, no field 5",
       [] {
         // 32 is 50, which is 6 * 8 + 2: field 6, then length 5 and the letters of "admin".
         pb::OrgMembershipItem m;
         m.set_role("admin");
         return m.SerializeAsString();
       },
       "320561646d696e"},
      {"OrganizationSettings created_at 3 and updated_at 4 are text",
       [] {
         // 1a and 22 are fields 3 and 4 with one letter each, so the times travel as text. The
         // last tag needs two bytes: a0 01 is 0x20 + 1 * 128 = 160, which is field 20 as a varint,
         // followed by 01 for true.
         pb::OrganizationSettings m;
         m.set_created_at("c");
         m.set_updated_at("u");
         m.set_manual_evidence_ai_assessment(true);
         return m.SerializeAsString();
       },
       "1a0163"
       "220175"
       "a00101"},
      {"Instance Create answer nests record and value in result",
       [] {
         // 0a 03 opens field 1 with three bytes inside it, and the nested 12 01 6a is field 2
         // holding "j". The product answer in the next case has those inner bytes without the
         // wrapper, so the two answers can't be read by the same code path.
         pb::InstanceAPITokenServiceCreateResponse m;
         m.mutable_result()->set_jwt("j");
         return m.SerializeAsString();
       },
       "0a03"
       "12016a"},
      {"Product Create answer carries jwt at its top level",
       [] {
         pb::ProductAPITokenServiceCreateResponse m;
         m.set_jwt("j");
         return m.SerializeAsString();
       },
       "12016a"},
      {"a present empty description is written",
       [] {
         // Field 3 with length 0. Setting the empty text makes the field present, which a receiver
         // can tell from a request that left it out.
         pb::ProductAPITokenServiceCreateRequest m;
         m.set_description("");
         return m.SerializeAsString();
       },
       "1a00"},
      {"LogListItemForDownload created_at is an integer",
       [] {
         // 30 is field 6 as a varint. As text the tag would be 32, followed by a length.
         pb::LogListItemForDownload m;
         m.set_created_at(1);
         return m.SerializeAsString();
       },
       "3001"},
      {"FindingExternalLinkItem live state unset is not written",
       [] {
         // Only the field that was set leaves bytes: 3a 00 is field 7 with length 0. Fields left
         // alone add nothing.
         pb::FindingExternalLinkItem m;
         m.set_state_name("");
         return m.SerializeAsString();
       },
       "3a00"},
      {"SAML Create oneof: the last member set wins",
       [] {
         // Setting one member of a oneof clears the other, so the address "u" is gone and only
         // field 4 with "x" remains. Swapping the two setters would change the result.
         pb::SAMLIDPServiceCreateRequest m;
         m.set_metadata_url("u");
         m.set_metadata_xml("x");
         return m.SerializeAsString();
       },
       "220178"},
      {"Wiz update with an empty selection writes it",
       [] {
         // Calling the mutable accessor is enough to make the nested message present: 0a 00 is
         // field 1 with length 0. Without this line the request would encode to no bytes at all.
         pb::WizServiceUpdateSelectionRequest m;
         m.mutable_selection();
         return m.SerializeAsString();
       },
       "0a00"},
  };
  // A mismatch does not stop the loop, so one run reports each failing case by its name.
  for (const auto& c : kCases) EXPECT_EQ(Hex(c.encode()), c.hex) << c.name;
}

// The two MembershipRole enums share their names, not their numbers: a
// value passes between them by name.
TEST(AdministrationTraps, MembershipRoleByName) {
  const auto* ours = pb::MembershipRole_descriptor();
  const auto* theirs = controlplane::v1::MembershipRole_descriptor();
  // Counts the declared values, so adding one to the schema means updating this number.
  EXPECT_EQ(ours->value_count(), 12);
  for (const char* name : {"MEMBERSHIP_ROLE_ORG_CONTRIBUTOR", "MEMBERSHIP_ROLE_ORG_MEMBER"}) {
    // The lookup returns null for an undeclared name, so both results are asserted before their
    // numbers are read.
    const auto* a = ours->FindValueByName(name);
    const auto* b = theirs->FindValueByName(name);
    ASSERT_NE(a, nullptr) << name;
    ASSERT_NE(b, nullptr) << name;
    // Casting a number from one enum to the other would therefore give a different role.
    EXPECT_NE(a->number(), b->number()) << name;
  }
  EXPECT_EQ(ours->FindValueByName("MEMBERSHIP_ROLE_ORG_CONTRIBUTOR")->number(), 4);
  EXPECT_EQ(ours->FindValueByName("MEMBERSHIP_ROLE_ORG_MEMBER")->number(), 5);
  // Read from JSON, a name gives our number.
  pb::UserServiceInfoResponse::Membership m;
  ASSERT_TRUE(
      google::protobuf::util::JsonStringToMessage(R"({"role":"MEMBERSHIP_ROLE_ORG_MEMBER"})", &m)
          .ok());
  EXPECT_EQ(static_cast<int>(m.role()), 5);
}

// Repeats whole strings, not bytes: "é" takes two bytes in UTF-8, so 100 of them are 100
// characters in 200 bytes. The length rules below count characters, and this is how the cases tell
// the two apart. A count of zero gives an empty string.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// "ok", or each violation with its rule id, joined by "; ".
std::string Check(const google::protobuf::Message& m) {
  std::string out;
  // Violations keep the order in which they were reported. Each one adds at least its parentheses,
  // so an empty result can only mean that there were none.
  for (const auto& v : api::Violations(m))
    out += (out.empty() ? "" : "; ") + v.Text() + " (" + v.rule_id + ")";
  return out.empty() ? "ok" : out;
}

// Checks the field rules of many request types without a server. Most cases start from a request
// that passes and change one thing, and the expected text must match in full, so an additional
// violation fails the case as well. The boundary cases come in pairs, for example 500 findings
// pass and 501 do not.
TEST(AdministrationRules, Requests) {
  struct Case {
    const char* name;
    // Builds the message when the case runs. The base class pointer lets one table hold different
    // request types.
    std::function<std::unique_ptr<google::protobuf::Message>()> make;
    std::string want;  // "ok" or the violations
  };
  // Fills in a valid request and then runs edit, which can overwrite or clear what was set before
  // it. The inner lambda copies edit because it is called after this helper has returned;
  // capturing it by reference would leave it dangling.
  auto reg = [](std::function<void(pb::IntegrationsServiceRegisterRequest&)> edit) {
    return [edit] {
      auto m = std::make_unique<pb::IntegrationsServiceRegisterRequest>();
      m->set_integration_id("slack");
      m->set_name("n");
      m->set_target_type(pb::INTEGRATION_SERVICE_TARGET_ORGANIZATION);
      edit(*m);
      return m;
    };
  };
  // The other fields are valid, so the outcome depends on priority alone. Both ends of 0 to 4 are
  // allowed, which the cases -1, 0, 4 and 5 show.
  auto issue = [](int priority) {
    return [priority] {
      auto m = std::make_unique<pb::LinearServiceCreateIssueForFindingRequest>();
      m->set_finding_id(kUuid);
      m->set_team("t");
      m->set_title("x");
      m->set_priority(priority);
      return m;
    };
  };
  // Adds the same id n times, then extra if there is one. Repeating an id breaks no rule, as the
  // case with 500 equal ids passes.
  auto links = [](int n, const char* extra) {
    return [n, extra] {
      auto m = std::make_unique<pb::LinearServiceListLinksForFindingsRequest>();
      for (int i = 0; i < n; i++) m->add_finding_ids(kUuid);
      // Tests the pointer, not the text: nullptr adds nothing, while "" adds an empty id. With n =
      // 2 that id lands at index 2, hence finding_ids[2] in the expected text.
      if (extra) m->add_finding_ids(extra);
      return m;
    };
  };
  // Starts with one domain and the address member of the metadata oneof. The rule asks that a
  // member is set, not that it has content: an empty address passes, while clearing the oneof
  // fails.
  auto saml = [](std::function<void(pb::SAMLIDPServiceCreateRequest&)> edit) {
    return [edit] {
      auto m = std::make_unique<pb::SAMLIDPServiceCreateRequest>();
      m->set_name("idp");
      m->add_email_domains("example.com");
      m->set_metadata_url("https://idp.example.com/metadata");
      edit(*m);
      return m;
    };
  };
  // Touching the duration makes it present even when both parts are 0, so 0s is judged and
  // refused. One nanosecond is the smallest value that passes.
  auto product_token = [](int64_t secs, int32_t nanos) {
    return [secs, nanos] {
      auto m = std::make_unique<pb::ProductAPITokenServiceCreateRequest>();
      m->set_product_id(kUuid);
      m->set_name("t");
      m->mutable_expires_in()->set_seconds(secs);
      m->mutable_expires_in()->set_nanos(nanos);
      return m;
    };
  };
  // The hand-off uses a two-byte letter and the callback a one-byte one. 256 letters are 512 bytes
  // and still pass, so this limit counts characters too.
  auto handoff = [](int handoff_len, int callback_len) {
    return [handoff_len, callback_len] {
      auto m = std::make_unique<pb::AuthServiceExchangeHandoffRequest>();
      m->set_handoff(Repeat("é", handoff_len));
      m->set_code_verifier("v");
      m->set_callback(Repeat("c", callback_len));
      return m;
    };
  };
  const Case kCases[] = {
      {"register", reg([](auto&) {}), "ok"},
      {"register: name of 100 characters in more bytes",
       reg([](auto& m) { m.set_name(Repeat("é", 100)); }), "ok"},
      {"register: name of 101 characters", reg([](auto& m) { m.set_name(Repeat("a", 101)); }),
       "name: value length must be at most 100 characters (string.max_len)"},
      {"register: no integration", reg([](auto& m) { m.clear_integration_id(); }),
       "integration_id: value length must be at least 1 characters "
       "(string.min_len)"},
      {"register: target kind 0",
       reg([](auto& m) { m.set_target_type(pb::INTEGRATION_SERVICE_TARGET_UNSPECIFIED); }),
       "target_type: value must not be in list [0] (enum.not_in)"},
      {"register: undefined target kind",
       reg([](auto& m) { m.set_target_type(static_cast<pb::IntegrationServiceTarget>(5)); }),
       "target_type: value must be one of the defined enum values "
       "(enum.defined_only)"},
      {"register: malformed target id", reg([](auto& m) { m.set_target_id("x"); }),
       "target_id: value must be a valid UUID (string.uuid)"},
      {"register: upper-case target id",
       reg([](auto& m) { m.set_target_id("0F8FAD5B-D9CB-469F-A165-70867728950E"); }), "ok"},
      {"attach: empty target id",
       [] {
         // The undefined enum numbers 9 and 42 bring no violation here, unlike in the register
         // request, which refuses an undefined target kind. The one violation comes from the
         // target id, which is never set and is read as empty.
         auto m = std::make_unique<pb::IntegrationsServiceAttachRequest>();
         m->set_registration_id(kUuid);
         m->set_target_type(static_cast<pb::IntegrationServiceTarget>(9));
         m->add_triggers(static_cast<pb::AttachmentTriggerType>(42));
         return m;
       },
       "target_id: value is empty, which is not a valid UUID "
       "(string.uuid_empty)"},
      {"list attachments: empty target id",
       [] {
         // No target id is set here either, yet this request passes: the field is optional for
         // listing but needed for attaching.
         auto m = std::make_unique<pb::IntegrationsServiceListAttachmentsRequest>();
         m->set_target_type(pb::INTEGRATION_SERVICE_TARGET_PROJECT);
         return m;
       },
       "ok"},
      {"linear priority 0", issue(0), "ok"},
      {"linear priority 4", issue(4), "ok"},
      {"linear priority -1", issue(-1),
       "priority: value must be greater than or equal to 0 and less than or equal to 4 "
       "(int32.gte_lte)"},
      {"linear priority 5", issue(5),
       "priority: value must be greater than or equal to 0 and less than or equal to 4 "
       "(int32.gte_lte)"},
      {"linear: 500 findings", links(500, nullptr), "ok"},
      {"linear: 501 findings", links(501, nullptr),
       "finding_ids: value must contain no more than 500 item(s) "
       "(repeated.max_items)"},
      {"linear: an empty finding id", links(2, ""),
       "finding_ids[2]: value is empty, which is not a valid UUID "
       "(string.uuid_empty)"},
      {"feature flag without a name",
       [] { return std::make_unique<pb::FeatureFlagServiceSetRequest>(); },
       "name: value length must be at least 1 characters (string.min_len)"},
      {"feature flag list without filters",
       [] { return std::make_unique<pb::FeatureFlagServiceListRequest>(); }, "ok"},
      {"saml create", saml([](auto&) {}), "ok"},
      {"saml create with an empty metadata address", saml([](auto& m) { m.set_metadata_url(""); }),
       "ok"},
      {"saml create without metadata", saml([](auto& m) { m.clear_metadata_source(); }),
       "metadata_source: exactly one field is required in oneof (required)"},
      {"saml create without domains", saml([](auto& m) { m.clear_email_domains(); }),
       "email_domains: value must contain at least 1 item(s) "
       "(repeated.min_items)"},
      {"saml create with an empty domain", saml([](auto& m) { m.add_email_domains(""); }),
       "email_domains[1]: value length must be at least 1 characters "
       "(string.min_len)"},
      {"saml update with an empty name and no domains",
       [] {
         // An update is looser than a create: an empty name and an empty domain list both pass,
         // while creating needs at least one domain.
         auto m = std::make_unique<pb::SAMLIDPServiceUpdateRequest>();
         m->set_id(kUuid);
         m->set_name("");
         return m;
       },
       "ok"},
      {"product token for 1ns", product_token(0, 1), "ok"},
      {"product token for 0s", product_token(0, 0),
       "expires_in: value must be greater than 0s (duration.gt)"},
      {"product token for -1s", product_token(-1, 0),
       "expires_in: value must be greater than 0s (duration.gt)"},
      {"instance token for 0s",
       [] {
         // The duration is present and zero, which this request accepts and the product token
         // request refuses.
         auto m = std::make_unique<pb::InstanceAPITokenServiceCreateRequest>();
         m->set_name("t");
         m->mutable_expires_in();
         return m;
       },
       "ok"},
      {"product token revoke with an empty id",
       [] {
         // Only the product id is set, so the unset token id is checked as an empty string and
         // fails.
         auto m = std::make_unique<pb::ProductAPITokenServiceRevokeRequest>();
         m->set_product_id(kUuid);
         return m;
       },
       "id: value is empty, which is not a valid UUID (string.uuid_empty)"},
      {"organisation settings update with every field absent",
       [] { return std::make_unique<pb::OrganizationSettingsServiceUpdateRequest>(); }, "ok"},
      {"membership without a parent",
       [] {
         // Pairs with the next case. Leaving the parent out passes, but setting it to "" makes it
         // present and its UUID rule then applies.
         auto m = std::make_unique<pb::UserServiceInfoResponse::Membership>();
         m->set_resource_id(kUuid);
         m->set_organization_id(kUuid);
         return m;
       },
       "ok"},
      {"membership with an empty parent",
       [] {
         auto m = std::make_unique<pb::UserServiceInfoResponse::Membership>();
         m->set_resource_id(kUuid);
         m->set_organization_id(kUuid);
         m->set_parent_resource_id("");
         return m;
       },
       "parent_resource_id: value is empty, which is not a valid UUID "
       "(string.uuid_empty)"},
      {"audit logs: empty resource filter",
       [] {
         // Filtering by email alone is enough; the resource id left out of the filters is not
         // checked as a UUID.
         auto m = std::make_unique<pb::AuditServiceGetLogsRequest>();
         m->set_organization_id(kUuid);
         m->mutable_filters()->set_user_email("a@example.com");
         return m;
       },
       "ok"},
      {"audit logs: malformed resource filter",
       [] {
         // The rule is followed into the nested message, and the violation gives the path from the
         // outer request.
         auto m = std::make_unique<pb::AuditServiceDownloadLogsRequest>();
         m->set_organization_id(kUuid);
         m->mutable_filters()->set_resource_id("x");
         return m;
       },
       "filters.resource_id: value must be a valid UUID (string.uuid)"},
      {"hand-off of 256 characters", handoff(256, 2048), "ok"},
      {"hand-off of 257 characters", handoff(257, 1),
       "handoff: value length must be at most 256 characters (string.max_len)"},
      {"callback of 2049 characters", handoff(1, 2049),
       "callback: value length must be at most 2048 characters "
       "(string.max_len)"},
      {"token verification without a token",
       [] { return std::make_unique<pb::VerifyTokenRequest>(); },
       "token: value length must be at least 1 characters (string.min_len)"},
      {"operation check with no operation",
       [] { return std::make_unique<pb::OperationAuthorizationServiceCheckRequest>(); }, "ok"},
  };
  // The message made here lives until the whole expression ends, so Check can take it by
  // reference.
  for (const auto& c : kCases) EXPECT_EQ(Check(*c.make()), c.want) << c.name;
}

// Each client reaches its procedures on the local platform server, which
// checks the request against the schema's rules before answering.
TEST(AdministrationClients, CallTheirProcedures) {
  auto srv = fakebackend::ConnectServer::Start();
  ASSERT_TRUE(srv) << srv.error().Message();
  // Ignoring the proxy settings of the environment keeps these requests going straight to the
  // local server.
  connectproto::HttpClient http({.use_proxy_env = false});
  const std::string base = (*srv)->URL() + "/";
  base::Context ctx;

  // The scripted answer carries a name to look for, which shows that the reply is decoded and
  // handed back and not merely that the call succeeded.
  pb::FeatureFlagServiceSetResponse set;
  set.mutable_result()->set_name("beta");
  (*srv)->Script("/backend.v1.FeatureFlagService/Set", set);
  auto flags = NewFeatureFlagServiceClient(http, base);
  pb::FeatureFlagServiceSetRequest set_req;
  set_req.set_name("beta");
  auto got = flags->Set(ctx, set_req);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->result().name(), "beta");
  // The empty request breaks a field rule, so the server refuses it, and the client must pass the
  // error code on in its message.
  auto refused = flags->Remove(ctx, {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("invalid_argument"), std::string::npos)
      << refused.error().Message();

  auto integrations = NewIntegrationsServiceClient(http, base);
  (*srv)->Script("/backend.v1.IntegrationsService/Detach", google::protobuf::Empty());
  pb::IntegrationsServiceDetachRequest detach;
  // Detach has a scripted answer and a valid id, so it succeeds. Unregister below is sent empty
  // and must fail.
  detach.set_attachment_id(kUuid);
  EXPECT_TRUE(integrations->Detach(ctx, detach));
  EXPECT_FALSE(integrations->Unregister(ctx, {}));

  // For procedures without a scripted answer, what counts is that the client method reaches the
  // path named beside it.
  struct Probe {
    const char* procedure;
    std::function<bool()> call;  // true when the call succeeded
  };
  auto instance = NewInstanceAPITokenServiceClient(http, base);
  auto product = NewProductAPITokenServiceClient(http, base);
  auto settings = NewOrganizationSettingsServiceClient(http, base);
  auto idps = NewSAMLIDPServiceClient(http, base);
  const Probe kProbes[] = {
      {"/backend.v1.InstanceAPITokenService/List", [&] { return bool(instance->List(ctx, {})); }},
      {"/backend.v1.ProductAPITokenService/Revoke", [&] { return bool(product->Revoke(ctx, {})); }},
      {"/backend.v1.OrganizationSettingsService/Update",
       [&] { return bool(settings->Update(ctx, {})); }},
      {"/backend.v1.OrganizationSettingsService/DeleteOrgAsset",
       [&] { return bool(settings->DeleteOrgAsset(ctx, {})); }},
      {"/backend.v1.SAMLIDPService/Get", [&] { return bool(idps->Get(ctx, {})); }},
      {"/backend.v1.IntegrationsService/DescribeAttachment",
       [&] { return bool(integrations->DescribeAttachment(ctx, {})); }},
  };
  for (const auto& p : kProbes) {
    // Counted for this one path: a client method wired to another procedure would leave the number
    // unchanged and fail the check below.
    size_t before = (*srv)->CallsOf(p.procedure).size();
    // The result is dropped on purpose, since these calls are expected to end in an error.
    p.call();
    auto calls = (*srv)->CallsOf(p.procedure);
    // Also guards the read of the last call below, which needs a list that is not empty.
    ASSERT_EQ(calls.size(), before + 1) << p.procedure;
    // Scripted nowhere: unimplemented (12) when valid, invalid_argument (3) when not.
    EXPECT_TRUE(calls.back().code == 12 || calls.back().code == 3) << p.procedure;
  }
}

// Input past the decoder's nesting limit and enum names the schema does not
// declare are refused with a text that says so, in either codec.
TEST(AdministrationDecoding, DepthLimitAndUndeclaredEnumNames) {
  // Builds a value nested depth times under "d". Each step puts a Struct, its map entry and
  // another Value on the wire, so 20 steps make about sixty nested messages and 200 make about six
  // hundred.
  auto nested = [](int depth) {
    pb::Action a;
    google::protobuf::Value* v = &(*a.mutable_data())["d"];
    // Moves v one level down on each pass, creating the struct and its "k" entry as it goes, so
    // the leaf ends up innermost.
    for (int i = 0; i < depth; i++) v = &(*v->mutable_struct_value()->mutable_fields())["k"];
    v->set_string_value("leaf");
    return a.SerializeAsString();
  };
  pb::Action shallow;
  EXPECT_TRUE(fakebackend::DecodeRequest(fakebackend::Codec::kProto, nested(20), &shallow));
  pb::Action deep;
  // The same shape as the accepted message, only deeper, so depth is what gets it refused.
  auto st = fakebackend::DecodeRequest(fakebackend::Codec::kProto, nested(200), &deep);
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().Message().empty());

  // The text is balanced: 200 openings around the 1 are matched by 200 braces, and the last two
  // close data and the outer object. It is valid JSON, so the refusal is about depth and not
  // syntax.
  std::string json = R"({"kind":"k","data":{"d":)";
  for (int i = 0; i < 200; i++) json += R"({"k":)";
  json += "1" + std::string(200, '}') + "}}";
  pb::Action from_json;
  st = fakebackend::DecodeRequest(fakebackend::Codec::kJson, json, &from_json);
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().Message().empty());

  pb::IntegrationsServiceRegisterRequest reg;
  st = fakebackend::DecodeRequest(fakebackend::Codec::kJson,
                                  R"({"targetType":"INTEGRATION_SERVICE_TARGET_GALAXY"})", &reg);
  ASSERT_FALSE(st);
  // The message must repeat the unknown name, so that the sender can see which value was refused.
  EXPECT_NE(st.error().Message().find("INTEGRATION_SERVICE_TARGET_GALAXY"), std::string::npos)
      << st.error().Message();
  // A number the enum does not declare is carried as it is.
  ASSERT_TRUE(fakebackend::DecodeRequest(fakebackend::Codec::kJson, R"({"targetType":9})", &reg));
  // Decoding lets the number through. Refusing it is left to the defined_only rule, as in the
  // register case above with kind 5.
  EXPECT_EQ(static_cast<int>(reg.target_type()), 9);
}

}  // namespace
}  // namespace qb::platformapi
