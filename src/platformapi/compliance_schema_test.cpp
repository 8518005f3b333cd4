// The backend.v1 compliance files: their descriptors against a reviewed
// manifest, the wire traps pinned by bytes, the policy document's rules and
// the request rules, in process and through the local platform server.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "api/validate.h"
#include "backend/v1/agents.pb.h"
#include "backend/v1/assessment.pb.h"
#include "backend/v1/async_operations.pb.h"
#include "backend/v1/comments.pb.h"
#include "backend/v1/compliance.pb.h"
#include "backend/v1/evidence.pb.h"
#include "backend/v1/exceptions.pb.h"
#include "backend/v1/finding.pb.h"
#include "backend/v1/frameworks.pb.h"
#include "backend/v1/knowledge_base.pb.h"
#include "backend/v1/policies.pb.h"
#include "backend/v1/report.pb.h"
#include "backend/v1/requirements.pb.h"
#include "backend/v1/security_context.pb.h"
#include "base/rpc_status.h"
#include "fakebackend/connect_server.h"
#include "platformapi/agents_client.h"
#include "platformapi/assessment_client.h"
#include "platformapi/async_operations_client.h"
#include "platformapi/compliance_client.h"
#include "platformapi/evidence_client.h"
#include "platformapi/finding_client.h"
#include "platformapi/frameworks_client.h"
#include "platformapi/knowledge_base_client.h"
#include "platformapi/policies_client.h"
#include "platformapi/requirements_client.h"

