// The backend.v1 shared model and catalogue files: their descriptors against
// a reviewed manifest, the wire traps pinned by bytes, the field and message
// rules, and the hand-written operations beside the generated code.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "api/validate.h"
#include "backend/v1/ai_coding_sessions.pb.h"
#include "backend/v1/artifacts.pb.h"
#include "backend/v1/attestations.pb.h"
#include "backend/v1/business_units.pb.h"
#include "backend/v1/components.pb.h"
#include "backend/v1/environments.pb.h"
#include "backend/v1/files.pb.h"
#include "backend/v1/groups.pb.h"
#include "backend/v1/logical_environments.pb.h"
#include "backend/v1/openapi_metadata.pb.h"
#include "backend/v1/products.pb.h"
#include "backend/v1/projects.pb.h"
#include "backend/v1/repositories.pb.h"
#include "backend/v1/shared.pb.h"
#include "backend/v1/shared_messages.pb.h"
#include "backend/v1/workflow_templates.pb.h"
#include "backend/v1/workflows.pb.h"
#include "platformapi/service_client.h"
#include "platformapi/shared_messages.h"
#include "protoreg/protoreg.h"

namespace qb::platformapi {
namespace {

namespace pb = backend::v1;
using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Manifest walks this list from top to bottom, so the order of the entries is part of the
// manifest's text. Moving a line changes the output even if no schema changed, and a new schema
// file is pinned only once it is named here.
const char* const kCatalogueFiles[] = {
    "backend/v1/openapi_metadata.proto",
    "backend/v1/shared_messages.proto",
    "backend/v1/shared.proto",
    "backend/v1/groups.proto",
    "backend/v1/files.proto",
    "backend/v1/attestations.proto",
    "backend/v1/products.proto",
    "backend/v1/business_units.proto",
    "backend/v1/artifacts.proto",
    "backend/v1/components.proto",
    "backend/v1/ai_coding_sessions.proto",
    "backend/v1/repositories.proto",
    "backend/v1/projects.proto",
    "backend/v1/environments.proto",
    "backend/v1/logical_environments.proto",
    "backend/v1/workflow_templates.proto",
    "backend/v1/workflows.proto",
    "backend/v1/integrations.proto",
    "backend/v1/feature_flag.proto",
    "backend/v1/linear.proto",
    "backend/v1/wiz.proto",
    "backend/v1/slack.proto",
    "backend/v1/mcp.proto",
    "backend/v1/instanceapitoken.proto",
    "backend/v1/product_api_token.proto",
    "backend/v1/saml_idp.proto",
    "backend/v1/organization_settings.proto",
    "backend/v1/users.proto",
    "backend/v1/audit.proto",
    "backend/v1/auth.proto",
    "backend/v1/machineidenity.proto",
    "backend/v1/operation_authorization.proto",
    "backend/v1/agents.proto",
    "backend/v1/assessment.proto",
    "backend/v1/async_operations.proto",
    "backend/v1/comments.proto",
    "backend/v1/evidence.proto",
    "backend/v1/exceptions.proto",
    "backend/v1/frameworks.proto",
    "backend/v1/knowledge_base.proto",
    "backend/v1/metrics.proto",
    "backend/v1/policies.proto",
    "backend/v1/report.proto",
    "backend/v1/requirements.proto",
    "backend/v1/security_context.proto",
    "backend/v1/compliance.proto",
    "backend/v1/finding.proto",
};

// Looks a file up in the generated pool by its proto path and returns null if the pool has no file
// of that name. Callers must handle the null: Manifest writes a line for it and the manifest test
// asserts against it.
const FileDescriptor* CatalogueFile(const char* name) {
  // Touch one type of every file so that each is built into the pool.
  static const bool touched = [] {
    (void)pb::BadRequestResponse::descriptor();
    (void)pb::Project::descriptor();
    (void)pb::ProjectVersionReference::descriptor();
    (void)pb::GroupServiceListProductsRequest::descriptor();
    (void)pb::FilesServiceUploadRequest::descriptor();
    (void)pb::AttestationsServiceCreateRequest::descriptor();
    (void)pb::Product::descriptor();
    (void)pb::BusinessUnitsServiceCreateRequest::descriptor();
    (void)pb::ArtifactServiceListRequest::descriptor();
    (void)pb::ComponentServiceListRequest::descriptor();
    (void)pb::AICodingSessionListItem::descriptor();
    (void)pb::RepositoriesServiceListRequest::descriptor();
    (void)pb::ProjectListItem::descriptor();
    (void)pb::EnvironmentsServiceCreateRequest::descriptor();
    (void)pb::LogicalEnvironmentsServiceCreateRequest::descriptor();
    (void)pb::WorkflowTemplateItem::descriptor();
    (void)pb::DescribeWorkflowsResult::descriptor();
    // Seventeen types are touched by name above, fewer than the files in the list, so this
    // registration also runs before the first lookup. The whole initializer runs once per process,
    // because `touched` is a static.
    protoreg::RegisterAll();
    return true;
  }();
  (void)touched;
  return google::protobuf::DescriptorPool::generated_pool()->FindFileByName(name);
}

// Gives the one-word cardinality for a manifest line. The order of the tests matters: a map field
// is also a repeated field for protobuf, so asking is_repeated first would hide all maps.
const char* Label(const FieldDescriptor* f) {
  if (f->is_map()) return "map";
  if (f->is_repeated()) return "repeated";
  // A message field has presence without any keyword, so it is left as `singular` and its presence
  // shows only in the separate word that DumpMessage adds. A scalar inside a oneof also has
  // presence and comes out as `optional`, next to its `oneof=` entry.
  if (f->has_presence() && f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) return "optional";
  return "singular";
}

// Spells a field's type in the way a schema does. A map is stored as a repeated synthetic entry
// message, so the key and value types are read from that entry by calling this function again; a
// map from string to string gives `map<string, string>`. Protobuf forbids a map as a map value, so
// the recursion goes one level deep.
std::string TypeName(const FieldDescriptor* f) {
  if (f->is_map()) {
    return "map<" + TypeName(f->message_type()->map_key()) + ", " +
           TypeName(f->message_type()->map_value()) + ">";
  }
  // message_type and enum_type return null for fields of another kind, so these two checks leave
  // just the scalars for the last line, where type_name gives the keyword, such as `int32`.
  if (f->message_type() != nullptr) return std::string(f->message_type()->full_name());
  if (f->enum_type() != nullptr) return std::string(f->enum_type()->full_name());
  return f->type_name();
}

void DumpEnum(const EnumDescriptor* e, std::ostream& out) {
  out << "enum " << e->full_name() << " (" << e->value_count() << ")\n";
  for (int i = 0; i < e->reserved_range_count(); i++) {
    const auto* r = e->reserved_range(i);
    out << "  reserved " << r->start;
    // Enum reserved ranges include their end, so a single reserved number has start equal to end.
    // DumpMessage needs a different test, since message ranges exclude theirs.
    if (r->end != r->start) out << " to " << r->end;
    out << "\n";
  }
  for (int i = 0; i < e->reserved_name_count(); i++)
    out << "  reserved \"" << e->reserved_name(i) << "\"\n";
  // Values are taken by index, which is declaration order. Reordering values in a schema therefore
  // changes the manifest even if the numbers stay the same.
  for (int i = 0; i < e->value_count(); i++)
    out << "  " << e->value(i)->name() << " = " << e->value(i)->number() << "\n";
}

// Writes one message and then what is nested in it, enums first, calling itself for nested
// messages. Nested items aren't indented further; their full names tell where they belong.
void DumpMessage(const Descriptor* d, std::ostream& out) {
  out << "message " << d->full_name() << "\n";
  for (int i = 0; i < d->reserved_range_count(); i++) {
    const auto* r = d->reserved_range(i);
    out << "  reserved " << r->start;
    // The end of a message's reserved range is one past the last number. `reserved 5` is held as
    // start 5, end 6 and prints `5`; `reserved 5 to 7` is held as 5 and 8 and prints `5 to 7`.
    if (r->end - 1 != r->start) out << " to " << r->end - 1;
    out << "\n";
  }
  for (int i = 0; i < d->reserved_name_count(); i++)
    out << "  reserved \"" << d->reserved_name(i) << "\"\n";
  for (int i = 0; i < d->field_count(); i++) {
    const FieldDescriptor* f = d->field(i);
    // A string field `name` with number 6 and no presence, for example, gives `6 name json=name
    // singular string`. The JSON name is written even where it equals the default, so a custom one
    // shows up as a difference.
    out << "  " << f->number() << " " << f->name() << " json=" << f->json_name() << " " << Label(f)
        << " " << TypeName(f);
    // An `optional` scalar in proto3 is kept in a synthetic oneof of its own. The `real_` variant
    // returns null for those, so only oneofs that the schema declares are printed.
    if (f->real_containing_oneof() != nullptr)
      out << " oneof=" << f->real_containing_oneof()->name();
    out << (f->has_presence() ? " presence" : "") << "\n";
  }
  for (int i = 0; i < d->enum_type_count(); i++) DumpEnum(d->enum_type(i), out);
  for (int i = 0; i < d->nested_type_count(); i++) {
    // Each map field brings along a nested entry message that nobody wrote in the schema. It is
    // skipped because TypeName has already shown the key and value types on the field's line.
    if (!d->nested_type(i)->options().map_entry()) DumpMessage(d->nested_type(i), out);
  }
}

// Builds the text that the manifest test compares: for each listed file its imports, top-level
// enums, messages with their nested types, and services. Nothing is sorted, so the text is stable
// only as long as the schemas and the list keep their order.
std::string Manifest() {
  std::ostringstream out;
  for (const char* name : kCatalogueFiles) {
    const FileDescriptor* f = CatalogueFile(name);
    // A missing file becomes a line of its own and the walk goes on, so the comparison shows every
    // absent file at once and nothing below dereferences null.
    if (f == nullptr) {
      out << "missing file " << name << "\n";
      continue;
    }
    out << "file " << f->name() << "\n";
    for (int i = 0; i < f->dependency_count(); i++)
      out << "  import " << f->dependency(i)->name() << "\n";
    for (int i = 0; i < f->enum_type_count(); i++) DumpEnum(f->enum_type(i), out);
    for (int i = 0; i < f->message_type_count(); i++) DumpMessage(f->message_type(i), out);
    for (int i = 0; i < f->service_count(); i++) {
      const auto* s = f->service(i);
      out << "service " << s->full_name() << "\n";
      for (int j = 0; j < s->method_count(); j++)
        out << "  rpc " << s->method(j)->name() << "(" << s->method(j)->input_type()->full_name()
            << ") returns (" << s->method(j)->output_type()->full_name() << ")\n";
    }
  }
  return out.str();
}

// The manifest pins every field, number, JSON name, presence, reserved
// entry, enum value and method of these files; a change to a schema file
// shows here as a diff to check against the tables.
TEST(CatalogueManifest, DescriptorsMatchTheManifest) {
  const std::string got = Manifest();
  // A relative path, so the test must run from the directory that holds `testdata`.
  const char* path = "testdata/backend_catalogue.manifest";
  // Only the presence of the variable counts, not its value: `QB_UPDATE_GOLDEN=0` rewrites the
  // file too.
  if (std::getenv("QB_UPDATE_GOLDEN")) {
    std::ofstream(path) << got;
    // GTEST_SKIP returns from the test, so a run that writes the file compares nothing, and the
    // options check below doesn't run either. A second run without the variable is needed for
    // that.
    GTEST_SKIP() << "wrote " << path;
  }
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::stringstream want;
  // Streaming an empty file inserts no characters and sets the fail bit on `want`. Its string is
  // then empty, and the comparison fails as it should.
  want << in.rdbuf();
  EXPECT_EQ(got, want.str());
  for (const char* name : kCatalogueFiles) {
    const FileDescriptor* f = CatalogueFile(name);
    ASSERT_NE(f, nullptr) << name;
    // File options aren't written into the manifest, so the CODE_SIZE setting is checked here on
    // its own. The assertion above must come first, because a null file would crash this line.
    EXPECT_EQ(f->options().optimize_for(), google::protobuf::FileOptions::CODE_SIZE) << name;
  }
}

// The enums of these files with the value counts the package's name tables hold.
TEST(CatalogueManifest, EnumValueCounts) {
  // Names are relative to `backend.v1`, and a dot marks an enum nested in a message. The counts
  // are of declared values, so the zero value is included, as in the 3 for ProductMemberRole.
  const std::pair<const char*, int> kCounts[] = {
      {"AICodingSessionSortBy", 6},
      {"AICodingSessionSortDirection", 3},
      {"AICodingSessionPullRequestState", 4},
      {"AICodingSessionScanType", 8},
      {"EnvironmentsServiceRecordDeploymentRequest.ArtifactKind", 3},
      {"ProductMemberRole", 3},
      {"ProductProjectFilter", 3},
      {"FindingSeverity", 7},
      {"FindingType", 2},
      {"VersionStatus", 3},
      {"MetricsTimeWindow", 5},
      {"ApprovalStatus", 4},
      {"RequirementScope", 3},
      {"PeriodicityValue", 9},
      {"RequirementStatus", 3},
      {"MaterialType", 48},
      {"EnvironmentType", 6},
      {"ApplyStatus", 4},
      {"RunPolicyStatus", 7},
      {"ManualEvidenceAssessment.RunStatus", 4},
      {"ManualEvidenceAssessment.Verdict", 4},
      {"ManualEvidenceAssessmentCriterion.Status", 4},
      {"ManualEvidenceAssessmentFile.Type", 4},
      {"PlatformWorkflowTemplate.DeliveryMode", 4},
      {"PlatformWorkflowTemplate.Prerequisite", 2},
      {"Repository.Reachability", 3},
      {"Repository.AdoptionStatus", 5},
      {"DeploymentRecord.DeploymentStatus", 4},
      {"RawSchema.Format", 3},
      {"RunStatus", 6},
      {"RunnerType", 10},
      {"CASBackendItem.ValidationStatus", 3},
  };
  (void)CatalogueFile(kCatalogueFiles[0]);
  for (const auto& [name, count] : kCounts) {
    // The pool wants the full name, for instance `backend.v1.Repository.Reachability`, and returns
    // null for an unknown one. The assertion after it ends the test at the first name that was
    // moved or renamed.
    const auto* e = google::protobuf::DescriptorPool::generated_pool()->FindEnumTypeByName(
        std::string("backend.v1.") + name);
    ASSERT_NE(e, nullptr) << name;
    EXPECT_EQ(e->value_count(), count) << name;
  }
  // Nested types are numbered after the top-level ones: the workflow
  // template's spec sits at 31, 0 of its file.
  const Descriptor* spec = pb::PlatformWorkflowTemplate_Spec::descriptor();
  // index() counts from zero, so the containing message is the 32nd top-level message of its file.
  // A message declared ahead of it shifts the index and fails this check, although nothing changes
  // on the wire.
  EXPECT_EQ(spec->containing_type()->index(), 31);
  EXPECT_EQ(spec->index(), 0);
}

// Names as declared, in declaration order, which is not number order.
TEST(CatalogueManifest, MaterialTypeDeclarationOrder) {
  const EnumDescriptor* e = pb::MaterialType_descriptor();
  // Must be fatal: the cases below read up to index 47, which exists only if there are at least 48
  // values.
  ASSERT_EQ(e->value_count(), 48);
  struct Case {
    int index;
    const char* name;
    int number;
  };
  // Each row is index, name, number. The first four rows come from the part where the two orders
  // differ: index 8 holds number 10, index 12 holds number 8, and SARIF happens to sit at its own
  // number. By index 29 and at the end, 47, position and number are equal again.
  const Case kCases[] = {{8, "HELM_CHART", 10}, {9, "SARIF", 9},          {11, "ATTESTATION", 12},
                         {12, "CSAF_VEX", 8},   {29, "UNKNOWN_KIND", 29}, {47, "MSBUILD_LOG", 47}};
  for (const auto& c : kCases) {
    EXPECT_EQ(e->value(c.index)->name(), c.name);
    EXPECT_EQ(e->value(c.index)->number(), c.number);
  }
}

// Two lower-case hex digits per byte, without separators. Going through unsigned char keeps a byte
// such as 0xfa in the range 0 to 255.
std::string CatalogueHex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// Pins field numbers through the bytes they produce. A tag is the field number times 8 plus the
// wire type, and 2 is the wire type of strings and messages. Number 8 thus starts with 0x42 and
// number 9 with 0x4a. From 16 on, a tag takes two bytes: 16 gives `8201` and 31 gives `fa01`.
TEST(CatalogueTraps, EncodedBytes) {
  struct Case {
    const char* name;
    std::function<std::string()> encode;
    const char* hex;
  };
  const Case kCases[] = {
      {"ProjectListItem products 8, updated_at 9",
       [] {
         // Traced: `42` is field 8, `03` its length, and `120170` is the product's field 2, one
         // byte long, holding `p`. Then `4a` is field 9, `02` its length, and `0801` is the
         // timestamp's field 1, the seconds, set to 1.
         pb::ProjectListItem m;
         m.add_products()->set_name("p");
         m.mutable_updated_at()->set_seconds(1);
         return m.SerializeAsString();
       },
       "420312017"
       "04a020801"},
      {"Project products 9, updated_at 8",
       [] {
         // The same two calls as in the list item, but here updated_at has the lower number, 8,
         // and so comes out first. The order of the setters has no influence on the bytes.
         pb::Project m;
         m.add_products()->set_name("p");
         m.mutable_updated_at()->set_seconds(1);
         return m.SerializeAsString();
       },
       "42020801"
       "4a03120170"},
      {"AICodingSessionListItem 31, 32, 33",
       [] {
         pb::AICodingSessionListItem m;
         m.set_canonical_repository_url("u");
         m.mutable_policy_summary()->set_passed(1);
         m.mutable_created_at()->set_seconds(1);
         return m.SerializeAsString();
       },
       "fa010175"
       "8202020801"
       "8a02020801"},
      {"ListDeploymentNamesResponse.entries 2",
       [] {
         pb::EnvironmentsServiceListDeploymentNamesResponse m;
         m.add_entries()->set_name("a");
         return m.SerializeAsString();
       },
       "12030a0161"},
      {"RegisteredIntegration.name 6",
       [] {
         pb::RegisteredIntegration m;
         m.set_name("n");
         return m.SerializeAsString();
       },
       "32016e"},
      {"CASBackendItem.name 11",
       [] {
         pb::CASBackendItem m;
         m.set_name("n");
         return m.SerializeAsString();
       },
       "5a016e"},
      {"DescribeWorkflowsResult.project_id 16",
       [] {
         pb::DescribeWorkflowsResult m;
         m.set_project_id("x");
         return m.SerializeAsString();
       },
       "820101"
       "78"},
      {"UpdateWorkflowOnboardingRequest inputs 3, modes 4",
       [] {
         // The modes are set first and still come out last, since 4 is above 3. The enum list is
         // packed: `22` is the tag, `01` the length and `02` the single value.
         pb::UpdateWorkflowOnboardingRequest m;
         m.add_modes(pb::PlatformWorkflowTemplate::DELIVERY_MODE_MANAGED);
         (*m.mutable_inputs())["k"] = "v";
         // One map key is used on purpose of a fixed result: protobuf doesn't promise an order for
         // several map entries in plain serialization, so a second key could make the expected
         // bytes unstable.
         return m.SerializeAsString();
       },
       "1a060a016b120176"
       "220102"},
  };
  // EXPECT lets the remaining cases run after a mismatch, so one run lists every message whose
  // bytes moved.
  for (const auto& c : kCases) EXPECT_EQ(CatalogueHex(c.encode()), c.hex) << c.name;

  // Declared positions that differ from the numbers.
  const Descriptor* item = pb::AICodingSessionListItem::descriptor();
  const int n = item->field_count();
  // The last three fields are declared as 33, 32, 31, the reverse of their numbers. Code that
  // walks fields by index meets them in this order, while the bytes above hold them as 31, 32, 33.
  EXPECT_EQ(item->field(n - 3)->number(), 33);
  EXPECT_EQ(item->field(n - 2)->number(), 32);
  EXPECT_EQ(item->field(n - 1)->number(), 31);
  EXPECT_EQ(pb::RegisteredIntegration::descriptor()->field(1)->name(), "name");
  EXPECT_EQ(pb::CASBackendItem::descriptor()->field(1)->name(), "name");
  const Descriptor* result = pb::DescribeWorkflowsResult::descriptor();
  EXPECT_EQ(result->FindFieldByName("project_id")->index(),
            result->FindFieldByName("project")->index() + 1);
  EXPECT_EQ(pb::UpdateWorkflowOnboardingRequest::descriptor()->field(1)->name(), "modes");

  // A list item read as a project puts both fields out of place.
  pb::ProjectListItem li;
  li.add_products()->set_name("p");
  li.mutable_updated_at()->set_seconds(1);
  pb::Project as_project;
  // Parsing succeeds even though fields 8 and 9 have swapped meaning, because both are
  // length-delimited in either message. A mix-up of the two types is therefore not reported as an
  // error.
  ASSERT_TRUE(as_project.ParseFromString(li.SerializeAsString()));
  ASSERT_EQ(as_project.products_size(), 1);
  // The list item's timestamp is read as a product. Its content `0801` is a varint in field 1,
  // while the name is field 2, so one product appears with an empty name.
  EXPECT_EQ(as_project.products(0).name(), "");
  EXPECT_TRUE(as_project.has_updated_at());
  // The list item's product is read as a timestamp. Its `120170` is a string in field 2, where a
  // timestamp has the varint nanos, so it goes to the unknown fields: the timestamp is present and
  // its seconds stay 0.
  EXPECT_EQ(as_project.updated_at().seconds(), 0);

  // The one field whose JSON name is not its camel-case form.
  pb::WorkflowTemplateInput input;
  input.add_allowed_values("a");
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(input, &json).ok());
  // The default JSON name would be `allowedValues`. The printer uses the name set in the schema,
  // so clients see `enum`.
  EXPECT_EQ(json, R"({"enum":["a"]})");
}

// A well-formed UUID for cases that need a valid id, so that an id rule doesn't fail next to the
// rule under test.
const char* const kCatalogueUuid = "0b9a6d3c-1f2e-4a5b-8c7d-6e5f4a3b2c1d";

// Parses JSON into `m`, then runs the message's rules on it. The JSON parser refuses unknown keys
// by default, so a misspelt key yields the `not <message name>` failure and can't pass as an
// accepted case.
template <class M>
base::Status CatalogueFromJson(const std::string& json, M* m) {
  if (!google::protobuf::util::JsonStringToMessage(json, m).ok())
    return base::Fail("not " + std::string(M::descriptor()->full_name()));
  // The rule ids beside the texts, so that cases can name either.
  std::string text;
  // Collects all violations, one per line, as the bracketed rule id followed by its text. A case
  // can therefore look for `enum.not_in` or for a sentence, and still matches if other rules fail
  // as well.
  for (const auto& v : api::Violations(*m)) text += "[" + v.rule_id + "] " + v.Text() + "\n";
  if (text.empty()) return {};
  return base::Fail(text);
}

// One request in JSON against its rules: no failure, or a failure whose text
// holds `want`.
struct CatalogueRuleCase {
  const char* name;
  std::function<base::Status()> check;
  const char* want;  // null: accepted
};

// Wraps a JSON text as a check to run later. The lambda keeps its own copy of the string, since
// the argument is gone by the time the loop calls it, and starts each call with a fresh message,
// so no fields carry over between cases.
template <class M>
std::function<base::Status()> CatalogueCheck(std::string json) {
  return [json] {
    M m;
    return CatalogueFromJson(json, &m);
  };
}

// Checks field and cross-field rules on requests and documents. Several cases come in pairs that
// differ in one detail, which shows what triggers a rule: a repository with clearRepository true
// is refused, and with false accepted.
TEST(CatalogueRules, RequestsAndDocuments) {
  const std::string u = kCatalogueUuid;
  // Empty is not the same as absent in several of these. An empty projectVersionName alone already
  // calls for a project name, and an empty projectVersion is refused as a UUID, while an empty
  // projectName beside a valid id is accepted. Likewise, a pagination with page 0 is refused but
  // no pagination at all is fine. The search text of 257 characters is one over the limit of 256.
  const CatalogueRuleCase kCases[] = {
      {"describe project without name or id",
       CatalogueCheck<pb::ProjectsServiceDescribeRequest>("{}"),
       "either project_name or project_id must be provided"},
      {"describe project upper-case name",
       CatalogueCheck<pb::ProjectsServiceDescribeRequest>(R"({"projectName":"Web"})"),
       "must contain only lowercase letters, numbers, and hyphens."},
      {"describe project empty name, uuid id",
       CatalogueCheck<pb::ProjectsServiceDescribeRequest>(R"({"projectName":"","projectId":")" + u +
                                                          "\"}"),
       nullptr},
      {"describe version by version name only",
       CatalogueCheck<pb::ProjectsServiceDescribeProjectVersionRequest>(
           R"({"projectVersionName":"1.0"})"),
       "must provide either project_version_id OR both project_name and project_version_name"},
      {"describe version by id",
       CatalogueCheck<pb::ProjectsServiceDescribeProjectVersionRequest>(R"({"projectVersionId":")" +
                                                                        u + "\"}"),
       nullptr},
      {"describe version by names",
       CatalogueCheck<pb::ProjectsServiceDescribeProjectVersionRequest>(
           R"({"projectName":"web","projectVersionName":"1.0"})"),
       nullptr},
      {"describe version id and project name",
       CatalogueCheck<pb::ProjectsServiceDescribeProjectVersionRequest>(
           R"({"projectVersionId":")" + u + R"(","projectName":"web"})"),
       "project_version_identification"},
      {"update with repository and clear",
       CatalogueCheck<pb::ProjectsServiceUpdateRequest>(
           R"({"id":")" + u + R"(","repository":{"url":"https://x"},"clearRepository":true})"),
       "repository and clear_repository are mutually exclusive"},
      {"update with repository, clear false",
       CatalogueCheck<pb::ProjectsServiceUpdateRequest>(
           R"({"id":")" + u + R"(","repository":{"url":"https://x"},"clearRepository":false})"),
       nullptr},
      {"repository link half given",
       CatalogueCheck<pb::ProjectsServiceUpdateRequest>(R"({"id":")" + u +
                                                        R"(","repository":{"connectionId":"c"}})"),
       "set connection_id and external_id, or url, but not both"},
      {"deployment records with version name only",
       CatalogueCheck<pb::EnvironmentsServiceListDeploymentRecordsRequest>(
           R"({"projectVersionName":""})"),
       "project_version_name requires project_name"},
      {"deployment records, status 0",
       CatalogueCheck<pb::EnvironmentsServiceListDeploymentRecordsRequest>(R"({"status":0})"),
       nullptr},
      {"upload with both versions",
       CatalogueCheck<pb::FilesServiceUploadRequest>(
           R"({"fileName":"a","fileContent":"YQ==","projectVersion":")" + u +
           R"(","productVersion":")" + u + "\"}"),
       "project_version and product_version are mutually exclusive"},
      {"upload with empty project version",
       CatalogueCheck<pb::FilesServiceUploadRequest>(
           R"({"fileName":"a","fileContent":"YQ==","projectVersion":""})"),
       "value is empty, which is not a valid UUID"},
      {"present pagination with page 0",
       CatalogueCheck<pb::EnvironmentsServiceListRequest>(
           R"({"pagination":{"page":0,"pageSize":10}})"),
       "value must be greater than or equal to 1"},
      {"absent pagination", CatalogueCheck<pb::EnvironmentsServiceListRequest>("{}"), nullptr},
      {"environment describe by nothing",
       CatalogueCheck<pb::EnvironmentsServiceDescribeRequest>("{}"),
       "either name or id must be provided"},
      {"environment create type 0",
       CatalogueCheck<pb::EnvironmentsServiceCreateRequest>(R"({"name":"prod","type":0})"),
       "enum.not_in"},
      {"logical environment upper case",
       CatalogueCheck<pb::LogicalEnvironmentsServiceCreateRequest>(R"({"name":"Production"})"),
       "name.dns-1123"},
      {"artifact list product without version",
       CatalogueCheck<pb::ArtifactServiceListRequest>(R"({"productId":")" + u + "\"}"),
       "product_version_id must be set if product_id is set"},
      {"artifact list kind unspecified",
       CatalogueCheck<pb::ArtifactServiceListRequest>(R"({"kind":["MATERIAL_TYPE_UNSPECIFIED"]})"),
       "value must not be in list"},
      {"component describe empty version name",
       CatalogueCheck<pb::ComponentServiceDescribeRequest>(R"({"id":")" + u +
                                                           R"(","projectVersionName":""})"),
       "describe_project_version_dependency"},
      {"describe workflows with none", CatalogueCheck<pb::DescribeWorkflowsRequest>("{}"),
       "value must contain at least 1 item(s)"},
      {"create from template, mode 0",
       CatalogueCheck<pb::WorkflowServiceCreateFromTemplateRequest>(
           R"({"projectName":"p","name":"N","workflowTemplateId":")" + u + R"(","modes":[0]})"),
       "enum.not_in"},
      {"ai session search of 257",
       CatalogueCheck<pb::AICodingSessionServiceListRequest>(R"({"search":")" +
                                                             std::string(257, 'x') + "\"}"),
       "at most 256 characters"},
      {"repositories available kind lower case",
       CatalogueCheck<pb::RepositoriesServiceListAvailableRequest>(R"({"kind":"github"})"),
       "string.in"},
      {"attestation name with dot",
       CatalogueCheck<pb::AttestationsServiceCreateRequest>(R"({"name":"a.b"})"),
       "name.label-1123"},
      {"comment check without target",
       CatalogueCheck<pb::CommentTargetCheck>(R"({"projectId":")" + u + R"(","requirementId":")" +
                                              u + "\"}"),
       "either policy_id or manual_proof_id must be provided"},
      {"onboarding with empty name and template",
       CatalogueCheck<pb::WorkflowOnboarding>(
           R"({"workflowTemplateId":"","name":"","workflowId":""})"),
       nullptr},
      {"onboarding with upper-case name", CatalogueCheck<pb::WorkflowOnboarding>(R"({"name":"A"})"),
       "dns-1123"},
      {"raw schema without format", CatalogueCheck<pb::RawSchema>("{}"),
       "value must not be in list"},
      {"manual evidence name empty", CatalogueCheck<pb::ManualEvidenceDefinition>(R"({"name":""})"),
       "name.dns-1123"},
      {"manual evidence name unset", CatalogueCheck<pb::ManualEvidenceDefinition>("{}"), nullptr},
  };
  for (const auto& c : kCases) {
    auto st = c.check();
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << c.name << ": " << (st ? "" : st.error().Message());
    } else {
      // Fatal, because the next line reads the error, which exists only on failure. A case that is
      // wrongly accepted thus ends the test, and later cases aren't run.
      ASSERT_FALSE(st) << c.name;
      // A substring match, so `want` may be a rule id, a sentence or part of either, and the
      // violation text around it can change freely.
      EXPECT_NE(st.error().Message().find(c.want), std::string::npos)
          << c.name << ": " << st.error().Message();
    }
  }
}

