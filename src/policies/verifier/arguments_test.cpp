/*
 * Checks how policy arguments are merged, rendered and converted, how materials become policy
 * input, and how policy scripts are located. Most tests walk a table of cases in which a non-empty
 * error field means the call must fail with that message, and otherwise the result is compared.
 * Material tests build a CraftedMaterial by hand and pass it to GetEvaluableContent, in one test
 * next to GetEvaluableValue to show that both agree. Two tests work on real files in a temporary
 * directory, since they depend on crafting a file or on symbolic links.
 */
#include "policies/verifier/arguments.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "materials/craft.h"
#include "policies/verifier/input.h"
#include "policies/verifier/scripts.h"
#include "rego/json.h"

namespace qb::policies {
namespace {

namespace wc = workflowcontract::v1;

// Runs the whole path from runtime inputs to final arguments. The first table fixes who wins when
// several sources set x, the second which inputs reach a policy at all, and the last lines check
// what the tracker reports afterwards.
TEST(Arguments, RuntimeInputsAndOverrides) {
  // Has the "sha256:" form that the reference split looks for after "@". The scope "p@" + aa and
  // the full reference ending in the same digest both split to the name p and this digest, so they
  // match.
  const std::string aa = "sha256:" + std::string(64, 'a');
  struct Case {
    std::string name;
    RuntimeInputs rt;
    std::string ref;
    std::string want_x;
    // The names expected to be reported as changed by runtime inputs; empty where no scope
    // matched.
    std::vector<std::string> overrides;
  } cases[] = {
      {"global appends", {.global = {{"x", "high"}}}, "p", "low\nhigh", {"x"}},
      {"override replaces", {.global_override = {{"x", "high"}}}, "p", "high", {"x"}},
      {"more specific scope wins",
       {.scoped_override = {{"p", {{"x", "1"}}}, {"org/p", {{"x", "2"}}}}},
       "org/p",
       "2",
       {"x"}},
      {"digest scope matches",
       {.scoped_override = {{"p@" + aa, {{"x", "d"}}}}},
       "quillbeam://org/p@" + aa,
       "d",
       {"x"}},
      {"digest scope other digest",
       {.scoped_override = {{"p@" + aa, {{"x", "d"}}}}},
       "quillbeam://org/p@sha256:" + std::string(64, 'b'),
       "low",
       {}},
  };
  google::protobuf::RepeatedPtrField<wc::PolicyInput> declares_x;
  declares_x.Add()->set_name("x");
  for (const auto& c : cases) {
    google::protobuf::Map<std::string, std::string> with;
    // The attachment's own value. Appending turns it into "low\nhigh", replacing discards it, and
    // a scope with another digest leaves it untouched.
    with["x"] = "low";
    ScopeTracker tr;
    auto got =
        ArgumentsForEvaluation("p", c.ref, declares_x, with, nullptr, &c.rt, &tr, base::Logger());
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->args.at("x"), c.want_x) << c.name;
    EXPECT_EQ(got->overrides, c.overrides) << c.name;
  }
  // Unscoped inputs go to the policies that declare them; one scoped to a
  // policy goes to it whatever it declares.
  struct Reach {
    std::string name;
    bool declares_x;
    RuntimeInputs rt;
    // With nothing declared, ComputeArguments returns its supplied map whole. The empty results of
    // the first two rows therefore come from the filter in RuntimeInputs::For, and y=2 in the last
    // row shows that scoped inputs bypass that filter.
    StringMap want;
  } reach[] = {
      {"unscoped, declares nothing", false, {.global = {{"x", "1"}}}, {}},
      {"unscoped override, declares nothing", false, {.global_override = {{"x", "1"}}}, {}},
      {"unscoped, declares x only", true, {.global = {{"x", "1"}, {"y", "2"}}}, {{"x", "1"}}},
      {"scoped, declares nothing", false, {.scoped = {{"p", {{"y", "2"}}}}}, {{"y", "2"}}},
  };
  for (const auto& r : reach) {
    ScopeTracker tr;
    auto got = ArgumentsForEvaluation(
        "p", "p", r.declares_x ? declares_x : google::protobuf::RepeatedPtrField<wc::PolicyInput>{},
        {}, nullptr, &r.rt, &tr, base::Logger());
    ASSERT_TRUE(got) << r.name;
    EXPECT_EQ(got->args, r.want) << r.name;
  }
  // Two scopes, of which one names the evaluated policy. The scope p is marked during the
  // evaluation, so "other" is what remains in Unmatched.
  RuntimeInputs rt{.scoped = {{"p", {{"x", "1"}}}, {"other", {{"x", "2"}}}}};
  ScopeTracker tr;
  ASSERT_TRUE(ArgumentsForEvaluation("p", "p", {}, {}, nullptr, &rt, &tr, base::Logger()));
  EXPECT_EQ(tr.Unmatched(&rt), std::vector<std::string>{"other"});
  // 2 for the digest plus 1 for the slash. The colon in the digest adds nothing, because the
  // digest is cut off before separators are looked for.
  EXPECT_EQ(ScopeSpecificity("org/p@" + aa), 3);
}

// Covers the rules of ComputeArguments for declared, missing and undeclared inputs. A case with an
// error must fail with exactly that text; the others must produce exactly the wanted map, so a
// stray key also fails the test.
TEST(Arguments, DeclaredInputs) {
  auto input = [](std::string name, bool required, std::string def) {
    wc::PolicyInput in;
    in.set_name(name);
    in.set_required(required);
    in.set_default_(def);
    return in;
  };
  // Holds comp alone, so "{{ inputs.missing }}" renders empty. For an input with the default "d"
  // that means the result is "d", not an empty string.
  StringMap bindings{{"comp", "app"}};
  struct Case {
    std::string name;
    std::vector<wc::PolicyInput> declared;
    StringMap supplied;
    StringMap want;
    // An input that is both required and has a default is refused even though its case supplies a
    // value, because the declaration is checked before the supplied map is looked at.
    std::string error;
  } cases[] = {
      {"no declared inputs: unrendered",
       {},
       {{"x", "{{ inputs.y }}"}},
       {{"x", "{{ inputs.y }}"}},
       ""},
      {"required and default",
       {input("x", true, "d")},
       {{"x", "v"}},
       {},
       "input x can not be required and have a default at the same time"},
      {"missing required", {input("x", true, "")}, {}, {}, "missing required input \"x\""},
      {"missing binding takes default",
       {input("x", false, "d")},
       {{"x", "{{ inputs.missing }}"}},
       {{"x", "d"}},
       ""},
      {"binding rendered",
       {input("x", false, "")},
       {{"x", "sbom-{{inputs.comp}}"}},
       {{"x", "sbom-app"}},
       ""},
      {"undeclared dropped", {input("x", false, "d")}, {{"y", "1"}}, {{"x", "d"}}, ""},
  };
  for (const auto& c : cases) {
    google::protobuf::RepeatedPtrField<wc::PolicyInput> decl(c.declared.begin(), c.declared.end());
    auto got = ComputeArguments("p", decl, c.supplied, &bindings, base::Logger());
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // Empty text returns before a template is parsed, so the null bindings play no part here.
  EXPECT_EQ(*ApplyBinding("", nullptr), "");
}

// Bindings are text templates over {"inputs": bindings}; a binding that is
// not there renders as the empty string.
TEST(Arguments, BindingTemplates) {
  const StringMap bindings = {{"env", "prod"}, {"comp", "app"}, {"n", "3"}};
  // The cases mix the short form "{{inputs.x}}" with the dotted form, which conditions, variables
  // and pipelines need. The brackets around the missing binding make it visible that nothing at
  // all is printed in its place.
  const struct {
    const char* text;
    const char* want;  // the rendered text, or the failure
    bool fails = false;
  } kCases[] = {
      {"{{inputs.comp}}-{{ .inputs.env }}", "app-prod"},
      {"{{ if eq .inputs.env \"prod\" }}strict{{ else }}lenient{{ end }}", "strict"},
      {"{{- if .inputs.missing -}} x {{- else -}} none {{- end -}}", "none"},
      {"{{ .inputs.comp | printf \"sbom-%s.json\" }}", "sbom-app.json"},
      {"{{ $e := .inputs.env }}{{ with $e }}{{ len . }}{{ end }}", "4"},
      {"[{{ inputs.missing }}]", "[]"},
      {"{{ inputs.comp", "template: quillbeam:1: unclosed action", true},
      {"{{ if .inputs.env }}x", "template: quillbeam:1: unexpected EOF", true},
      {"{{ .inputs.env.x }}",
       "template: quillbeam:1:3: executing \"quillbeam\" at <.inputs.env.x>: can't evaluate field "
       "x in type string",
       true},
  };
  for (const auto& c : kCases) {
    // The default deadline is an argument evaluated at each call, so each case gets the full
    // time-out and slow cases do not shorten the later ones.
    auto got = ApplyBinding(c.text, &bindings);
    if (c.fails) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Message(), c.want);
    } else {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
  // Null bindings act like an empty map: the reference is still parsed and executed, and renders
  // as nothing.
  EXPECT_EQ(*ApplyBinding("{{ inputs.x }}", nullptr), "");
}

// Fixes the split into list elements, the escaped comma, and the shape of single and empty values.
TEST(Arguments, EngineArguments) {
  // The text of l is a\,b, c,, then a line with d. The escaped comma stays inside "a,b", the empty
  // pieces between commas vanish, and the second line adds "d". The value of e trims down to no
  // pieces, so its key is absent from the output.
  auto got = GetInputArguments({{"l", "a\\,b, c,,\nd\n"}, {"s", "one"}, {"e", " , "}});
  EXPECT_EQ(got.dump(), R"({"l":["a,b","c","d"],"s":"one"})");
  // A default-constructed nlohmann::json is null, so the function has to start from an explicit
  // object for no arguments to give {}.
  EXPECT_TRUE(GetInputArguments({}).is_object());
}

// Builds the opening half of deeply nested objects; a count of zero gives an empty string.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Shows what GetEvaluableContent makes of JSON, almost-JSON and free-form content. Objects gain a
// metadata member, arrays are first wrapped under "elements", and artifacts that are not JSON
// yield the metadata alone, while the same bytes as evidence are an error.
TEST(Input, Shapes) {
  struct Case {
    std::string name;
    wc::CraftingSchema::Material::MaterialType kind;
    std::string content;
    std::string want_prefix;  // of the compact input
    // A prefix here as well, so "evidence not JSON" need not fix the parser's wording. The depth
    // cases count levels: "at the bound" has one object around 999 arrays, which makes exactly the
    // permitted 1000.
    std::string error;
  } cases[] = {
      {"numbers keep their text", wc::CraftingSchema::Material::EVIDENCE, R"({"b":1.50,"a":[1e2]})",
       R"({"a":[1e2],"b":1.50,"quillbeam_metadata":)", ""},
      {"array wrapped", wc::CraftingSchema::Material::GITLEAKS_JSON, R"([{"x":1}])",
       R"({"elements":[{"x":1}],"quillbeam_metadata":)", ""},
      {"first JSON line only", wc::CraftingSchema::Material::EVIDENCE, "{\"a\":1}\n{\"b\":2}",
       R"({"a":1,"quillbeam_metadata":)", ""},
      {"own metadata replaced", wc::CraftingSchema::Material::EVIDENCE,
       R"({"quillbeam_metadata":"x"})", R"({"quillbeam_metadata":{)", ""},
      {"artifact not JSON", wc::CraftingSchema::Material::ARTIFACT, "%PDF-1.4",
       R"({"quillbeam_metadata":)", ""},
      {"evidence not JSON", wc::CraftingSchema::Material::EVIDENCE, "%PDF-1.4", "",
       "failed to parse input: "},
      // The position and the sentence, never the parsing library's words.
      {"trailing comma", wc::CraftingSchema::Material::EVIDENCE, "{\"a\": 1,\n}", "",
       "failed to parse input: invalid JSON at line 2, column 1: expected a member name"},
      // Deep nesting is refused with an error instead of overflowing the
      // stack of the writer, also for artifacts that are otherwise free-form.
      {"200000 nested arrays", wc::CraftingSchema::Material::EVIDENCE,
       std::string(200000, '[') + std::string(200000, ']'), "",
       "failed to parse input: JSON document exceeds the maximum nesting depth of 1000"},
      {"nested objects in an artifact", wc::CraftingSchema::Material::ARTIFACT,
       Repeat("{\"a\":", 100000) + "1" + std::string(100000, '}'), "",
       "failed to parse input: JSON document exceeds the maximum nesting depth of 1000"},
      {"at the bound", wc::CraftingSchema::Material::EVIDENCE,
       "{\"a\":" + std::string(999, '[') + std::string(999, ']') + "}", R"({"a":[[[)", ""},
  };
  for (const auto& c : cases) {
    api::CraftedMaterial m;
    m.set_id("m");
    m.set_material_type(c.kind);
    m.mutable_artifact()->set_name("f");
    m.mutable_artifact()->set_digest("sha256:00");
    m.mutable_artifact()->set_content(c.content);
    // The bytes travel inside the material, so the call below can pass an empty path.
    // RedactedAndPaths shows the counterpart: a material with neither this flag nor content fails
    // when the path is empty.
    m.set_inline_cas(true);
    auto got = GetEvaluableContent(m, "", "");
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      // rfind with position 0 can match at the very start alone, so this is a starts-with test
      // that does not search the rest of the message.
      EXPECT_EQ(got.error().Message().rfind(c.error, 0), 0u) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->rfind(c.want_prefix, 0), 0u) << c.name << ": " << *got;
  }
}

// Build logs, radamsa logs and crash sets, and Dranzer reports reach
// policies in their readers' JSON forms.
TEST(Input, LogsAndCrashReports) {
  using M = wc::CraftingSchema::Material;
  // Each kind has its own reader, so these inputs are plain text instead of JSON. The log with
  // records shows that the "seed" line is left out and the "case" line becomes an element, and an
  // empty log gives an empty list instead of an error.
  struct Case {
    std::string name;
    M::MaterialType kind;
    std::string content;
    std::string want_prefix;  // of the compact input
    std::string error;
  } cases[] = {
      {"empty radamsa log", M::RADAMSA_REPORT, "\n", R"({"elements":[],"quillbeam_metadata":)", ""},
      {"radamsa records", M::RADAMSA_REPORT, "seed: 1\ncase: 2, out: \"x\"\n",
       R"({"elements":[{"case":2,"out":"x"}],"quillbeam_metadata":)", ""},
      {"radamsa refusal", M::RADAMSA_REPORT, "nocolon", "",
       "invalid radamsa -M metadata log: invalid radamsa -M report: invalid radamsa -M pair: "
       "\"nocolon\""},
      {"crash set never read", M::RADAMSA_CRASHES, "\x01not json", R"({"quillbeam_metadata":)", ""},
      {"build log", M::MSBUILD_LOG, "Build started.\nBuild succeeded.\n",
       R"({"diagnostics":[],"logs":[{"format":"msbuild-text",)", ""},
      {"no build log", M::MSBUILD_LOG, "README", "",
       "invalid build log material: no build log found"},
      {"dranzer bundle", M::CERTCC_DRANZER, "Number of COM Objects   3\n",
       R"({"findings":[],"objects":[],"quillbeam_metadata":)", ""},
  };
  for (const auto& c : cases) {
    // Adds the case name to failures inside this iteration, which is why the assertions below do
    // not repeat it.
    SCOPED_TRACE(c.name);
    api::CraftedMaterial m;
    m.set_id("m");
    m.set_material_type(c.kind);
    m.mutable_artifact()->set_name("f");
    m.mutable_artifact()->set_digest("sha256:00");
    m.mutable_artifact()->set_content(c.content);
    m.set_inline_cas(true);
    auto got = GetEvaluableContent(m, "", "");
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      // Compared in full, unlike in Shapes, so the chain of prefixes each layer puts before the
      // message is fixed too.
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->rfind(c.want_prefix, 0), 0u) << *got;
  }
}