namespace qb::platformapi {
namespace {

namespace pb = backend::v1;
using google::protobuf::Descriptor;
using google::protobuf::FileDescriptor;

// One message of each file, so that every file is built into the pool.
const FileDescriptor* const* ComplianceFiles(size_t* n) {
  // The order of the entries is the order of the sections in the manifest, so moving a line
  // changes the expected text even when no schema changed. The array is static because the
  // function returns a pointer into it, and the length goes out through n since a bare pointer
  // carries none.
  static const FileDescriptor* const kFiles[] = {
      pb::Policy::descriptor()->file(),
      pb::FrameworksServiceListRequest::descriptor()->file(),
      pb::RequirementsServiceListRequest::descriptor()->file(),
      pb::GetFrameworkComplianceRequest::descriptor()->file(),
      pb::FindingServiceListRequest::descriptor()->file(),
      pb::ExceptionsServiceCreateRequest::descriptor()->file(),
      pb::CreateCommentRequest::descriptor()->file(),
      pb::GenerateVEXReportRequest::descriptor()->file(),
      pb::AssessmentItem::descriptor()->file(),
      pb::AsyncOperationsServiceGetOperationRequest::descriptor()->file(),
      pb::AgentsServiceEvaluateEvidenceRequest::descriptor()->file(),
      pb::KnowledgeBaseServiceRegisterRequest::descriptor()->file(),
      pb::EvidenceServiceListRequest::descriptor()->file(),
      pb::SecurityContextFixQuery::descriptor()->file(),
  };
  *n = std::size(kFiles);
  return kFiles;
}

// The schema text of each file as the descriptor pool holds it: every
// message, field, number, JSON name, option, reserved entry, enum value and
// method; a change to a schema file shows here as a diff to check.
TEST(ComplianceManifest, DescriptorsMatchTheManifest) {
  size_t n = 0;
  const FileDescriptor* const* files = ComplianceFiles(&n);
  std::string got;
  for (size_t i = 0; i < n; i++) {
    // Checked for each file on its own and without stopping, so one run names every schema file
    // that lacks the option.
    EXPECT_EQ(files[i]->options().optimize_for(), google::protobuf::FileOptions::CODE_SIZE)
        << files[i]->name();
    // The heading line marks where one file's text ends and the next begins, so a diff shows which
    // schema changed.
    got += "// file " + std::string(files[i]->name()) + "\n" + files[i]->DebugString();
  }
  // Relative, so the test has to run from the directory that holds testdata.
  const char* path = "testdata/backend_compliance.manifest";
  // Only the presence of the variable counts, so an empty value or "0" also rewrites the manifest.
  // The run is then reported as skipped rather than passed, because it compared nothing.
  if (std::getenv("QB_UPDATE_GOLDEN")) {
    std::ofstream(path) << got;
    GTEST_SKIP() << "wrote " << path;
  }
  std::ifstream in(path);
  // Stops here if the manifest cannot be opened; going on would compare the schemas with an empty
  // string and print all of them as a difference.
  ASSERT_TRUE(in) << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str());
}

// Writes two lower-case digits per byte, so the bytes 0x10 0x01 become "1001". Padding matters:
// without it 0x01 would give "1" and byte borders would be lost. The loop variable is unsigned so
// that bytes from 0x80 up do not turn into negative numbers.
std::string ComplianceHex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// Pins field numbers, enum numbers and presence by the bytes they produce, which is what a peer
// built from another copy of the schema depends on. A tag byte is the field number times 8 plus
// the wire type: 0 for a varint, 2 for a length-delimited value.
TEST(ComplianceTraps, EncodedBytes) {
  // Encoding is kept as a function so that each row can build a different message type and still
  // fit one table.
  struct Case {
    const char* name;
    std::function<std::string()> encode;
    const char* hex;
  };
  const Case kCases[] = {
      {"RawBody JSON is 1",
       [] {
         pb::RawBody m;
         // 0x10 is 2*8+0, field 2 as a varint, and 01 is the number of FORMAT_JSON. The unset body
         // adds no bytes.
         m.set_format(pb::RawBody::FORMAT_JSON);
         return m.SerializeAsString();
       },
       "1001"},
      {"RawBody YAML is 2",
       [] {
         pb::RawBody m;
         m.set_format(pb::RawBody::FORMAT_YAML);
         return m.SerializeAsString();
       },
       "1002"},
      {"attestation phases INIT 1, PUSH 3",
       [] {
         // 0x2a is 5*8+2, so the list is field 5 in packed form: 02 is its length in bytes, and 01
         // 03 are INIT and PUSH. Unpacked, each element would carry a tag of its own.
         pb::PolicySpecV2 m;
         m.add_attestation_phases(pb::INIT);
         m.add_attestation_phases(pb::PUSH);
         return m.SerializeAsString();
       },
       "2a020103"},
      {"PolicySpecV2 ref 4, kind 3",
       [] {
         // The output follows field numbers and not the order of the setters: 0x1a is field 3 with
         // length 1 and "k" (6b), then 0x22 is field 4 with "r" (72). Exchanging the two numbers
         // in the schema would swap the values without any parse error, as both are strings.
         pb::PolicySpecV2 m;
         m.set_ref("r");
         m.set_kind("k");
         return m.SerializeAsString();
       },
       "1a016b"
       "220172"},
      {"scan schedule paused, org suspended is 2",
       [] {
         // 0x20 is 4*8+0, field 4 as a varint, followed by 02. The enum defines no value 1, which
         // is checked further down.
         pb::WorkflowScanSchedule m;
         m.set_paused_reason(pb::WorkflowScanSchedule::PAUSED_REASON_ORG_SUSPENDED);
         return m.SerializeAsString();
       },
       "2002"},
      {"security context fix class 6",
       [] {
         // The accessor has a trailing underscore because class is a C++ keyword; the field's own
         // name is "class". 0x32 is 6*8+2, then length 1 and "c" (63).
         pb::SecurityContextFix m;
         m.set_class_("c");
         return m.SerializeAsString();
       },
       "320163"},
      {"fixes filter class 2, set empty",
       [] {
         // An empty string still yields a tag and a zero length, 12 00. That shows the field
         // tracks presence, so a filter set to "" differs on the wire from a filter that was not
         // set.
         pb::SecurityContextServiceListFixesRequest m;
         m.set_class_("");
         return m.SerializeAsString();
       },
       "1200"},
      {"suggested action counts by number",
       [] {
         // Each field gets its own number as its value, so the bytes read as pairs: 08 01, 10 02,
         // 18 03, 20 04, 28 05, 30 06. Any two exchanged numbers would show up as a pair whose tag
         // and value disagree.
         pb::SuggestedActionCounts m;
         m.set_conflicting_assessments(5);
         m.set_needs_review(6);
         m.set_critical_high_unassessed(1);
         m.set_fixable_unassessed(2);
         m.set_exploitable_unassessed(3);
         m.set_total_unassessed(4);
         return m.SerializeAsString();
       },
       "0801100218032004"
       "28053006"},
  };
  for (const auto& c : kCases) EXPECT_EQ(ComplianceHex(c.encode()), c.hex) << c.name;

  const Descriptor* counts = pb::SuggestedActionCounts::descriptor();
  std::vector<int> declared;
  for (int i = 0; i < counts->field_count(); i++) declared.push_back(counts->field(i)->number());
  // The schema lists these fields in another order than their numbers. field(i) walks the declared
  // order, so the first entry is field 5, while the encoding above starts with field 1.
  EXPECT_EQ(declared, (std::vector<int>{5, 6, 1, 2, 3, 4}));
  const Descriptor* item = pb::FindingListItem::descriptor();
  // These numbers have to stay reserved: a new field that took one of them would read old data of
  // another meaning as its own.
  for (int n : {7, 9, 17, 20}) EXPECT_TRUE(item->IsReservedNumber(n)) << n;

  // The two raw formats number JSON and YAML the other way round, and 3 is
  // reserved in both.
  EXPECT_EQ(pb::RawBody::FORMAT_JSON, 1);
  EXPECT_EQ(static_cast<int>(pb::RawSchema::FORMAT_JSON), 2);
  const auto* body_format = pb::RawBody_RawBodyFormat_descriptor();
  // Three values are 0, 1 and 2. Reserved entries are not counted, so 3 does not appear in this
  // number and is checked by itself on the next lines.
  EXPECT_EQ(body_format->value_count(), 3);
  EXPECT_TRUE(body_format->IsReservedNumber(3));
  EXPECT_TRUE(body_format->IsReservedName("FORMAT_CUE"));
  // INIT is 1 and PUSH is 3, with a gap between them. Filling the gap or renumbering PUSH to 2
  // would break the bytes pinned above.
  EXPECT_EQ(pb::AttestationPhase_descriptor()->FindValueByNumber(2), nullptr);
  EXPECT_EQ(pb::WorkflowScanSchedule_PausedReason_descriptor()->FindValueByNumber(1), nullptr);

  // Declared positions that differ from the numbers.
  const Descriptor* v2 = pb::PolicySpecV2::descriptor();
  // The argument is a position counted from 0, not a field number: position 2 holds ref, whose
  // number is 4, and position 3 holds kind, whose number is 3.
  EXPECT_EQ(v2->field(2)->name(), "ref");
  EXPECT_EQ(v2->field(3)->name(), "kind");

  // An attestation phase list read back keeps a number the enum does not
  // define, and no rule refuses it.
  pb::PolicySpecV2 phases;
  // Setting a oneof member counts as choosing it even with an empty string. This is needed for the
  // Validate call below, because a PolicySpecV2 without a source is refused.
  phases.set_embedded("");
  // The cast is the way to store a number that has no enumerator. It travels through serializing
  // and parsing as an ordinary list element and not as an unknown field, which the size check of 1
  // confirms.
  phases.add_attestation_phases(static_cast<pb::AttestationPhase>(2));
  pb::PolicySpecV2 back;
  ASSERT_TRUE(back.ParseFromString(phases.SerializeAsString()));
  ASSERT_EQ(back.attestation_phases_size(), 1);
  EXPECT_EQ(static_cast<int>(back.attestation_phases(0)), 2);
  EXPECT_TRUE(api::Validate(back));

  // JSON: "class" as the key, phases by name, the oneof member as a plain key.
  pb::SecurityContextFix q;
  q.set_class_("secret");
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(q, &json).ok());
  // The JSON key comes from the schema name, so the underscore of the C++ accessor must not leak
  // into it.
  EXPECT_EQ(json, R"({"class":"secret"})");
  pb::PolicySpecV2 v2msg;
  v2msg.set_embedded("package x");
  v2msg.add_attestation_phases(pb::PUSH);
  // Emptied first so that the text of the previous conversion cannot remain in front of the new
  // one.
  json.clear();
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(v2msg, &json).ok());
  // attestation_phases becomes attestationPhases, the enum value is written by name, and the oneof
  // itself leaves no trace: embedded stands directly in the object.
  EXPECT_EQ(json, R"({"embedded":"package x","attestationPhases":["PUSH"]})");

  // Members of a oneof replace each other.
  pb::AutoMatch am;
  am.set_path("p");
  am.set_embedded("e");
  // The second setter clears path, so the case reports the member set last and the message never
  // carries two sources.
  EXPECT_EQ(am.source_case(), pb::AutoMatch::kEmbedded);
}

