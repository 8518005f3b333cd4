/*
 * Compiles small schemas held in string literals, validates documents against them and pins the
 * verdicts, the cause trees and the exact wording of failures. Many tests go through one helper
 * that registers, compiles, parses and validates in a single call, and a second one that turns the
 * resulting status into its tree of causes. Table-driven tests list a schema or value beside the
 * expected outcome, so a new rule is usually one more row. Later tests hold a compiler and schema
 * themselves, to read the compiled form, share it between threads, swap the instance adapter or
 * compare two readers of the same text.
 */
#include "jsonschema/jsonschema.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace jsonschema {
namespace {

// Compiles `schema` as "schema.json" and validates `doc` against it.
base::Status Check(const std::string& schema, const std::string& doc, Options opts = {}) {
  // TRY hands an error back as the status, so a schema that does not compile, a document that does
  // not parse and a failed validation all come out as a false status. Tests that care which one
  // happened look at the message or the cause tree.
  Compiler c(opts);
  TRY(c.AddResource("schema.json", schema));
  Schema s = TRY(c.Compile("schema.json"));
  auto d = TRY(Document::Parse(doc));
  // The root is only a view of the parsed tree; `d` owns that tree and has to live until Validate
  // returns.
  return s.Validate(d->Root());
}

// Gives the cause tree of a failed status, or an empty tree when the status is fine or carries
// another kind of error. Tests therefore check the number of causes before indexing them. The
// result can refer into the status's own error, so callers keep the status in a named variable for
// as long as they read the tree.
const ValidationError& Tree(const base::Status& st) {
  static const ValidationError kNone;
  if (st) return kNone;
  const ValidationError* e = base::As<ValidationError>(st.error());
  return e ? *e : kNone;
}

// A small schema shaped like CycloneDX's (draft-07, definitions by $ref).
const char* kBom = R"({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "$id": "http://example.test/bom.schema.json",
  "type": "object",
  "required": ["bomFormat"],
  "properties": {
    "bomFormat": {"type": "string", "enum": ["CycloneDX"]},
    "version": {"type": "integer"},
    "components": {"type": "array", "items": {"$ref": "#/definitions/component"}, "uniqueItems": true},
    "vulnerabilities": {"type": "array", "items": {"$ref": "#/definitions/vulnerability"}}
  },
  "definitions": {
    "component": {
      "type": "object",
      "required": ["name"],
      "properties": {"name": {"type": "string"}, "version": {"type": "string"}}
    },
    "vulnerability": {
      "type": "object",
      "properties": {"id": {"type": "string"}, "cwes": {"type": "array", "items": {"type": "integer"}}}
    }
  }
})";

// Pins which failures stand directly below the overall one, and in what order. A fault inside an
// array item shows up here as the item's $ref, not as the keyword that failed: for "cwes": "79"
// the root cause is /properties/vulnerabilities/items/$ref.
TEST(CycloneDxShape, RootCauses) {
  struct Case {
    const char* name;
    const char* doc;
    std::vector<std::string> root_causes;  // keyword locations
  };
  // Two faults in different properties stay two root causes. In the last row the absent bomFormat
  // gives /required and the repeated {"name": "a"} gives uniqueItems, with /required first.
  const Case kCases[] = {
      {"duplicate components",
       R"({"bomFormat": "CycloneDX", "components": [{"name": "a"}, {"name": "b"}, {"name": "a"}]})",
       {"/properties/components/uniqueItems"}},
      {"string cwes",
       R"({"bomFormat": "CycloneDX", "vulnerabilities": [{"id": "x", "cwes": "79"}]})",
       {"/properties/vulnerabilities/items/$ref"}},
      {"two failing properties",
       R"({"bomFormat": "SPDX", "version": "1"})",
       {"/properties/bomFormat/enum", "/properties/version/type"}},
      {"missing member and duplicates",
       R"({"components": [{"name": "a"}, {"name": "a"}]})",
       {"/required", "/properties/components/uniqueItems"}},
  };
  for (const Case& c : kCases) {
    base::Status st = Check(kBom, c.doc);
    ASSERT_FALSE(st) << c.name;
    const ValidationError& e = Tree(st);
    std::vector<std::string> got;
    // Only the first level is collected; what lies below each cause is the subject of the next
    // test.
    for (const OutputUnit& u : e.root.causes) got.push_back(u.keyword_location);
    EXPECT_EQ(got, c.root_causes) << c.name << "\n" << st.error().Message();
  }
}