// Puts a spec into an otherwise complete template document. `spec` is raw JSON and must be an
// object, since it is pasted in unquoted: `{}` ends the text with `"spec":{}}`. `api` is pasted
// between quotes and is given only by the case that tests the version.
std::string TemplateJson(const std::string& spec, const std::string& api = "quillbeam.dev/v1") {
  return R"({"apiVersion":")" + api +
         R"(","kind":"WorkflowTemplate","metadata":{"name":"t"},"spec":)" + spec + "}";
}

// Checks the rules of whole resource documents. Much of the table shows that similar fields don't
// share a rule, so a rule can't be carried over from one document type to another.
TEST(CatalogueRules, ResourceDocuments) {
  // Delivery accepts the undefined number 7 and refuses 0, while prerequisites refuse 7 as
  // undefined. The `compliance.` API version is accepted for a framework and refused for a
  // template. A reference of two words passes as a requirement's policy but fails as a framework's
  // requirement.
  const CatalogueRuleCase kCases[] = {
      {"template with contract",
       CatalogueCheck<pb::PlatformWorkflowTemplate>(TemplateJson(R"({"contract":"YQ=="})")),
       nullptr},
      {"template with both",
       CatalogueCheck<pb::PlatformWorkflowTemplate>(
           TemplateJson(R"({"contract":"YQ==","contractRef":"c"})")),
       "exactly one of spec.contract or spec.contract_ref must be set"},
      {"template with neither", CatalogueCheck<pb::PlatformWorkflowTemplate>(TemplateJson("{}")),
       "exactly one of spec.contract or spec.contract_ref must be set"},
      {"template reference with inputs",
       CatalogueCheck<pb::PlatformWorkflowTemplate>(
           TemplateJson(R"({"contractRef":"c","inputs":[{"name":"x","type":"string"}]})")),
       "spec.inputs are only valid with an embedded spec.contract, not with spec.contract_ref"},
      {"template delivery 7",
       CatalogueCheck<pb::PlatformWorkflowTemplate>(
           TemplateJson(R"({"contract":"YQ==","delivery":[7]})")),
       nullptr},
      {"template delivery 0",
       CatalogueCheck<pb::PlatformWorkflowTemplate>(
           TemplateJson(R"({"contract":"YQ==","delivery":[0]})")),
       "enum.not_in"},
      {"template prerequisite 7",
       CatalogueCheck<pb::PlatformWorkflowTemplate>(
           TemplateJson(R"({"contract":"YQ==","prerequisites":[7]})")),
       "enum.defined_only"},
      {"template input name 9x",
       CatalogueCheck<pb::PlatformWorkflowTemplate>(
           TemplateJson(R"({"contract":"YQ==","inputs":[{"name":"9x","type":"string"}]})")),
       "must contain only letters, numbers, and underscores."},
      {"template compliance api version",
       CatalogueCheck<pb::PlatformWorkflowTemplate>(
           TemplateJson(R"({"contract":"YQ=="})", "compliance.quillbeam.dev/v1")),
       "api_version"},
      {"framework compliance api version",
       CatalogueCheck<pb::PlatformFramework>(
           R"({"apiVersion":"compliance.quillbeam.dev/v1","kind":"Framework","metadata":{"name":"f"},"spec":{}})"),
       nullptr},
      {"framework without metadata",
       CatalogueCheck<pb::PlatformFramework>(
           R"({"apiVersion":"quillbeam.dev/v1","kind":"Framework","spec":{}})"),
       "value is required"},
      {"requirement policy reference of two words",
       CatalogueCheck<pb::PlatformRequirement>(
           R"({"apiVersion":"quillbeam.dev/v1","kind":"Requirement","metadata":{"name":"r"},"spec":{"policies":[{"ref":"two words"}]}})"),
       nullptr},
      {"framework requirement reference of two words",
       CatalogueCheck<pb::PlatformFramework>(
           R"({"apiVersion":"quillbeam.dev/v1","kind":"Framework","metadata":{"name":"f"},"spec":{"requirements":[{"ref":"two words"}]}})"),
       "string.pattern"},
      {"requirement empty group",
       CatalogueCheck<pb::PlatformRequirement>(
           R"({"apiVersion":"quillbeam.dev/v1","kind":"Requirement","metadata":{"name":"r"},"spec":{"policies":[{"ref":"p","group":""}]}})"),
       nullptr},
      {"metadata finding type",
       CatalogueCheck<pb::PlatformRequirement>(
           R"({"apiVersion":"quillbeam.dev/v1","kind":"Requirement","metadata":{"name":"r","findingType":"OTHER"},"spec":{}})"),
       "string.in"},
  };
  // The same scheme as for the requests: a null `want` means accepted, otherwise the failure text
  // must contain it.
  for (const auto& c : kCases) {
    auto st = c.check();
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << c.name << ": " << (st ? "" : st.error().Message());
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_NE(st.error().Message().find(c.want), std::string::npos)
          << c.name << ": " << st.error().Message();
    }
  }
}

