#include "policies/engine/rego/engine.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "policies/engine/builtins/registry.h"
#include "policies/engine/rego/boilerplate.h"
#include "rego/json.h"

namespace qb::policies::engine::rego {
namespace {

const char* kHead = "package quillbeam.test\n\nimport rego.v1\n\n";

std::string Policy1(const std::string& body) { return std::string(kHead) + body; }

// A policy with the default rules added, as the loader hands it over.
engine::Policy Injected(const std::string& body, const std::string& name = "sbom-check") {
  auto src = InjectBoilerplate(Policy1(body), name);
  EXPECT_TRUE(src) << src.error().Message();
  return {src.value_or(""), name};
}

base::Result<EvaluationResult> Eval(const engine::Policy& p, std::string_view input,
                                    std::optional<nlohmann::json> args = std::nullopt,
                                    std::initializer_list<Option> opts = {}) {
  auto eng = NewEngine(opts);
  return eng->Verify(Context::Background(), p, input, args);
}

TEST(RegoVerify, PlainViolationNamesThePolicy) {
  auto res = Eval(Injected("violations contains \"bad\" if input.x == 1\n"), R"({"x":1})");
  ASSERT_TRUE(res) << res.error().Message();
  ASSERT_EQ(res->violations.size(), 1u);
  EXPECT_EQ(res->violations[0].subject, "sbom-check");
  EXPECT_EQ(res->violations[0].violation, "bad");
  EXPECT_FALSE(res->violations[0].raw_finding);
  EXPECT_FALSE(res->skipped);
  EXPECT_FALSE(res->ignore);
  EXPECT_FALSE(res->raw_data);

  auto none = Eval(Injected("violations contains \"bad\" if input.x == 1\n"), R"({"x":2})");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->violations.empty());
}

TEST(RegoVerify, SkipWhenInputIsNotValid) {
  auto res = Eval(Injected("valid_input if input.kind == \"sbom\"\n"), R"({"kind":"other"})");
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_TRUE(res->skipped);
  EXPECT_EQ(res->skip_reason, "the file content is not recognized");
}

TEST(RegoVerify, InputShapes) {
  struct Case {
    const char* name;
    std::string body;
    std::string input;
    std::optional<nlohmann::json> args;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"array input is seen as elements",
       "violations contains \"n\" if count(input.elements) == 2\n",
       "[1, 2]",
       std::nullopt,
       {"n"}},
      {"arguments under args",
       "violations contains input.args.level if input.x\n",
       R"({"x": true})",
       nlohmann::json{{"level", "high"}},
       {"high"}},
      {"empty arguments still give args",
       "violations contains \"a\" if input.args == {}\n",
       R"({})",
       nlohmann::json::object(),
       {"a"}},
      {"text input without arguments is evaluated",
       "violations contains \"t\" if input == \"hi\"\n",
       R"("hi")",
       std::nullopt,
       {"t"}},
      {"only the first JSON value is read",
       "violations contains \"f\" if input.a == 1\n",
       R"({"a": 1} {"a": 2})",
       std::nullopt,
       {"f"}},
      {"numbers stay exact",
       "violations contains \"big\" if input.n == 12345678901234567890123\n",
       R"({"n": 12345678901234567890123})",
       std::nullopt,
       {"big"}},
  };
  for (const auto& c : kCases) {
    auto res = Eval(Injected(c.body), c.input, c.args);
    ASSERT_TRUE(res) << c.name << ": " << res.error().Message();
    std::vector<std::string> got;
    for (const auto& v : res->violations) got.push_back(v.violation);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(RegoVerify, ProjectMetadata) {
  const std::string body =
      "violations contains sprintf(\"%s/%s/%s\", [m.project_name, m.project_version_name, m.keep]) "
      "if m := input.quillbeam_metadata\n";
  struct Case {
    std::string input;
    std::string want;
  };
  const Case kCases[] = {
      {R"({"quillbeam_metadata": {"keep": "k", "project_name": "old"}})", "proj/1.0/k"},
  };
  for (const auto& c : kCases) {
    auto res = Eval(Injected(body), c.input, std::nullopt, {WithProjectContext("proj", "1.0")});
    ASSERT_TRUE(res) << res.error().Message();
    ASSERT_EQ(res->violations.size(), 1u);
    EXPECT_EQ(res->violations[0].violation, c.want);
  }
  // A value that is not an object is replaced.
  auto res = Eval(Injected("violations contains m.project_name if m := input.quillbeam_metadata\n"),
                  R"({"quillbeam_metadata": 3})", std::nullopt, {WithProjectContext("proj", "")});
  ASSERT_TRUE(res) << res.error().Message();
  ASSERT_EQ(res->violations.size(), 1u);
  EXPECT_EQ(res->violations[0].violation, "proj");
}

TEST(RegoVerify, ResultDocument) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;
    bool structured = false;
  };
  const Case kCases[] = {
      {"findings win over violations",
       "result := {\"findings\": [{\"message\": \"f\", \"k\": 1}], \"violations\": [\"v\"]}\n",
       {"f"},
       true},
      {"empty findings: violations are read",
       "result := {\"findings\": [], \"violations\": [\"v\"]}\n",
       {"v"}},
      {"violations not a list add nothing", "result := {\"violations\": \"v\"}\n", {}},
      {"structured violation keeps every key",
       "result := {\"violations\": [{\"message\": \"m\", \"suppress\": true}]}\n",
       {"m"},
       true},
      {"vulnerability built-in object",
       "violations contains quillbeam.vulnerability(\"m\", \"CVE-1\", \"pkg:x\", \"HIGH\") if "
       "true\n",
       {"m"},
       true},
  };
  for (const auto& c : kCases) {
    auto res = Eval(Injected(c.body), "{}");
    ASSERT_TRUE(res) << c.name << ": " << res.error().Message();
    std::vector<std::string> got;
    for (const auto& v : res->violations) {
      got.push_back(v.violation);
      EXPECT_EQ(v.raw_finding.has_value(), c.structured) << c.name;
      if (v.raw_finding) {
        EXPECT_EQ((*v.raw_finding)["message"], v.violation) << c.name;
      }
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  auto res = Eval(
      Injected("result := {\"violations\": [{\"message\": \"m\", \"suppress\": true}]}\n"), "{}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->violations[0].raw_finding, (nlohmann::json{{"message", "m"}, {"suppress", true}}));
  auto vuln = Eval(Injected("violations contains quillbeam.vulnerability(\"m\", \"CVE-1\", "
                            "\"pkg:x\", \"HIGH\") if true\n"),
                   "{}");
  ASSERT_TRUE(vuln);
  EXPECT_EQ(vuln->violations[0].raw_finding, (nlohmann::json{{"message", "m"},
                                                             {"external_id", "CVE-1"},
                                                             {"package_purl", "pkg:x"},
                                                             {"severity", "HIGH"}}));
}

TEST(RegoVerify, Failures) {
  struct Case {
    const char* name;
    std::string source;  // whole policy
    std::string input;
    std::optional<nlohmann::json> args;
    std::string want;  // prefix of the message
  };
  const Case kCases[] = {
      {"parse error shows code, line and column",
       Policy1("violations contains x if {\n  x := [1,\n}\n"), "{}", std::nullopt,
       "failed to parse rego policy: rego_parse_error at line 7, column 1"},
      {"empty input", Injected("").source, "", std::nullopt, "failed to parse input: "},
      {"text input with arguments", Injected("").source, "\"x\"", nlohmann::json::object(),
       "unexpected input arguments"},
      {"unregistered platform built-in",
       Injected("violations contains quillbeam.evidence(\"x\") if true\n").source, "{}",
       std::nullopt, "failed to evaluate policy: "},
      {"no result rule", Policy1("x := 1\n"), "{}", std::nullopt,
       "failed to evaluate policy: 'result' rule not found"},
      {"result is text", Policy1("result := \"x\"\n"), "{}", std::nullopt,
       "Policy result format error: result not found or wrong format"},
      {"violation entry that is a number", Policy1("result := {\"violations\": [1]}\n"), "{}",
       std::nullopt, "violation must be a string or object, got json.Number"},
      {"violation entry that is null", Policy1("result := {\"violations\": [null]}\n"), "{}",
       std::nullopt, "violation must be a string or object, got <nil>"},
      {"finding that is a text", Policy1("result := {\"findings\": [\"x\"]}\n"), "{}", std::nullopt,
       "finding must be an object, got string"},
      {"structured violation without message",
       Policy1("result := {\"violations\": [{\"a\": 1}]}\n"), "{}", std::nullopt,
       "structured violation in policy \"sbom-check\": missing required \"message\" field in "
       "structured violation"},
      {"structured finding with a number message",
       Policy1("result := {\"findings\": [{\"message\": 1}]}\n"), "{}", std::nullopt,
       "structured finding in policy \"sbom-check\": \"message\" field must be a string, got "
       "json.Number"},
      {"vulnerability with a number severity",
       Injected(
           "violations contains quillbeam.vulnerability(\"m\", \"e\", \"p\", input.s) if true\n")
           .source,
       R"({"s": 3})", std::nullopt, "failed to evaluate policy: "},
  };
  for (const auto& c : kCases) {
    auto res = Eval({c.source, "sbom-check"}, c.input, c.args);
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().Message().substr(0, c.want.size()), c.want)
        << c.name << ": " << res.error().Message();
  }
}

TEST(RegoVerify, ErrorTextsOfTheRegoPlatformAreKept) {
  struct Case {
    std::string body;
    std::string input;
    std::string contains;
  };
  const Case kCases[] = {
      {"violations contains quillbeam.evidence(\"x\") if true\n", "{}",
       "rego_type_error: undefined function quillbeam.evidence"},
      {"violations contains quillbeam.vulnerability(\"m\", \"e\", \"p\", input.s) if true\n",
       R"({"s": 3})", "quillbeam.vulnerability: severity must be a string"},
  };
  for (const auto& c : kCases) {
    auto res = Eval(Injected(c.body), c.input);
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().Message().find(c.contains), std::string::npos) << res.error().Message();
  }
  // The parser's own message never shows.
  auto res = Eval({Policy1("violations contains x if {\n"), "p.rego"}, "{}");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message().find("p.rego"), std::string::npos) << res.error().Message();
}