// A well-formed UUID shared by the tests below. Reusing one value for several identifier fields is
// fine for them, since the rules under test look at the form and presence of fields, not at
// whether two ids differ.
const char* const kComplianceUuid = "0b9a6d3c-1f2e-4a5b-8c7d-6e5f4a3b2c1d";

// Parses the JSON into M and runs the request rules on it. A violation becomes one line such as
// "[string.in] field: text", so a test case can look for the rule's id, the field's path or the
// wording. All violations are joined, so the order in which rules fire does not matter.
template <class M>
base::Status FromJson(const std::string& json) {
  M m;
  // Parse errors get their own prefix. A misspelled key, which the parser refuses by default,
  // therefore fails a case that expects a rule's text instead of passing as some refusal.
  if (auto st = google::protobuf::util::JsonStringToMessage(json, &m); !st.ok())
    return base::Fail("decoding: " + std::string(st.message()));
  std::string text;
  for (const auto& v : api::Violations(m)) text += "[" + v.rule_id + "] " + v.Text() + "\n";
  // An empty text means no rule fired, and the default Status stands for success.
  if (text.empty()) return {};
  return base::Fail(text);
}

// One row of the rule tables. The check is a function so that parsing runs inside RunCases, where
// a failure can be reported with the row's name.
struct RuleCase {
  const char* name;
  std::function<base::Status()> check;
  // Matched as a substring, so a row can pin a rule id, a path or a whole message, whichever is
  // the point of the case.
  const char* want;  // null: accepted
};

// Fixes the message type and keeps its own copy of the JSON, because the strings built in the
// tables are temporaries that are gone by the time a longer-lived function would read them by
// reference.
template <class M>
std::function<base::Status()> Check(std::string json) {
  return [json] { return FromJson<M>(json); };
}

// Runs the rows in order. An accepted row that fails is recorded and the loop goes on, while a row
// that should be refused but passes ends the whole table.
void RunCases(const std::vector<RuleCase>& cases) {
  for (const auto& c : cases) {
    auto st = c.check();
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << c.name << ": " << (st ? "" : st.error().Message());
    } else {
      // Has to be fatal: the next line reads the error, and a successful Status has none to read.
      // Rows after this one are then not run.
      ASSERT_FALSE(st) << c.name;
      EXPECT_NE(st.error().Message().find(c.want), std::string::npos)
          << c.name << ": " << st.error().Message();
    }
  }
}

// Wraps a spec in an otherwise valid policy, so that a refusal comes from the part under test. The
// spec is pasted in as raw JSON, not quoted or escaped: {"embedded":"x"} becomes the object behind
// "spec". The second argument replaces the API version, which by default is an accepted one.
std::string PolicyJson(const std::string& spec, const std::string& api = "quillbeam.dev/v1") {
  return R"({"apiVersion":")" + api + R"(","kind":"Policy","metadata":{"name":"p"},"spec":)" +
         spec + "}";
}

