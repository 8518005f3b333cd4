// The generated schemas against a table of every field, plus the wire and
// descriptor details that callers rely on.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api/contract.h"
#include "api/enum_text.h"
#include "api/metrics.h"
#include "attestation/v1/crafting_state.pb.h"
#include "cas/v1/resource.pb.h"
#include "cas/v1/status.pb.h"
#include "controlplane/v1/api_token.pb.h"
#include "controlplane/v1/attestation_state.pb.h"
#include "controlplane/v1/auth.pb.h"
#include "controlplane/v1/cas_backends.pb.h"
#include "controlplane/v1/cas_credentials.pb.h"
#include "controlplane/v1/cas_redirect.pb.h"
#include "controlplane/v1/context.pb.h"
#include "controlplane/v1/group.pb.h"
#include "controlplane/v1/integrations.pb.h"
#include "controlplane/v1/org_invitation.pb.h"
#include "controlplane/v1/org_metrics.pb.h"
#include "controlplane/v1/organization.pb.h"
#include "controlplane/v1/pagination.pb.h"
#include "controlplane/v1/project.pb.h"
#include "controlplane/v1/referrer.pb.h"
#include "controlplane/v1/response_messages.pb.h"
#include "controlplane/v1/shared_message.pb.h"
#include "controlplane/v1/signing.pb.h"
#include "controlplane/v1/status.pb.h"
#include "controlplane/v1/user.pb.h"
#include "controlplane/v1/workflow.pb.h"
#include "controlplane/v1/workflow_contract.pb.h"
#include "controlplane/v1/workflow_run.pb.h"
#include "jsonfilter/v1/jsonfilter.pb.h"
#include "workflowcontract/v1/crafting_schema.pb.h"

namespace qb::api {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

struct Row {
  const char* message;
  const char* field;
  int number;
  const char* type;
};

const Row kRows[] = {
#include "api/descriptor_table.inc"
};

struct EnumRow {
  const char* type;
  const char* name;
  int number;
};

const EnumRow kEnumRows[] = {
#include "api/descriptor_enums.inc"
};

// One message of each schema file, so that the linker keeps every file's
// registration in the test binary.
const Descriptor* const kFiles[] = {
    workflowcontract::v1::CraftingSchema::descriptor(),
    ::attestation::v1::CraftingState::descriptor(),
    jsonfilter::v1::JSONFilter::descriptor(),
    controlplane::v1::OffsetPaginationRequest::descriptor(),
    controlplane::v1::IdentityReference::descriptor(),
    controlplane::v1::WorkflowItem::descriptor(),
    controlplane::v1::AttestationServiceInitRequest::descriptor(),
    controlplane::v1::AttestationStateServiceSaveRequest::descriptor(),
    controlplane::v1::GenerateSigningCertRequest::descriptor(),
    controlplane::v1::CASCredentialsServiceGetRequest::descriptor(),
    controlplane::v1::GetDownloadURLRequest::descriptor(),
    controlplane::v1::WorkflowServiceCreateRequest::descriptor(),
    controlplane::v1::WorkflowContractServiceApplyRequest::descriptor(),
    controlplane::v1::OrganizationServiceUpdateRequest::descriptor(),
    controlplane::v1::SetCurrentMembershipRequest::descriptor(),
    controlplane::v1::OrgInvitationItem::descriptor(),
    controlplane::v1::ContextServiceCurrentResponse::descriptor(),
    controlplane::v1::AuthServiceExchangeHandoffRequest::descriptor(),
    controlplane::v1::APITokenServiceListRequest::descriptor(),
    controlplane::v1::Group::descriptor(),
    controlplane::v1::ProjectMember::descriptor(),
    controlplane::v1::CASBackendServiceCreateRequest::descriptor(),
    controlplane::v1::IntegrationAvailableItem::descriptor(),
    controlplane::v1::ReferrerItem::descriptor(),
    controlplane::v1::InfozResponse::descriptor(),
    controlplane::v1::DailyRunsCountRequest::descriptor(),
    cas::v1::CASResource::descriptor(),
    cas::v1::InfozResponse::descriptor(),
};

std::string BaseType(const FieldDescriptor* f) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_MESSAGE:
    case FieldDescriptor::TYPE_ENUM:
      return f->type() == FieldDescriptor::TYPE_MESSAGE ? f->message_type()->full_name()
                                                        : f->enum_type()->full_name();
    default:
      return f->type_name();
  }
}