// A failing built-in names the row the author wrote, not the row it moved
// to when the default rules were added; with the row of the document that
// embeds the text when that is known.
TEST(RegoVerify, ErrorsNameTheAuthorsRows) {
  std::string source = Policy1("violations contains x if {\n  x := to_number(input.v)\n}\n");
  InsertedRows rows;
  auto full = InjectBoilerplate(source, "sbom-check", &rows);
  ASSERT_TRUE(full) << full.error().Message();
  ASSERT_GT(rows.count, 0);
  struct Case {
    int document_row;
    const char* want;
  } cases[] = {
      {0, "sbom-check:6: eval_builtin_error: to_number:"},
      {10, "sbom-check:6 (document line 15): eval_builtin_error: to_number:"},
  };
  for (const auto& c : cases) {
    engine::Policy p{.source = *full,
                     .name = "sbom-check",
                     .inserted_after = rows.after_row,
                     .inserted = rows.count,
                     .document_row = c.document_row};
    auto res = Eval(p, R"({"v": "abc"})");
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().Message().find(c.want), std::string::npos) << res.error().Message();
  }
  // A parse error too.
  std::string broken = Policy1("violations contains x if {\n  x := [1,\n}\n");
  auto res = Eval({.source = broken, .name = "p", .inserted_after = 2, .inserted = 3}, "{}");
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().Message().find("at line 4, column 1"), std::string::npos)
      << res.error().Message();
}

