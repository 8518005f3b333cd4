// Constructs where the engine once gave another answer than the reference
// engine, each with the reference's answer: built-ins, rules and parsing.
#include <gtest/gtest.h>

#include "rego/json.h"
#include "rego/policy.h"

namespace rego {
namespace {

struct RefCase {
  const char* name;
  const char* module;  // "" for a query alone
  const char* query;
  const char* want;  // the first expression's value; "" for undefined; "error: text"
  const char* input = "{}";
  bool strict = false;
  bool v0 = false;        // the module is in the older syntax
  const char* more = "";  // more modules, when the case needs them, apart by "---" lines
  const char* data = "";  // the base documents, when the case needs them
};

void RunCase(const RefCase& c) {
  SCOPED_TRACE(c.name);
  std::vector<Module> modules;
  if (*c.module) {
    ParseOptions po;
    if (c.v0) po.version = RegoVersion::kV0;
    auto m = ParseModule("ref.rego", c.module, po);
    if (!m) {
      std::string want = c.want;
      ASSERT_EQ(want.rfind("error: ", 0), 0u) << m.error().Message();
      EXPECT_NE(m.error().Message().find(want.substr(7)), std::string::npos) << m.error().Message();
      return;
    }
    modules.push_back(std::move(*m));
  }
  for (std::string_view rest = c.more; !rest.empty();) {
    size_t cut = rest.find("---\n");
    auto m = ParseModule("more.rego", std::string(rest.substr(0, cut)));
    ASSERT_TRUE(m) << m.error().Message();
    modules.push_back(std::move(*m));
    rest = cut == std::string_view::npos ? "" : rest.substr(cut + 4);
  }
  auto p = Policy::Compile(std::move(modules));
  if (!p) {
    std::string want = c.want;
    ASSERT_EQ(want.rfind("error: ", 0), 0u) << p.error().Message();
    EXPECT_NE(p.error().Message().find(want.substr(7)), std::string::npos) << p.error().Message();
    return;
  }
  EvalOptions o;
  o.input = *ParseJson(c.input);
  if (*c.data) o.data = *ParseJson(c.data);
  o.strict_builtin_errors = c.strict;
  auto rows = (*p)->Query(c.query, o);
  std::string want = c.want;
  if (want.rfind("error: ", 0) == 0) {
    ASSERT_FALSE(rows) << rows->size();
    EXPECT_NE(rows.error().Message().find(want.substr(7)), std::string::npos)
        << rows.error().Message();
    return;
  }
  ASSERT_TRUE(rows) << rows.error().Message();
  if (want.empty()) {
    EXPECT_TRUE(rows->empty()) << rows->at(0).expressions[0].value.ToString();
    return;
  }
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->at(0).expressions[0].value.ToString(), want);
}

TEST(Reference, Builtins) {
  const RefCase cases[] = {
      // Go maps case one character at a time: no final sigma, no ß to SS.
      {"lower and upper", "", R"x([lower("ΣΑΣ ΟΔΟΣ"), upper("ςσß"), lower("ẞΩK"), upper("ǰა")])x",
       R"x(["σασ οδοσ", "ΣΣß", "ßωk", "ǰᲐ"])x"},
      {"sprintf %q of an integer quotes the character it codes", "",
       R"x(sprintf("%q|%q|%q|%q", [1, 65, "a", 1.5]))x",
       R"x("'\\x01'|'A'|\"a\"|%!q(float64=1.5)")x"},
      {"indexof counts code points", "",
       R"x([indexof("héllo wörld", "w"), indexof("😀abc", "b"), indexof_n("ääaä", "ä")])x",
       "[6, 2, [0, 1, 3]]"},
      {"sprintf integer verbs", "",
       R"x(sprintf("%b %o %x %X %O|%#b %#o %#x %#X|%x %+d", [5, 8, 255, 255, 8, 5, 8, 255, 255, -255, 3]))x",
       R"x("101 10 ff FF 0o10|0b101 010 0xff 0XFF|-ff +3")x"},
      {"sprintf big integers", "", R"x(sprintf("%x %b", [123456789012345678901234567890, 4]))x",
       R"x("18ee90ff6c373e0ee4e3f0ad2 100")x"},
      {"sprintf float verbs", "",
       R"x(sprintf("%e %E %x %X %b %.2x %o", [1234.5678, 0.000123, 1.5, 1.0, 2.5, 3.14159, 1.5]))x",
       R"x("1.234568e+03 1.230000E-04 0x1.8p+00 0X1P+00 5629499534213120p-51 0x1.92p+01 %!o(float64=1.5)")x"},
      // Integers reach Go's fmt as int, which has no float verbs.
      {"sprintf float verbs of integers", "", R"x(sprintf("%e|%f|%e", [1, 2, "s"]))x",
       R"x("%!e(int=1)|%!f(int=2)|%!e(string=s)")x"},
      {"sprintf hex of text", "", R"x(sprintf("%x|%#x|%X", ["hi", "hi", true]))x",
       R"x("6869|0x6869|74727565")x"},
      {"time.format without a layout", "",
       "[time.format(1707133537015778000), time.format(1707133537000000000), "
       "time.format(1707133537100000000), time.format([1707133537015778000, \"Europe/Berlin\"])]",
       R"x(["2024-02-05T11:45:37.015778Z", "2024-02-05T11:45:37Z", "2024-02-05T11:45:37.1Z", "2024-02-05T12:45:37.015778+01:00"])x"},
      {"units exact past 2^53", "",
       R"x([units.parse("9007199254740993"), units.parse_bytes("9007199254740993"), units.parse("10E"), units.parse_bytes("8EiB")])x",
       "[9007199254740993, 9007199254740993, 10000000000000000000, 9223372036854775808]"},
      {"uuid.parse of versions 3 and 5", "",
       R"x([uuid.parse("6fa459ea-ee8a-3ca4-894e-db77e160355e"), uuid.parse("886313e1-3b8a-5372-9b90-0c9aee199e5d")])x",
       R"x([{"variant": "RFC4122", "version": 3}, {"variant": "RFC4122", "version": 5}])x"},
      {"json.patch replaces a set member", "",
       R"x(json.patch({"a": {"x", "y"}}, [{"op": "replace", "path": "/a/x", "value": "z"}]))x",
       R"x({"a": {"y", "z"}})x"},
      {"json.patch: / names the empty key", "",
       R"x([json.patch({}, [{"op": "add", "path": "/", "value": 1}]), json.patch({"": 2}, [{"op": "test", "path": "/", "value": 2}])])x",
       R"x([{"": 1}, {"": 2}])x"},
      {"json.patch: an index with a leading zero names nothing", "",
       R"x(json.patch(["a", "b"], [{"op": "test", "path": "/01", "value": "b"}]))x", ""},
      {"json.patch: an index in exponent form names nothing", "",
       R"x(json.patch([1, 2], [{"op": "remove", "path": "/1e0"}]))x", ""},
      {"json.patch: removing the root leaves nothing to add to", "",
       R"x(json.patch({"a": 1}, [{"op": "remove", "path": ""}, {"op": "add", "path": "/b", "value": 2}]))x",
       ""},
      {"json.patch: an add at the root after removing the root", "",
       R"x(json.patch({"a": 1}, [{"op": "remove", "path": ""}, {"op": "add", "path": "", "value": {"b": 2}}]))x",
       R"x({"b": 2})x"},
      {"json.patch: removing the root alone leaves nothing", "",
       R"x(json.patch({"a": 1}, [{"op": "remove", "path": ""}]))x", ""},
      {"json.filter over nested arrays", "",
       R"x([json.filter({"a": [[1, 2], [3, 4]]}, ["a/1/0"]), json.filter({"a": [{"b": 1, "c": 2}, {"b": 3}]}, ["a/1/b"]), json.filter({"a": {"b": [1, [2, 3]]}}, ["a/b/1/1"])])x",
       R"x([{"a": [[3]]}, {"a": [{"b": 3}]}, {"a": {"b": [[3]]}}])x"},
      {"json.filter names array items by strings only", "",
       R"x([json.filter({"a": [[1, 2], {"b": 1}]}, [["a", 1]]), json.filter({"a": [[1, 2], {"b": 1}]}, [["a", "1"]]), json.filter({"a": {1, {"x"}}}, [["a", 1]])])x",
       R"x([{"a": []}, {"a": [{"b": 1}]}, {"a": {1}}])x"},
      {"json.filter keeps a scalar a path runs past", "",
       R"x(json.filter({"a": 1, "b": 2}, ["a/x"]))x", R"x({"a": 1})x"},
      {"object.keys and the order across types", "",
       R"x([object.keys({"b": 1, 1: 2, null: 3, [1]: 4, true: 5}), sort([{1}, {"a": 1}, [1], "s", 1, true, null, false])])x",
       R"x([{null, true, 1, "b", [1]}, [null, false, true, 1, "s", [1], {"a": 1}, {1}]])x"},
      {"object.subset over nested sets and arrays", "",
       R"x([object.subset({"n": {"s": {1, 2, 3}, "a": [6, 7, 8]}}, {"n": {"s": {2}, "a": [7, 8]}}), object.subset({"n": {"a": [6, 7, 8]}}, {"n": {"a": [6, 8]}})])x",
       "[true, false]"},
      // An empty search string is an error of both, undefined without
      // strict errors.
      {"indexof of an empty search string", "",
       R"x([[x | x := indexof("abc", "")], [x | x := indexof_n("abc", "")]])x", "[[], []]"},
      {"indexof of an empty search string, strict", "", R"x(indexof("", ""))x",
       "error: indexof: empty search character", "{}", true},
      {"units with a space", "", R"x(units.parse_bytes("1 KB"))x",
       "error: units.parse_bytes: spaces not allowed in resource strings", "{}", true},
      {"units.parse with a space", "", R"x([x | x := units.parse("1 m")])x", "[]"},
      // Members are integers as written out, the first one too.
      {"numbers.range from an exponent form", "",
       R"x([sprintf("%v", [x]) | some x in numbers.range_step(1e20, 100000000000000000002, 1)])x",
       R"x(["100000000000000000000", "100000000000000000001", "100000000000000000002"])x"},
      {"comparison across types", "",
       R"x([null < false, true < 0, 1 < "a", "a" < [1], [1] < {"a": 1}, {"a": 1} < {1}])x",
       "[true, true, true, true, true, true]"},
  };
  for (const auto& c : cases) RunCase(c);
}

TEST(Reference, Rules) {
  const RefCase cases[] = {
      {"defaults for two leaves of one rule tree",
       "package t\ndefault a.b := 1\ndefault a.c := 2\na.b := 3 if input.x\n", "data.t.a",
       R"x({"b": 1, "c": 2})x"},
      {"defaults for two leaves of one rule tree, one defined",
       "package t\ndefault a.b := 1\ndefault a.c := 2\na.b := 3 if input.x\n", "data.t.a",
       R"x({"b": 3, "c": 2})x", R"x({"x": true})x"},
      // A number names no rule: no recursion through the rule itself.
      {"data indexed by a number", "package t\np := data.t[1]\nq := 2\n", "data.t.q", "2"},
      {"a package that imports input", "package t\nimport input\np := input.x\nq := p\n",
       "data.t.q", "1", R"x({"x": 1})x"},
      // The import wins over the rule of its name.
      {"an import alias and a rule of the same name",
       "package t\nimport input.x\nx := \"rule\"\np := x\n", "data.t.p", R"x("imported")x",
       R"x({"x": "imported"})x"},
      {"an else after a body whose value is undefined",
       "package t\nallow := input.x if { not input.x }\nelse := 5\n", "data.t.allow", "5"},
      {"an else chain of undefined values",
       "package t\np := input.a if false\nelse := input.b\nelse := 3\n", "data.t.p", "3"},
      {"a function giving one output twice",
       "package t\nf(x) := 1 if x > 0\nf(x) := 1 if x > -1\ng(x) := y if { some y in [1, 1]; x > 0 "
       "}\n",
       "[data.t.f(1), data.t.g(1)]", "[1, 1]"},
      {"a function giving two outputs", "package t\nf(x) := 1\nf(x) := 2\n", "data.t.f(1)",
       "error: function data.t.f produced conflicting values for the same inputs"},
      // A constant value is found at the first solution; the rest of the
      // loop never runs, so its division by zero is never reached.
      {"a rule stops at its first result", "package t\np if { some x in [1, 0]; 1 / x > 0 }\n",
       "data.t.p", "true", "{}", true},
      {"rules of one constant value stop at the first that holds",
       "package t\np if input.x\np if { 1 / 0 > 0 }\nf(x) if x\nf(x) if { 1 / 0 > 0 }\n",
       "[data.t.p, data.t.f(true)]", "[true, true]", R"x({"x": true})x", true},
      {"rules of different values all run",
       "package t\np := 1 if input.x\np := 2 if { 1 / 0 > 0 }\n", "data.t.p",
       "error: div: divide by zero", R"x({"x": true})x", true},
      {"a function stops at its first result",
       "package t\nf(y) if { some x in [1, 0]; y / x > 0 }\n", "data.t.f(1)", "true", "{}", true},
      {"a built-in's replacement calls the other built-ins themselves",
       "package t\nf(x) := 1 / 0\ng(x) := count(x)\np if { q with count as f }\n"
       "q if { r with object.union_n as g }\nr if { object.union_n([{}]) }\n",
       "data.t.p", "true", "{}", true},
      {"an assignment's names are new inside its own comprehension",
       "package t\np := a if { a := {x: a | some x in [0, 1, 2]; a = x * 2} }\n", "data.t.p",
       "{0: 0, 1: 2, 2: 4}"},
  };
  for (const auto& c : cases) RunCase(c);
}

// What the policy libraries people publish rely on.
TEST(Reference, LibraryConstructs) {
  const RefCase cases[] = {
      // A composite key with variables enumerates the set and binds them.
      {"a set reference with a composite key",
       "package t\ns[{\"msg\": \"a\", \"field\": \"containers\"}] { true }\n"
       "s[{\"msg\": \"b\", \"field\": \"init\"}] { true }\n"
       "r[{\"msg\": m}] { s[{\"msg\": m, \"field\": \"containers\"}] }\n",
       "data.t.r", R"x({{"msg": "a"}})x", "{}", false, true},
      // An array is indexed by position: a composite key matches none.
      {"composite keys: arrays, nested objects, an array of objects",
       "package t\ns contains [\"a\", 1]\ns contains [\"b\", 2]\nr contains x if s[[x, 1]]\n"
       "c := {{\"m\": {\"n\": \"x\"}, \"k\": 1}, {\"m\": {\"n\": \"y\"}, \"k\": 2}}\n"
       "q contains n if c[{\"m\": {\"n\": n}, \"k\": 2}]\n"
       "i contains n if input.c[{\"m\": n}]\n",
       "[data.t.r, data.t.q, data.t.i]", R"x([{"a"}, {"y"}, set()])x", R"x({"c": [{"m": 1}]})x"},
      // The references a negated call is applied to are evaluated first.
      {"not over a call with an undefined reference",
       "package t\nf(_, _) { true }\nr { p := {\"rule\": \"any\"}; not f(1, p.ranges) }\n",
       "data.t.r", "", "{}", false, true},
      {"not over calls and references, defined or not",
       "package t\ng(x) if x == \"a\"\nobj := {}\n"
       "p if { q := {\"rule\": \"b\"}; not g(q.rule) }\n"
       "k if not obj[input.missing]\n"
       "b if not startswith(input.missing, \"a\")\n"
       "u if not input.missing = 1\n"
       "n if not input.missing\n",
       R"x({r | some r in ["p", "k", "b", "u", "n"]; data.t[r]})x", R"x({"n", "p", "u"})x"},
      // A head with no arguments is a plain rule.
      {"a function head without arguments",
       "package t\nf() = {\"a\": 1}\nr { f.a == 1 }\n"
       "d() = out { input.x == 1; out := \"one\" } else = out { out := \"other\" }\nr2 := d\n",
       "[data.t.r, data.t.r2, data.t.f]", R"x([true, "other", {"a": 1}])x", "{}", false, true},
      {"v1: a function head without arguments", "package t\ne() if input.x\ng() := 2 if true\n",
       "[data.t.e, data.t.g]", "[true, 2]", R"x({"x": true})x"},
      // A `some` holds from where it stands.
      {"a comprehension's variable bound by a built-in's output",
       "package t\nr contains value if {\n\texternal := [value | walk({\"a\": 1}, [path, value]); "
       "value == 1]\n\tsome value in external\n}\n",
       "data.t.r", "{1}"},
      {"a comprehension before a some of its variable",
       "package t\nr := [y, x] if {\n\ty := {x | some x in [1, 2]}\n\tsome x in [3]\n}\n",
       "data.t.r", "[{1, 2}, 3]"},
      // A quoted segment of the package path.
      {"functions of a package with a quoted segment",
       "package a[\"b-c\"]\nf(i) := {\"x\": i}\nr := f(5)\ng(_) := \"mock\"\n"
       "m := y if { y := f(1) with f as g }\n",
       "[data.a[\"b-c\"].r, data.a[\"b-c\"].m, data.a[\"b-c\"].f(2)]",
       R"x([{"x": 5}, "mock", {"x": 2}])x"},
      {"functions of a package with a quoted segment, through an import",
       "package z\nimport data.a[\"b-c\"] as m\nimport data.a[\"d.e\"] as n\n"
       "r := [m.f(5), n.h(1), data.a[\"d.e\"].h(2)]\n",
       "data.z.r", R"x([{"x": 5}, 2, 3])x", "{}", false, false,
       "package a[\"b-c\"]\nf(i) := {\"x\": i}\n---\npackage a[\"d.e\"]\nh(x) := x + 1\n"},
  };
  for (const auto& c : cases) RunCase(c);
}

// A negated comparison or call over a field that may be missing: the two
// sides of `==` stay under the negation, what a call is applied to does not.
TEST(Reference, NegationOverMissingFields) {
  const char* kDeny =
      "package t\ndeny contains \"unnamed\" if not input.metadata.component.name == \"acme\"\n";
  const char* kLocals =
      "package t\nf(_, _) := true\n"
      "eq_false if { o := {}; not o.a == false }\n"
      "eq_one if { o := {}; not o.a == 1 }\n"
      "eq_both_missing if { o := {}; not o.a == o.b }\n"
      "eq_defined if { o := {\"a\": 1}; not o.a == 1 }\n"
      "gt if { o := {}; not o.a > 1 }\n"
      "neq if { o := {}; not o.a != 1 }\n"
      "starts if { o := {}; not startswith(o.a, \"x\") }\n"
      "member if { o := {}; not 1 in o.a }\n"
      "user_function if { o := {}; not f(1, o.a) }\n"
      "key if { o := {}; not o[input.k] == 1 }\n"
      "array if { o := {}; not [o.a] == [1] }\n";
  const char* kDefined = R"x({r | some r in ["eq_false", "eq_one", "eq_both_missing", "eq_defined",
      "gt", "neq", "starts", "member", "user_function", "key", "array"]; data.t[r]})x";
  const RefCase cases[] = {
      {"a deny rule catches the missing field", kDeny, "data.t.deny", R"x({"unnamed"})x",
       R"x({"metadata": {}})x"},
      {"a deny rule catches another value", kDeny, "data.t.deny", R"x({"unnamed"})x",
       R"x({"metadata": {"component": {"name": "other"}}})x"},
      {"a deny rule lets the value asked for pass", kDeny, "data.t.deny", "set()",
       R"x({"metadata": {"component": {"name": "acme"}}})x"},
      {"which negations hold over a missing field", kLocals, kDefined,
       R"x({"eq_both_missing", "eq_false", "eq_one"})x"},
      {"v0: a negated comparison in a deny rule",
       "package t\ndeny[msg] { not input.spec.enabled == true; msg := \"off\" }\n", "data.t.deny",
       R"x({"off"})x", "{}", false, true},
      {"a negated call written as equal()", "package t\np if not equal(input.x, 1)\n", "data.t.p",
       "true"},
  };
  for (const auto& c : cases) RunCase(c);
}