TEST(ComplianceRules, PolicyDocument) {
  using P = pb::Policy;
  // Pairs of rows mark the borders. A spec needs a source or a policies list, and an empty
  // embedded still counts as a source. The type field of the spec refuses EVIDENCE while the kind
  // field of a list entry accepts it. Two API versions pass, and a trailing slash, v2 or another
  // subdomain does not. Input names start with a letter and go on with letters, digits or
  // underscores, so a_9B passes and _x, 9a, a-b and the empty name fail.
  RunCases({
      {"only policies", Check<P>(PolicyJson(R"({"policies":[{"embedded":"x"}]})")), nullptr},
      {"only embedded", Check<P>(PolicyJson(R"({"embedded":"x"})")), nullptr},
      {"type and inputs without a source",
       Check<P>(PolicyJson(R"({"type":"SBOM_SPDX_JSON","inputs":[{"name":"a"}]})")),
       "either spec source or policies fields must be provided"},
      {"empty type", Check<P>(PolicyJson(R"({"embedded":"x","type":""})")), nullptr},
      {"type STRING", Check<P>(PolicyJson(R"({"embedded":"x","type":"STRING"})")), "string.not_in"},
      {"type EVIDENCE", Check<P>(PolicyJson(R"({"embedded":"x","type":"EVIDENCE"})")),
       "string.not_in"},
      {"v2 kind EVIDENCE",
       Check<P>(PolicyJson(R"({"policies":[{"embedded":"x","kind":"EVIDENCE"}]})")), nullptr},
      {"v2 kind ARTIFACT",
       Check<P>(PolicyJson(R"({"policies":[{"embedded":"x","kind":"ARTIFACT"}]})")),
       "spec.policies[0].kind: value must not be in list [ARTIFACT]"},
      {"v2 with empty embedded", Check<P>(PolicyJson(R"({"policies":[{"embedded":""}]})")),
       nullptr},
      {"v2 without a source", Check<P>(PolicyJson(R"({"policies":[{"kind":"SBOM_SPDX_JSON"}]})")),
       "spec.policies[0].source: exactly one field is required in oneof"},
      {"auto match without a source", Check<P>(PolicyJson(R"({"embedded":"x","autoMatch":{}})")),
       "spec.auto_match.source: exactly one field is required in oneof"},
      {"contract api version",
       Check<P>(PolicyJson(R"({"embedded":"x"})", "workflowcontract.quillbeam.dev/v1")), nullptr},
      {"trailing slash", Check<P>(PolicyJson(R"({"embedded":"x"})", "quillbeam.dev/v1/")),
       "api_version: value must be in list"},
      {"other version", Check<P>(PolicyJson(R"({"embedded":"x"})", "quillbeam.dev/v2")),
       "api_version: value must be in list"},
      {"other subdomain",
       Check<P>(PolicyJson(R"({"embedded":"x"})", "compliance.quillbeam.dev/v1")),
       "api_version: value must be in list"},
      {"no api version or kind", Check<P>(R"({"metadata":{"name":"p"},"spec":{"embedded":"x"}})"),
       "kind: value must equal `Policy`"},
      {"no metadata", Check<P>(R"({"apiVersion":"quillbeam.dev/v1","kind":"Policy","spec":{}})"),
       "metadata: value is required"},
      {"input _x", Check<P>(PolicyJson(R"({"embedded":"x","inputs":[{"name":"_x"}]})")),
       "spec.inputs[0].name: must contain only letters, numbers, and underscores."},
      {"input 9a", Check<P>(PolicyJson(R"({"embedded":"x","inputs":[{"name":"9a"}]})")),
       "name.go_map_variable"},
      {"input a-b", Check<P>(PolicyJson(R"({"embedded":"x","inputs":[{"name":"a-b"}]})")),
       "name.go_map_variable"},
      {"input empty", Check<P>(PolicyJson(R"({"embedded":"x","inputs":[{"name":""}]})")),
       "name.go_map_variable"},
      {"inputs a and a_9B",
       Check<P>(PolicyJson(R"({"embedded":"x","inputs":[{"name":"a"},{"name":"a_9B"}]})")),
       nullptr},
      {"phase 2",
       Check<P>(PolicyJson(R"({"policies":[{"embedded":"x","attestationPhases":[2]}]})")), nullptr},
      {"upper-case policy name",
       Check<P>(
           R"({"apiVersion":"quillbeam.dev/v1","kind":"Policy","metadata":{"name":"P"},"spec":{"embedded":"x"}})"),
       "name.dns-1123"},
  });
}

TEST(ComplianceRules, PolicyServiceRecords) {
  // The difference between unset and unknown matters here. A RawBody without a format has 0 and is
  // refused, while 3, which the enum does not define, passes. "YQ==" is base64 for the single byte
  // "a", enough for a body that must not be empty. A create request may omit its policy, but a
  // policy that is given is checked with its nested rules.
  RunCases({
      {"raw body format 0", Check<pb::RawBody>(R"({"body":"YQ=="})"), "enum.not_in"},
      {"raw body format 3", Check<pb::RawBody>(R"({"body":"YQ==","format":3})"), nullptr},
      {"raw body empty", Check<pb::RawBody>(R"({"format":"FORMAT_JSON"})"), "value is required"},
      {"group upper-case name", Check<pb::PlatformPolicyGroup>(R"({"name":"Grp"})"),
       "must contain only lowercase letters, numbers, and hyphens."},
      {"group name with inner hyphen", Check<pb::PlatformPolicyGroup>(R"({"name":"a-1"})"),
       nullptr},
      {"group name ending in hyphen", Check<pb::PlatformPolicyGroup>(R"({"name":"a-"})"),
       "name.dns-1123"},
      {"group material unspecified",
       Check<pb::PlatformPolicyGroup>(
           R"({"name":"g","materials":[{"type":"MATERIAL_TYPE_UNSPECIFIED"}]})"),
       "materials[0].type"},
      {"create without anything", Check<pb::PolicyServiceCreateRequest>("{}"), nullptr},
      {"create with a bad policy",
       Check<pb::PolicyServiceCreateRequest>(R"({"policy":{"kind":"Policy"}})"),
       "policy.api_version"},
      {"get without name", Check<pb::PolicyServiceGetRequest>("{}"), "value is required"},
      {"apply empty", Check<pb::PolicyServiceApplyRequest>(R"({"dryRun":true})"),
       "raw_schema: value is required"},
      {"apply group empty", Check<pb::PolicyServiceApplyGroupRequest>("{}"),
       "raw_group: value is required"},
      {"unlist group without name", Check<pb::PolicyServiceUnListGroupRequest>("{}"),
       "policy_group_name: value is required"},
  });
}

