#include "materials/schemavalidators/schemavalidators.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "jsonschema/jsonschema.h"

namespace qb::materials::schemavalidators {
namespace {

using Validator = std::function<base::Status(jsonschema::Instance)>;

struct Case {
  const char* name;
  Validator validate;
  std::string doc;
  bool valid;
  std::string error_prefix;  // checked when not empty
};

Validator Cdx(std::string_view version) {
  return [version](jsonschema::Instance d) { return ValidateCycloneDX(d, version); };
}
Validator Runner(std::string_view version) {
  return [version](jsonschema::Instance d) { return ValidateQuillbeamRunnerContext(d, version); };
}

constexpr const char* kBom = R"({"bomFormat":"CycloneDX","specVersion":"1.6","version":1)";

std::string Bom(std::string members) { return std::string(kBom) + members + "}"; }

const char* kRunner = R"({"meta":{"id":"r1","generated_at":"2026-01-01T00:00:00Z"},
  "data":{"tool":"gatherer","provider":"github","repos":[{"repository":"acme/app",
  "branches":[{"name":"main","commits":["abc"],"active_rules":[{"name":"pr","enabled":"true",
  "bypass_configuration":[{"actor_id":5,"actor_metadata":{"team":"ops"}}]}]}]}]}})";

const char* kCsaf20 = R"({"document":{"category":"csaf_vex","csaf_version":"2.0",
  "publisher":{"category":"vendor","name":"Acme","namespace":"https://acme.example"},
  "title":"t","tracking":{"current_release_date":"2024-01-01T00:00:00Z","id":"A-1",
  "initial_release_date":"2024-01-01T00:00:00Z","revision_history":[{"date":
  "2024-01-01T00:00:00Z","number":"1","summary":"first"}],"status":"final","version":"1"}}})";

// Valid under 2.1 only: 2.0 allows no "$schema" of 2.1 nor its version.
const char* kCsaf21 = R"({"$schema":"https://docs.oasis-open.org/csaf/csaf/v2.1/schema/csaf.json",
  "document":{"category":"csaf_vex","csaf_version":"2.1","distribution":{"tlp":{"label":"CLEAR"}},
  "publisher":{"category":"vendor","name":"Acme","namespace":"https://acme.example"},"title":"t",
  "tracking":{"current_release_date":"2024-01-01T00:00:00Z","generator":{"engine":{"name":"x"}},
  "id":"A-1","initial_release_date":"2024-01-01T00:00:00Z","revision_history":[{"date":
  "2024-01-01T00:00:00Z","number":"1","summary":"first"}],"status":"final","version":"1"}}})";

const char* kOpenAPI30 = R"({"openapi":"3.0.3","info":{"title":"t","version":"1"},"paths":{}})";