// A reference with a variable segment depends on the rules its known
// segments can reach, not on every rule below its prefix.
TEST(Reference, RecursionThroughVariableSegments) {
  const RefCase cases[] = {
      {"a function over data.t[name].deny and a test beside the rules it reads",
       "package t\ndenies(name) := data.t[name].deny\n", "data.t.x.test_denies", "true", "{}",
       false, false,
       "package t.x\ndeny contains \"a\"\ntest_denies if data.t.denies(\"x\") == {\"a\"}\n"},
      {"a result gathered from the deny rules of named packages",
       "package main\nviolations contains v if {\n\tsome check in [\"naming\", \"versioning\"]\n"
       "\tsome v in data.main[check].deny\n}\nresult := {\"violations\": violations}\n",
       "data.main.result", R"x({"violations": {"n", "v"}})x", "{}", false, false,
       "package main.naming\ndeny contains \"n\"\n---\npackage main.versioning\n"
       "deny contains \"v\"\n"},
      {"a cycle through a variable segment is still one", "package t\np if data.t[_].q\n",
       "data.t.p", "error: is recursive", "{}", false, false, "package t.a\nq if data.t.p\n"},
      {"an import of input names no rule",
       "package t\nimport input as tfplan\nn := count(tfplan)\n", "data.t.n", "2", "[1, 2]"},
  };
  for (const auto& c : cases) RunCase(c);
}

