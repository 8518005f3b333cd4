/*
 * Compiles small policies from text, runs queries on them and compares the printed value of the
 * first result expression with the expected text. In several tables an empty expected text stands
 * for an undefined result, that is a successful query with no rows. Build makes the policies, and
 * one compiled policy can serve many queries, whose input, data and limits travel in EvalOptions.
 * The later tests cover deadlines, memory bounds and evaluation on several threads, where the
 * order of steps between threads matters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "membudget/budget.h"
#include "rego/json.h"
#include "rego/policy.h"

namespace rego {
namespace {

// Uses EXPECT because the ASSERT macros work only in functions that return void. The streamed
// error is read only when its expectation fails.
std::shared_ptr<const Policy> Build(const std::string& text) {
  auto m = ParseModule("e.rego", text);
  EXPECT_TRUE(m) << m.error().Message();
  auto p = Policy::Compile({*m});
  EXPECT_TRUE(p) << p.error().Message();
  return *p;
}

// Shared by three tests. The conflict rule yields both 1 and 2 and fails when queried, but the
// other queries do not depend on it. The big rule goes beyond 64 bits, so its expected digits show
// an exact product.
const char* kPolicy = R"(package t
import rego.v1

default allow := false
allow if {
  input.user == "alice"
  not blocked
}
blocked if input.user in data.blocked

names contains c.name if some c in input.components
by_name[c.name] := c.version if some c in input.components
double(x) := x * 2
sign(x) := "neg" if x < 0
else := "pos"
big := 1208925819614629174706175 * 10
with_input if { allow with input as {"user": "alice"} }
conflict := x if some x in [1, 2]
every_ok if every c in input.components { c.version != "" }
)";

TEST(Eval, Queries) {
  auto p = Build(kPolicy);
  EvalOptions o;
  o.input = *ParseJson(
      R"({"user": "bob", "components": [{"name": "a", "version": "1"}, {"name": "b", "version": "2"}]})");
  o.data = *ParseJson(R"({"blocked": ["mallory"]})");
  struct Case {
    const char* query;
    const char* want;  // value of the first expression, or "" for undefined
  } cases[] = {
      {"data.t.allow", "false"},
      {"data.t.names", R"({"a", "b"})"},
      {"data.t.by_name", R"({"a": "1", "b": "2"})"},
      {"data.t.double(21)", "42"},
      {"data.t.sign(-1)", R"("neg")"},
      {"data.t.sign(1)", R"("pos")"},
      {"data.t.big", "12089258196146291747061750"},
      {"data.t.with_input", "true"},
      {"data.t.every_ok", "true"},
      {"data.t.allow with input.user as \"alice\"", "true"},
      {"data.t.allow with data.blocked as [\"bob\"]", "false"},
      {"data.t.nothing", ""},
      {"1 / 0", ""},
  };
  for (const auto& c : cases) {
    auto rows = p->Query(c.query, o);
    ASSERT_TRUE(rows) << c.query << ": " << rows.error().Message();
    // Division by zero is in this group because strict_builtin_errors keeps its default here: the
    // failed builtin leaves the expression undefined and the query succeeds with no rows.
    if (!*c.want) {
      EXPECT_TRUE(rows->empty()) << c.query;
      continue;
    }
    // Stops the test on a wrong row count, since at(0) below needs a row. Values are compared as
    // printed, so strings keep their quotes.
    ASSERT_EQ(rows->size(), 1u) << c.query;
    EXPECT_EQ(rows->at(0).expressions[0].value.ToString(), c.want) << c.query;
  }
}

TEST(Eval, BindingsAndErrors) {
  auto p = Build(kPolicy);
  EvalOptions o;
  o.input = *ParseJson(R"({"components": [{"name": "a", "version": "1"}]})");
  // The free variable i runs over the array indexes and n takes the name found there, so one
  // component gives one row with i as 0.
  auto rows = p->Query("some i; input.components[i].name = n", o);
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->at(0).Binding("n").ToString(), R"("a")");
  EXPECT_EQ(rows->at(0).Binding("i").ToString(), "0");

  auto conflict = p->Query("data.t.conflict", o);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(FirstRegoError(conflict.error())->code, "eval_conflict_error");

  o.strict_builtin_errors = true;
  auto strict = p->Query("x := 1 / 0", o);
  ASSERT_FALSE(strict);
  EXPECT_NE(strict.error().Message().find("eval_builtin_error: div: divide by zero"),
            std::string::npos)
      << strict.error().Message();
}

// Names bound inside a scope (arguments, some, every, comprehension
// variables) win over imports and rules of the package; multi-value rules
// may have variables in their head reference.
TEST(Eval, LocalNamesRefHeadsAndNegation) {
  // The names are made to collide so that a wrong lookup changes the result. In the first case gpl
  // receives the required list and returns {"a"}; reading the import instead would return
  // {"ignored"}. In the pair case the rules v, c and o are all 0, so [1, 2, 3] can come only from
  // the arguments. The grouped case merges two versions of "a" into one set under that key.
  struct Case {
    const char* module;
    const char* input;
    const char* query;
    const char* want;  // "" for undefined
  } cases[] = {
      {R"(package test
import input.components
required := [{"name": "a", "licence": "GPL-3.0"}, {"name": "b", "licence": "MIT"}]
gpl(components) := {c.name | some c in components; c.licence == "GPL-3.0"}
)",
       R"({"components": [{"name": "ignored", "licence": "GPL-3.0"}]})",
       "data.test.gpl(data.test.required)", R"({"a"})"},
      {"package test\nimport data.other\nn(other) := count(other)\n", "{}",
       "data.test.n([1, 2, 3])", "3"},
      {"package test\nimport input.c\nv := \"rule\"\n"
       "r := [a, b] if { a := [v | some v in [1, 2]]; b := {c | some c in [\"x\"]}; "
       "every v in [1] { v == 1 } }\n",
       R"({"c": "input"})", "data.test.r", R"([[1, 2], {"x"}])"},
      {"package test\npair(v, [c, {\"k\": o}]) := [v, c, o]\nv := 0\nc := 0\no := 0\n", "{}",
       "data.test.pair(1, [2, {\"k\": 3}])", "[1, 2, 3]"},
      {R"(package test
task_ref(t) := _param(t, "x")
_param(task_ref, name) := v if { v := task_ref[name] }
)",
       "{}", R"(data.test.task_ref({"x": 7}))", "7"},
      {R"(package test
grouped[name] contains version if {
  some p in input.packages
  name := p.name
  version := p.version
}
)",
       R"({"packages": [{"name": "a", "version": "1"}, {"name": "a", "version": "2"}, {"name": "b", "version": "1"}]})",
       "data.test.grouped", R"({"a": {"1", "2"}, "b": {"1"}})"},
      {"package test\ng.by[p.name].v contains p.version if some p in input.packages\n",
       R"({"packages": [{"name": "a", "version": "1"}]})", "data.test.g.by.a.v", R"({"1"})"},
  };
  for (const auto& c : cases) {
    auto p = Build(c.module);
    if (!p) continue;
    EvalOptions o;
    o.input = *ParseJson(c.input);
    auto rows = p->Query(c.query, o);
    ASSERT_TRUE(rows) << c.module << rows.error().Message();
    if (!*c.want) {
      EXPECT_TRUE(rows->empty()) << c.module;
      continue;
    }
    ASSERT_EQ(rows->size(), 1u) << c.module;
    EXPECT_EQ(rows->at(0).expressions[0].value.ToString(), c.want) << c.module;
  }
}

// The calls nested in a negated expression are expressions of their own,
// evaluated first: when one is undefined the body fails, whatever the
// negation would have said. The negation's own operator stays negated.
TEST(Eval, NegationEvaluatesNestedCallsFirst) {
  // With no labels in the input, labels(input) is undefined, so the first rule fails on its nested
  // call and only the second adds "no-labels". With labels {"team": "a"} the call succeeds, the
  // key "build" is absent, and the first rule adds its message. With "build" present neither rule
  // holds and the set is empty.
  const char* kLabels = R"(package test
labels(t) := l if { l := t.metadata.labels }
deny contains "build-label-missing" if { not "build" in object.keys(labels(input)) }
deny contains "no-labels" if { not labels(input) }
)";
  struct Case {
    const char* module;
    const char* input;
    const char* query;
    const char* want;  // "" for undefined
  } cases[] = {
      {kLabels, R"({"metadata": {"name": "x"}})", "data.test.deny", R"({"no-labels"})"},
      {kLabels, R"({"metadata": {"labels": {"team": "a"}}})", "data.test.deny",
       R"({"build-label-missing"})"},
      {kLabels, R"({"metadata": {"labels": {"build": "1"}}})", "data.test.deny", "set()"},
      // A comprehension keeps its calls: an undefined one leaves it empty.
      {"package test\nlabels(t) := t.labels\n"
       "p if not count({k | some k, _ in labels(input)}) > 0\n",
       "{}", "data.test.p", "true"},
      // The lifted calls are evaluated under the expression's `with`.
      {"package test\nlabels(t) := t.labels\n"
       "p if not \"build\" in object.keys(labels(input)) with input as {\"labels\": {\"x\": 1}}\n"
       "q if not \"build\" in object.keys(labels(input)) with input as {}\n",
       R"({"labels": {"build": 1}})", "[data.test.p, object.get(data.test, \"q\", \"undefined\")]",
       R"([true, "undefined"])"},
      // A `with` whose value is a comprehension, copied to the lifted call.
      {"package test\nlabels(t) := t.labels\n"
       "p if not \"c\" in object.keys(labels(input)) with input as {\"labels\": {x: 1 | some x "
       "in [\"a\", \"b\"]}}\n",
       "{}", "data.test.p", "true"},
      // A call in a reference's key, under a negation.
      {"package test\nm := {\"a\": true}\np if not m[lower(input.k)]\nq if not m[lower(input.j)]\n",
       R"({"j": "B"})", "[object.get(data.test, \"p\", \"undefined\"), data.test.q]",
       R"(["undefined", true])"},
      // Inside an every body.
      {"package test\nf(x) := x.v\np if every x in [{\"v\": 1}, {}] { not f(x) == 2 }\n"
       "q if every x in [{\"v\": 1}] { not f(x) == 2 }\n",
       "{}", "[object.get(data.test, \"p\", \"undefined\"), data.test.q]",
       R"(["undefined", true])"},
      // In a query, the lifted expressions are not reported.
      {kLabels, R"({"metadata": {"labels": {"a": 1}}})",
       "not \"build\" in object.keys(data.test.labels(input))", "true"},
      {kLabels, R"({"metadata": {}})", "not \"build\" in object.keys(data.test.labels(input))", ""},
      {"package test\nlabels(i) := i.labels\np if not \"build\" in object.keys(labels(input))\n",
       R"({"labels": {"build": "yes"}})", "data.test.p", ""},
  };
  for (const auto& c : cases) {
    auto p = Build(c.module);
    if (!p) continue;
    EvalOptions o;
    o.input = *ParseJson(c.input);
    auto rows = p->Query(c.query, o);
    ASSERT_TRUE(rows) << c.module << rows.error().Message();
    if (!*c.want) {
      EXPECT_TRUE(rows->empty()) << c.module << c.query;
      continue;
    }
    ASSERT_EQ(rows->size(), 1u) << c.module << c.query;
    // The calls moved out of the negation must not show up as extra expressions of the row, so
    // their count is checked along with the value.
    ASSERT_EQ(rows->at(0).expressions.size(), 1u) << c.query;
    EXPECT_EQ(rows->at(0).expressions[0].value.ToString(), c.want) << c.module << c.query;
  }
}

TEST(Eval, PrintHookDeadlineAndCustomBuiltins) {
  BuiltinRegistry reg;
  RegisterStandardBuiltins(&reg);
  reg.Register({.name = "acme.twice", .args = {"number"}, .result = "number"},
               [](BuiltinContext&, std::span<const Value> a) -> base::Result<Value> {
                 return Value::Num(Number::Mul(a[0].AsNumber(), Number(2)));
               });
  // The loop rule pairs 3000 values with 3000, nine million products, to outlast the short
  // deadline set below. The x rule passes an undefined value to print, which must neither fail the
  // body nor keep the line from being written.
  auto m = ParseModule("h.rego",
                       "package h\nx := acme.twice(2) if print(\"hello\", input.missing)\n"
                       "loop contains n if { some a in numbers.range(1, 3000); some b in "
                       "numbers.range(1, 3000); n := a * b }\n");
  ASSERT_TRUE(m) << m.error().Message();
  CompileOptions co;
  co.registry = &reg;
  auto p = Policy::Compile({*m}, co);
  ASSERT_TRUE(p) << p.error().Message();
  std::vector<std::string> lines;
  EvalOptions o;
  o.print_hook = [&](const std::string& l) { lines.push_back(l); };
  auto rows = (*p)->Query("data.h.x", o);
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_EQ(rows->at(0).expressions[0].value.ToString(), "4");
  EXPECT_EQ(lines, (std::vector<std::string>{"hello <undefined>"}));

  // A point in time and not a duration, so it is set right before the query it bounds; set
  // earlier, compiling and the first query would use up part of the 50 milliseconds.
  o.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  auto slow = (*p)->Query("data.h.loop", o);
  ASSERT_FALSE(slow);
  EXPECT_EQ(FirstRegoError(slow.error())->code, "eval_cancel_error");
}

// What an evaluation makes is bounded: a policy that would build gigabytes
// fails with the bound, and the policy evaluates again as before.
TEST(Eval, MemoryLimit) {
  // A row has 100,000 characters and text would join 100,000 rows, ten billion bytes. In grown, a,
  // b and c have 200,000, 400,000 and 800,000 characters, and eight copies of c make 6,400,000,
  // which fits in 64 MiB but not in 4 MiB. The pairs and wide rules reach the bound through many
  // small values instead.
  auto p = Build(R"(package m
import rego.v1
row := concat("", ["x" | some _ in numbers.range(1, 100000)])
text := concat("", [row | some _ in numbers.range(1, 100000)])
pairs := [[a, b] | some a in numbers.range(1, 100000); some b in numbers.range(1, 100000)]
grown := g if { a := concat("", [row, row]); b := concat("", [a, a]); c := concat("", [b, b]); g := count(concat("", [c, c, c, c, c, c, c, c])) }
wide := count({sprintf("%d-%d", [a, b]) | some a in numbers.range(1, 10000); some b in numbers.range(1, 10000)})
small := count([x | some x in numbers.range(1, 1000)])
)");
  struct Case {
    const char* query;
    // In bytes: 16 << 20 is 16777216, the figure in the message. The last case passes 0, which
    // does not stop the evaluation.
    size_t limit;
    const char* want;  // the value, or the error text
  } cases[] = {
      {"data.m.text", 16 << 20, "memory limit of 16777216 bytes exceeded"},
      {"data.m.pairs", 16 << 20, "memory limit of 16777216 bytes exceeded"},
      {"data.m.wide", 16 << 20, "memory limit of 16777216 bytes exceeded"},
      {"data.m.grown", 64 << 20, "6400000"},
      {"data.m.grown", 4 << 20, "memory limit of 4194304 bytes exceeded"},
      {"data.m.small", 64 << 20, "1000"},
      {"data.m.small", 0, "1000"},
  };
  for (const auto& c : cases) {
    EvalOptions o;
    o.memory_limit = c.limit;
    auto rows = p->Query(c.query, o);
    if (std::string(c.want).find("exceeded") != std::string::npos) {
      ASSERT_FALSE(rows) << c.query;
      EXPECT_EQ(rows.error().Message(), c.want) << c.query;
      continue;
    }
    ASSERT_TRUE(rows) << c.query << ": " << rows.error().Message();
    EXPECT_EQ(rows->at(0).expressions[0].value.ToString(), c.want) << c.query;
  }
}

// Evaluations on several threads share one pool: one that the pool cannot
// hold beside another thread's work stops, marked as short of shared
// memory rather than past its own limit, and passes once it runs alone.
TEST(Eval, SharedMemoryRunsShortBesideOtherWork) {
  auto p = Build(R"(package m
import rego.v1
row := concat("", ["x" | some _ in numbers.range(1, 100000)])
grown := g if { a := concat("", [row, row]); b := concat("", [a, a]); c := concat("", [b, b]); g := count(concat("", [c, c, c, c, c, c, c, c])) }
)");
  // The pool of 40 MiB is smaller than the evaluation's own limit of 64 MiB, so it is the pool
  // that runs out first. The other thread's 36 MiB leaves 4 MiB, less than the 6,400,000
  // characters that grown ends with.
  membudget::Pool pool(40 << 20);
  EvalOptions o;
  o.memory_limit = 64 << 20;
  o.memory_pool = &pool;
  // 0 while the thread starts, 1 once its string is held, 2 when the query is over. Waiting for 1
  // has the memory taken before the query starts, and waiting for 2 keeps it taken until the query
  // has ended.
  std::atomic<int> step{0};
  std::thread other([&] {
    membudget::Budget b(40 << 20, &pool);
    std::string held(36 << 20, 'h');
    step = 1;
    while (step != 2) std::this_thread::yield();
  });
  while (step != 1) std::this_thread::yield();
  auto beside = p->Query("data.m.grown", o);
  // Set before any assertion can leave the test: the thread spins until it sees 2, and destroying
  // a std::thread that is still joinable ends the program. For the same reason the join comes
  // ahead of the checks on the result.
  step = 2;
  other.join();
  ASSERT_FALSE(beside);
  EXPECT_NE(beside.error().As<MemoryShortage>(), nullptr) << beside.error().Message();
  EXPECT_EQ(beside.error().Message(),
            "memory of 41943040 bytes shared with concurrent evaluations ran short");
  // Both sides have to give back what they took: the failed evaluation and the thread that has
  // ended.
  EXPECT_EQ(pool.Used(), 0u);

  auto alone = p->Query("data.m.grown", o);
  ASSERT_TRUE(alone) << alone.error().Message();
  EXPECT_EQ(alone->at(0).expressions[0].value.ToString(), "6400000");
  // Past its own limit it is no shortage.
  o.memory_limit = 4 << 20;
  auto own = p->Query("data.m.grown", o);
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().As<MemoryShortage>(), nullptr);
}

// Eight threads evaluate one prepared query 200 times each. Each thread uses a name of its own, c0
// to c7, so a result that crossed between threads would fail the comparison.
TEST(Eval, ConcurrentEvaluationsOfOnePolicy) {
  auto p = Build(kPolicy);
  auto q = p->Prepare("data.t.names");
  ASSERT_TRUE(q);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        EvalOptions o;
        o.input = *ParseJson("{\"components\": [{\"name\": \"c" + std::to_string(t) +
                             "\", \"version\": \"1\"}]}");
        auto rows = q->Eval(o);
        // A mismatch or an error leaves the count short of 1600, which the main thread checks once
        // after the joins.
        if (rows && rows->size() == 1 &&
            rows->at(0).expressions[0].value.ToString() == "{\"c" + std::to_string(t) + "\"}")
          ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 8 * 200);
}

}  // namespace
}  // namespace rego