TEST(ComplianceRules, Requests) {
  // Held as a std::string so that joining it with raw string literals uses string concatenation;
  // two plain character pointers could not be added.
  const std::string u = kComplianceUuid;
  // Most groups try a request with nothing, with too much and with a correct choice of
  // identifiers. For evidence, a latest-version flag needs a project name and excludes a version
  // name: "web" with the flag passes, adding version "1" fails. Empty strings are not treated
  // alike: an empty project version name passes for findings and for a report by names, but an
  // empty framework name is refused. Where validateOnly is set, registering without a digest is
  // allowed.
  RunCases({
      {"framework describe by nothing", Check<pb::FrameworksServiceDescribeRequest>("{}"),
       "either framework_id or framework_name must be provided"},
      {"framework describe by both",
       Check<pb::FrameworksServiceDescribeRequest>(R"({"frameworkId":")" + u +
                                                   R"(","frameworkName":"f"})"),
       "cannot provide both framework_id and framework_name"},
      {"framework describe by empty name",
       Check<pb::FrameworksServiceDescribeRequest>(R"({"frameworkName":""})"),
       "framework_name: value length must be at least 1 characters"},
      {"framework describe status 0",
       Check<pb::FrameworksServiceDescribeRequest>(
           R"({"frameworkName":"f","requirementsStatus":"REQUIREMENT_STATUS_UNSPECIFIED"})"),
       "enum.not_in"},
      {"framework delete by both",
       Check<pb::FrameworksServiceDeleteRequest>(R"({"frameworkId":")" + u +
                                                 R"(","frameworkName":"f"})"),
       "delete_identifier_exclusivity"},
      {"framework update upper-case name",
       Check<pb::FrameworksServiceUpdateRequest>(R"({"id":")" + u + R"(","name":"F"})"),
       "name.dns-1123"},
      {"requirement describe by name",
       Check<pb::RequirementsServiceDescribeRequirementRequest>(R"({"requirementName":"r"})"),
       nullptr},
      {"requirement delete by nothing", Check<pb::RequirementsServiceDeleteRequest>("{}"),
       "either requirement_id or requirement_name must be provided"},
      {"requirement update without identifier", Check<pb::RequirementsServiceUpdateRequest>("{}"),
       "update_identifier_validation"},
      {"requirement update with empty identifier",
       Check<pb::RequirementsServiceUpdateRequest>(R"({"requirementId":""})"), "id is required"},
      {"requirement update by new identifier",
       Check<pb::RequirementsServiceUpdateRequest>(R"({"id":")" + u + "\"}"), nullptr},
      {"requirements apply empty", Check<pb::RequirementsServiceApplyRequest>("{}"),
       "raw_schema: value is required"},
      {"evidence by product alone",
       Check<pb::EvidenceServiceListRequest>(R"({"productId":")" + u + "\"}"),
       "product_version_id must be set if product_id is set"},
      {"evidence by product and project",
       Check<pb::EvidenceServiceListRequest>(R"({"productId":")" + u + R"(","productVersionId":")" +
                                             u + R"(","projectName":"web"})"),
       "cannot use project_name or project_version_name when filtering by product"},
      {"evidence latest version alone",
       Check<pb::EvidenceServiceListRequest>(R"({"projectVersionLatest":true})"),
       "project_version_latest requires project_name and cannot be combined with "
       "project_version_name"},
      {"evidence latest version with name and project",
       Check<pb::EvidenceServiceListRequest>(
           R"({"projectName":"web","projectVersionLatest":true,"projectVersionName":"1"})"),
       "project_version_latest_dependency"},
      {"evidence latest version of a project",
       Check<pb::EvidenceServiceListRequest>(
           R"({"projectName":"web","projectVersionLatest":true})"),
       nullptr},
      {"evidence version without project",
       Check<pb::EvidenceServiceListRequest>(R"({"projectVersionName":"1"})"),
       "project_name must be set if project_version_name is set"},
      {"evidence kind unspecified",
       Check<pb::EvidenceServiceListRequest>(R"({"kind":["MATERIAL_TYPE_UNSPECIFIED"]})"),
       "enum.not_in"},
      {"evidence annotation without =",
       Check<pb::EvidenceServiceListRequest>(R"({"annotation":["k"]})"), "string.pattern"},
      {"register without digest",
       Check<pb::KnowledgeBaseServiceRegisterRequest>(
           R"({"kind":1,"target":{"type":1,"name":"t"},"fileName":"a.md","sizeBytes":1,"mediaType":"text/markdown"})"),
       "digest is required"},
      {"register check without digest",
       Check<pb::KnowledgeBaseServiceRegisterRequest>(
           R"({"kind":1,"target":{"type":1,"name":"t"},"fileName":"a.md","sizeBytes":1,"mediaType":"text/markdown","validateOnly":true})"),
       nullptr},
      {"register with a backslash",
       Check<pb::KnowledgeBaseServiceRegisterRequest>(
           R"({"kind":1,"target":{"type":1,"name":"t"},"fileName":"a\\b","sizeBytes":1,"mediaType":"m","validateOnly":true})"),
       "file_name must be a file name, not a path"},
      {"register with a slash",
       Check<pb::KnowledgeBaseServiceRegisterRequest>(
           R"({"kind":1,"target":{"type":1,"name":"t"},"fileName":"a/b","sizeBytes":1,"mediaType":"m","validateOnly":true})"),
       "create_upload_file_name_base"},
      {"register target with neither id nor name",
       Check<pb::KnowledgeBaseServiceRegisterRequest>(
           R"({"kind":1,"target":{"type":1},"fileName":"a","sizeBytes":1,"mediaType":"m","validateOnly":true})"),
       "target.ref: exactly one field is required in oneof"},
      {"register bad digest",
       Check<pb::KnowledgeBaseServiceRegisterRequest>(
           R"({"kind":1,"target":{"type":1,"name":"t"},"fileName":"a","sizeBytes":1,"mediaType":"m","digest":"sha256:xyz"})"),
       "string.pattern"},
      {"knowledge list without target", Check<pb::KnowledgeBaseServiceListRequest>("{}"), nullptr},
      {"report by version name only",
       Check<pb::GenerateVulnerabilityReportRequest>(R"({"projectVersionName":"1"})"),
       "must provide project_version_id or (project_name + project_version_name)"},
      {"report by names",
       Check<pb::GenerateVulnerabilityReportRequest>(
           R"({"projectName":"web","projectVersionName":""})"),
       nullptr},
      {"vex report by nothing", Check<pb::GenerateVEXReportRequest>("{}"),
       "vex_report.project_version_identifier"},
      {"fix query sha of 40 hex digits",
       Check<pb::SecurityContextFixQuery>(R"({"commitSha":")" + std::string(40, 'a') + "\"}"),
       nullptr},
      {"fix query sha of 39",
       Check<pb::SecurityContextFixQuery>(R"({"commitSha":")" + std::string(39, 'a') + "\"}"),
       "[string.len] commit_sha: value length must be 40 characters"},
      {"fix query of 9 origins",
       Check<pb::SecurityContextFixQuery>(
           R"({"commitSha":")" + std::string(40, 'a') + R"(","originCommitShas":[)" +
           [] {
             std::string list;
             // Produces nine quoted values of 40 characters, with a comma before each but the
             // first. Nine is one above the limit of 8, and each value has the length asked of
             // commitSha, so that the count is what the row puts to the test.
             for (int i = 0; i < 9; i++) list += (i ? ",\"" : "\"") + std::string(40, 'b') + "\"";
             return list;
           }() +
           "]}"),
       "value must contain no more than 8 item(s)"},
      {"submit evidence with neither version",
       Check<pb::SubmitManualEvidenceRequest>(R"({"requirementVersionId":")" + u +
                                              R"(","evidenceDefinitionId":")" + u +
                                              R"(","comment":"ten or more"})"),
       "either product_version_id or project_version_id must be provided"},
      {"submit evidence with an empty version",
       Check<pb::SubmitManualEvidenceRequest>(
           R"({"requirementVersionId":")" + u + R"(","evidenceDefinitionId":")" + u +
           R"(","comment":"ten or more","projectVersionId":""})"),
       "identifier_is_provided"},
      {"submit evidence with a link",
       Check<pb::SubmitManualEvidenceRequest>(
           R"({"requirementVersionId":")" + u + R"(","evidenceDefinitionId":")" + u +
           R"(","comment":"ten or more","productVersionId":")" + u +
           R"(","url":"https://example.com/report?id=1#top"})"),
       nullptr},
      {"submit evidence with a relative link",
       Check<pb::SubmitManualEvidenceRequest>(
           R"({"requirementVersionId":")" + u + R"(","evidenceDefinitionId":")" + u +
           R"(","comment":"ten or more","productVersionId":")" + u + R"(","url":"report.pdf"})"),
       "[string.uri] url: value must be a valid URI"},
      {"submit evidence with an empty link",
       Check<pb::SubmitManualEvidenceRequest>(
           R"({"requirementVersionId":")" + u + R"(","evidenceDefinitionId":")" + u +
           R"(","comment":"ten or more","productVersionId":")" + u + R"(","url":""})"),
       "string.uri_empty"},
      {"reset with both versions",
       Check<pb::ResetRequirementEvaluationsRequest>(R"({"projectVersionId":")" + u +
                                                     R"(","productVersionId":")" + u + "\"}"),
       nullptr},
      {"override status other than the three",
       Check<pb::SetOverrideStatusRequest>(R"({"overrideId":")" + u +
                                           R"(","overrideStatus":"passed"})"),
       "string.in"},
      {"framework compliance by id and names",
       Check<pb::GetFrameworkComplianceRequest>(
           R"({"projectVersionId":")" + u + R"(","projectName":"web","projectVersionName":"1"})"),
       "project_version_identification"},
      {"findings with empty version name",
       Check<pb::FindingServiceListRequest>(R"({"projectVersionName":""})"), nullptr},
      {"findings with version name only",
       Check<pb::FindingServiceListRequest>(R"({"projectVersionName":"1"})"),
       "project_name must be set if project_version_name is set"},
      {"findings severity unspecified",
       Check<pb::FindingServiceListRequest>(R"({"severity":["FINDING_SEVERITY_UNSPECIFIED"]})"),
       "enum.not_in"},
      {"evaluate evidence without evidence", Check<pb::AgentsServiceEvaluateEvidenceRequest>("{}"),
       "exactly one field is required"},
  });
}