// Follows one failure through a $ref: a node for the reference itself, and below it the keyword
// that failed in the target.
TEST(CycloneDxShape, RefNodeOverTargetFailures) {
  base::Status st =
      Check(kBom, R"({"bomFormat": "CycloneDX", "vulnerabilities": [{"id": "x", "cwes": "79"}]})");
  const ValidationError& e = Tree(st);
  ASSERT_EQ(e.root.causes.size(), 1u);
  const OutputUnit& ref = e.root.causes[0];
  EXPECT_EQ(ref.instance_location, "/vulnerabilities/0");
  // The absolute location starts with the schema's "$id", although Check registered the text as
  // "schema.json".
  EXPECT_EQ(ref.absolute_keyword_location,
            "http://example.test/bom.schema.json#/properties/vulnerabilities/items/$ref");
  ASSERT_EQ(ref.causes.size(), 1u);
  // The two locations part ways after a $ref. The keyword location keeps the path that was walked,
  // through items/$ref, while the absolute one names the place where the keyword is written, under
  // /definitions/vulnerability.
  EXPECT_EQ(ref.causes[0].keyword_location,
            "/properties/vulnerabilities/items/$ref/properties/cwes/type");
  EXPECT_EQ(ref.causes[0].absolute_keyword_location,
            "http://example.test/bom.schema.json#/definitions/vulnerability/properties/cwes/type");
  EXPECT_EQ(ref.causes[0].instance_location, "/vulnerabilities/0/cwes");
  EXPECT_EQ(ref.causes[0].message, "expected array, got string");
}

TEST(CycloneDxShape, SeveralFailuresBelowOneSubschemaBecomeOneNode) {
  // Two failures inside one component: one node at the $ref with both.
  base::Status st = Check(kBom, R"({"bomFormat": "CycloneDX", "components": [{"version": 1}]})");
  const ValidationError& e = Tree(st);
  ASSERT_EQ(e.root.causes.size(), 1u);
  EXPECT_EQ(e.root.causes[0].keyword_location, "/properties/components/items/$ref");
  ASSERT_EQ(e.root.causes[0].causes.size(), 2u);
  EXPECT_EQ(e.root.causes[0].causes[0].message, R"(missing required property "name")");
  // Cuts off the first line, the overall message, and compares the rest word for word. Root causes
  // start at the margin and the causes below them are indented by two spaces.
  EXPECT_EQ(
      TextOutput(e).substr(TextOutput(e).find('\n') + 1),
      "- /components/0 (/properties/components/items/$ref): does not match the schema "
      "\"#/definitions/component\"\n"
      "  - /components/0 (/properties/components/items/$ref/required): missing required "
      "property \"name\"\n"
      "  - /components/0/version (/properties/components/items/$ref/properties/version/type): "
      "expected string, got integer");
}

// A compiler told not to quote values names the rule only: the string that
// failed may be a secret.
TEST(Output, ValuesLeftOutWhenAsked) {
  // The schema names draft-07 so that "format" is asserted under the default mode. Under the
  // default draft, 2020-12, it would be an annotation and the two "at" rows would give no cause.
  const char* schema = R"({"$schema": "http://json-schema.org/draft-07/schema#",
    "properties": {"digest": {"type": "string", "pattern": "^sha256:[a-f0-9]{64}$"},
                   "at": {"type": "string", "format": "date-time"}}})";
  struct Case {
    const char* doc;
    bool quote;
    std::string message;
  } cases[] = {
      {R"({"digest": "tok-5f1e2d"})", true,
       R"("tok-5f1e2d" does not match the pattern "^sha256:[a-f0-9]{64}$")"},
      {R"({"digest": "tok-5f1e2d"})", false,
       R"(does not match the pattern "^sha256:[a-f0-9]{64}$")"},
      {R"({"at": "tok-5f1e2d"})", true, R"("tok-5f1e2d" is not a valid date-time)"},
      {R"({"at": "tok-5f1e2d"})", false, "is not a valid date-time"},
  };
  for (const auto& c : cases) {
    base::Status st = Check(schema, c.doc, Options{.quote_values = c.quote});
    const ValidationError& e = Tree(st);
    ASSERT_EQ(e.root.causes.size(), 1u) << c.doc;
    EXPECT_EQ(e.root.causes[0].message, c.message);
    // Looks through the whole error text, not just the one message: the value has to appear
    // somewhere when quoting is on and nowhere at all when it is off.
    EXPECT_EQ(st.error().Message().find("tok-5f1e2d") != std::string::npos, c.quote);
  }
}

// A document of many unknown members once kept a unit for every member:
// the first 1000 failures stay word for word, the rest are counted by
// keyword location on one line each.
TEST(Output, FailuresPastTheLimitAreCounted) {
  // Both levels forbid unknown members, so failures can be produced at two keyword locations: in
  // the root object and in the single object inside "items".
  const char* schema = R"({"type": "object", "additionalProperties": false,
    "properties": {"items": {"type": "array", "items": {"additionalProperties": false}}}})";
  // Builds a document with `items` unknown members in the array's one object and `members` unknown
  // members in the root, and returns the failure text, empty if it validates. text(2, 1) checks
  // {"items": [{"i0": 0,"i1": 0}],"k0": 0}.
  auto text = [&](int items, int members) {
    std::string d = R"({"items": [{)";
    for (int i = 0; i < items; ++i) d += fmt::format("{}\"i{}\": 0", i ? "," : "", i);
    d += "}]";
    for (int i = 0; i < members; ++i) d += fmt::format(",\"k{}\": 0", i);
    base::Status st = Check(schema, d + "}");
    return st ? std::string() : st.error().Message();
  };
  // 3 + 100000 failures are 100003; the first 1000 are written out, so 99003 are left to count.
  // text(3, 997) has exactly 1000 and thus gives the same written-out part with no counting line.
  EXPECT_EQ(text(3, 100000),
            text(3, 997) + "\n- (/additionalProperties): ... and 99003 more failures here");
  // Here 1002 inner failures use up the limit before the root's own one is kept. Two inner and one
  // root failure remain, each location gets its own line with the root's first, and a count of one
  // takes the singular "failure".
  EXPECT_EQ(text(1002, 1), text(1000, 0) +
                               "\n- (/additionalProperties): ... and 1 more failure here"
                               "\n- (/properties/items/items/additionalProperties): ... and 2 "
                               "more failures here");
}