// Builds a framework from a raw JSON spec under fixed metadata. It only parses and runs no rules,
// which is why the missing apiVersion and kind don't matter. EXPECT is used since gtest's fatal
// assertions can't be placed in a function that returns a value.
pb::PlatformFramework FrameworkFromJson(const std::string& spec) {
  pb::PlatformFramework fw;
  EXPECT_TRUE(
      google::protobuf::util::JsonStringToMessage(
          R"({"metadata":{"name":"f","annotations":{"quillbeamID":"q1"}},"spec":)" + spec + "}",
          &fw)
          .ok());
  return fw;
}

// Covers the checks that span the whole framework: section names must be unique at all depths
// taken together, and a requirement reference may appear once, be it directly under the spec or in
// a section.
TEST(CatalogueDocuments, ValidateFramework) {
  struct Case {
    const char* name;
    const char* spec;
    const char* want;  // null: valid
  };
  // Names are checked before references, so a spec with both faults reports the section name
  // alone. References are compared as whole strings: `a/x`, `x` and `x@1` count as three different
  // ones.
  const Case kCases[] = {
      {"two sections named controls", R"({"sections":[{"name":"controls"},{"name":"controls"}]})",
       "failed to validate unique section names: duplicate section name found: controls"},
      {"sub-section repeating a top-level name",
       R"({"sections":[{"name":"a","sections":[{"name":"b"}]},{"name":"c","sections":[{"name":"a"}]}]})",
       "failed to validate unique section names: duplicate section name found: a"},
      {"reference under requirements and in a section",
       R"({"requirements":[{"ref":"x"}],"sections":[{"name":"s","requirements":[{"ref":"x"}]}]})",
       "failed to validate unique requirements in framework: requirement reference is present if "
       "both requirements, sections field or in another section inside the framework spec, choose "
       "one x"},
      {"both faults report the section names only",
       R"({"requirements":[{"ref":"x"}],"sections":[{"name":"s","requirements":[{"ref":"x"}]},{"name":"s"}]})",
       "failed to validate unique section names: duplicate section name found: s"},
      {"a/x, x and x@1 are distinct",
       R"({"requirements":[{"ref":"a/x"},{"ref":"x"}],"sections":[{"name":"s","requirements":[{"ref":"x@1"}]}]})",
       nullptr},
      {"twice in one section",
       R"({"sections":[{"name":"s","requirements":[{"ref":"y"},{"ref":"y"}]}]})",
       "failed to validate unique requirements in framework: requirement reference is present if "
       "both requirements, sections field or in another section inside the framework spec, choose "
       "one y"},
  };
  for (const auto& c : kCases) {
    pb::PlatformFramework fw = FrameworkFromJson(c.spec);
    auto st = ValidateFramework(&fw);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << c.name << ": " << (st ? "" : st.error().Message());
    } else {
      ASSERT_FALSE(st) << c.name;
      // The full text is compared here, unlike in the rule tests, so any rewording of these
      // messages has to be repeated in the table.
      EXPECT_EQ(st.error().Message(), c.want) << c.name;
    }
  }
  pb::PlatformFramework no_spec;
  // A framework without a spec, and a null pointer, have nothing that could clash and count as
  // valid.
  EXPECT_TRUE(ValidateFramework(&no_spec));
  EXPECT_TRUE(ValidateFramework(nullptr));

  // The tree for the walks: r0 directly under the spec, section a with r1 and the sub-section a1
  // with r2, and section b with r3.
  pb::PlatformFramework fw = FrameworkFromJson(
      R"({"requirements":[{"ref":"r0"}],"sections":[{"name":"a","requirements":[{"ref":"r1"}],"sections":[{"name":"a1","requirements":[{"ref":"r2"}]}]},{"name":"b","requirements":[{"ref":"r3"}]}]})");
  std::vector<std::string> names;
  for (SectionRef s : GetFlattenedSections(&fw)) names.push_back(s->name());
  // Depth first, parents before children: a1 comes right after a and ahead of b. A level-by-level
  // walk would give a, b, a1.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a1", "b"}));
  std::vector<std::string> refs;
  for (RequirementRef r : GetAllRequirementReferences(&fw)) refs.push_back(r->ref());
  // The references directly under the spec come first, then those of the sections in the order of
  // the walk above.
  EXPECT_EQ(refs, (std::vector<std::string>{"r0", "r1", "r2", "r3"}));
  // Counts r1, r2 and r3; r0 belongs to no section and is left out.
  EXPECT_EQ(GetAllRequirementReferencesFromSections(&fw).size(), 3u);
  EXPECT_EQ(GetQuillbeamID(&fw), "q1");
}