TEST(RegoVerify, RawData) {
  auto res = Eval(Injected("violations contains \"bad\" if input.x == 1\n"), R"({"x":1})",
                  std::nullopt, {WithIncludeRawData(true)});
  ASSERT_TRUE(res) << res.error().Message();
  ASSERT_TRUE(res->raw_data);
  EXPECT_EQ(nlohmann::json::parse(res->raw_data->input), nlohmann::json::parse(R"({"x":1})"));
  auto out = nlohmann::json::parse(res->raw_data->output);
  ASSERT_TRUE(out.contains("data.quillbeam.test")) << out.dump();
  EXPECT_EQ(out["data.quillbeam.test"]["violations"], nlohmann::json::array({"bad"}));
}

TEST(RegoVerify, RestrictedBuiltinsAreNotOffered) {
  auto eng = NewEngine({});
  Capabilities caps = eng->GetCapabilities();
  ASSERT_TRUE(caps.builtins);
  auto has = [&](const std::string& n) {
    return std::find(caps.builtins->begin(), caps.builtins->end(), n) != caps.builtins->end();
  };
  EXPECT_TRUE(has("count"));
  EXPECT_TRUE(has("http.send"));
  EXPECT_TRUE(has("quillbeam.vulnerability"));
  for (auto n : kRestrictedBuiltins) EXPECT_FALSE(has(std::string(n)));
  ASSERT_TRUE(caps.allow_net);
  EXPECT_EQ(caps.allow_net->size(), 2u);

  // A built-in of the non-restrictive category is left out of restrictive mode.
  ASSERT_TRUE(builtins::Register(
      {.name = "quillbeam.test_loose", .args = {}, .categories = {"non-restrictive"}},
      [](const ::rego::BuiltinContext&, auto, const auto& r) {
        return r(::rego::Value::Bool(true));
      }));
  auto res = Eval(Injected("violations contains \"x\" if quillbeam.test_loose()\n"), "{}");
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().Message().find("undefined function quillbeam.test_loose"),
            std::string::npos)
      << res.error().Message();
}