std::vector<Case> Cases() {
  return {
      {"cdx minimal", Cdx(""), Bom(""), true, ""},
      {"cdx 1.5", Cdx("1.5"), Bom(""), true, ""},
      {"cdx 1.7", Cdx("1.7"), Bom(R"(,"citations":[])"), true, ""},
      {"cdx 1.7 member under 1.6", Cdx("1.6"), Bom(R"(,"citations":[])"), false, ""},
      {"cdx unknown version", Cdx("1.8"), Bom(""), false, "invalid CycloneDX schema version"},
      {"cdx wrong format", Cdx(""), R"({"bomFormat":"cyclonedx","specVersion":"1.6"})", false, ""},
      {"cdx duplicate components only", Cdx(""),
       Bom(R"(,"components":[{"type":"library","name":"a"},{"type":"library","name":"a"}])"), true,
       ""},
      // Only the duplicates are forgiven: a missing "name" still fails.
      {"cdx duplicates and a missing member", Cdx(""),
       Bom(R"(,"components":[{"type":"library","name":"a"},{"type":"library","name":"a"},)"
           R"({"type":"library"}])"),
       false, ""},
      {"cdx missing member", Cdx(""), Bom(R"(,"components":[{"type":"library"}])"), false, ""},
      {"cdx cwes not an array", Cdx(""), Bom(R"(,"vulnerabilities":[{"id":"CVE-1","cwes":79}])"),
       true, ""},
      {"cdx cwes and a bad rating", Cdx(""),
       Bom(R"(,"vulnerabilities":[{"id":"CVE-1","cwes":79,"ratings":"high"}])"), false, ""},
      {"runner context", Runner(""), kRunner, true, ""},
      {"runner context 0.1", Runner("0.1"), kRunner, true, ""},
      {"runner context unknown version", Runner("0.2"), kRunner, false,
       "invalid runner context schema version"},
      {"runner rule enabled as boolean", Runner(""),
       R"({"meta":{"id":"r"},"data":{"tool":"t","provider":"p","repos":[{"repository":"r",)"
       R"("tags":[{"name":"v1","active_rules":[{"name":"x","enabled":true}]}]}]}})",
       false, ""},
      {"runner extra member", Runner(""),
       R"({"meta":{"id":"r"},"data":{"tool":"t","provider":"p"},"x":1})", false, ""},
      {"scorecard", [](auto d) { return ValidateOSSFScorecard(d, "v2"); },
       R"({"date":"2024-01-01","repo":{"name":"github.com/a/b"},"scorecard":{"version":"v5",)"
       R"("commit":"c"},"score":7.5,"checks":[{"score":10,"reason":"r","name":"n",)"
       R"("documentation":{"url":"u","short":"s"},"details":null}],"metadata":null})",
       true, ""},
      {"scorecard fractional check score", [](auto d) { return ValidateOSSFScorecard(d, ""); },
       R"({"date":"d","repo":{"name":"n"},"scorecard":{"version":"v","commit":"c"},"score":1,)"
       R"("checks":[{"score":1.5,"reason":"r","name":"n","documentation":{"url":"u","short":"s"}}]})",
       false, ""},
      {"scorecard unknown version", [](auto d) { return ValidateOSSFScorecard(d, "v3"); }, "{}",
       false, "invalid OpenSSF Scorecard schema version"},
      {"agent config", [](auto d) { return ValidateAIAgentConfig(d, "0.1"); },
       R"({"agent":{"name":"a"},"config_hash":"h","config_files":[{"path":"p","kind":"skill",)"
       R"("sha256":"s","size":0,"content":""}],"mcp_servers":[{"name":"m","disabled":true}]})",
       true, ""},
      {"agent config bad kind", [](auto d) { return ValidateAIAgentConfig(d, ""); },
       R"({"agent":{"name":"a"},"config_hash":"h","config_files":[{"path":"p","kind":"x",)"
       R"("sha256":"s","size":0,"content":""}]})",
       false, ""},
      {"coding session bad digest", [](auto d) { return ValidateAICodingSession(d, "0.1"); },
       R"({"schema_version":"0.1","agent":{"name":"a"},"session":{"id":"i","started_at":"t",)"
       R"("duration_seconds":3},"spec":[{"kind":"k","digest":"sha256:AB","captured_at":"t"}]})",
       false, ""},
      {"coding session unknown version", [](auto d) { return ValidateAICodingSession(d, "1"); },
       "{}", false, "invalid AI coding session schema version"},
      {"security context date-time asserted", [](auto d) { return ValidateSecurityContext(d, ""); },
       R"({"schema_version":"security-context-0.1","generated_at":"yesterday","repo":{},)"
       R"("provenance":{},"scan":{},"class_counts":{},"min_support":1,"top_risks":[],)"
       R"("shared_surfaces":[],"fingerprints":[]})",
       false, ""},
      {"security context", [](auto d) { return ValidateSecurityContext(d, ""); },
       R"({"schema_version":"security-context-0.1","generated_at":"2026-01-01T00:00:00Z",)"
       R"("repo":{},"provenance":{},"scan":{},"class_counts":{},"min_support":1,"top_risks":[],)"
       R"("shared_surfaces":[],"fingerprints":[]})",
       true, ""},
      {"csaf 2.0 only", ValidateCSAF, kCsaf20, true, ""},
      {"csaf 2.1", ValidateCSAF, kCsaf21, true, ""},
      // A document naming its version is refused for that version's reason.
      {"csaf 2.1 without distribution", ValidateCSAF,
       std::string(kCsaf21).replace(std::string(kCsaf21).find(R"("distribution")"), 41, ""), false,
       "does not match the schema "
       "\"https://docs.oasis-open.org/csaf/csaf/v2.1/schema/csaf.json#\"\n"
       "- /document (/properties/document/required): missing required property "
       "\"distribution\""},
      {"csaf 2.0 without title", ValidateCSAF,
       std::string(kCsaf20).replace(std::string(kCsaf20).find(R"("title":"t",)"), 12, ""), false,
       "does not match the schema "
       "\"https://docs.oasis-open.org/csaf/csaf/v2.0/csaf_json_schema.json#\"\n"
       "- /document (/properties/document/required): missing required property \"title\""},
      {"csaf neither", ValidateCSAF, R"({"document":{}})", false, "2 errors occurred:\n\t* "},
      {"openapi 3.0", ValidateOpenAPI, kOpenAPI30, true, ""},
      {"swagger 2.0", ValidateOpenAPI,
       R"({"swagger":"2.0","info":{"title":"t","version":"1"},"paths":{}})", true, ""},
      {"openapi 3.0 without paths", ValidateOpenAPI,
       R"({"openapi":"3.0.3","info":{"title":"t","version":"1"}})", false,
       "4 errors occurred:\n\t* "},
      {"asyncapi 3.0", ValidateAsyncAPI,
       R"({"asyncapi":"3.0.0","info":{"title":"t","version":"1"}})", true, ""},
      {"asyncapi 2.6", ValidateAsyncAPI,
       R"({"asyncapi":"2.6.0","info":{"title":"t","version":"1"},"channels":{}})", true, ""},
      {"asyncapi neither", ValidateAsyncAPI, R"({"asyncapi":"9"})", false,
       "2 errors occurred:\n\t* "},
      // The crafters' fixtures.
      {"openapi 3.1", ValidateOpenAPI,
       R"({"openapi":"3.1.0","info":{"title":"Pets","version":"2"},"paths":{}})", true, ""},
      {"swagger with a numeric version", ValidateOpenAPI,
       R"({"swagger":2,"info":{"title":"t","version":"1"},"paths":{}})", false, ""},
      {"asyncapi 3.0 servers", ValidateAsyncAPI,
       R"({"asyncapi":"3.0.0","info":{"title":"E","version":"1.0.0"},"servers":{)"
       R"("zeta":{"host":"z","protocol":"kafka"},"alpha":{"host":"a","protocol":"mqtt"}}})",
       true, ""},
      {"asyncapi 2.6 server without protocol", ValidateAsyncAPI,
       R"({"asyncapi":"2.6.0","info":{"title":"E","version":"2"},"channels":{},)"
       R"("servers":{"a":{"url":"x"},"b":{"url":"y","protocol":"amqp"}}})",
       false, ""},
      {"asyncapi 2.5.0", ValidateAsyncAPI,
       R"({"asyncapi":"2.5.0","info":{"title":"t","version":"1"}})", false, ""},
  };
}