std::string TypeOf(const FieldDescriptor* f) {
  if (f->is_map()) {
    return "map<" + BaseType(f->message_type()->map_key()) + "," +
           BaseType(f->message_type()->map_value()) + ">";
  }
  std::string t = BaseType(f);
  if (f->is_repeated()) return "repeated " + t;
  if (f->has_optional_keyword()) return "optional " + t;
  if (const auto* o = f->real_containing_oneof()) return "oneof " + o->name() + ": " + t;
  return t;
}

void Collect(const Descriptor* d, std::vector<Row>& out, std::vector<std::string>& names) {
  if (d->options().map_entry()) return;
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    names.push_back(d->full_name());
    names.push_back(f->name());
    names.push_back(TypeOf(f));
    out.push_back(Row{nullptr, nullptr, f->number(), nullptr});
  }
  for (int i = 0; i < d->nested_type_count(); ++i) Collect(d->nested_type(i), out, names);
}

TEST(Descriptors, EveryFieldMatchesTheTable) {
  std::vector<std::string> seen_files;
  std::vector<Row> rows;
  std::vector<std::string> names;
  for (const auto* anchor : kFiles) {
    const auto* file = anchor->file();
    if (std::find(seen_files.begin(), seen_files.end(), file->name()) != seen_files.end()) continue;
    seen_files.push_back(file->name());
    for (int i = 0; i < file->message_type_count(); ++i)
      Collect(file->message_type(i), rows, names);
  }
  // Every file of the five packages is anchored above.
  EXPECT_EQ(seen_files.size(), std::size(kFiles));

  // Table rows are grouped by file in the order of kFiles; compare as sets of
  // lines so a failure names exactly the rows that differ.
  std::vector<std::string> actual, expected;
  for (size_t i = 0; i < rows.size(); ++i) {
    actual.push_back(names[3 * i] + " " + names[3 * i + 1] + " " + std::to_string(rows[i].number) +
                     " " + names[3 * i + 2]);
  }
  for (const auto& r : kRows) {
    expected.push_back(std::string(r.message) + " " + r.field + " " + std::to_string(r.number) +
                       " " + r.type);
  }
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  std::vector<std::string> missing, extra;
  auto a = sorted(actual), e = sorted(expected);
  std::set_difference(e.begin(), e.end(), a.begin(), a.end(), std::back_inserter(missing));
  std::set_difference(a.begin(), a.end(), e.begin(), e.end(), std::back_inserter(extra));
  for (const auto& m : missing) ADD_FAILURE() << "table row not in the schema: " << m;
  for (const auto& x : extra) ADD_FAILURE() << "schema field not in the table: " << x;

  // Declaration order within each message is observable too.
  auto in_message_order = [](const std::vector<std::string>& v) {
    std::vector<std::string> out;
    for (const auto& s : v) out.push_back(s.substr(0, s.find(' ')) + "|" + s);
    std::stable_sort(out.begin(), out.end(), [](const std::string& x, const std::string& y) {
      return x.substr(0, x.find('|')) < y.substr(0, y.find('|'));
    });
    return out;
  };
  EXPECT_EQ(in_message_order(actual), in_message_order(expected));
}

struct MethodRow {
  const char* service;
  const char* method;
  const char* request;
  const char* response;
};

const MethodRow kMethodRows[] = {
#include "api/descriptor_methods.inc"
};