// Requests sent through the clients to the local platform server, which
// checks every procedure's rules and answers invalid_argument with their text.
class ThroughTheFake : public ::testing::Test {
 protected:
  // Starts a new server for each test, so scripted answers and recorded calls do not carry over
  // from one test to the next. When the start fails, the fatal assertion makes the framework skip
  // the test body, which would otherwise use a null srv_.
  void SetUp() override {
    auto srv = fakebackend::ConnectServer::Start();
    ASSERT_TRUE(srv) << srv.error().Message();
    srv_ = std::move(*srv);
  }
  std::unique_ptr<fakebackend::ConnectServer> srv_;
  // Proxy settings from the environment are turned off, so that a developer's or build machine's
  // proxy does not stand between the client and the local server.
  connectproto::HttpClient http_{{.use_proxy_env = false}};
  base::Context ctx_ = base::Context::Background();
};

// "": the call passed the rules (and got the scripted answer); otherwise
// the call failed with invalid_argument and a text holding `want`.
template <class R>
void ExpectRules(const base::Result<R>& r, const char* name, const std::string& want) {
  // The accepted case returns early, because the checks below all read an error that a successful
  // result does not have.
  if (want.empty()) {
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().Message());
    return;
  }
  // Fatal for this helper only: it returns from ExpectRules, and the calling test goes on with its
  // next call.
  ASSERT_FALSE(r) << name;
  // Looks for the RPC status behind the error. A transport failure without such a status must not
  // count as a refusal by the rules, hence the null check before the code is read.
  const base::RpcStatus* s = base::RpcStatusOf(r.error());
  ASSERT_NE(s, nullptr) << name;
  // 3 is INVALID_ARGUMENT in the standard RPC codes. Checking it apart from the text rules out
  // another kind of failure that happens to mention the same words.
  EXPECT_EQ(s->code, 3) << name;
  EXPECT_NE(r.error().Message().find(want), std::string::npos)
      << name << ": " << r.error().Message();
}

