#include "materials/readers/document_tree.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "materials/schemavalidators/schemavalidators.h"
#include "peakmem/peak_memory.h"

namespace qb::materials {
namespace {

using jsonschema::Kind;

TEST(DocumentTree, YAMLScalarsFollowTheCoreSchema) {
  const struct Case {
    const char* yaml;
    Kind kind;
    std::string text;  // string value or number text
    bool is_float;
  } cases[] = {
      {"v: abc", Kind::kString, "abc", false},
      {"v: 2001-12-14", Kind::kString, "2001-12-14", false},  // dates stay strings
      {"v: '200'", Kind::kString, "200", false},
      {"v: !!str 12", Kind::kString, "12", false},
      {"v: 200", Kind::kNumber, "200", false},
      {"v: -007", Kind::kNumber, "-7", false},
      {"v: 0x1F", Kind::kNumber, "31", false},
      {"v: 0o17", Kind::kNumber, "15", false},
      {"v: 2.0", Kind::kNumber, "2.0", true},
      {"v: .5", Kind::kNumber, "0.5", true},
      {"v: 1e3", Kind::kNumber, "1e3", true},
      {"v: +1.5E-2", Kind::kNumber, "1.5e-2", true},
      {"v: 184467440737095516160", Kind::kNumber, "184467440737095516160", false},
      {"v: .inf", Kind::kInvalid, ".inf", true},
      {"v: true", Kind::kBoolean, "", false},
      {"v: ~", Kind::kNull, "", false},
      {"v:", Kind::kNull, "", false},
      {"v: yes", Kind::kString, "yes", false},  // YAML 1.1 booleans are strings
      {"v: 1.2.3", Kind::kString, "1.2.3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto tree = DecodeYAML(c.yaml);
    ASSERT_TRUE(tree) << tree.error().Message();
    const TreeValue* v = tree->Value().Member("v");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->kind, c.kind);
    if (c.kind == Kind::kString || c.kind == Kind::kNumber || c.kind == Kind::kInvalid) {
      EXPECT_EQ(v->text, c.text);
    }
    EXPECT_EQ(v->is_float, c.is_float);
  }
}

TEST(DocumentTree, NonStringKeysMarkTheMappingNotJSON) {
  auto tree = DecodeYAML(
      "openapi: 3.0.3\npaths:\n  /a:\n    get:\n      responses:\n        200:\n"
      "          description: ok\n");
  ASSERT_TRUE(tree) << tree.error().Message();
  const jsonschema::Instance root = tree->Root();
  EXPECT_EQ(root.GetKind(), Kind::kObject);
  EXPECT_EQ(ValueAt(root, {"paths", "/a", "get", "responses"}).GetKind(), Kind::kInvalid);
  // Look-ups treat it as absent.
  EXPECT_FALSE(ValueAt(root, {"paths", "/a", "get", "responses", "200"}).Valid());
  auto valid = schemavalidators::ValidateOpenAPI(root);
  ASSERT_FALSE(valid);
  EXPECT_NE(valid.error().Message().find("invalid JSON payload"), std::string::npos);
}

TEST(DocumentTree, AsJSONForPolicies) {
  struct Case {
    std::string name, text;
    std::optional<std::string> want;  // none: the text is JSON and stays as it is
  } cases[] = {
      {"JSON stays", R"({"a": 1.50})", std::nullopt},
      {"YAML in document order", "b: 1\na: [x, 2.50, null, true]\n",
       R"({"b":1,"a":["x",2.50,null,true]})"},
      {"keys that are not strings as their text, the first of a repeated one",
       "responses:\n  200: {description: ok}\n  \"200\": {description: again}\n",
       R"({"responses":{"200":{"description":"ok"}}})"},
      {"infinities and NaN as null", "x: [.inf, -.inf, .nan]\n", R"({"x":[null,null,null]})"},
      {"aliases expanded", "a: &v {k: \"q\\\"\"}\nb: *v\n", R"({"a":{"k":"q\""},"b":{"k":"q\""}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DocumentAsJSON(c.text);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_FALSE(DocumentAsJSON("a: [")) << "neither JSON nor YAML";
}

TEST(DocumentTree, HostileYAMLIsRefusedNotFollowed) {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char level = 'b'; level <= 'j'; ++level) {
    bomb += std::string(1, level) + ": &" + level + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + char(level - 1);
    bomb += "]\n";
  }
  const struct Case {
    const char* name;
    std::string yaml;
  } cases[] = {
      {"alias bomb", bomb},
      {"nested 10^5 deep (flow)", std::string(100000, '[') + std::string(100000, ']')},
      {"nested 3000 deep (block)",
       [] {
         std::string s;
         for (int i = 0; i < 3000; ++i) s += std::string(size_t(i), ' ') + "k:\n";
         return s;
       }()},
      {"invalid UTF-8", "v: \xff\xfe"},
      {"repeated key", "a: 1\na: 2\n"},
      {"not YAML", "a: [1, 2"},
      {"alias inside its own anchor", "a: &x [1, *x]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tree = DecodeYAML(c.yaml);
    ASSERT_FALSE(tree);
    EXPECT_TRUE(tree.error().Message().starts_with("yaml: ")) << tree.error().Message();
  }
  // Aliases within the budget expand into copies.
  auto small = DecodeYAML("base: &b {x: 1}\none: *b\ntwo: *b\n");
  ASSERT_TRUE(small) << small.error().Message();
  EXPECT_EQ(StringAt(small->Root(), {"two", "x"}), "");
  EXPECT_EQ(ValueAt(small->Root(), {"two", "x"}).GetKind(), Kind::kNumber);
  auto scalars = DecodeYAML("a: &s hello\nb: *s\n*s : key\n");
  ASSERT_TRUE(scalars) << scalars.error().Message();
  EXPECT_EQ(StringAt(scalars->Root(), {"b"}), "hello");
  EXPECT_EQ(StringAt(scalars->Root(), {"hello"}), "key");
}

// Flow collections nest at most 100 deep, block collections 1,000: libyaml
// costs each token the depth of the flow collections around it, so 8 MB of
// items in a flow value 999 deep took some 20 s.
TEST(DocumentTree, FlowValuesNestLessDeeplyThanBlocks) {
  const auto flow = [](int depth, std::string_view inside = "1") {
    return std::string(size_t(depth), '[') + std::string(inside) + std::string(size_t(depth), ']');
  };
  const auto block = [](int depth, const std::string& value) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += std::string(size_t(i), ' ') + "k:\n";
    return s + std::string(size_t(depth), ' ') + "v: " + value + "\n";
  };
  std::string items;
  for (int i = 0; i < 250000; ++i) items += "1, ";  // 750 kB
  items += "1";
  const struct Case {
    const char* name;
    std::string yaml;
    std::string error;  // empty: read
  } cases[] = {
      {"flow 100 deep", "v: " + flow(100), ""},
      {"flow 101 deep", "v: " + flow(101),
       "yaml: line 1: flow collections exceed the maximum nesting depth of 100"},
      {"flow mappings 101 deep", "v: " + std::string(101, '{') + "a: 1" + std::string(101, '}'),
       "yaml: line 1: flow collections exceed the maximum nesting depth of 100"},
      {"siblings 100 deep each", "a: " + flow(100) + "\nb: " + flow(100) + "\n", ""},
      {"block 800 deep around flow 100 deep", block(800, flow(100)), ""},
      {"block 800 deep around flow 101 deep", block(800, flow(101)),
       "yaml: line 801: flow collections exceed the maximum nesting depth of 100"},
      {"750 kB of items 999 deep", flow(999, items),
       "yaml: line 1: flow collections exceed the maximum nesting depth of 100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tree = DecodeYAML(c.yaml);
    if (c.error.empty()) {
      EXPECT_TRUE(tree) << tree.error().Message();
    } else {
      ASSERT_FALSE(tree);
      EXPECT_EQ(tree.error().Message(), c.error);
    }
  }
  // JSON is read by the JSON reader, whose nesting limit is its own.
  auto json = DecodeJSONOrYAML(flow(500));
  ASSERT_TRUE(json) << json.error().Message();
}

// A document holds at most 14 nodes per 100 bytes (plus a floor, lowered
// here): real ones hold about 8, while a wide mapping of small nested
// mappings held 32 and its tree took 22 times its size.
TEST(DocumentTree, NodesBoundedByTheDocumentsSize) {
  const auto nested = [](int n) {
    std::string s = "{";
    for (int i = 0; i < n; ++i) s += (i ? ", k" : "k") + std::to_string(i) + ": {a: {b: {c: 1}}}";
    return s + "}";
  };
  const auto spec_like = [](int n) {  // block style, as a real document is written
    std::string s = "paths:\n";
    for (int i = 0; i < n; ++i) {
      s += "  /things" + std::to_string(i) +
           ":\n    get:\n      operationId: getThing\n      responses:\n        '200':\n"
           "          description: The thing asked for\n";
    }
    return s;
  };
  const YAMLLimits no_floor{.max_nodes_floor = 0};
  const std::string wide = nested(20000);
  auto refused = DecodeYAML(wide, no_floor);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            fmt::format("yaml: document holds more than {} nodes, the most for its {} bytes",
                        wide.size() / 100 * 14, wide.size()));
  EXPECT_TRUE(DecodeYAML(wide)) << "within the floor";
  auto spec = DecodeYAML(spec_like(20000), no_floor);
  EXPECT_TRUE(spec) << spec.error().Message();
  // Aliases keep their own budget and message.
  auto aliases = DecodeYAML("a: &a [1, 2, 3, 4, 5, 6, 7, 8]\nb: [*a, *a, *a, *a, *a, *a, *a]\n",
                            {.nodes_per_byte = 0, .min_nodes = 20});
  ASSERT_FALSE(aliases);
  EXPECT_EQ(aliases.error().Message(), "yaml: document expands beyond its size limit (aliases)");

  // Refused before its tree grows past 10 times its size (96 MB unbounded).
  if (peakmem::kInstrumented) GTEST_SKIP() << "a sanitizer's memory is not the code's";
  const std::string big = nested(200000);  // 5.3 MB
  auto peak = peakmem::Measure([&] { (void)DecodeYAML(big, no_floor); });
  ASSERT_TRUE(peak.ok);
  EXPECT_LT(peak.growth_bytes, 10 * big.size()) << big.size() << " bytes";
}

// A one-line flow mapping of many keys is read as events into the tree (the
// parser's own node graph cost gigabytes for tens of megabytes).
TEST(DocumentTree, LongFlowMapping) {
  std::string text = "{";
  for (int i = 0; i < 20000; ++i) text += (i ? ", k" : "k") + std::to_string(i) + ": v";
  text += "}";
  auto tree = DecodeYAML(text);
  ASSERT_TRUE(tree) << tree.error().Message();
  EXPECT_EQ(tree->Root().Size(), 20000u);
  EXPECT_EQ(StringAt(tree->Root(), {"k19999"}), "v");
}

// A large document's events are read twice, the first time to count the
// entries of its large collections: counted or not, a document reads the
// same, and a counted collection is sized once, to its entries.
TEST(DocumentTree, LargeCollectionsCountedFirst) {
  const YAMLLimits counted{.count_from_bytes = 0, .large_entries = 3};
  const struct Case {
    const char* name;
    std::string yaml;
  } cases[] = {
      {"mapping", "{a: 1, b: 2, c: 3, d: 4, e: 5}"},
      {"nested", "- [1, 2, 3, 4, 5]\n- {x: [a, b], y: {p: 1, q: 2, r: 3}, z: [[1, 2, 3], 4]}\n"},
      {"anchored and aliased",
       "base: &b {a: 1, b: 2, c: 3}\nlist: &l [1, 2, 3, 4, 5]\none: *b\ntwo: [*l, *l, *l]\n"},
      {"merged", "base: &b {a: 1, b: 2, c: 3}\nm: {<<: *b, b: 9, x: 1, y: 2, z: 3}\n"},
      {"keys that are not strings", "{1: a, 2: b, '1': c, 3: d, 1: e}"},
      {"repeated key", "a: 1\nb: 2\nc: 3\nd: 4\nb: 6\n"},
      {"a parse failure after large collections", "a: [1, 2, 3, 4]\nb: {x: 1, y: 2, z: 3}\nc: [1,"},
      {"deeper than the limit", std::string(2000, '[') + "1, 2, 3" + std::string(2000, ']')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto once = DecodeYAML(c.yaml);
    auto twice = DecodeYAML(c.yaml, counted);
    ASSERT_EQ(twice.has_value(), once.has_value());
    if (!once) {
      EXPECT_EQ(twice.error().Message(), once.error().Message());
      continue;
    }
    EXPECT_EQ(TreeJSON(twice->Value()), TreeJSON(once->Value()));
  }
  // Grown, these would hold room for 8.
  auto tree = DecodeYAML(
      "{a: [1, 2, 3, 4, 5, 6, 7], b: {x: 1, y: 2, z: 3, w: 4, v: 5}, c: [1], d: 5, e: 6}", counted);
  ASSERT_TRUE(tree) << tree.error().Message();
  TreeValue& root = tree->Value();
  EXPECT_EQ(root.members.capacity(), 5u);
  EXPECT_EQ(root.Member("a")->items.capacity(), 7u);
  EXPECT_EQ(root.Member("b")->members.capacity(), 5u);
}

// Anchors, tags and the parser's failures as the event reader gives them.
TEST(DocumentTree, AnchorsTagsAndParserErrors) {
  auto tree = DecodeYAML("a: &x 1\nb: &x two\nc: *x\nd: 'null'\ne: null\nf: !!str 5\ng: ! 7\n");
  ASSERT_TRUE(tree) << tree.error().Message();
  const jsonschema::Instance root = tree->Root();
  EXPECT_EQ(StringAt(root, {"c"}), "two");  // the latest definition of a name
  EXPECT_EQ(StringAt(root, {"d"}), "null");
  EXPECT_EQ(ValueAt(root, {"e"}).GetKind(), Kind::kNull);
  EXPECT_EQ(StringAt(root, {"f"}), "5");
  EXPECT_EQ(StringAt(root, {"g"}), "7");
  const struct Case {
    std::string yaml, want;
  } cases[] = {
      {"a: *nope\n", "yaml: line 1: unknown anchor 'nope' referenced"},
      {"a: 1\nb: [1, 2\n", "yaml: line 2: did not find expected ',' or ']'"},
      {"a: [", "yaml: line 1: did not find expected node content"},
  };
  for (const auto& c : cases) {
    auto bad = DecodeYAML(c.yaml);
    ASSERT_FALSE(bad) << c.yaml;
    EXPECT_EQ(bad.error().Message(), c.want);
  }
}

// Repeated keys are found when the mapping ends, without a set of every
// key's text beside the members: the first repeat in document order is named.
TEST(DocumentTree, RepeatedKeys) {
  const struct Case {
    std::string yaml, want;
  } cases[] = {
      {"a: 1\nb: 2\nc: 3\nb: 4\na: 5\n", "yaml: line 4: mapping key \"b\" already defined"},
      {"x: {k: 1, j: 2, k: 3}\n", "yaml: line 1: mapping key \"k\" already defined"},
      {"a: 1\n'a': 2\n", "yaml: line 2: mapping key \"a\" already defined"},
  };
  for (const auto& c : cases) {
    auto tree = DecodeYAML(c.yaml);
    ASSERT_FALSE(tree) << c.yaml;
    EXPECT_EQ(tree.error().Message(), c.want);
  }
  // Keys that are not strings are not compared with string keys.
  EXPECT_TRUE(DecodeYAML("1: a\n'1': b\n"));
}

TEST(DocumentTree, MergeKeys) {
  auto tree = DecodeYAML(
      "base: &b {a: 1, b: 2}\nmore: &m {c: 3}\n"
      "one: {<<: *b, b: 9}\ntwo: {<<: [*m, *b]}\n'<<': quoted\n");
  ASSERT_TRUE(tree) << tree.error().Message();
  const jsonschema::Instance root = tree->Root();
  std::string scratch;
  EXPECT_EQ(ValueAt(root, {"one", "a"}).NumberText(scratch), "1");
  EXPECT_EQ(ValueAt(root, {"one", "b"}).NumberText(scratch), "9");  // its own key wins
  EXPECT_FALSE(ValueAt(root, {"one", "<<"}).Valid());
  EXPECT_EQ(ValueAt(root, {"two", "c"}).NumberText(scratch), "3");
  EXPECT_EQ(ValueAt(root, {"two", "a"}).NumberText(scratch), "1");
  EXPECT_EQ(StringAt(root, {"<<"}), "quoted");  // a quoted "<<" is a plain key
  EXPECT_FALSE(DecodeYAML("a: {<<: 5}\n"));
}

TEST(DocumentTree, JSONFirstThenYAML) {
  auto json = DecodeJSONOrYAML(R"({"swagger": 2, "info": {"title": "t"}})");
  ASSERT_TRUE(json);
  const TreeValue* swagger = json->Value().Member("swagger");
  ASSERT_NE(swagger, nullptr);
  EXPECT_TRUE(swagger->is_float);  // every JSON number
  EXPECT_EQ(StringAt(json->Root(), {"info", "title"}), "t");
  // Read in place until a change asks for a tree of its own.
  auto in_place = DecodeJSONOrYAML(R"({"a": {"b": [1, "x"]}})");
  ASSERT_TRUE(in_place);
  ASSERT_NE(in_place->JSON(), nullptr);
  EXPECT_EQ(StringAt(in_place->Root(), {"a", "c"}), "");
  EXPECT_EQ(ValueAt(in_place->Root(), {"a", "b"}).Size(), 2u);
  in_place->Value().Member("a")->members.clear();
  EXPECT_EQ(in_place->JSON(), nullptr);
  EXPECT_EQ(ValueAt(in_place->Root(), {"a"}).Size(), 0u);
  auto yaml = DecodeJSONOrYAML("swagger: 2\n");
  ASSERT_TRUE(yaml);
  EXPECT_FALSE(yaml->Value().Member("swagger")->is_float);
  EXPECT_FALSE(DecodeJSONOrYAML("{\"a\": [1,"));
}

// One flow mapping of many small nested mappings, as an OpenAPI document's
// paths may be written (the policy input of such a document is its JSON
// form): the tree holds no room its small collections do not use, and the
// JSON text is made in one block rather than grown beside the tree.
TEST(DocumentTree, WideFlowMappingOfSmallMappingsStaysWithinItsMemory) {
  if (peakmem::kInstrumented) GTEST_SKIP() << "a sanitizer's memory is not the code's";
  std::string text = "{openapi: 3.0.3, info: {title: Wide, version: '1.0'}, paths: {";
  for (int i = 0; text.size() < (10u << 20); ++i)
    text += fmt::format(
        "{}/things{}: {{get: {{operationId: get{}, summary: s, responses: {{'200': "
        "{{description: ok}}}}}}}}",
        i ? ", " : "", i, i);
  text += "}}";
  auto tree = peakmem::Measure([&] { (void)DecodeYAML(text); });
  auto json = peakmem::Measure([&] { (void)DocumentAsJSON(text); });
  ASSERT_TRUE(tree.ok && json.ok);
  EXPECT_LT(tree.growth_bytes, 10 * text.size()) << text.size() << " bytes";
  // The text is about 1.2 times the document.
  EXPECT_LT(json.growth_bytes, tree.growth_bytes + 2 * text.size()) << text.size() << " bytes";
}

}  // namespace
}  // namespace qb::materials