// Guards the walks against deep nesting, where one call frame per level could exhaust the stack.
// Code that goes back to a recursive walk risks a crash here.
TEST(CatalogueDocuments, DeepSectionTreeWalksWithoutRecursion) {
  pb::PlatformFramework fw;
  auto* level = fw.mutable_spec()->mutable_sections();
  // Each pass adds one section and then moves `level` to that section's own list, which makes a
  // chain s0, s1, up to s9999, each holding the next. After the loop, `level` is the empty list
  // below s9999.
  for (int i = 0; i < 10000; i++) {
    auto* s = level->Add();
    s->set_name("s" + std::to_string(i));
    level = s->mutable_sections();
  }
  EXPECT_EQ(GetFlattenedSections(&fw).size(), 10000u);
  EXPECT_TRUE(ValidateFramework(&fw));
  // Puts a second s0 below the deepest section. The duplicate is found only if the check reaches
  // the bottom and compares across all levels.
  level->Add()->set_name("s0");
  auto st = ValidateFramework(&fw);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "failed to validate unique section names: duplicate section name found: s0");
}

// The getters for annotations return an empty string for a null document, absent metadata or an
// absent key, so callers can't tell these apart.
TEST(CatalogueDocuments, AnnotationsOfAbsentParts) {
  pb::PlatformRequirement req;
  EXPECT_EQ(GetQuillbeamID(&req), "");
  EXPECT_EQ(GetScope(&req), "");
  EXPECT_EQ(GetScope(nullptr), "");
  // GetQuillbeamID takes frameworks as well as requirements, so a bare nullptr would be ambiguous
  // and the cast picks the framework version. GetScope above needs no cast.
  EXPECT_EQ(GetQuillbeamID(static_cast<const pb::PlatformFramework*>(nullptr)), "");
  (*req.mutable_metadata()->mutable_annotations())["scope"] = "PROJECT";
  EXPECT_EQ(GetScope(&req), "PROJECT");
  // The metadata now exists but holds only `scope`, so this covers the missing key, where the
  // check further up covered missing metadata.
  EXPECT_EQ(GetQuillbeamID(&req), "");
}