TEST(SchemaValidators, Verdicts) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    auto doc = jsonschema::Document::Parse(c.doc);
    ASSERT_TRUE(doc) << doc.error().Message();
    auto got = c.validate((*doc)->Root());
    EXPECT_EQ(got.has_value(), c.valid) << (got ? "" : got.error().Message());
    if (!got && !c.error_prefix.empty()) {
      EXPECT_EQ(got.error().Message().substr(0, c.error_prefix.size()), c.error_prefix)
          << got.error().Message();
    }
  }
}

// The schema files python3-jsonschema is to read for a case, tried in order;
// empty where there is nothing to compare (an unknown version).
std::string PythonRoots(std::string_view name) {
  const std::pair<std::string_view, std::string_view> kByPrefix[] = {
      {"cdx unknown", ""},
      {"cdx 1.5", "cyclonedx-bom-1.5.json"},
      {"cdx 1.7 member under 1.6", "cyclonedx-bom-1.6.json"},
      {"cdx 1.7", "cyclonedx-bom-1.7.json"},
      {"cdx", "cyclonedx-bom-1.6.json"},
      {"runner context unknown", ""},
      {"runner", "runner-context-0.1.json"},
      {"scorecard unknown", ""},
      {"scorecard", "scorecard-v2.json"},
      {"agent config", "ai-agent-config-0.1.json"},
      {"coding session unknown", ""},
      {"coding session", "ai-coding-session-0.1.json"},
      {"security context", "ai-security-context-0.1.json"},
      {"csaf", "csaf-2.1.json,csaf-2.0.json"},
      {"openapi", "openapi-3.2.json,openapi-3.1.json,openapi-3.0.json,openapi-2.0.json"},
      {"swagger", "openapi-3.2.json,openapi-3.1.json,openapi-3.0.json,openapi-2.0.json"},
      {"asyncapi", "asyncapi-3.0.0.json,asyncapi-2.6.0.json"},
  };
  for (const auto& [prefix, roots] : kByPrefix) {
    if (name.starts_with(prefix)) return std::string(roots);
  }
  return "";
}