template <class M>
M Json(const std::string& json) {
  M m;
  // Non-fatal because a fatal assertion can be used only in functions that return void. On bad
  // JSON the test is marked as failed and continues with whatever was parsed.
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(json, &m).ok()) << json;
  return m;
}

TEST_F(ThroughTheFake, EvidenceKnowledgeBaseAndFrameworks) {
  const std::string u = kComplianceUuid;
  // An empty reply is scripted for each procedure used below, so a call that satisfies the rules
  // has an answer to return. The refused calls go to the same procedures, which shows that the
  // rules are applied before the scripted answer is given.
  srv_->Script("/backend.v1.EvidenceService/List", pb::EvidenceServiceListResponse());
  srv_->Script("/backend.v1.KnowledgeBaseService/Register",
               pb::KnowledgeBaseServiceRegisterResponse());
  srv_->Script("/backend.v1.FrameworksService/Describe", pb::FrameworksServiceDescribeResponse());
  auto ev = NewEvidenceServiceClient(http_, srv_->URL());
  auto kb = NewKnowledgeBaseServiceClient(http_, srv_->URL());
  auto fw = NewFrameworksServiceClient(http_, srv_->URL());

  using EL = pb::EvidenceServiceListRequest;
  // Repeats cases from the table of in-process rules on purpose: the same wording has to survive
  // the way through the server, the error reply and the client's decoding.
  ExpectRules(ev->List(ctx_, Json<EL>(R"({"productId":")" + u + "\"}")), "product alone",
              "product_version_id must be set if product_id is set");
  ExpectRules(ev->List(ctx_, Json<EL>(R"({"productId":")" + u + R"(","productVersionId":")" + u +
                                      R"(","projectName":"web"})")),
              "product and project",
              "cannot use project_name or project_version_name when filtering by product");
  ExpectRules(ev->List(ctx_, Json<EL>(R"({"projectVersionLatest":true})")), "latest alone",
              "project_version_latest requires project_name and cannot be combined with "
              "project_version_name");
  ExpectRules(ev->List(ctx_, Json<EL>(R"({"projectName":"web"})")), "project", "");

  using KR = pb::KnowledgeBaseServiceRegisterRequest;
  // Deliberately an unfinished object that ends in a comma; each call below appends its last
  // fields and the closing brace.
  const std::string base =
      R"({"kind":1,"target":{"type":1,"name":"t"},"sizeBytes":3,"mediaType":"text/plain",)";
  ExpectRules(kb->Register(ctx_, Json<KR>(base + R"("fileName":"a.txt"})")), "no digest",
              "digest is required");
  // The same file name without a digest was refused one call earlier; validateOnly is the only
  // difference and lifts the need for it.
  ExpectRules(kb->Register(ctx_, Json<KR>(base + R"("fileName":"a.txt","validateOnly":true})")),
              "check without digest", "");
  ExpectRules(kb->Register(ctx_, Json<KR>(base + R"("fileName":"a\\b","validateOnly":true})")),
              "backslash", "file_name must be a file name, not a path");
  // The accepted digest is "sha256:" followed by 64 hex characters, the length of a SHA-256 in
  // hex.
  ExpectRules(kb->Register(ctx_, Json<KR>(base + R"("fileName":"a.txt","digest":"sha256:)" +
                                          std::string(64, 'a') + "\"}")),
              "with digest", "");

  using FD = pb::FrameworksServiceDescribeRequest;
  ExpectRules(fw->Describe(ctx_, Json<FD>(R"({"frameworkId":")" + u + R"(","frameworkName":"f"})")),
              "id and name", "cannot provide both framework_id and framework_name");
  ExpectRules(fw->Describe(ctx_, Json<FD>(R"({"frameworkName":"f"})")), "name", "");
}

TEST_F(ThroughTheFake, ComplianceAndFindings) {
  const std::string u = kComplianceUuid;
  srv_->Script("/backend.v1.ComplianceService/SubmitManualEvidence",
               pb::SubmitManualEvidenceResponse());
  srv_->Script("/backend.v1.FindingService/List", pb::FindingServiceListResponse());
  auto cs = NewComplianceServiceClient(http_, srv_->URL());
  auto fs = NewFindingServiceClient(http_, srv_->URL());
  using SM = pb::SubmitManualEvidenceRequest;
  // Left without its closing brace so that the first call can close it as it is and the second can
  // add a version id first. The comment text is there so that the version is the one thing left to
  // complain about.
  const std::string submit = R"({"requirementVersionId":")" + u + R"(","evidenceDefinitionId":")" +
                             u + R"(","comment":"checked by hand")";
  ExpectRules(cs->SubmitManualEvidence(ctx_, Json<SM>(submit + "}")), "neither version",
              "either product_version_id or project_version_id must be provided");
  // Adding just a project version turns the refused request into an accepted one; a product
  // version is not needed as well.
  ExpectRules(
      cs->SubmitManualEvidence(ctx_, Json<SM>(submit + R"(,"projectVersionId":")" + u + "\"}")),
      "project version", "");
  using FL = pb::FindingServiceListRequest;
  // An empty version name is handled like one that was not given, so the rule that ties it to a
  // project name does not fire. With "1" on the next line it does.
  ExpectRules(fs->List(ctx_, Json<FL>(R"({"projectVersionName":""})")), "empty version name", "");
  ExpectRules(fs->List(ctx_, Json<FL>(R"({"projectVersionName":"1"})")), "version name alone",
              "project_name must be set if project_version_name is set");

  srv_->Script("/backend.v1.FindingService/IngestSBOMFindings",
               pb::FindingServiceIngestSBOMFindingsResponse());
  pb::FindingServiceIngestSBOMFindingsRequest ingest;
  // Filled through setters rather than JSON, with a full-length digest, as this request is meant
  // to pass.
  ingest.set_project_version_id(u);
  ingest.set_digest("sha256:" + std::string(64, 'a'));
  ASSERT_TRUE(fs->IngestSBOMFindings(ctx_, ingest));
  // Counts what the server received, so a success that never reached this path, or a request sent
  // twice, would fail the test.
  EXPECT_EQ(srv_->CallsOf("/backend.v1.FindingService/IngestSBOMFindings").size(), 1u);
}