// The value read straight from the content is the value the Rego engine
// read from the text input before, and a content refused is refused with
// the same message: where the fast reader and the tree reader might differ.
TEST(Input, ValueIsTheTextRead) {
  using M = wc::CraftingSchema::Material;
  // Wrapped in an object, as in "past the bound", this makes 1001 levels, one more than the depth
  // limit allows.
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  // The cases carry no expected result. What counts is that both readers agree, so a new case
  // needs nothing but a name, a kind and the content.
  struct Case {
    std::string name;
    M::MaterialType kind;
    // The cases with a NUL pass an explicit length, because a std::string built from a plain
    // literal would stop at the first NUL and lose the bytes after it.
    std::string content;
  } cases[] = {
      {"numbers", M::EVIDENCE,
       R"({"i":-0,"f":1.50,"e":1E2,"big":123456789012345678901234567890,"u":18446744073709551615,)"
       R"("tiny":2e-400,"neg":-9223372036854775808})"},
      {"number overflow", M::EVIDENCE, R"({"n":1e400})"},
      {"big integer overflow", M::EVIDENCE, "{\"n\":" + std::string(400, '9') + "}"},
      {"leading zero", M::EVIDENCE, R"({"n":01})"},
      {"top-level leading zero", M::ARTIFACT, "01"},
      {"top-level scalar", M::EVIDENCE, "\"text\""},
      {"escapes and UTF-8", M::EVIDENCE,
       "{\"s\":\"caf\xc3\xa9 \\ud83d\\ude00 \\u0000 \\\" \\/ \\t\",\"\xe2\x82\xac\":1}"},
      {"lone high surrogate", M::EVIDENCE, R"({"s":"\ud800x"})"},
      {"lone low surrogate", M::EVIDENCE, R"({"s":"\udc00"})"},
      {"surrogate in UTF-8", M::EVIDENCE, "{\"s\":\"\xed\xa0\x80\"}"},
      {"past U+10FFFF", M::EVIDENCE, "{\"s\":\"\xf4\x90\x80\x80\"}"},
      {"overlong", M::EVIDENCE, "{\"s\":\"\xc0\xaf\"}"},
      {"invalid byte in a key", M::EVIDENCE, "{\"\xff\":1}"},
      {"control character", M::EVIDENCE, "{\"s\":\"a\nb\"}"},
      {"byte-order mark", M::EVIDENCE, "\xef\xbb\xbf{\"a\":1}"},
      {"broken byte-order mark", M::EVIDENCE, "\xef\xbb{\"a\":1}"},
      {"NUL ends the text", M::EVIDENCE, std::string("{\"a\":1}\0{", 9)},
      {"NUL inside", M::EVIDENCE, std::string("{\"a\":\0}", 7)},
      {"duplicate keys, last wins", M::EVIDENCE, R"({"k":1,"j":[],"k":{"x":2}})"},
      {"own metadata replaced", M::EVIDENCE, R"({"quillbeam_metadata":{"name":"x"},"a":1})"},
      {"array", M::GITLEAKS_JSON, R"([{"b":1,"a":2},[],{}])"},
      {"trailing text", M::EVIDENCE, "{\"a\":1} trailing"},
      {"truncated", M::SBOM_CYCLONEDX_JSON, R"({"components":[{"name":"a"},{"name":"b)"},
      {"truncated after a key", M::EVIDENCE, R"({"a":)"},
      {"empty", M::EVIDENCE, "   "},
      {"artifact not JSON", M::ARTIFACT, "%PDF-1.4"},
      {"artifact truncated", M::ARTIFACT, R"({"a":[1,2)"},
      {"at the bound", M::EVIDENCE,
       "{\"a\":" + std::string(999, '[') + std::string(999, ']') + "}"},
      {"past the bound", M::EVIDENCE, "{\"a\":" + deep + "}"},
      {"artifact past the bound", M::ARTIFACT, deep},
      {"bad literal", M::EVIDENCE, R"({"a":tru})"},
      {"bad escape", M::EVIDENCE, R"({"a":"\x"})"},
  };
  // The descriptor holds the inline bytes only for a material with a digest.
  for (const auto& [c, digest] : [&] {
         // Pairs each case with a digest, then repeats the first case with an empty digest and
         // with one that names no algorithm. The vector is returned by value and is itself the
         // range of the loop, so it lives until the loop ends.
         std::vector<std::pair<Case, std::string>> all;
         for (const auto& c : cases) all.emplace_back(c, "sha256:00");
         all.emplace_back(cases[0], "");
         all.emplace_back(cases[0], "no-algorithm");
         return all;
       }()) {
    SCOPED_TRACE(c.name + " " + digest);
    api::CraftedMaterial m;
    m.set_id("m");
    m.set_material_type(c.kind);
    m.mutable_artifact()->set_name("f");
    m.mutable_artifact()->set_digest(digest);
    m.mutable_artifact()->set_content(c.content);
    m.set_inline_cas(true);
    auto text = GetEvaluableContent(m, "", "");
    auto value = GetEvaluableValue(m, "", "");
    // Both calls must succeed or both must fail. The message is built when they differ, and then
    // prints the error of whichever call failed.
    ASSERT_EQ(text.has_value(), value.has_value())
        << (text ? value.error().Message() : text.error().Message());
    // Both failed, so the messages must be the same and there is no value left to compare.
    if (!text) {
      EXPECT_EQ(value.error().Message(), text.error().Message());
      continue;
    }
    auto read = rego::ParseJson(*text, /*allow_trailing=*/true);
    ASSERT_TRUE(read) << read.error().Message();
    // Comparing the JSON text first prints both sides on a mismatch; the next line then compares
    // the parsed values themselves.
    EXPECT_EQ(value->ToJson(), read->ToJson());
    EXPECT_TRUE(*value == *read);
  }
}