TEST(SchemaValidators, VerdictsEqualPythonJsonschema) {
  const char* bin = std::getenv("QB_BINARY_DIR");
  const char* src = std::getenv("QB_SOURCE_DIR");
  if (bin == nullptr || src == nullptr || base::LookPath("python3").empty()) {
    GTEST_SKIP() << "python3 or the build folders are not known";
  }
  std::vector<const Case*> compared;
  std::string input;
  const auto cases = Cases();
  for (const Case& c : cases) {
    const std::string roots = PythonRoots(c.name);
    if (roots.empty()) continue;
    std::string doc = c.doc;
    std::erase(doc, '\n');
    input += roots + "\t" + doc + "\n";
    compared.push_back(&c);
  }
  auto run = base::RunProcess(
      {.argv = {"python3", std::string(src) + "/src/materials/schemavalidators/python_verdicts.py",
                std::string(bin) + "/schemas", std::string(src) + "/src/materials/schemas"},
       .stdin_text = input,
       .timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(run) << run.error().Message();
  if (run->stderr_text.find("No module named") != std::string::npos) {
    GTEST_SKIP() << "python3-jsonschema is not installed";
  }
  std::vector<std::string> verdicts;
  for (size_t at = 0, nl; (nl = run->stdout_text.find('\n', at)) != std::string::npos;
       at = nl + 1) {
    verdicts.push_back(run->stdout_text.substr(at, nl - at));
  }
  ASSERT_EQ(verdicts.size(), compared.size()) << run->stderr_text;
  // Where the two disagree on purpose: CycloneDX bills with duplicate
  // components or a non-array "cwes" fail the published schema, and we
  // accept them because widespread generators write them.
  const std::vector<std::string_view> kTolerated = {"cdx duplicate components only",
                                                    "cdx cwes not an array"};
  for (size_t i = 0; i < compared.size(); ++i) {
    SCOPED_TRACE(compared[i]->name);
    bool want = compared[i]->valid;
    if (std::find(kTolerated.begin(), kTolerated.end(), compared[i]->name) != kTolerated.end()) {
      want = false;
    }
    EXPECT_EQ(verdicts[i], want ? "valid" : "invalid");
  }
}

TEST(SchemaValidators, FailuresCarryTheirCauses) {
  auto doc = jsonschema::Document::Parse(Bom(R"(,"components":[{"type":"library"}])"));
  ASSERT_TRUE(doc);
  auto got = ValidateCycloneDX((*doc)->Root(), "");
  ASSERT_FALSE(got);
  const auto* v = base::As<jsonschema::ValidationError>(got.error());
  ASSERT_NE(v, nullptr);
  bool names_component = false;
  for (const auto* u : jsonschema::BasicList(*v)) {
    names_component |= u->instance_location == "/components/0";
  }
  EXPECT_TRUE(names_component) << got.error().Message();

  // The combined failure keeps each version's error, in the order tried.
  auto api = jsonschema::Document::Parse(R"({"asyncapi":"9"})");
  ASSERT_TRUE(api);
  auto joined = ValidateAsyncAPI((*api)->Root());
  ASSERT_FALSE(joined);
  const std::string& text = joined.error().Message();
  EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
  EXPECT_NE(base::As<jsonschema::ValidationError>(joined.error()), nullptr);
}

TEST(SchemaValidators, NonJsonValueIsRefused) {
  base::Json tree = {
      {"bomFormat", "CycloneDX"}, {"specVersion", "1.6"}, {"version", 1}, {"x", std::nan("")}};
  struct Row {
    const char* name;
    Validator validate;
  };
  const Row rows[] = {{"cyclonedx", Cdx("")},
                      {"openapi", ValidateOpenAPI},
                      {"asyncapi", ValidateAsyncAPI},
                      {"runner", Runner("")}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = r.validate(jsonschema::FromJson(tree));
    ASSERT_FALSE(got);
    EXPECT_NE(base::As<jsonschema::InvalidJsonError>(got.error()), nullptr);
    EXPECT_NE(got.error().Message().find("invalid JSON payload"), std::string::npos)
        << got.error().Message();
  }
}

TEST(SchemaValidators, CompilesOnceAcrossThreads) {
  auto doc =
      jsonschema::Document::Parse(R"({"asyncapi":"3.0.0","info":{"title":"t","version":"1"}})");
  ASSERT_TRUE(doc);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 2; ++k) EXPECT_TRUE(ValidateAsyncAPI((*doc)->Root()));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(CompileCount("asyncapi"), 1);
}

}  // namespace
}  // namespace qb::materials::schemavalidators