TEST_F(ThroughTheFake, ListEffectiveLookups) {
  srv_->Script("/backend.v1.AssessmentService/ListEffective",
               pb::AssessmentServiceListEffectiveResponse());
  auto as = NewAssessmentServiceClient(http_, srv_->URL());
  // Builds a request that is valid except perhaps for its number of lookups, so the calls below
  // differ in that number alone.
  auto request = [](int n) {
    pb::AssessmentServiceListEffectiveRequest req;
    req.set_project_name("web");
    req.set_finding_type(pb::FINDING_TYPE_VULNERABILITY);
    for (int i = 0; i < n; i++) {
      auto* l = req.add_lookups();
      // The running number makes each external id and each identity different, so the limit is
      // tested with distinct entries and not with 5000 copies of one.
      l->set_external_id("CVE-2026-" + std::to_string(i));
      l->set_identity("pkg:npm/a@" + std::to_string(i));
    }
    return req;
  };
  // Tests both sides of the upper limit, 5000 accepted and 5001 refused, and then the empty list
  // below the lower limit of 1.
  ExpectRules(as->ListEffective(ctx_, request(5000)), "5000 lookups", "");
  ExpectRules(as->ListEffective(ctx_, request(5001)), "5001 lookups",
              "value must contain no more than 5000 item(s)");
  ExpectRules(as->ListEffective(ctx_, request(0)), "no lookups",
              "value must contain at least 1 item(s)");
}

TEST_F(ThroughTheFake, ProceduresUseTheDeclaredNames) {
  srv_->Script("/backend.v1.PolicyService/UnList", pb::PolicyServiceUnListResponse());
  // The added slash checks how the base URL and the path are joined. The call must still arrive
  // under the exact path scripted above, not under one with a double slash.
  auto ps = NewPolicyServiceClient(http_, srv_->URL() + "/");
  pb::PolicyServiceUnListRequest req;
  req.set_policy_name("p");
  ASSERT_TRUE(ps->UnList(ctx_, req));
  // The path keeps the capital L of the declared name. A client that derived "Unlist" by some
  // naming scheme would leave this count at 0.
  EXPECT_EQ(srv_->CallsOf("/backend.v1.PolicyService/UnList").size(), 1u);

  // A procedure without a scripted answer is unimplemented, not refused.
  auto ops = NewAsyncOperationsServiceClient(http_, srv_->URL());
  pb::AsyncOperationsServiceGetOperationRequest get;
  // A valid id is set so that the request passes the rules and the error can only be about the
  // absent answer.
  get.set_operation_id(kComplianceUuid);
  auto r = ops->GetOperation(ctx_, get);
  ASSERT_FALSE(r);
  // 12 is UNIMPLEMENTED in the standard RPC codes, distinct from the 3 that a broken rule gives.
  EXPECT_EQ(base::RpcStatusOf(r.error())->code, 12);
}

// Guards the positions the clients call by. It compares names and order with the schema but does
// not run the calls, so the numbers written in each client method still need care when a procedure
// is added.
TEST(ComplianceClients, TablesFollowTheServices) {
  struct Case {
    // A reference is enough: the rows live only during this test, while the compliance table, for
    // one, is a static object that outlives it.
    const ServiceTable& table;
    size_t methods;
  };
  // The counts are written by hand and not taken from either side, so a procedure added to both
  // the schema and the table still makes the test fail until its count here is raised.
  const Case kCases[] = {
      {AgentsServiceTable(), 1},          {AssessmentServiceTable(), 11},
      {AsyncOperationsServiceTable(), 4}, {ComplianceServiceTable(), 22},
      {EvidenceServiceTable(), 2},        {FindingServiceTable(), 7},
      {FrameworksServiceTable(), 9},      {KnowledgeBaseServiceTable(), 5},
      {PolicyServiceTable(), 13},         {RequirementsServiceTable(), 8},
  };
  for (const auto& c : kCases) {
    // The lookup inside one file takes the service's short name, such as "ComplianceService",
    // without the package. A null result means that the table's name or its file entry does not
    // match the schema, and it would be dereferenced on the next line.
    const auto* svc = c.table.file()->FindServiceByName(std::string(c.table.name));
    ASSERT_NE(svc, nullptr) << c.table.name;
    ASSERT_EQ(static_cast<size_t>(svc->method_count()), c.methods) << c.table.name;
    // Must come before the loop, which uses the descriptor's count to index the table's list. A
    // shorter list would be read past its end.
    ASSERT_EQ(c.table.methods.size(), c.methods) << c.table.name;
    for (int i = 0; i < svc->method_count(); i++)
      EXPECT_EQ(svc->method(i)->name(), c.table.methods[i]) << c.table.name;
  }
}

}  // namespace
}  // namespace qb::platformapi