TEST(Descriptors, EveryServiceMethodMatchesTheTable) {
  std::vector<std::string> actual, expected;
  std::vector<const google::protobuf::FileDescriptor*> files;
  for (const auto* anchor : kFiles) {
    const auto* file = anchor->file();
    if (std::find(files.begin(), files.end(), file) != files.end()) continue;
    files.push_back(file);
    for (int i = 0; i < file->service_count(); ++i) {
      const auto* svc = file->service(i);
      for (int k = 0; k < svc->method_count(); ++k) {
        const auto* m = svc->method(k);
        // Every control-plane and artifact-store method is unary.
        EXPECT_FALSE(m->client_streaming() || m->server_streaming()) << m->full_name();
        actual.push_back(svc->full_name() + " " + m->name() + " " + m->input_type()->full_name() +
                         " " + m->output_type()->full_name());
      }
    }
  }
  for (const auto& r : kMethodRows) {
    expected.push_back(std::string(r.service) + " " + r.method + " " + r.request + " " +
                       r.response);
  }
  std::sort(actual.begin(), actual.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(actual, expected);
}

void CollectEnums(const google::protobuf::EnumDescriptor* e, std::vector<std::string>& out) {
  for (int i = 0; i < e->value_count(); ++i) {
    out.push_back(e->full_name() + " " + e->value(i)->name() + " " +
                  std::to_string(e->value(i)->number()));
  }
}

void CollectEnums(const Descriptor* d, std::vector<std::string>& out) {
  for (int i = 0; i < d->enum_type_count(); ++i) CollectEnums(d->enum_type(i), out);
  for (int i = 0; i < d->nested_type_count(); ++i) CollectEnums(d->nested_type(i), out);
}

TEST(Descriptors, EveryEnumValueMatchesTheTable) {
  std::vector<std::string> actual, expected;
  std::vector<const google::protobuf::FileDescriptor*> files;
  for (const auto* anchor : kFiles) {
    if (std::find(files.begin(), files.end(), anchor->file()) != files.end()) continue;
    files.push_back(anchor->file());
    for (int i = 0; i < anchor->file()->enum_type_count(); ++i) {
      CollectEnums(anchor->file()->enum_type(i), actual);
    }
    for (int i = 0; i < anchor->file()->message_type_count(); ++i) {
      CollectEnums(anchor->file()->message_type(i), actual);
    }
  }
  for (const auto& r : kEnumRows) {
    expected.push_back(std::string(r.type) + " " + r.name + " " + std::to_string(r.number));
  }
  // Same values in the same declaration order, enum by enum.
  auto by_enum = [](std::vector<std::string> v) {
    std::stable_sort(v.begin(), v.end(), [](const std::string& a, const std::string& b) {
      return a.substr(0, a.find(' ')) < b.substr(0, b.find(' '));
    });
    return v;
  };
  EXPECT_EQ(by_enum(actual), by_enum(expected));
}

TEST(Descriptors, MaterialKindsKeepTheirDeclarationOrder) {
  const auto* type = workflowcontract::v1::CraftingSchema_Material_MaterialType_descriptor();
  ASSERT_EQ(type->value_count(), 47);
  const std::vector<std::pair<std::string, int>> head = {{"MATERIAL_TYPE_UNSPECIFIED", 0},
                                                         {"STRING", 1},
                                                         {"CONTAINER_IMAGE", 2},
                                                         {"ARTIFACT", 3},
                                                         {"SBOM_CYCLONEDX_JSON", 4},
                                                         {"SBOM_SPDX_JSON", 5},
                                                         {"JUNIT_XML", 6},
                                                         {"OPENVEX", 7},
                                                         {"HELM_CHART", 10},
                                                         {"SARIF", 9},
                                                         {"EVIDENCE", 11},
                                                         {"ATTESTATION", 12},
                                                         {"CSAF_VEX", 8},
                                                         {"CSAF_INFORMATIONAL_ADVISORY", 13}};
  for (size_t i = 0; i < head.size(); ++i) {
    EXPECT_EQ(type->value(i)->name(), head[i].first);
    EXPECT_EQ(type->value(i)->number(), head[i].second);
  }
  // From CSAF_INFORMATIONAL_ADVISORY on, declaration follows the numbers.
  for (int i = 13; i < type->value_count(); ++i) EXPECT_EQ(type->value(i)->number(), i);
  EXPECT_EQ(type->value(46)->name(), "MSBUILD_LOG");

  auto kinds = ListAvailableMaterialKind();
  EXPECT_EQ(kinds.size(), 46u);
  EXPECT_EQ(kinds.front(), "ARTIFACT");
  EXPECT_TRUE(std::is_sorted(kinds.begin(), kinds.end()));
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "MATERIAL_TYPE_UNSPECIFIED"), 0);
}