// A head written without arguments is a rule, and `f()` refers to it.
TEST(Reference, CallsOfHeadsWithoutArguments) {
  const char* kTwoDefinitions =
      "package t\n"
      "allowed() = out { not input.parameters.allowed; out = \"unspecified\" }\n"
      "allowed() = out { out = input.parameters.allowed }\n"
      "msg := allowed()\n";
  const RefCase cases[] = {
      {"two definitions, the first defined", kTwoDefinitions, "data.t.msg", R"x("unspecified")x",
       "{}", false, true},
      {"two definitions, the second defined", kTwoDefinitions, "data.t.msg", R"x(["a"])x",
       R"x({"parameters": {"allowed": ["a"]}})x", false, true},
      {"called by its full path in a query", kTwoDefinitions, "data.t.allowed()",
       R"x("unspecified")x", "{}", false, true},
      {"called through an import", "package u\nimport data.t\nr := t.allowed()\n", "data.u.r",
       R"x("unspecified")x", "{}", false, false,
       "package t\nallowed() := \"unspecified\" if not input.parameters.allowed\n"},
      {"a call with operands of a rule is still refused", kTwoDefinitions, "data.t.allowed(1)",
       "error: undefined function", "{}", false, true},
  };
  for (const auto& c : cases) RunCase(c);
}