TEST(RegoVerify, RegisteredBuiltinIsCallable) {
  ASSERT_TRUE(
      builtins::Register({.name = "quillbeam.test_echo", .args = {"string"}, .result = "string"},
                         [](const ::rego::BuiltinContext&, std::span<const ::rego::Value> ops,
                            const auto& r) -> base::Status {
                           if (ops[0].AsString() == "boom") return base::Fail("it broke");
                           return r(::rego::Value::Str("echo " + ops[0].AsString()));
                         }));
  auto ok =
      Eval(Injected("violations contains quillbeam.test_echo(input.s) if true\n"), R"({"s":"a"})");
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_EQ(ok->violations.size(), 1u);
  EXPECT_EQ(ok->violations[0].violation, "echo a");
  auto bad = Eval(Injected("violations contains quillbeam.test_echo(input.s) if true\n"),
                  R"({"s":"boom"})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("eval_builtin_error: quillbeam.test_echo: it broke"),
            std::string::npos)
      << bad.error().Message();
}

TEST(RegoVerify, CompiledOncePerSource) {
  ClearCompiledPolicies();
  auto p = Injected("violations contains \"bad\" if input.x == 1\n", "once");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Eval(p, R"({"x":1})"));
  EXPECT_EQ(CompiledPolicyCount(), 1u);
  auto q = Injected("violations contains \"other\" if input.x == 1\n", "once");
  ASSERT_TRUE(Eval(q, R"({"x":1})"));
  EXPECT_EQ(CompiledPolicyCount(), 2u);
}

TEST(RegoVerify, Timeout) {
  auto res = Eval(Injected("violations contains \"x\" if {\n  some i in numbers.range(1, 20000)\n  "
                           "some j in numbers.range(1, 20000)\n  i + j < 0\n}\n"),
                  "{}", std::nullopt, {WithExecutionTimeout(std::chrono::milliseconds(50))});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message().rfind("failed to evaluate policy: ", 0), 0u)
      << res.error().Message();
}

// The bound grows with the input: the same 136 MiB text is refused beside a
// small input and made beside a 5 MiB one, given as text or as a value.
TEST(RegoVerify, MemoryBoundFollowsTheInput) {
  engine::Policy p = Injected(
      "piece := concat(\"\", [\"x\" | some _ in numbers.range(1, 65536)])\n"
      "row := concat(\"\", [piece | some _ in numbers.range(1, 16)])\n"
      "violations contains \"made\" if endswith(concat(\"\", [row | some _ in "
      "numbers.range(1, input.n)]), \"x\")\n");
  std::string pad(5 << 20, 'p');
  std::string small = R"({"n": 136})";
  std::string padded = R"({"n": 136, "pad": ")" + pad + "\"}";
  auto value = ::rego::ParseJson(padded);
  ASSERT_TRUE(value);
  struct Case {
    const char* name;
    Input input;
    const char* want;  // the violation, or the error's end
  } cases[] = {
      {"small text", Input(small), "memory limit of 134217768 bytes exceeded"},
      {"padded text", Input(padded), "made"},
      {"padded value", Input(*value, [] { return base::Result<std::string>("{}"); }), "made"},
  };
  for (const auto& c : cases) {
    auto res = NewEngine({})->Verify(Context::Background(), p, c.input, std::nullopt);
    if (std::string_view(c.want).starts_with("memory")) {
      ASSERT_FALSE(res) << c.name;
      EXPECT_EQ(res.error().Message(), std::string("failed to evaluate policy: ") + c.want)
          << c.name;
      continue;
    }
    ASSERT_TRUE(res) << c.name << ": " << res.error().Message();
    ASSERT_EQ(res->violations.size(), 1u) << c.name;
    EXPECT_EQ(res->violations[0].violation, c.want) << c.name;
  }
  // The text was made in the memory the command's evaluations share, which
  // is all given back once they end.
  EXPECT_GE(SharedEvaluationMemory().Peak(), size_t(136) << 20);
  EXPECT_EQ(SharedEvaluationMemory().Used(), 0u);
}