// The same material is evaluated under three conditions: redacted without a sanitized copy,
// redacted with one, and not redacted but without a path. The order matters, as the annotation set
// here is cleared before the last step.
TEST(Input, RedactedAndPaths) {
  api::CraftedMaterial m;
  m.set_id("m");
  m.set_material_type(wc::CraftingSchema::Material::EVIDENCE);
  m.mutable_artifact()->set_name("f");
  m.mutable_artifact()->set_digest("sha256:00");
  (*m.mutable_annotations())["quillbeam.material.redacted"] = "true";
  // The path does not exist, yet the error is about the sanitized copy, so the refusal comes
  // before an attempt to read the file would be reported.
  auto refused = GetEvaluableContent(m, "/nonexistent", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "sanitized content is required to evaluate a redacted material: policies must never "
            "be handed the un-redacted original");
  // The sanitized copy is used; the file at the path is never opened.
  auto ok = GetEvaluableContent(m, "/nonexistent", R"({"s":1})");
  ASSERT_TRUE(ok) << ok.error().Message();
  // Without the annotation the material is an ordinary one again, and the empty path becomes the
  // error.
  m.mutable_annotations()->clear();
  auto no_path = GetEvaluableContent(m, "", "");
  ASSERT_FALSE(no_path);
  EXPECT_EQ(no_path.error().Message(), "artifact path required");
}