// A `with` value that iterates is evaluated first: the expression runs once
// per value.
TEST(Reference, WithValuesThatIterate) {
  const char* kAssets =
      "package t\nassets := [{\"n\": 1}, {\"n\": 2}]\nd := [input.asset.n]\n"
      "all_values := [v | vs := d with input.asset as assets[_]; v := vs[_]]\n"
      "by_index := {i: v | v := d[0] with input.asset as assets[i]}\n"
      "some_not_one if not d[0] == 1 with input.asset as assets[_]\n"
      "inside := [v | v := d[0] with input.asset as {\"n\": assets[_].n}]\n";
  const RefCase cases[] = {
      {"a comprehension over a with value with a wildcard", kAssets, "data.t.all_values", "[1, 2]"},
      {"a with value with a variable index binds it", kAssets, "data.t.by_index", "{0: 1, 1: 2}"},
      {"a negated expression under an iterating with value", kAssets, "data.t.some_not_one",
       "true"},
      {"an iteration inside an object of a with value", kAssets, "data.t.inside", "[1, 2]"},
  };
  for (const auto& c : cases) RunCase(c);
}

// The built-ins Rego v1 dropped: v0 modules call them, v1 modules may not.
TEST(Reference, BuiltinsOfVersionZero) {
  const RefCase cases[] = {
      {"v0: the casts, set_diff and net.cidr_overlap",
       "package t\nr = [cast_set([1, 1, 2]), cast_array({2, 1}), cast_string(\"s\"), "
       "cast_boolean(true), cast_null(null), cast_object({\"a\": 1}), set_diff({1, 2}, {2}), "
       "net.cidr_overlap(\"10.0.0.0/8\", \"10.1.2.3\")] { true }\n",
       "data.t.r", R"x([{1, 2}, [1, 2], "s", true, null, {"a": 1}, {1}, true])x", "{}", false,
       true},
      {"v0: re_match, any and all",
       "package t\nr = [re_match(\"^a\", \"ab\"), any([false, true]), all([true, false])] { true "
       "}\n",
       "data.t.r", "[true, true, false]", "{}", false, true},
      {"v0: a cast of the wrong kind", "package t\nr = cast_set(\"x\") { true }\n", "data.t.r",
       "error: operand 1 must be one of {array, set}", "{}", true, true},
      {"v1 refuses cast_set", "package t\nr := cast_set([1])\n", "data.t.r",
       "error: undefined function cast_set"},
      {"v1 refuses re_match", "package t\nr := re_match(\"a\", \"a\")\n", "data.t.r",
       "error: undefined function re_match"},
  };
  for (const auto& c : cases) RunCase(c);
}

