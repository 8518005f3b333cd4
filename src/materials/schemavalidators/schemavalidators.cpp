#include "materials/schemavalidators/schemavalidators.h"

#include <fmt/core.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "jsonschema/jsonschema.h"
#include "materials/schemavalidators/embedded.h"

namespace qb::materials::schemavalidators {
namespace {

// Our own schemas live on the product's domain; the published ones keep the
// identifiers their standards give them.
constexpr std::string_view kOwnSite = "https://quillbeam.dev/schemas/";
constexpr std::string_view kOwnSchemas = "https://schemas.quillbeam.dev/";

struct Resource {
  std::string uri;
  std::string_view file;
  // Read under plain 2020-12 whatever meta-schema the text names (see CSAF).
  bool as_2020 = false;
  // Patterns open with a length lookahead (see SSVC).
  bool length_lookahead = false;
};

struct Version {
  std::string_view key;
  std::string uri;
};

struct FamilyDef {
  std::string_view name;
  std::vector<Resource> resources;  // registered in this order
  std::vector<Version> versions;    // tried in this order where none is chosen
  std::string_view default_version;
  std::string_view unknown_version;  // the message for a version not in the table
};

struct Family {
  const FamilyDef* def;
  std::once_flag once;
  std::map<std::string, jsonschema::Schema, std::less<>> schemas;
  std::atomic<int> compiles{0};
};

std::string Own(std::string_view base, std::string_view path) {
  return std::string(base) + std::string(path);
}

const std::vector<FamilyDef>& Definitions() {
  static const std::vector<FamilyDef> kDefs = [] {
    const std::string cdx = "http://cyclonedx.org/schema/";
    const std::string cvss = "https://www.first.org/cvss/";
    const std::string ssvc = "https://certcc.github.io/SSVC/data/schema/v1/";
    const std::string csaf = "https://docs.oasis-open.org/csaf/csaf/";
    std::vector<FamilyDef> defs;
    defs.push_back({"cyclonedx",
                    {{cdx + "jsf-0.82.schema.json", "cyclonedx-jsf-0.82.json"},
                     {cdx + "spdx.schema.json", "cyclonedx-spdx.json"},
                     {cdx + "cryptography-defs.schema.json", "cyclonedx-cryptography-defs.json"},
                     {cdx + "bom-1.5.schema.json", "cyclonedx-bom-1.5.json"},
                     {cdx + "bom-1.6.schema.json", "cyclonedx-bom-1.6.json"},
                     {cdx + "bom-1.7.schema.json", "cyclonedx-bom-1.7.json"}},
                    {{"1.5", cdx + "bom-1.5.schema.json"},
                     {"1.6", cdx + "bom-1.6.schema.json"},
                     {"1.7", cdx + "bom-1.7.schema.json"}},
                    "1.6",
                    "invalid CycloneDX schema version"});
    defs.push_back(
        {"csaf",
         {{csaf + "v2.0/csaf_json_schema.json", "csaf-2.0.json"},
          // The 2.1 text names its own meta-schema, a 2020-12 dialect that
          // lists only the core and format-assertion vocabularies. Taken at
          // its word that would switch off every other keyword; the schema
          // is meant as plain 2020-12 with "format" an annotation, so it is
          // read so. The meta-schema stays registered for what refers to it.
          {csaf + "v2.1/schema/csaf.json", "csaf-2.1.json", true},
          {cvss + "cvss-v2.0.json", "cvss-v2.0.json"},
          {cvss + "cvss-v3.0.json", "cvss-v3.0.json"},
          {cvss + "cvss-v3.1.json", "cvss-v3.1.json"},
          {cvss + "cvss-v4.0.json", "cvss-v4.0.json"},
          // The 2.1 text references decision points of SSVC.
          {csaf + "v2.1/schema/meta.json", "csaf-2.1-meta.json"},
          {"https://json-schema.org/draft/2020-12/meta/format-assertion",
           "csaf-2.1-format-assertion.json"},
          {ssvc + "Decision_Point_Value_Selection-1-0-1.schema.json",
           "ssvc-decision-point-value-selection-1-0-1.json"},
          {ssvc + "Decision_Point-1-0-1.schema.json", "ssvc-decision-point-1-0-1.json", false,
           true}},
         {{"2.1", csaf + "v2.1/schema/csaf.json"}, {"2.0", csaf + "v2.0/csaf_json_schema.json"}},
         "",
         ""});
    defs.push_back(
        {"runner-context",
         {{Own(kOwnSite, "runner-context-response-0.1.schema.json"), "runner-context-0.1.json"}},
         {{"0.1", Own(kOwnSite, "runner-context-response-0.1.schema.json")}},
         "0.1",
         "invalid runner context schema version"});
    defs.push_back({"ai-agent-config",
                    {{Own(kOwnSchemas, "aiagentconfig/0.1/ai-agent-config.schema.json"),
                      "ai-agent-config-0.1.json"}},
                    {{"0.1", Own(kOwnSchemas, "aiagentconfig/0.1/ai-agent-config.schema.json")}},
                    "0.1",
                    "invalid AI agent config schema version"});
    defs.push_back(
        {"ai-coding-session",
         {{Own(kOwnSchemas, "aicodingsession/0.1/ai-coding-session.schema.json"),
           "ai-coding-session-0.1.json"}},
         {{"0.1", Own(kOwnSchemas, "aicodingsession/0.1/ai-coding-session.schema.json")}},
         "0.1",
         "invalid AI coding session schema version"});
    defs.push_back(
        {"ai-security-context",
         {{Own(kOwnSchemas, "aisecuritycontext/0.1/ai-security-context.schema.json"),
           "ai-security-context-0.1.json"}},
         {{"0.1", Own(kOwnSchemas, "aisecuritycontext/0.1/ai-security-context.schema.json")}},
         "0.1",
         "invalid AI security context schema version"});
    defs.push_back({"scorecard",
                    {{Own(kOwnSite, "scorecard/v2.json"), "scorecard-v2.json"}},
                    {{"v2", Own(kOwnSite, "scorecard/v2.json")}},
                    "v2",
                    "invalid OpenSSF Scorecard schema version"});
    // The draft-04 meta-schema that Swagger 2.0 references is the
    // validator's own copy.
    defs.push_back({"openapi",
                    {{"http://swagger.io/v2/schema.json", "openapi-2.0.json"},
                     {"https://spec.openapis.org/oas/3.0/schema/2024-10-18", "openapi-3.0.json"},
                     {"https://spec.openapis.org/oas/3.1/schema/2025-11-23", "openapi-3.1.json"},
                     {"https://spec.openapis.org/oas/3.2/schema/2025-11-23", "openapi-3.2.json"}},
                    {{"3.2", "https://spec.openapis.org/oas/3.2/schema/2025-11-23"},
                     {"3.1", "https://spec.openapis.org/oas/3.1/schema/2025-11-23"},
                     {"3.0", "https://spec.openapis.org/oas/3.0/schema/2024-10-18"},
                     {"2.0", "http://swagger.io/v2/schema.json"}},
                    "",
                    ""});
    defs.push_back({"asyncapi",
                    {{Own(kOwnSite, "asyncapi/2.6.0.json"), "asyncapi-2.6.0.json"},
                     {Own(kOwnSite, "asyncapi/3.0.0.json"), "asyncapi-3.0.0.json"}},
                    {{"3.0", Own(kOwnSite, "asyncapi/3.0.0.json")},
                     {"2.6", Own(kOwnSite, "asyncapi/2.6.0.json")}},
                    "",
                    ""});
    return defs;
  }();
  return kDefs;
}

// "^(?=.{3,100}$)rest" bounds the length of what "^rest" matches; our
// patterns run on RE2, which has no lookahead, so the bound moves into
// "minLength"/"maxLength" beside the pattern. Both count characters, as the
// lookahead's "." does on text the rest of the pattern admits (no line
// breaks).
void MoveLengthLookaheads(base::Json& node) {
  if (node.is_array()) {
    for (auto& item : node) MoveLengthLookaheads(item);
    return;
  }
  if (!node.is_object()) return;
  for (auto& member : node.items()) MoveLengthLookaheads(member.value());
  auto pattern = node.find("pattern");
  if (pattern == node.end() || !pattern->is_string()) return;
  const std::string text = pattern->get<std::string>();
  unsigned lo = 0, hi = 0;
  int used = 0;
  if (std::sscanf(text.c_str(), "^(?=.{%u,%u}$)%n", &lo, &hi, &used) != 2 || used == 0) return;
  node["pattern"] = "^" + text.substr(size_t(used));
  node["minLength"] = lo;
  node["maxLength"] = hi;
}

[[noreturn]] void Stop(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

// The embedded texts are fixed at build time, so a failure here is a
// defective build, never a user's input: the process stops.
void CompileFamily(Family& f) {
  // The AI documents hold what assistants and people typed, pasted tokens
  // included, and their failures reach CI logs before any redaction: those
  // name the location and the rule, never the value.
  const bool ai = std::string_view(f.def->name).starts_with("ai-");
  // A schema without "$schema" reads as 2020-12.
  jsonschema::Compiler compiler(jsonschema::Options{.quote_values = !ai});
  for (const Resource& r : f.def->resources) {
    std::string_view text = EmbeddedSchema(r.file);
    std::string body(text);
    if ((r.as_2020 || r.length_lookahead) && !body.empty()) {
      base::Json tree = base::Json::parse(body);
      if (r.as_2020) tree["$schema"] = "https://json-schema.org/draft/2020-12/schema";
      if (r.length_lookahead) MoveLengthLookaheads(tree);
      body = tree.dump();
    }
    auto added = body.empty() ? base::Status(base::Fail("not embedded"))
                              : compiler.AddResource(r.uri, std::move(body));
    if (!added) {
      Stop(fmt::format("schemavalidators: failed to add resource {}: {}", r.uri,
                       added.error().Message()));
    }
  }
  for (const Version& v : f.def->versions) {
    auto schema = compiler.Compile(v.uri);
    if (!schema) {
      Stop(fmt::format("schemavalidators: failed to compile {}: {}", v.uri,
                       schema.error().Message()));
    }
    f.schemas.emplace(std::string(v.key), std::move(*schema));
  }
  f.compiles.fetch_add(1);
}

Family* Find(std::string_view name) {
  static std::vector<std::unique_ptr<Family>> families = [] {
    std::vector<std::unique_ptr<Family>> all;
    for (const FamilyDef& d : Definitions()) {
      auto f = std::make_unique<Family>();
      f->def = &d;
      all.push_back(std::move(f));
    }
    return all;
  }();
  for (auto& f : families) {
    if (f->def->name == name) return f.get();
  }
  return nullptr;
}

Family& Get(std::string_view name) {
  Family* f = Find(name);
  if (f == nullptr) Stop(fmt::format("schemavalidators: no family {}", name));
  std::call_once(f->once, [f] { CompileFamily(*f); });
  return *f;
}

base::Status ValidateVersion(std::string_view family, jsonschema::Instance doc,
                             std::string_view version) {
  Family& f = Get(family);
  if (version.empty()) version = f.def->default_version;
  auto it = f.schemas.find(version);
  if (it == f.schemas.end()) return base::Fail(std::string(f.def->unknown_version));
  return it->second.Validate(doc);
}

bool IsInvalidJson(const base::Error& e) {
  return base::As<jsonschema::InvalidJsonError>(e) != nullptr;
}

base::Status ValidateAny(std::string_view family, jsonschema::Instance doc) {
  Family& f = Get(family);
  std::vector<base::Error> failures;
  for (size_t i = 0; i < f.def->versions.size(); ++i) {
    const bool last = i + 1 == f.def->versions.size();
    auto ok = f.schemas.find(f.def->versions[i].key)->second.Validate(doc);
    if (ok) return base::Ok();
    if (IsInvalidJson(ok.error()) && !last) return ok;
    failures.push_back(ok.error());
  }
  std::string text = fmt::format("{} errors occurred:", failures.size());
  for (const base::Error& e : failures) text += "\n\t* " + e.Message();
  text += "\n\n";
  return base::Fail(base::Error::WithCause(std::move(text), base::Error::Join(failures)));
}

// Two kinds of published bills break the 1.6 schema and are accepted all
// the same: duplicate components and a vulnerability whose "cwes" is not an
// array. Only those causes are forgiven; a bill with any other failure
// still fails.
constexpr std::string_view kToleratedCdx[] = {
    "/properties/components/uniqueItems",
    "/properties/vulnerabilities/items/$ref/properties/cwes/type",
};

// Drops tolerated causes; a unit whose causes were all tolerated goes too.
// Returns whether anything is left.
bool Prune(jsonschema::OutputUnit& unit) {
  auto& causes = unit.causes;
  const bool had_causes = !causes.empty();
  std::erase_if(causes, [](jsonschema::OutputUnit& c) {
    for (std::string_view t : kToleratedCdx) {
      if (c.keyword_location == t) return true;
    }
    return !Prune(c);
  });
  return !had_causes || !causes.empty();
}

}  // namespace

void PrepareCycloneDX() { Get("cyclonedx"); }

base::Status ValidateCycloneDX(jsonschema::Instance doc, CycloneDXVersion version) {
  auto ok = ValidateVersion("cyclonedx", doc, version);
  if (ok) return ok;
  const auto* verr = base::As<jsonschema::ValidationError>(ok.error());
  if (verr == nullptr) return ok;
  jsonschema::ValidationError pruned = *verr;
  if (!Prune(pruned.root)) return base::Ok();
  std::string text = jsonschema::TextOutput(pruned);
  return base::Fail(base::Error::WithPayload(std::move(pruned), std::move(text)));
}

base::Status ValidateCSAF(jsonschema::Instance doc) {
  // A document that names its version is held to that version alone: a
  // broken 2.0 advisory is refused for what 2.0 wants, not for the
  // "$schema" member only 2.1 asks for.
  if (doc.Valid() && doc.GetKind() == jsonschema::Kind::kObject) {
    jsonschema::Instance document = doc.Find("document");
    if (document.Valid() && document.GetKind() == jsonschema::Kind::kObject) {
      jsonschema::Instance v = document.Find("csaf_version");
      if (v.Valid() && v.GetKind() == jsonschema::Kind::kString &&
          (v.String() == "2.0" || v.String() == "2.1")) {
        return ValidateVersion("csaf", doc, v.String());
      }
    }
  }
  return ValidateAny("csaf", doc);
}

base::Status ValidateQuillbeamRunnerContext(jsonschema::Instance doc,
                                            RunnerContextVersion version) {
  return ValidateVersion("runner-context", doc, version);
}

base::Status ValidateAIAgentConfig(jsonschema::Instance doc, AIAgentConfigVersion version) {
  return ValidateVersion("ai-agent-config", doc, version);
}

base::Status ValidateAICodingSession(jsonschema::Instance doc, AICodingSessionVersion version) {
  return ValidateVersion("ai-coding-session", doc, version);
}

base::Status ValidateSecurityContext(jsonschema::Instance doc, AISecurityContextVersion version) {
  return ValidateVersion("ai-security-context", doc, version);
}

base::Status ValidateOSSFScorecard(jsonschema::Instance doc, ScorecardVersion version) {
  return ValidateVersion("scorecard", doc, version);
}

base::Status ValidateOpenAPI(jsonschema::Instance doc) { return ValidateAny("openapi", doc); }

base::Status ValidateAsyncAPI(jsonschema::Instance doc) { return ValidateAny("asyncapi", doc); }

int CompileCount(std::string_view family) {
  const Family* f = Find(family);
  return f == nullptr ? 0 : f->compiles.load();
}

}  // namespace qb::materials::schemavalidators
