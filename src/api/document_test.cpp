/*
 * Pins what callers of the document reader can see: decoded fields, the guessed format, converted
 * JSON and exact failure texts with their positions. The table tests express success and failure
 * in one expected string per row, so a row needs no separate flag. The others cover the shared CUE
 * failure, YAML scalar typing and input built to exhaust memory or stack. Parser messages are
 * compared word for word, so a change of wording there shows up here.
 */
#include "api/document.h"

#include <gtest/gtest.h>

#include "api/yaml_doc.h"
#include "attestation/v1/crafting_state.pb.h"
#include "workflowcontract/v1/crafting_schema.pb.h"

namespace qb::api {
namespace {

namespace wc = workflowcontract::v1;

constexpr char kHead[] = "apiVersion: quillbeam.dev/v1\nkind: Contract\nmetadata:\n  name: c\n";

std::string Err(const base::Status& st) { return st ? "" : st.error().Message(); }

TEST(Document, CueIsRefusedAsOneSharedFailure) {
  wc::CraftingSchemaV2 c;
  // The format name alone decides, so the failure is the plain CUE text with no "error
  // unmarshalling" prefix.
  auto st = FromRaw("{}", kRawFormatCUE, &c, true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrCUENotSupported()));
  EXPECT_EQ(st.error().Message(), "CUE contract format is no longer supported; use JSON or YAML");
  // The other entry point must give the same error, so one base::Is test serves both.
  auto json = LoadJSONBytes("a: 1", ".cue");
  ASSERT_FALSE(json);
  EXPECT_TRUE(base::Is(json.error(), ErrCUENotSupported()));
  EXPECT_EQ(RawFormatValues(), (std::vector<std::string>{"json", "yaml", "cue"}));
}

TEST(Document, FromRaw) {
  const std::string unknown_kind =
      std::string(kHead) + "spec:\n  materials:\n    - type: NOT_A_KIND\n      name: x\n";
  struct Case {
    std::string name;
    std::string raw;
    std::string format;
    // In YAML a bad material name is then reported with its position under the unmarshalling
    // prefix, while the missing fields of an empty document come from the later step, under the
    // validating prefix. An unknown enum name fails in YAML even without it; JSON drops the name
    // and only validation rejects the resulting 0.
    bool validate;
    // In a YAML failure the caret follows column minus one dots, 12 for column 13. One failure can
    // hold several problems: the row with two gives both `:8:13` and `:11:14`, separated by an
    // empty line.
    std::string want;  // failure text, empty for success
  } const kCases[] = {
      {"upper-case format", "{}", "JSON", false, "unsupported format: JSON"},
      {"upper-case yaml", "{}", "YAML", false, "unsupported format: YAML"},
      {"json camel names",
       R"({"apiVersion":"quillbeam.dev/v1","kind":"Contract","metadata":{"name":"c"},"spec":{"envAllowList":["A"]},"bogus":1})",
       "json", true, ""},
      {"json schema names",
       R"({"api_version":"quillbeam.dev/v1","kind":"Contract","metadata":{"name":"c"},"spec":{"env_allow_list":["A"]}})",
       "json", true, ""},
      {"json unknown kind validated",
       R"({"apiVersion":"quillbeam.dev/v1","kind":"Contract","metadata":{"name":"c"},"spec":{"materials":[{"type":"NOPE","name":"x"}]}})",
       "json", true,
       "error validating raw message: validation error: spec.materials[0].type: value must not be "
       "in list [0]"},
      {"json unknown kind not validated", R"({"spec":{"materials":[{"type":"NOPE","name":"x"}]}})",
       "json", false, ""},
      {"json syntax", "{\n  \"kind\": ,\n}", "json", false,
       "error unmarshalling raw message: :2:11 [json.exception.parse_error.101] parse error at "
       "line 2, column 11: syntax error while parsing value - unexpected ','; expected '[', '{', "
       "or a literal"},
      {"json wrong type", R"({"kind": 5})", "json", false,
       "error unmarshalling raw message: (kind): invalid value 5 for type TYPE_STRING"},
      {"json deep", std::string(500, '[') + std::string(500, ']'), "json", false,
       "error unmarshalling raw message: JSON nested more than 100 levels deep"},
      {"yaml unknown kind", unknown_kind, "yaml", false,
       "error unmarshalling raw message: :7:13 unknown enum value \"NOT_A_KIND\", expected one of "
       "[MATERIAL_TYPE_UNSPECIFIED STRING CONTAINER_IMAGE ARTIFACT SBOM_CYCLONEDX_JSON "
       "SBOM_SPDX_JSON JUNIT_XML OPENVEX HELM_CHART SARIF EVIDENCE ATTESTATION CSAF_VEX "
       "CSAF_INFORMATIONAL_ADVISORY CSAF_SECURITY_ADVISORY CSAF_SECURITY_INCIDENT_RESPONSE "
       "GITLAB_SECURITY_REPORT ZAP_DAST_ZIP BLACKDUCK_SCA_JSON TWISTCLI_SCAN_JSON GHAS_CODE_SCAN "
       "GHAS_SECRET_SCAN GHAS_DEPENDENCY_SCAN JACOCO_XML SLSA_PROVENANCE QUILLBEAM_RUNNER_CONTEXT "
       "QUILLBEAM_PR_INFO GITLEAKS_JSON QUILLBEAM_AI_AGENT_CONFIG QUILLBEAM_AI_CODING_SESSION "
       "OPENAPI_SPEC ASYNCAPI_SPEC GRAPHQL_SPEC YELP_DETECT_SECRETS_BASELINE SYSINTERNALS_SIGCHECK "
       "SYSINTERNALS_ACCESSCHK CERTCC_DRANZER OSSF_SCORECARD_JSON RADAMSA_REPORT RADAMSA_CRASHES "
       "TRUFFLEHOG_JSON COBERTURA_XML CHECKMARX_JSON OVERSECURED_JSON PITEST_XML "
       "QUILLBEAM_AI_SECURITY_CONTEXT MSBUILD_LOG]\n   7 |     - type: NOT_A_KIND\n   7 | "
       "............^\n"},
      {"yaml bad material name",
       std::string(kHead) + "spec:\n  materials:\n    - type: STRING\n      name: My-Material\n",
       "yaml", true,
       "error unmarshalling raw message: :8:13 spec.materials[0].name: must contain only "
       "lowercase letters, numbers, and hyphens. (name.dns-1123)\n   8 |       name: My-Material\n"
       "   8 | ............^\n"},
      {"yaml bad material name not validated",
       std::string(kHead) + "spec:\n  materials:\n    - type: STRING\n      name: My-Material\n",
       "yaml", false, ""},
      {"yaml two problems",
       std::string(kHead) +
           "spec:\n  materials:\n    - type: STRING\n      name: A\n    - type: STRING\n      "
           "name: b\n      group: G\n",
       "yaml", true,
       "error unmarshalling raw message: :8:13 spec.materials[0].name: must contain only "
       "lowercase letters, numbers, and hyphens. (name.dns-1123)\n   8 |       name: A\n   8 | "
       "............^\n\n:11:14 spec.materials[1].group: must contain only lowercase letters, "
       "numbers, and hyphens. (group.dns-1123)\n  11 |       group: G\n  11 | .............^\n"},
      {"yaml empty validated", "", "yaml", true,
       "error validating raw message: validation errors:\n - api_version: value must equal "
       "`quillbeam.dev/v1`\n - kind: value must equal `Contract`\n - metadata: value is "
       "required\n - spec: value is required"},
      {"yaml empty", "", "yaml", false, ""},
      {"yaml tab indentation", "spec:\n\tmaterials: []\n", "yaml", false,
       "error unmarshalling raw message: :2:11 illegal map value\n   2 | \tmaterials: []\n   2 | "
       "..........^\n"},
      {"yaml unclosed quote", "kind: 'Contract\n", "yaml", false,
       "error unmarshalling raw message: :1:7 found unexpected end of stream while scanning a "
       "quoted scalar\n   1 | kind: 'Contract\n   1 | ......^\n"},
      {"yaml mapping into text", "kind:\n  a: b\n", "yaml", false,
       "error unmarshalling raw message: :2:3 cannot unmarshal mapping into field kind of type "
       "string\n   2 |   a: b\n   2 | ..^\n"},
      {"yaml not a mapping", "- a\n", "yaml", false,
       "error unmarshalling raw message: :1:1 cannot unmarshal sequence into message "
       "workflowcontract.v1.CraftingSchemaV2\n   1 | - a\n   1 | ^\n"},
      {"yaml two oneof members",
       "spec:\n  policies:\n    materials:\n      - ref: a\n        embedded: {}\n", "yaml", false,
       "error unmarshalling raw message: :5:9 field ref is already set for oneof policy\n   5 |  "
       "       embedded: {}\n   5 | ........^\n"},
      {"yaml bool field", "spec:\n  materials:\n    - optional: maybe\n", "yaml", false,
       "error unmarshalling raw message: :3:17 cannot unmarshal \"maybe\" into field optional of "
       "type bool\n   3 |     - optional: maybe\n   3 | ................^\n"},
  };
  for (const auto& c : kCases) {
    // A fresh message per row, so that fields set by one row cannot affect the next.
    wc::CraftingSchemaV2 contract;
    EXPECT_EQ(Err(FromRaw(c.raw, c.format, &contract, c.validate)), c.want) << c.name;
  }
}

// The target field decides how a plain scalar is read, unlike in LoadJSONBytes, which has no
// schema: `no` stays the text "no" in a string field here but becomes false there.
TEST(Document, YamlScalarsFollowTheirFieldTypes) {
  wc::CraftingSchemaV2 c;
  // Key `1` reaches the `type` field, `{type: 2}` picks an enum value by number, and the
  // undeclared `bogus` is skipped without error.
  auto st = FromRaw(std::string(kHead) +
                        "spec:\n  envAllowList: [no, 123, true]\n  materials:\n"
                        "    - 1: SARIF\n      name: no\n      optional: yes\n      output: "
                        "'true'\n      annotations:\n        - {name: a, value: 0x10}\n"
                        "  runner: {type: 2}\n  bogus: {deep: [1]}\n",
                    kRawFormatYAML, &c, false);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(c.spec().env_allow_list(0), "no");
  EXPECT_EQ(c.spec().env_allow_list(1), "123");
  EXPECT_EQ(c.spec().env_allow_list(2), "true");
  EXPECT_EQ(c.spec().materials(0).type(), wc::CraftingSchema::Material::SARIF);
  EXPECT_EQ(c.spec().materials(0).name(), "no");
  EXPECT_TRUE(c.spec().materials(0).optional());
  // Quotes do not stop a bool field from accepting the text `true`.
  EXPECT_TRUE(c.spec().materials(0).output());
  EXPECT_EQ(c.spec().materials(0).annotations(0).value(), "0x10");
  EXPECT_EQ(c.spec().runner().type(), wc::CraftingSchema::Runner::GITLAB_PIPELINE);

  wc::CraftingSchemaV2 empty;
  ASSERT_TRUE(FromRaw("", kRawFormatYAML, &empty, false));
  // A size of zero shows that no field was set, not even an empty submessage.
  EXPECT_EQ(empty.ByteSizeLong(), 0u);
}

TEST(Document, IdentifyFormat) {
  struct Case {
    // `{"a": 1} {}` is not one JSON value, so it falls to YAML, which accepts it. Empty text and a
    // bare word are YAML as well. In `a: "x\"` the backslash escapes the last quote, leaving the
    // string open, so neither parser takes it.
    std::string raw;
    std::string want;
  } const kCases[] = {
      {"{\"a\": 1}", "json"},
      {" [1, 2] \n", "json"},
      {"a: 1\n", "yaml"},
      {"word", "yaml"},
      {"", "yaml"},
      {"a:\n\tb: 1\n", "format not found"},
      {"{\"a\": 1} {}", "yaml"},
      {"a: 'x\n", "format not found"},
      {"a: \"x\\\"\n", "format not found"},
      {"a: 'it''s'\nb: \"q\\\"\"\n", "yaml"},
  };
  for (const auto& c : kCases) {
    auto got = IdentifyFormat(c.raw);
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.raw;
  }
}

TEST(Document, LoadJSONBytes) {
  struct Case {
    // Plain scalars are typed by their spelling: `017` and `0o17` are both octal 15, `0b101` is 5.
    // Only all-lower, capitalised and all-upper words count as booleans, so `yES` stays text.
    // 9223372036854775808 is one above the signed 64-bit maximum and must keep its digits.
    std::string raw;
    std::string ext;
    // `.inf` and `.nan` come out as strings, since JSON has no such numbers; non-string keys
    // become text, mapping order is kept and aliases are written out in full. The `.json` row is
    // not parsed, so its text passes through.
    std::string want;
  } const kCases[] = {
      {"name: no", ".yml", R"({"name":false})"},
      {"name: \"no\"", ".yml", R"({"name":"no"})"},
      {"[y, Y, yes, Yes, YES, true, True, TRUE, on, On, ON]", ".yaml",
       "[true,true,true,true,true,true,true,true,true,true,true]"},
      {"[n, N, no, No, NO, false, False, FALSE, off, Off, OFF]", ".yaml",
       "[false,false,false,false,false,false,false,false,false,false,false]"},
      {"[yES, oN, nO]", ".yaml", R"(["yES","oN","nO"])"},
      {"[1, -2, 0x1f, 0o17, 017, 0b101, 1_000, 1.5, -.5e3, 9223372036854775808]", ".yaml",
       "[1,-2,31,15,15,5,1000,1.5,-500.0,9223372036854775808]"},
      {"[null, ~, Null, , 'null']", ".yaml", R"([null,null,null,null,"null"])"},
      {"[.inf, .nan, 1.2.3, v1]", ".yaml", R"([".inf",".nan","1.2.3","v1"])"},
      {"{1: a, true: b, 1.5: c, ~: d}", ".yaml", R"({"1":"a","true":"b","1.5":"c","null":"d"})"},
      {"b: 1\na: 2\n", ".yaml", R"({"b":1,"a":2})"},
      {"a: &x [1]\nb: *x\n", ".yaml", R"({"a":[1],"b":[1]})"},
      {"text: |\n  yes\n", ".yaml", R"({"text":"yes\n"})"},
      {"", ".yaml", "null"},
      {"{not json", ".json", "{not json"},
      {"a: 1", ".YAML", "unsupported file format"},
      {"a: 1", ".Json", "unsupported file format"},
      {"a: 1", "", "unsupported file format"},
      {"a:\n\tb: 1\n", ".yaml", "yaml: line 2, column 3: illegal map value"},
      {"a: 'x\n", ".yaml",
       "yaml: line 1, column 4: found unexpected end of stream while scanning a quoted scalar"},
      {std::string(150, '[') + std::string(150, ']'), ".yaml",
       "yaml: line 1, column 102: document nested more than 100 levels deep"},
  };
  for (const auto& c : kCases) {
    auto got = LoadJSONBytes(c.raw, c.ext);
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.raw << " " << c.ext;
  }
}

TEST(Document, HostileInputFailsCleanly) {
  // Nine levels of nine-fold aliases expand to 9^9 nodes.
  std::string bomb = "a: &a [x,x,x,x,x,x,x,x,x]\n";
  char prev = 'a';
  // Each round adds a list of nine aliases to the one before: `b` holds `a` nine times, `c` 81
  // times. The text itself stays at 341 bytes, 26 for the first line and 35 for each of nine more.
  for (int i = 0; i < 9; ++i) {
    char next = static_cast<char>(prev + 1);
    bomb += std::string(1, next) + ": &" + next + " [";
    for (int k = 0; k < 9; ++k) bomb += std::string(k ? ",*" : "*") + prev;
    bomb += "]\n";
    prev = next;
  }
  auto json = LoadJSONBytes(bomb, ".yaml");
  ASSERT_FALSE(json);
  // The input is far below the byte limit, so this failure comes from the expansion, not from the
  // check on raw size.
  EXPECT_NE(json.error().Message().find("document too large"), std::string::npos);

  // The same bomb where the decoder must expand it: a free-form Struct field.
  std::string indented;
  // Shifts every line right by two so the anchors nest under `annotations:`. It relies on the text
  // ending in a newline: without one, find gives npos, end + 1 wraps to 0 and the loop starts over
  // for ever.
  for (size_t pos = 0; pos < bomb.size();) {
    size_t end = bomb.find('\n', pos);
    indented += "  " + bomb.substr(pos, end - pos + 1);
    pos = end + 1;
  }
  ::attestation::v1::ResourceDescriptor rd;
  auto decoded = FromRaw("annotations:\n" + indented, kRawFormatYAML, &rd, false);
  ASSERT_FALSE(decoded);
  EXPECT_NE(decoded.error().Message().find("document too large"), std::string::npos);

  wc::CraftingSchemaV2 c;
  // One byte past the limit of 16 << 20 = 16777216, the smallest size that must be refused.
  std::string huge(kMaxDocumentBytes + 1, ' ');
  EXPECT_EQ(Err(FromRaw(huge, kRawFormatJSON, &c, false)),
            "error unmarshalling raw message: document too large: 16777217 bytes, at most 16777216 "
            "allowed");
  // The guesser has no size failure of its own; oversized text is just "format not found".
  EXPECT_FALSE(IdentifyFormat(huge));

  std::string deep_yaml = "annotations: ";
  // Flow mappings nest without indentation, so 150 levels, past the limit of 100, need little
  // text.
  for (int i = 0; i < 150; ++i) deep_yaml += "{a: ";
  deep_yaml += "x" + std::string(150, '}');
  auto deep = FromRaw(deep_yaml, kRawFormatYAML, &rd, false);
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().Message().find("document nested more than 100 levels deep"),
            std::string::npos);

  // No result is checked, since a value and an error are both acceptable; the loop passes if each
  // call returns. The inputs include bytes that are not UTF-8, unclosed braces and a number too
  // big for a 32-bit enum.
  for (const char* junk : {"\xff\xfe", "{{{{", "- - - -", "a: b: c", "? [a]\n: b\n", "!!binary x",
                           "&a *a", "spec: {materials: [{type: 99999999999}]}"}) {
    wc::CraftingSchemaV2 t;
    (void)FromRaw(junk, kRawFormatYAML, &t, true);
    (void)FromRaw(junk, kRawFormatJSON, &t, true);
    (void)LoadJSONBytes(junk, ".yaml");
    (void)IdentifyFormat(junk);
  }
}

}  // namespace
}  // namespace qb::api