// Base documents beside rules.
TEST(Reference, BaseDocuments) {
  const RefCase cases[] = {
      {"a number key into a data document names the string of its digits", "",
       "[data.accounts[input.id], data.accounts[7].name]", R"x(["a", "n"])x", R"x({"id": 123})x",
       false, false, "", R"x({"accounts": {"123": "a", "7": {"name": "n"}}})x"},
      {"a number key into a rule's object stays a number",
       "package t\nm := {123: \"num\", \"123\": \"str\"}\n", "data.t.m[123]", R"x("num")x"},
      {"a data document at a rule's path wins", "package t\np := 1\nq := 2\n",
       "[data.t.p, data.t.q, data.t]", R"x([7, 2, {"p": 7, "q": 2}])x", "{}", false, false, "",
       R"x({"t": {"p": 7}})x"},
  };
  for (const auto& c : cases) RunCase(c);
}

// Smaller rules the reference's own cases hold.
TEST(Reference, DefaultsDecimalsAndVersionZeroSets) {
  const RefCase cases[] = {
      {"defaults of an object's members at their own keys",
       "package t\ndefault p[1] := \"one\"\ndefault p[2] := \"two\"\np[2] := \"given\" if true\n",
       "data.t.p", R"x({1: "one", 2: "given"})x"},
      {"two defaults at one key are still refused",
       "package t\ndefault p[1] := 1\ndefault p[1] := 2\n", "data.t.p",
       "error: multiple default rules data.t.p found"},
      {"division and subtraction of decimals are exact", "", "[0.3 - 0.2, 0.3 / 0.1, 1 / 8, 1 / 3]",
       "[0.1, 3, 0.125, 0.3333333333333333]"},
      {"v0: a head with a key and no value is a set, named or quoted",
       "package t\np.q { true }\nr[\"s\"]\nu[\"a\"] v { true }\n",
       "[data.t.p, data.t.r, data.t.u, data.t.v]", R"x([{"q"}, {"s"}, {"a"}, true])x", "{}", false,
       true},
  };
  for (const auto& c : cases) RunCase(c);
}