// Follows a session file through crafting into evaluation. The file on disk still holds the token
// while the crafted content does not, so evaluation must insist on the latter.
TEST(Input, RedactedSessionNeedsItsRedactedCopy) {
  auto dir = base::TempDir::Create("qb-input-session");
  ASSERT_TRUE(dir);
  // Joined at run time, so the source text does not hold the token in one piece. The same variable
  // is used later to search the policy input for it.
  const std::string token = std::string("gh") + "p_" + "aB3dE6gH9jK2mN5pQ8sT1vW4yZ7bC0eF3hJ6";
  std::string path = (dir->path() / "session.json").string();
  // The stream is a temporary that is destroyed at the end of this statement, which flushes and
  // closes the file before Craft reads it. The raw string is interrupted once to insert the token.
  std::ofstream(path) << R"({"quillbeam.material.evidence.id": "QUILLBEAM_AI_CODING_SESSION",
    "schema": "https://schemas.quillbeam.dev/aicodingsession/0.1/ai-coding-session.schema.json",
    "data": {"schema_version": "v1", "agent": {"name": "claude-code"},
      "session": {"id": "s", "started_at": "2026-01-01T00:00:00Z", "duration_seconds": 1},
      "raw_session": {"main": [{"text": ")" +
                             token + R"("}]}}})";
  api::ContractMaterial cm;
  cm.set_type(wc::CraftingSchema::Material::QUILLBEAM_AI_CODING_SESSION);
  cm.set_name("session");
  auto crafted = materials::Craft({}, cm, path, api::CASBackend{nullptr, 0, "inline"}, nullptr,
                                  base::Logger());
  ASSERT_TRUE(crafted) << crafted.error().Message();
  // The path is valid here, unlike in RedactedAndPaths, and the call must still fail because no
  // sanitized copy is passed.
  auto refused = GetEvaluableContent(crafted->material, path, "");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("sanitized content is required"), std::string::npos);
  auto input = GetEvaluableContent(crafted->material, path, crafted->content);
  ASSERT_TRUE(input) << input.error().Message();
  // Both checks are needed: the missing token alone would also pass if the whole text had been
  // dropped, and the marker shows that it was replaced in place.
  EXPECT_EQ(input->find(token), std::string::npos);
  EXPECT_NE(input->find("[QUILLBEAM_TRACE_REDACTED:github-pat]"), std::string::npos);
}