// Checks the flattened order on a chain of overall failure, $ref and required: the most specific
// cause comes last, where a caller can pick it up with back().
TEST(Output, BasicListEndsWithTheMissingProperty) {
  const char* schema = R"({
    "$ref": "#/$defs/options",
    "$defs": {"options": {"type": "object", "required": ["url"], "properties": {"url": {"type": "string"}}}}
  })";
  base::Status st = Check(schema, R"({"name": "x"})");
  ASSERT_FALSE(st);
  // The list holds pointers into the tree inside `st`, so the status has to outlive it.
  std::vector<const OutputUnit*> list = BasicList(Tree(st));
  ASSERT_EQ(list.size(), 3u);
  // The overall failure belongs to no single keyword, hence its empty location.
  EXPECT_EQ(list[0]->keyword_location, "");
  EXPECT_EQ(list[1]->keyword_location, "/$ref");
  EXPECT_EQ(list.back()->message, R"(missing required property "url")");
  base::Json basic = BasicOutput(Tree(st));
  EXPECT_EQ(basic["errors"].back()["keywordLocation"], "/$ref/required");
  // This schema has no "$id", so its absolute locations use the registered name made absolute
  // against kDefaultBase.
  EXPECT_EQ(basic["errors"].back()["absoluteKeywordLocation"],
            "mem:///schema.json#/$defs/options/required");
}

// Numbers are compared by exact value, never by spelling or after rounding to a double.
TEST(Keywords, Numbers) {
  struct Case {
    const char* schema;
    const char* doc;
    bool valid;
  };
  const Case kCases[] = {
      {R"({"enum": [1]})", "1.0", true},
      {R"({"const": 10})", "1e1", true},
      {R"({"multipleOf": 0.01})", "19.99", true},
      {R"({"multipleOf": 0.01})", "19.991", false},
      {R"({"multipleOf": 0.0001})", "0.0075", true},
      {R"({"type": "integer"})", "5.0", true},
      {R"({"$schema": "http://json-schema.org/draft-04/schema#", "type": "integer"})", "5.0",
       false},
      {R"({"maximum": 18446744073709551615})", "18446744073709551616", false},
      {R"({"minimum": 18446744073709551616})", "18446744073709551615", false},
      {R"({"enum": [98249283749234923498293171823948729348710298301928331]})",
       "98249283749234923498293171823948729348710298301928332", false},
      {R"({"$schema": "http://json-schema.org/draft-04/schema#", "maximum": 3, "exclusiveMaximum": true})",
       "3", false},
      {R"({"exclusiveMaximum": 3})", "2.9999999999999999999", true},
      {R"({"uniqueItems": true})", "[1, 1.0]", false},
      {R"({"uniqueItems": true})", R"([{"a": 1, "b": 2}, {"b": 2, "a": 1}])", false},
      {R"({"uniqueItems": true})", R"([[1], [true]])", true},
      {R"({"maxLength": 2})", R"("\u00e9\u00e9")", true},
      {R"({"maxLength": 1})", R"("\ud83d\ude00")", true},
  };
  for (const Case& c : kCases) {
    base::Status st = Check(c.schema, c.doc);
    EXPECT_EQ(st.has_value(), c.valid)
        << c.schema << " " << c.doc << (st ? "" : "\n" + st.error().Message());
  }
}

// Checks both the verdict and the pair of zero-based indexes that the message names.
TEST(Keywords, UniqueItems) {
  struct Case {
    const char* doc;
    const char* equal;  // the pair named, or nullptr when valid
  };
  // Equality is deep and by value: 1, 1.0 and 1e0 are the same and member order does not matter,
  // but 1 and "1", or {} and [], differ. Where a document has two equal pairs, as ["a", "b", "a",
  // "b"] has (0, 2) and (1, 3), the expected pair follows from the hash order, so a change to the
  // hash function can call for new numbers here while the verdicts stay.
  const Case kCases[] = {
      {R"([{"a": [1]}, {"a": [2]}])", nullptr},  // alike down to the first level only
      {R"([{"a": [1, {"b": 1}]}, {"a": [1, {"b": 1.0}]}])", "items 0 and 1 are equal"},
      {R"([{"n": "x", "d": {"k": 1}}, {"n": "y"}, {"d": {"k": 1e0}, "n": "x"}])",
       "items 0 and 2 are equal"},
      {R"([[1, [2]], [1, [3]], [1, [2.0]]])", "items 0 and 2 are equal"},
      // Of several equal pairs, the one the whole items' hashes order first.
      {R"(["a", "b", "a", "b"])", "items 1 and 3 are equal"},
      {R"(["long-name-1234567", "long-name-7654321", "long-name-1234567", "long-name-7654321"])",
       "items 1 and 3 are equal"},
      {R"([{"n": "long-name-1234567"}, {"n": "long-name-7654321"}, {"n": "long-name-1234567"},
           {"n": "long-name-7654321"}])",
       "items 0 and 2 are equal"},
      {R"([1, "1", true, null, {}, [], [null], {"1": 1}])", nullptr},
      {R"([{"a": {}}, {"a": []}])", nullptr},
  };
  for (const Case& c : kCases) {
    base::Status st = Check(R"({"uniqueItems": true})", c.doc);
    // A row without an expected pair is a row that must validate.
    ASSERT_EQ(st.has_value(), c.equal == nullptr) << c.doc;
    if (c.equal) {
      EXPECT_NE(st.error().Message().find(c.equal), std::string::npos) << c.doc;
    }
  }
}