TEST(Reference, Parsing) {
  const RefCase cases[] = {
      {"a comprehension body with a union", "package t\np := [x | x := {1} | {2}]\n", "data.t.p",
       "[{1, 2}]"},
      {"a comprehension body that starts like a term",
       "package t\np := [x | [x, 1] = [2, 1]]\nq := [x | {\"a\": x} = {\"a\": 3}]\n",
       "[data.t.p, data.t.q]", "[[2], [3]]"},
      {"{ 1 | 1 } is a set comprehension", "package t\np := { 1 | 1 }\n", "data.t.p", "{1}"},
      {"an array whose only item reads as a comprehension", "package t\np := [{1} | {2}]\n",
       "data.t.p", "[{1}]"},
      // A bar followed by items is a union in a collection, not a body.
      {"a union as the first item of an array or a set",
       "package t\nx := {1}\ny := {2}\na := [x | y, 5]\nb := [x | y, 5 in {5}, 6]\nc := {x | y, "
       "7}\n"
       "d := [x | y, 5 in {5}]\n",
       "[data.t.a, data.t.b, data.t.c, data.t.d]",
       "[[{1, 2}, 5], [{1, 2}, true, 6], {7, {1, 2}}, []]"},
      {"a rule whose value is an object comprehension",
       "package t\np := {k: v | some k, v in {\"a\": 1}}\n", "data.t.p", R"x({"a": 1})x"},
      {"a union continued on the next line", "package t\na = y if {\n  y = {1}\n  | {2}\n}\n",
       "data.t.a", "{1, 2}"},
      {"if before a comprehension that is not a body",
       "package t\np if {x: i | some i, x in [\"a\", \"b\"]}\n", "data.t.p", "true"},
      {"if on the line after the head", "package t\np := 1\nif {\n  true\n}\n", "data.t.p", "1"},
      {"v0: partial object and set rules with ref heads",
       "package t\np[x] = y { x := \"a\"; y := 1 }\nq.r[x] = 2 { x := \"k\" }\n"
       "s[x.f] { x := {\"f\": 4} }\nu.v.w = 1\n",
       "data.t", R"x({"p": {"a": 1}, "q": {"r": {"k": 2}}, "s": {4}, "u": {"v": {"w": 1}}})x", "{}",
       false, true},
      {"v0: a body on the line after the head",
       "package t\np[x] = y\n{\n  x := 1\n  y := 2\n}\nq = 1 {\n  false\n}\nelse = 2\n{\n  "
       "true\n}\n",
       "data.t", R"x({"p": {1: 2}, "q": 2})x", "{}", false, true},
      {"v0: two bodies of one head", "package t\np[x] { x := 1 } { x := 2 }\n", "data.t.p",
       "{1, 2}", "{}", false, true},
      {"a space before a function's arguments", "package t\nadd (a, b) := a + b\nr := add(1, 2)\n",
       "data.t.r", "3"},
      {"a comprehension head is one term: an operator after it makes an array",
       "package t\na := {1}\nb := {1, 2}\nc := {3}\nr := [a & b | c]\n"
       "x := {1, 2}\ny := {2}\nz := {5}\nq := [x - y | z, 5 in z]\nu := {a & b | c}\n"
       "w := [v | some v in b]\n",
       "[data.t.r, data.t.q, data.t.u, data.t.w]", "[[{1, 3}], [{1, 5}, true], {{1, 3}}, [1, 2]]"},
      {"if before braces that hold a set comprehension", "package t\nx if { 1 | 1 }\n", "data.t.x",
       "true"},
      {"an import after a rule", "package p\nx := 1\nimport data.q\nr := q.y + x\n", "data.p.r",
       "3", "{}", false, false, "package q\ny := 2\n"},
      {"v0: imports after rules, one with an alias",
       "package p\nx = 1\nimport data.q as z\nr = z.y + x { true }\nimport input.a\ns = a { true "
       "}\n",
       "[data.p.r, data.p.s]", "[3, 5]", R"x({"a": 5})x", false, true, "package q\ny := 2\n"},
      {"v1 asks for if before a body", "package t\np[x] = y { x := 1; y := 2 }\n", "data.t.p",
       "error: `if` keyword is required before rule body"},
  };
  for (const auto& c : cases) RunCase(c);
}

}  // namespace
}  // namespace rego