TEST(RegoVerify, CallerCancellation) {
  Context ctx = Context::WithCancel(Context::Background());
  ctx.Cancel();
  auto eng = NewEngine({});
  auto res = eng->Verify(ctx,
                         Injected("violations contains \"x\" if {\n  some i in numbers.range(1, "
                                  "20000)\n  some j in numbers.range(1, 20000)\n  i + j < 0\n}\n"),
                         "{}", std::nullopt);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message().rfind("failed to evaluate policy: ", 0), 0u)
      << res.error().Message();
}

TEST(RegoVerify, PrintGoesToStandardOutput) {
  auto p =
      Injected("violations contains \"x\" if {\n  print(\"seen\", input.x)\n  input.x == 1\n}\n");
  for (bool on : {true, false}) {
    testing::internal::CaptureStdout();
    auto res = Eval(p, R"({"x":1})", std::nullopt, {WithEnablePrint(on)});
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(out, on ? "seen 1\n" : "");
  }
}

TEST(RegoVerify, ConcurrentEvaluationsShareTheCompiledPolicy) {
  auto p = Injected("violations contains sprintf(\"%d\", [input.n]) if input.n > 0\n", "shared");
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 1; i <= 50; ++i) {
        int n = t * 1000 + i;
        auto res = Eval(p, fmt::format(R"({{"n": {}}})", n));
        if (res && res->violations.size() == 1 && res->violations[0].violation == std::to_string(n))
          ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 400);
}

TEST(RegoMatches, DefaultsWithoutRules) {
  auto eng = NewEngine({});
  auto p = Injected("");
  auto me = eng->MatchesEvaluation(Context::Background(), p, {"v"}, {}, {});
  ASSERT_TRUE(me) << me.error().Message();
  EXPECT_TRUE(*me);
  auto mp = eng->MatchesParameters(Context::Background(), p, {{"a", "1"}}, {{"a", "1"}});
  ASSERT_TRUE(mp) << mp.error().Message();
  EXPECT_FALSE(*mp);
}

TEST(RegoMatches, Rules) {
  auto eng = NewEngine({});
  auto p = Injected(
      "matches_parameters if input.args.a == input.expected_args.a\n\n"
      "matches_evaluation if {\n  count(input.violations) == 0\n  input.expected_args.x == "
      "\"1\"\n}\n");
  struct Case {
    TextMap args, expected;
    bool want;
  };
  const Case kCases[] = {{{{"a", "1"}}, {{"a", "1"}}, true}, {{{"a", "1"}}, {{"a", "2"}}, false}};
  for (const auto& c : kCases) {
    auto got = eng->MatchesParameters(Context::Background(), p, c.args, c.expected);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  auto me = eng->MatchesEvaluation(Context::Background(), p, {}, {}, {{"x", "1"}});
  ASSERT_TRUE(me);
  EXPECT_TRUE(*me);
  // Undefined, not false: the default answer.
  auto undefined = eng->MatchesEvaluation(Context::Background(), p, {"v"}, {}, {{"x", "1"}});
  ASSERT_TRUE(undefined);
  EXPECT_TRUE(*undefined);
  auto bad = eng->MatchesParameters(Context::Background(), {"package p\nx if {", "p"}, {}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("failed to parse rego policy: rego_parse_error at line", 0),
            0u);
}

}  // namespace
}  // namespace qb::policies::engine::rego
