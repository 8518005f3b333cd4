#include "api/contract.h"

#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "api/validate.h"

namespace qb::api {
namespace {

namespace wc = workflowcontract::v1;

const std::string kSha256 = std::string(64, 'a');
const std::string kSha512 = std::string(128, 'b');
const std::string kRfc1123 =
    "a lowercase RFC 1123 label must consist of lower case alphanumeric characters or '-', and "
    "must start and end with an alphanumeric character (e.g. 'my-name',  or '123-abc', regex used "
    "for validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?')";

TEST(Contract, PolicyReferenceGrammar) {
  struct Case {
    std::string ref;
    std::string want;  // empty: accepted
  } const kCases[] = {
      {"my-policy", ""},
      {"quillbeam://my-policy", ""},
      {"my-org/my-policy", ""},
      {"provider1:my-policy", ""},
      {"provider1:my-org/my-policy", ""},
      {"my-policy@sha256:" + kSha256, ""},
      {"file://policy.yaml", ""},
      {"file:///abs/dir/policy.rego", ""},
      {"https://host/dir/policy.yaml", ""},
      {"https://host/policy.yaml@sha512:" + kSha512, ""},
      {"http://host/p.yml", ""},
      {"https://user@host/p.yaml",
       "invalid digest, want policy-ref@sha256:[hex]: cannot parse hash: \"host/p.yaml\""},
      {"", "reference is empty"},
      {"My-Policy", "invalid policy name: \"My-Policy\": " + kRfc1123 + "\n"},
      {"my.policy", "invalid policy name: \"my.policy\": must not contain dots\n"},
      {"Prov:my-policy", "invalid provider name: \"Prov\": " + kRfc1123 + "\n"},
      {"my_org/my-policy", "invalid organization name: \"my_org\": " + kRfc1123 + "\n"},
      {"oci://registry/policy", "unsupported protocol: oci"},
      {"HTTPS://host/p.yaml", "unsupported protocol: HTTPS"},
      {"https://host/policy", "missing extension"},
      {"https://host", "path is empty"},
      {"file://dir/policy", "missing extension"},
      {"https://host/v1.2/policy", "missing extension"},
      {"https://host/p.", ""},
      {"file://", "invalid file reference \"file:\""},
      {"https://host:x/p.yaml",
       "invalid reference: parse \"https://host:x/p.yaml\": invalid port \":x\" after host"},
      {"https://host/%zz.yaml",
       "invalid reference: parse \"https://host/%zz.yaml\": invalid URL escape \"%zz\""},
      {"my-policy@sha256:ABC",
       "invalid digest, want policy-ref@sha256:[hex]: found non-hex character in hash: A"},
      {"my-policy@md5:abcd",
       "invalid digest, want policy-ref@sha256:[hex]: unsupported hash: \"md5\""},
      {"my-policy@sha256:abc",
       "invalid digest, want policy-ref@sha256:[hex]: wrong number of hex digits for sha256: abc"},
      {"my-policy@sha256:",
       "invalid digest, want policy-ref@sha256:[hex]: cannot parse hash: \"sha256:\""},
  };
  for (const auto& c : kCases) {
    auto st = ValidatePolicyAttachmentRef(c.ref);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.ref << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.ref;
      EXPECT_EQ(st.error().Message(), c.want) << c.ref;
    }
  }
}

TEST(Contract, DNS1123Label) {
  struct Case {
    std::string text;
    std::string want;
  } const kCases[] = {
      {"build-image", ""},
      {"0", ""},
      {std::string(63, 'a'), ""},
      {std::string(64, 'a'),
       "\"" + std::string(64, 'a') + "\": must be no more than 63 characters\n"},
      {"a.b", "\"a.b\": must not contain dots\n"},
      {"-image", "\"-image\": " + kRfc1123 + "\n"},
      {"", "\"\": " + kRfc1123 + "\n"},
      {std::string(70, 'A'), "\"" + std::string(70, 'A') +
                                 "\": must be no more than 63 characters\n\"" +
                                 std::string(70, 'A') + "\": " + kRfc1123 + "\n"},
  };
  for (const auto& c : kCases) {
    auto st = ValidateIsDNS1123(c.text);
    EXPECT_EQ(st ? "" : st.error().Message(), c.want) << c.text;
  }
}

wc::CraftingSchemaV2 V2(const std::string& text) {
  wc::CraftingSchemaV2 c;
  google::protobuf::LogSilencer quiet;  // deprecated-field notes
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &c));
  return c;
}

TEST(Contract, WholeContractChecks) {
  wc::CraftingSchema v1;
  for (const char* n : {"sbom", "image", "sbom", "image"}) v1.add_materials()->set_name(n);
  EXPECT_EQ(ValidateUniqueMaterialName(v1).error().Message(),
            "material with name=sbom is duplicated");
  EXPECT_TRUE(ValidateUniqueMaterialName(wc::CraftingSchema()));
  EXPECT_TRUE(ValidateUniqueMaterialName(wc::CraftingSchemaV2()));

  auto both =
      V2("spec { policies { materials { ref: 'My-Policy' } attestation { ref: 'oci://x' } "
         "attestation { embedded {} } } }");
  EXPECT_EQ(ValidatePolicyAttachments(both).error().Message(),
            "invalid reference \"oci://x\": unsupported protocol: oci");
  auto materials_only = V2("spec { policies { materials { ref: 'My-Policy' } } }");
  auto st = ValidatePolicyAttachments(materials_only);
  ASSERT_FALSE(st);
  EXPECT_TRUE(
      st.error().Message().starts_with("invalid reference \"My-Policy\": invalid policy name: "));
  EXPECT_TRUE(ValidatePolicyAttachments(V2("spec { policy_groups { ref: 'Bad Ref' } }")));
  EXPECT_TRUE(ValidatePolicyAttachments(wc::CraftingSchemaV2()));
}

TEST(Contract, ToV1) {
  EXPECT_FALSE(ToV1(nullptr));
  auto no_spec = V2("metadata { name: 'c' }");
  EXPECT_FALSE(ToV1(&no_spec));
  auto full =
      V2("api_version: 'quillbeam.dev/v1' kind: 'Contract' metadata { name: 'c' } spec { materials "
         "{ type: STRING name: 'a' } env_allow_list: 'X' runner { type: GITHUB_ACTION } policies { "
         "gate: true } policy_groups { ref: 'g' } annotations { name: 'k' value: 'v' } }");
  auto v1 = ToV1(&full);
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->schema_version(), "v1");
  EXPECT_EQ(v1->materials(0).name(), "a");
  EXPECT_EQ(v1->env_allow_list(0), "X");
  EXPECT_EQ(v1->runner().type(), wc::CraftingSchema::Runner::GITHUB_ACTION);
  EXPECT_TRUE(v1->policies().gate());
  EXPECT_EQ(v1->policy_groups(0).ref(), "g");
  EXPECT_EQ(v1->annotations(0).value(), "v");
  EXPECT_TRUE(Validate(*v1)) << Validate(*v1).error().Message();
}

}  // namespace
}  // namespace qb::api