// Fixes the regex dialect: which classes are ASCII, which are Unicode, and where a match may begin
// and end.
TEST(Keywords, Patterns) {
  struct Case {
    const char* pattern;
    const char* doc;
    bool valid;
  };
  const Case kCases[] = {
      {"\\d", R"("x5y")", true},           // unanchored
      {"^\\d+$", R"("\u0661")", false},    // \d is ASCII
      {"^\\w+$", R"("\u00e9")", false},    // \w is ASCII
      {"^\\s$", R"("\u00a0")", true},      // \s is Unicode
      {"^\\u00e9$", R"("\u00e9")", true},  // \uXXXX
      {"^a$", R"("a\n")", false},          // $ only at the end
      {"^[^]$", R"("x")", true},          {"^\\p{Letter}+$", R"("\u00e9t\u00e9")", true},
  };
  for (const Case& c : kCases) {
    std::string schema = base::Json{{"pattern", c.pattern}}.dump();
    base::Status st = Check(schema, c.doc);
    EXPECT_EQ(st.has_value(), c.valid) << c.pattern << " " << c.doc;
  }
}

// Each schema is refused with a message that says what is wrong and, in some rows, where.
TEST(Compile, Failures) {
  struct Case {
    const char* name;
    const char* schema;
    std::string want;  // part of the message
  };
  const Case kCases[] = {
      {"lookahead", R"j({"pattern": "a(?=b)"})j", "not supported"},
      {"back-reference", R"({"properties": {"a": {"pattern": "(a)\\1"}}})",
       "/properties/a/pattern"},
      {"ref to nothing", R"({"properties": {"a": {"$ref": "other.json#/x"}}})",
       R"(#/properties/a/$ref: cannot resolve "other.json#/x": no schema is registered as "mem:///other.json")"},
      {"missing pointer", R"({"$ref": "#/definitions/none"})", "does not exist"},
      {"unknown $schema", R"({"$schema": "http://example.test/meta", "type": "string"})",
       R"(unknown $schema "http://example.test/meta")"},
      {"not JSON", R"({"type": )", "invalid JSON at line 1"},
      {"bad type name", R"({"type": "text"})", R"(unknown type "text")"},
  };
  for (const Case& c : kCases) {
    // The document does not matter here: the failure comes before it is parsed.
    base::Status st = Check(c.schema, "null");
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().Message().find(c.want), std::string::npos)
        << c.name << ": " << st.error().Message();
  }
}

// Guards against input that could exhaust the stack or run without end.
TEST(Compile, BoundedWork) {
  // A $ref cycle that reads nothing stops with a failure.
  base::Status st = Check(
      R"({"$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"$ref": "#/$defs/a"}}, "$ref": "#/$defs/a"})",
      "1");
  // "a" refers to "b" and "b" back to "a" without ever stepping into the instance, so following
  // them would never finish.
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("cyclic $ref without progress"), std::string::npos);

  // Deep instances and schemas are refused, not recursed into.
  std::string deep(100000, '[');
  // 100000 levels against the default limit of 1000: the reader has to give up with an error
  // before its depth becomes a problem.
  deep += std::string(100000, ']');
  auto d = Document::Parse(deep);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().Message().find("nesting too deep"), std::string::npos);
  base::Status s = Check(std::string(100000, '{'), "1");
  EXPECT_FALSE(s);

  // A recursive schema over an instance as deep as the reader allows.
  std::string nested;
  // 999 levels stay just inside the default limit of 1000. Each level goes through "items" and the
  // $ref back to the root, so evaluation nests along with the instance and still has to succeed.
  for (int i = 0; i < 999; ++i) nested += "[";
  for (int i = 0; i < 999; ++i) nested += "]";
  EXPECT_TRUE(Check(R"({"items": {"$ref": "#"}})", nested));

  // A huge enum is a hash lookup.
  std::string big = "{\"enum\": [";
  // Builds the strings "0" to "29999", with a comma before every one but the first.
  for (int i = 0; i < 30000; ++i) big += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  big += "]}";
  EXPECT_TRUE(Check(big, R"("29999")"));
  // "30000" is the first value past the end of the list.
  EXPECT_FALSE(Check(big, R"("30000")"));
  // The number 5 is not the string "5", which is in the list. The message then gives the number of
  // allowed values rather than listing them all.
  base::Status en = Check(big, "5");
  ASSERT_FALSE(en);
  EXPECT_EQ(Tree(en).root.causes[0].message, "value is not one of the 30000 allowed values");
}

TEST(Formats, ByDraftAndOption) {
  struct Case {
    const char* schema;
    FormatMode mode;
    bool valid;
  };
  // The instance is always "yesterday", which is no date-time, so a true row means that the format
  // was not enforced. An unknown format name passes even under kAssert.
  const Case kCases[] = {
      {R"({"$schema": "http://json-schema.org/draft-07/schema#", "format": "date-time"})",
       FormatMode::kByDraft, false},
      {R"({"$schema": "http://json-schema.org/draft-04/schema#", "format": "date-time"})",
       FormatMode::kByDraft, false},
      {R"({"format": "date-time"})", FormatMode::kByDraft, true},  // 2020-12: annotation
      {R"({"format": "date-time"})", FormatMode::kAssert, false},
      {R"({"$schema": "http://json-schema.org/draft-07/schema#", "format": "date-time"})",
       FormatMode::kAnnotate, true},
      {R"({"format": "no-such-format"})", FormatMode::kAssert, true},
  };
  for (const Case& c : kCases) {
    Options o;
    o.format = c.mode;
    EXPECT_EQ(Check(c.schema, R"("yesterday")", o).has_value(), c.valid) << c.schema;
  }
}

// Samples of each format's edges, mostly an accepted value next to a refused one.
TEST(Formats, Values) {
  struct Case {
    const char* format;
    const char* value;
    bool valid;
  };
  // A leap second is accepted at 23:59:60Z but not at 22:59:60Z. 2024 has a 29 February and 2023
  // has none. P1Y2D is refused because it skips the months between years and days. In a JSON
  // Pointer only ~0 and ~1 are escapes, so ~2 is refused. (?=a) passes as a "regex" value although
  // "pattern" refuses lookahead: the format asks whether the text is a regex, not whether this
  // library can run it.
  const Case kCases[] = {
      {"date-time", "1998-12-31T23:59:60Z", true},
      {"date-time", "1998-12-31T22:59:60Z", false},
      {"date", "2024-02-29", true},
      {"date", "2023-02-29", false},
      {"duration", "P1Y2M3DT4H5M6S", true},
      {"duration", "P1Y2D", false},
      {"ipv4", "127.0.0.1", true},
      {"ipv4", "127.0.0.01", false},
      {"ipv6", "::ffff:1.2.3.4", true},
      {"ipv6", "1::2::3", false},
      {"uri", "https://example.test/a?b#c", true},
      {"uri", "/relative", false},
      {"uri-reference", "/relative", true},
      {"iri", "http://\u00e9.test/", true},
      {"email", "joe.bloggs@example.com", true},
      {"email", "te..st@example.com", false},
      {"hostname", "xn--9n2bp8q.xn--9t4b11yi5a", true},
      {"hostname", "-a.test", false},
      {"uuid", "2eb8aa08-aa98-11ea-b4aa-73b441d16380", true},
      {"uuid", "2eb8aa08aa98", false},
      {"json-pointer", "/a~1b", true},
      {"json-pointer", "/a~2", false},
      {"relative-json-pointer", "0#", true},
      {"regex", "(?=a)", true},
      {"regex", "\\a", false},
      {"uri-template", "{a,,b}", false},
  };
  Options o;
  // The schemas below name no draft and fall to 2020-12, where "format" would otherwise only
  // annotate.
  o.format = FormatMode::kAssert;
  for (const Case& c : kCases) {
    std::string schema = base::Json{{"format", c.format}}.dump();
    std::string doc = base::Json(c.value).dump();
    EXPECT_EQ(Check(schema, doc, o).has_value(), c.valid) << c.format << " " << c.value;
  }
}

TEST(Resources, RegisteredMetaSchemaWinsAndVocabulariesDecide) {
  Compiler c;
  // A custom meta-schema without the validation vocabulary: "minimum" is
  // not a keyword for schemas that name it.
  ASSERT_TRUE(c.AddResource("http://example.test/meta", R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "$id": "http://example.test/meta",
    "$vocabulary": {"https://json-schema.org/draft/2020-12/vocab/core": true,
                    "https://json-schema.org/draft/2020-12/vocab/applicator": true}
  })"));
  ASSERT_TRUE(c.AddResource("s.json", R"({"$schema": "http://example.test/meta", "minimum": 10,
                                          "properties": {"a": false}})"));
  Schema s = *c.Compile("s.json");
  // 1 is below the minimum of 10 and still passes, since "minimum" belongs to a vocabulary this
  // meta-schema does not list.
  EXPECT_TRUE(s.Validate((*Document::Parse("1"))->Root()));
  // "properties" comes from the applicator vocabulary, which is listed, so it still applies: the
  // false schema refuses any value of "a".
  EXPECT_FALSE(s.Validate((*Document::Parse(R"({"a": 1})"))->Root()));

  // Our own text under a meta-schema's URI replaces the built-in one.
  Compiler d;
  // Registered without a trailing "#" and referred to with one; an empty fragment names the same
  // resource.
  ASSERT_TRUE(d.AddResource("http://json-schema.org/draft-07/schema", R"({"type": "string"})"));
  ASSERT_TRUE(d.AddResource("x.json", R"({"$ref": "http://json-schema.org/draft-07/schema#"})"));
  Schema t = *d.Compile("x.json");
  // {} fails only because the replacement wants a string. The built-in draft-07 meta-schema would
  // accept it.
  EXPECT_FALSE(t.Validate((*Document::Parse("{}"))->Root()));

  // The built-in one otherwise: the draft-04 meta-schema wants a unique,
  // non-empty "enum".
  Compiler e;
  ASSERT_TRUE(e.AddResource("y.json", R"({"$ref": "http://json-schema.org/draft-04/schema#"})"));
  Schema u = *e.Compile("y.json");
  EXPECT_FALSE(u.Validate((*Document::Parse(R"({"enum": []})"))->Root()));
  EXPECT_FALSE(u.Validate((*Document::Parse(R"({"enum": [1, 1]})"))->Root()));
  EXPECT_TRUE(u.Validate((*Document::Parse(R"({"id": "not a uri"})"))->Root()));
}

// Validates a base::Json tree in place through the adapter instead of a parsed text.
TEST(Instances, JsonAdapter) {
  Compiler c;
  ASSERT_TRUE(c.AddResource(
      "s.json", R"({"type": "object", "properties": {"n": {"type": "integer", "maximum": 3}},
                                          "additionalProperties": {"type": "string"}})"));
  Schema s = *c.Compile("s.json");
  // The view does not own the tree. The temporary lives until the end of the full expression,
  // which is just long enough for Validate.
  EXPECT_TRUE(s.Validate(FromJson(base::Json{{"n", 3}, {"x", "y"}})));
  base::Status bad = s.Validate(FromJson(base::Json{{"n", 4.0}, {"x", 1}}));
  ASSERT_FALSE(bad);
  // 4.0 counts as an integer, so "n" fails for exceeding 3, not for its type; "x" is the second
  // cause, through additionalProperties.
  ASSERT_EQ(Tree(bad).root.causes.size(), 2u);
  EXPECT_EQ(Tree(bad).root.causes[1].message, R"(expected string, got integer)");
  // A value that is not JSON, even where no keyword looks.
  base::Status nan = s.Validate(FromJson(base::Json{{"z", {{"deep", std::nan("")}}}}));
  ASSERT_FALSE(nan);
  // "z" holds an object where a string is wanted, which would be an ordinary validation failure,
  // but the NaN below it takes precedence and the whole tree is refused.
  EXPECT_NE(base::As<InvalidJsonError>(nan.error()), nullptr);
  EXPECT_EQ(nan.error().Message(), "invalid JSON payload");
}

// A compact text of what an instance reads as, for comparing readers.
std::string Dump(Instance v) {
  // Recurses through arrays and objects and writes no spaces. Members appear in the order they are
  // read, repeated names included, so two dumps are equal only if both readers kept the same
  // members in the same order.
  switch (v.GetKind()) {
    case Kind::kNull:
      return "null";
    case Kind::kBoolean:
      return v.Boolean() ? "true" : "false";
    case Kind::kNumber: {
      std::string scratch;
      // The view may point into `scratch`, so it is copied before that string goes away.
      return std::string(v.NumberText(scratch));
    }
    case Kind::kString:
      // Dumping through base::Json quotes and escapes the string, so its content cannot be
      // mistaken for structure.
      return base::Json(std::string(v.String())).dump();
    case Kind::kArray: {
      std::string out = "[";
      for (size_t i = 0; i < v.Size(); ++i) out += (i ? "," : "") + Dump(v.Item(i));
      return out + "]";
    }
    case Kind::kObject: {
      std::string out = "{";
      for (size_t i = 0; i < v.Size(); ++i) {
        out += (i ? "," : "") + base::Json(std::string(v.Key(i))).dump() + ":" + Dump(v.Member(i));
      }
      return out + "}";
    }
    case Kind::kInvalid:
      break;
  }
  return "invalid";
}

// The outline reader keeps what lies outside its hollow locations exactly
// as Parse reads it, and refuses what Parse refuses with the same error,
// wherever in the text the fault lies.
TEST(Instances, OutlineReadsAsParseWithoutTheHollowValues) {
  struct Case {
    const char* text;
    std::vector<std::string_view> hollow;
    const char* want;
  } cases[] = {
      {R"({"d": {"raw": {"main": [1, {"x": [2]}], "sub": {"k": "v"}, "s": "t"}, "n": 1.50}})",
       {"/d/raw/*"},
       R"({"d":{"raw":{"main":[],"sub":{},"s":"t"},"n":1.50}})"},
      {R"({"d": {"raw": [1, 2]}, "e": [3]})", {"/d/raw"}, R"({"d":{"raw":[]},"e":[3]})"},
      {R"([[1, [2]], [3], {"a": 4}])", {"/*/1"}, R"([[1,[]],[3],{"a":4}])"},
      {R"([[1], [2], [3]])", {"/1"}, R"([[1],[],[3]])"},
      {R"({"a/b": [1], "m~n": [2], "c": [3]})",
       {"/a~1b", "/m~0n"},
       R"({"a/b":[],"m~n":[],"c":[3]})"},
      {R"({"a": [1]})", {""}, "{}"},
      {R"({"a": "x", "a": [1], "b": "\u00e9\n"})", {"/a"}, R"({"a":[],"b":"é\n"})"},
      {R"({"a": {"b": 1}})", {"/z/*", "/a/b/c"}, R"({"a":{"b":1}})"},
      {"\xEF\xBB\xBF {\"a\": [true, false, null]} ", {}, R"({"a":[true,false,null]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    auto outline = Document::ParseOutline(text, {}, c.hollow);
    ASSERT_TRUE(outline) << outline.error().Message();
    // The outline holds copies: the text may go.
    text.assign(text.size(), 'x');
    std::string got = Dump((*outline)->Root());
    EXPECT_EQ(got, c.want);
    // With nothing hollow the outline has to read exactly like the full parse, here including the
    // skipped byte order mark.
    if (c.hollow.empty()) {
      EXPECT_EQ(got, Dump((*Document::Parse(c.text))->Root()));
    }
  }

  const std::vector<std::string_view> hollow = {"/d/raw/*"};
  const std::string deep = std::string(20, '[') + std::string(20, ']');
  // Most faults lie inside "main", whose content the outline throws away, so a reader that merely
  // skipped to the closing bracket would miss them. The two rows with hex escapes hold raw bytes:
  // a control character inside a string, and 0xc3 followed by 0x28, which is not valid UTF-8.
  const char* bad[] = {
      R"({"d": {"raw": {"main": [1, 2,]}}})",
      R"({"d": {"raw": {"main": [{"a" 1}]}}})",
      "{\"d\": {\"raw\": {\"main\": [\"\x01\"]}}}",
      "{\"d\": {\"raw\": {\"main\": [\"\xc3\x28\"]}}}",
      R"({"d": {"raw": {"main": ["\q"]}}})",
      R"({"d": {"raw": {"main": ["\u12"]}}})",
      R"({"d": {"raw": {"main": [01.]}}})",
      R"({"d": {"raw": {"main": [1e]}}})",
      R"({"d": {"raw": {"main": [tru]}}})",
      R"({"d": {"raw": {"main": ["open]}}})",
      R"({"d": {"raw": {"main": [1]}}} x)",
      R"({"d": {"raw": {"main": [1])",
      R"({"d": 1,})",
      "",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    auto whole = Document::Parse(text);
    auto outline = Document::ParseOutline(text, {}, hollow);
    ASSERT_FALSE(whole);
    ASSERT_FALSE(outline);
    // Comparing the full messages also ties the outline to any position that Parse reports.
    EXPECT_EQ(outline.error().Message(), whole.error().Message());
  }
  // The depth is counted through hollow values too.
  std::string nested = R"({"d": {"raw": {"main": )" + deep + "}}}";
  // Three objects and 20 arrays make 23 levels, past the limit of 16. The arrays lie in the hollow
  // value, which keeps none of them.
  auto whole = Document::Parse(nested, {.max_depth = 16});
  auto outline = Document::ParseOutline(nested, {.max_depth = 16}, hollow);
  ASSERT_FALSE(whole);
  ASSERT_FALSE(outline);
  EXPECT_EQ(outline.error().Message(), whole.error().Message());
  EXPECT_NE(outline.error().Message().find("nesting too deep"), std::string::npos);
}

// Reads a compiled schema back through SchemaNode, as a caller that builds something from a schema
// would.
TEST(Reading, CompiledSchema) {
  Compiler c;
  ASSERT_TRUE(c.AddResource("schema.json", R"({
    "$ref": "#/$defs/opts",
    "$defs": {
      "opts": {
        "allOf": [{"properties": {"server": {"type": "object", "properties": {"host": {"type": "string"}}}}}],
        "required": ["url"],
        "properties": {
          "url": {"type": ["string", "null"], "format": "uri", "description": "Where"},
          "timeout": {"type": "number", "default": 30.0},
          "tags": {"type": "array", "default": [1, "a"]},
          "self": {"$ref": "#/$defs/opts"}
        }
      }
    }
  })"));
  Schema s = *c.Compile("schema.json");
  SchemaNode root = s.Root();
  ASSERT_TRUE(root.Ref());
  SchemaNode opts = *root.Ref();
  EXPECT_EQ(opts.Required(), std::vector<std::string>{"url"});
  ASSERT_EQ(opts.AllOf().size(), 1u);
  // "server" is found through AllOf only; the count of four below shows that Properties does not
  // merge in the members of allOf branches.
  EXPECT_EQ(opts.AllOf()[0].Properties()[0].first, "server");
  auto props = opts.Properties();
  // Properties come in written order, which the indexes below depend on: url, timeout, tags, self.
  ASSERT_EQ(props.size(), 4u);
  EXPECT_EQ(props[0].second.Types(), (std::vector<std::string>{"string", "null"}));
  EXPECT_EQ(props[0].second.Format(), "uri");
  EXPECT_EQ(props[0].second.Description(), "Where");
  // The default keeps its number text, so 30.0 does not become 30. An array default is written
  // without the space after the comma.
  EXPECT_EQ(props[1].second.Default(), "30.0");
  EXPECT_EQ(props[2].second.Default(), R"([1,"a"])");
  // "url" has no "default", which reads as an empty optional and not as an empty text.
  EXPECT_FALSE(props[0].second.Default());
  // A cycle keeps one identity.
  EXPECT_EQ(props[3].second.Ref()->Id(), opts.Id());
}

// One compiled schema is used by four threads at once without a lock, on a document that passes
// and one that fails.
TEST(Schemas, SharedByThreads) {
  Compiler c;
  // The text carries its own "$id", yet it can still be compiled under the name it was registered
  // with.
  ASSERT_TRUE(c.AddResource("bom.json", kBom));
  Schema s = *c.Compile("bom.json");
  auto good = *Document::Parse(R"({"bomFormat": "CycloneDX", "components": [{"name": "a"}]})");
  auto bad = *Document::Parse(R"({"bomFormat": "CycloneDX", "components": [{"name": 1}]})");
  std::vector<std::thread> threads;
  // Each thread counts in its own slot, so the counters need no lock; they are read only after the
  // joins.
  std::vector<int> failures(4);
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (!s.Validate(good->Root())) ++failures[t];
        if (s.Validate(bad->Root())) ++failures[t];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

// The verdict of a long array's items checked in chunks on several threads
// is that of the walk in order: the same failure texts, and "invalid JSON
// payload" only where the walk in order meets a value outside JSON before
// it stops.
TEST(Schemas, LongArraysCheckedOnThreadsGiveTheOneThreadVerdict) {
  // The "x" rule accepts any JSON value through its true branch, but it makes the validator look
  // at "x", so a value outside JSON there is met during the walk.
  const std::string schema = R"({
    "type": "array", "uniqueItems": true,
    "items": {"type": "object", "required": ["name"],
              "properties": {"name": {"type": "string"},
                             "x": {"anyOf": [{"type": "string"}, true]}}}})";
  auto compile = [&](int threads) {
    Compiler c(Options{.threads = threads});
    EXPECT_TRUE(c.AddResource("schema.json", schema));
    return *c.Compile("schema.json");
  };
  // The same schema compiled twice, for one thread as the reference and for four.
  const Schema one = compile(1), many = compile(4);
  constexpr int kItems = 9000;
  struct Case {
    const char* name;
    std::vector<int> unnamed;  // items without a name
    int duplicate = -1;        // an item equal to the first
    int binary = -1;           // an item whose "x" is no JSON value
  };
  // The rows give unnamed, duplicate and binary in that order, with -1 for none. They move the
  // first failure, an equal pair and a value outside JSON before and after each other, near and
  // far apart, since the chunks may finish in any order. What is compared is the agreement of both
  // schemas; the expected verdict itself is not spelled out.
  const Case cases[] = {
      {"all valid", {}},
      {"first item fails", {0}},
      {"last item fails", {kItems - 1}},
      {"failures in two chunks", {1500, 4200, 8999}},
      {"failure in the chunk before the last", {7800}},
      {"equal items far apart", {}, 8000},
      {"a failure before a duplicate", {5000}, 6000},
      {"a value outside JSON after the first failure", {1023}, -1, 1024},
      {"a value outside JSON chunks after the first failure", {100}, -1, 4500},
      {"a value outside JSON before the first failure", {4500}, -1, 100},
      {"a value outside JSON and no failure", {}, -1, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Json doc = base::Json::array();
    for (int i = 0; i < kItems; ++i) {
      base::Json item = {{"name", fmt::format("c{}", i)}};
      // Names differ by index, so items are distinct by default. Removing the name leaves {}, so
      // the row with three unnamed items also holds equal items.
      if (std::find(c.unnamed.begin(), c.unnamed.end(), i) != c.unnamed.end()) item.erase("name");
      // Copies the first item, which must already be in the array, so `duplicate` has to be above
      // 0.
      if (i == c.duplicate) item = doc[0];
      // Set last, so neither of the two steps above can undo it. A binary value has no JSON form
      // and reads as kInvalid.
      if (i == c.binary) item["x"] = base::Json::binary({1, 2});
      doc.push_back(std::move(item));
    }
    // An adapter that does not refuse the tree up front, as the Rego
    // values' view does not.
    InstanceOps ops = *FromJson(doc).Ops();
    // With the up-front check gone, the value outside JSON is found only when the walk reaches its
    // item, which is what makes the order of the checks matter.
    ops.all_json = nullptr;
    // The instance keeps a pointer to the local table and one into `doc`, so both have to stay
    // alive through the two validations.
    const Instance root(&ops, FromJson(doc).Node());
    const base::Status a = one.Validate(root), b = many.Validate(root);
    ASSERT_EQ(bool(a), bool(b));
    if (!a) {
      // Equal texts mean the same causes in the same order, or "invalid JSON payload" from both.
      EXPECT_EQ(a.error().Message(), b.error().Message());
    }
  }
}

}  // namespace
}  // namespace jsonschema