// DocumentRowOf finds an embedded script in the YAML document although the document indents it.
// The result is the one-based document row of the script's first row, so script row r lies at
// document row want + r - 1.
TEST(Scripts, DocumentRowOfAnEmbeddedScript) {
  const char* kDocument =
      "apiVersion: example/v1\n"
      "kind: Policy\n"
      "metadata:\n"
      "  name: sbom-check\n"
      "spec:\n"
      "  policies:\n"
      "    - kind: SBOM_CYCLONEDX_JSON\n"
      "      embedded: |\n"
      "        package example\n"
      "\n"
      "        violations contains \"x\" if {\n"
      "          to_number(\"a\")\n"
      "        }\n";
  struct Case {
    const char* text;
    // In the first case "package example" is on row 9, which puts to_number, row 4 of the script,
    // on row 12. The second text starts with an extra blank line, so its first row maps to 8. Zero
    // means not found, also when the first line matches but the next does not.
    int want;
  } cases[] = {
      {"package example\n\nviolations contains \"x\" if {\n  to_number(\"a\")\n}\n", 9},
      {"\npackage example\n\nviolations contains \"x\" if {\n", 8},
      {"package other\n", 0},
      {"package example\nsomething else\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(DocumentRowOf(kDocument, c.text), c.want) << c.text;
}

TEST(Scripts, References) {
  struct Case {
    std::string ref, location, want, error;
  } cases[] = {
      {"../x.rego", "file://policies/p.yaml", "",
       "must be a relative path within the policy directory"},
      {"check.rego", "https://h/p/policy.yaml", "https://h/p/check.rego", ""},
      {"check.rego", "http://h/p/policy.yaml", "",
       "relative references are only supported for policies loaded from a file or an https URL"},
      {"file:///etc/passwd", "file://p.yaml", "", "only https:// URLs are supported"},
      {"", "file://p.yaml", "", "empty reference"},
      {"lib/check.rego", "file://policies/p.yaml", "policies/lib/check.rego", ""},
  };
  for (const auto& c : cases) {
    auto got = ResolveScriptLocation(c.ref, c.location);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.ref;
      EXPECT_EQ(got.error().Message(), c.error) << c.ref;
    } else {
      ASSERT_TRUE(got) << c.ref << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
  // The same "../x.rego" as in the table, now through the loader. It must keep the inner reason
  // and put the failing step and the reference in front of it.
  wc::Policy p;
  p.mutable_metadata()->set_name("x");
  auto* e = p.mutable_spec()->add_policies();
  e->set_kind(wc::CraftingSchema::Material::EVIDENCE);
  e->set_ref("../x.rego");
  auto got = LoadPolicyScriptsFromSpec(p, wc::CraftingSchema::Material::EVIDENCE,
                                       "file://policies/p.yaml", nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "failed to load policy script: resolving policy reference: invalid policy script "
            "reference \"../x.rego\": must be a relative path within the policy directory");
}

// A name without ".." can still lead out of the directory through a symbolic link, so ConfineToDir
// has to judge where the link ends and not how the name looks.
TEST(Scripts, SymlinksStayInside) {
  namespace fs = std::filesystem;
  auto d = base::TempDir::Create("qb-scripts");
  ASSERT_TRUE(d.has_value());
  fs::path root = d->path();
  fs::create_directories(root / "policies" / "lib");
  std::ofstream(root / "outside.rego") << "x";
  std::ofstream(root / "policies" / "lib" / "in.rego") << "y";
  // Both links sit directly in the policy directory and have harmless names; this one points one
  // level above it, the next one into its lib folder.
  fs::create_symlink(root / "outside.rego", root / "policies" / "evil.rego");
  fs::create_symlink(root / "policies" / "lib" / "in.rego", root / "policies" / "good.rego");
  std::string dir = (root / "policies").string();
  auto evil = ConfineToDir(dir, "evil.rego");
  ASSERT_FALSE(evil);
  EXPECT_EQ(evil.error().Message(), "must be a path within the policy directory");
  auto good = ConfineToDir(dir, "good.rego");
  ASSERT_TRUE(good) << good.error().Message();
  // Reading through the returned path yields the text of lib/in.rego, which shows that an accepted
  // link still leads to its target.
  EXPECT_EQ(*base::ReadFile(*good), "y");
}

}  // namespace
}  // namespace qb::policies