TEST(Descriptors, EnumTextNeverEmpty) {
  using MT = workflowcontract::v1::CraftingSchema::Material;
  struct Case {
    int number;
    const char* text;
  } const kCases[] = {{9, "SARIF"}, {10, "HELM_CHART"}, {8, "CSAF_VEX"}, {47, "47"}, {-3, "-3"}};
  for (const auto& c : kCases) {
    EXPECT_EQ(EnumText(static_cast<MT::MaterialType>(c.number)), c.text) << c.number;
  }
  EXPECT_EQ(EnumText(::attestation::v1::Commit::CommitVerification::not_applicable),
            "not_applicable");
  EXPECT_EQ(EnumText(controlplane::v1::WorkflowRunEvent::TYPE_CUSTOM), "TYPE_CUSTOM");
  EXPECT_EQ(EnumText(static_cast<controlplane::v1::WorkflowRunEvent::Type>(3)), "3");
}

TEST(Descriptors, PresenceAndWireDetails) {
  controlplane::v1::AttestationServiceInitRequest init;
  init.set_workflow_name("w");
  EXPECT_FALSE(init.has_mark_as_latest());
  EXPECT_EQ(init.SerializeAsString(), std::string("\x22\x01w", 3));
  init.set_mark_as_latest(false);
  EXPECT_TRUE(init.has_mark_as_latest());
  EXPECT_EQ(init.SerializeAsString(), std::string("\x22\x01w\x48\x00", 5));

  jsonfilter::v1::JSONFilter filter;
  EXPECT_EQ(filter.SerializeAsString(), "");
  filter.set_value("");
  EXPECT_EQ(filter.SerializeAsString(), std::string("\xda\x02\x00", 3));

  controlplane::v1::InfozResponse infoz;
  infoz.set_login_url("https://login");
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(infoz, &json).ok());
  EXPECT_EQ(json, R"({"loginURL":"https://login"})");

  controlplane::v1::WorkflowRunItem run;
  EXPECT_FALSE(run.has_has_policy_violations());
  EXPECT_FALSE(run.has_contract_version());
  controlplane::v1::OrgItem org;
  EXPECT_FALSE(org.has_api_token_max_days_inactive());
  org.set_api_token_max_days_inactive(0);
  EXPECT_TRUE(org.has_api_token_max_days_inactive());

  const auto* store = controlplane::v1::AttestationServiceStoreRequest::descriptor();
  EXPECT_TRUE(store->IsReservedNumber(1));
  EXPECT_TRUE(store->IsReservedNumber(4));
  EXPECT_TRUE(store->IsReservedName("attestation"));
  EXPECT_TRUE(store->IsReservedName("bundle"));
  EXPECT_EQ(store->field(0)->name(), "attestation_bundle");
  EXPECT_TRUE(controlplane::v1::WorkflowRunEvent::descriptor()->IsReservedNumber(12));
  EXPECT_TRUE(controlplane::v1::WorkflowRunEvent::descriptor()->IsReservedName("push"));
  EXPECT_TRUE(controlplane::v1::ReferrerItem::descriptor()->IsReservedName("public"));
  EXPECT_TRUE(controlplane::v1::WorkflowServiceListRequest::descriptor()->IsReservedName(
      "workflow_public"));

  // A response without its result reads as zero values, never a failure.
  controlplane::v1::ContextServiceCurrentResponse empty;
  EXPECT_EQ(empty.result().current_membership().org().name(), "");
}

TEST(Descriptors, MetricsWindowsAreWholeDays) {
  EXPECT_EQ(ToDuration(controlplane::v1::METRICS_TIME_WINDOW_LAST_30_DAYS).count(), 2592000);
  EXPECT_EQ(ToDuration(controlplane::v1::METRICS_TIME_WINDOW_LAST_DAY).count(), 86400);
  EXPECT_EQ(ToDuration(controlplane::v1::METRICS_TIME_WINDOW_UNSPECIFIED).count(), 0);
  EXPECT_EQ(ToDuration(7).count(), 0);
}

}  // namespace
}  // namespace qb::api