TEST(CatalogueOperations, ParseNaturalInterval) {
  using std::chrono::hours;
  struct Case {
    pb::PeriodicityValue value;
    std::chrono::seconds want;
    const char* error;
  };
  // Calendar periods have fixed lengths: a month is 30 days, a quarter 90 and a year 365, so four
  // quarters make 360 days and not a year. `yearly` and `annually` are separate values with the
  // same length. An error names the value if the enum has a name for it; 9 has none, so the number
  // is printed.
  const Case kCases[] = {
      {pb::hourly, hours(1), nullptr},
      {pb::daily, hours(24), nullptr},
      {pb::weekly, hours(24 * 7), nullptr},
      {pb::biweekly, hours(24 * 14), nullptr},
      {pb::monthly, hours(24 * 30), nullptr},
      {pb::quarterly, hours(24 * 90), nullptr},
      {pb::yearly, hours(24 * 365), nullptr},
      {pb::annually, hours(24 * 365), nullptr},
      {pb::unknown_period, {}, R"(unknown interval "unknown_period")"},
      {static_cast<pb::PeriodicityValue>(9), {}, R"(unknown interval "9")"},
  };
  for (const auto& c : kCases) {
    auto got = ParseNaturalInterval(c.value);
    if (c.error == nullptr) {
      // Fatal, since the next line dereferences the result.
      ASSERT_TRUE(got) << c.value;
      EXPECT_EQ(*got, c.want) << c.value;
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

// Material types are matched between the two enums by name, because their numbers differ.
// QUILLBEAM_AI_CODING_SESSION is 30 here and 29 in the contract, and 29 here is UNKNOWN_KIND, so a
// plain cast from the contract's number would give the wrong kind.
TEST(CatalogueOperations, MaterialTypeByName) {
  using C = workflowcontract::v1::CraftingSchema_Material;
  EXPECT_EQ(MaterialTypeToContract(pb::QUILLBEAM_AI_CODING_SESSION),
            C::QUILLBEAM_AI_CODING_SESSION);
  EXPECT_EQ(static_cast<int>(*MaterialTypeToContract(pb::QUILLBEAM_AI_CODING_SESSION)), 29);
  // MSBUILD_LOG is 46 in the contract and 47 here, the same shift by one as for the coding
  // session.
  EXPECT_EQ(static_cast<int>(*MaterialTypeToContract(pb::MSBUILD_LOG)), 46);
  EXPECT_EQ(MaterialTypeFromContract(C::MSBUILD_LOG), pb::MSBUILD_LOG);
  EXPECT_EQ(static_cast<int>(*MaterialTypeFromContract(C::QUILLBEAM_AI_CODING_SESSION)), 30);
  // UNKNOWN_KIND has no counterpart in the contract, so the result is empty and callers must check
  // it before use. A number without a name, such as 99, gives the same.
  EXPECT_EQ(MaterialTypeToContract(pb::UNKNOWN_KIND), std::nullopt);
  EXPECT_EQ(MaterialTypeToContract(static_cast<pb::MaterialType>(99)), std::nullopt);
  EXPECT_EQ(MaterialTypeToContract(pb::HELM_CHART), C::HELM_CHART);
  // Every contract kind has a counterpart here.
  const auto* contract = workflowcontract::v1::CraftingSchema_Material_MaterialType_descriptor();
  // Walks the contract's enum and not the local one, since only that direction is complete. A kind
  // added to the contract without a local value of the same name fails here and is named in the
  // message.
  for (int i = 0; i < contract->value_count(); i++) {
    auto v = static_cast<ContractMaterialType>(contract->value(i)->number());
    auto back = MaterialTypeFromContract(v);
    ASSERT_TRUE(back) << contract->value(i)->name();
    // The way back must lead to the same contract value, which would fail if two contract kinds
    // were mapped to one local kind.
    EXPECT_EQ(MaterialTypeToContract(*back), v);
  }
}

// Checks that these clients are registered and how many methods each lists. A method added to one
// of the services changes its count and has to be updated here.
TEST(CatalogueClients, SixCatalogueClientsBesideStatus) {
  std::vector<std::pair<std::string, size_t>> got;
  for (const ServiceTable* t : ClientServices()) got.emplace_back(t->name, t->methods.size());
  const std::vector<std::pair<std::string, size_t>> want = {
      {"StatusService", 3},       {"ProductsService", 18},           {"ProjectsService", 12},
      {"EnvironmentsService", 8}, {"LogicalEnvironmentsService", 5}, {"WorkflowTemplateService", 5},
      {"WorkflowService", 6}};
  // Looks for each wanted pair anywhere in the list, so the order of the registered services is
  // free and further ones don't disturb the test. Name and count must match together; a wrong
  // count is reported under the service's name.
  for (const auto& w : want) EXPECT_NE(std::find(got.begin(), got.end(), w), got.end()) << w.first;
}

}  // namespace
}  // namespace qb::platformapi
