/*
 * Runs policies against single local files and checks the violations, debug data or error text
 * that come back, partly by calling Evaluate in process and partly by running the built command.
 * The fixture gives its tests a temporary folder with a default policy and document, and tests
 * write further files there and pass their paths on. In-process results go through ToJson before
 * they are compared, while command tests look at exit code, stdout and stderr of a child process.
 * Tests that need the built executable, wat2wasm or the source folder skip the part that depends
 * on it when it is absent.
 */
#include "policies/develop/eval.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/json.h"
#include "harness/command_line.h"
#include "materials/archive/archive_fixture_test.h"
#include "peakmem/peak_memory.h"
#include "policies/engine/wasm/wat_testutil.h"

namespace qb::policies::develop {
namespace {

namespace fs = std::filesystem;

// The rule fires for a price above 1. The fixture's document holds 1.50, which is printed as a
// number and so gives "price 1.5" without the trailing zero.
const char* kPolicy =
    "apiVersion: quillbeam.dev/v1\nkind: Policy\nmetadata:\n  name: price\nspec:\n  policies:\n"
    "    - kind: EVIDENCE\n      embedded: |\n        package quillbeam.main\n\n"
    "        import rego.v1\n\n"
    "        violations contains sprintf(\"price %v\", [input.data.price]) if "
    "input.data.price > 1\n";

// Holds the folder that a test's policies and materials share. A policy that names a script by a
// relative path finds it because Write puts both files side by side.
class EvalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Create("qb-eval");
    // A fatal failure in SetUp keeps the test body from running, so no test reaches dir_ while it
    // is null.
    ASSERT_TRUE(d.has_value());
    dir_ = std::make_unique<base::TempDir>(std::move(*d));
    policy_ = Write("p.yaml", kPolicy);
    material_ = Write("doc.json", R"({"data":{"price":1.50}})");
  }
  // The unnamed stream is closed at the end of its statement, so the file is complete before its
  // path is returned. Writing a std::string goes by its size, so archive bytes with embedded zeros
  // arrive whole. A name used twice is truncated and rewritten, which the loops below rely on for
  // k.yaml and m.json.
  std::string Write(const std::string& name, const std::string& text) {
    auto p = dir_->path() / name;
    std::ofstream(p) << text;
    return p.string();
  }
  // A pointer, because the folder can only be made in SetUp, where its creation may fail.
  std::unique_ptr<base::TempDir> dir_;
  std::string policy_, material_;
};

// Covers both outcomes of one policy and one document. Kind names match by exact case, so the
// lower case one is refused as invalid, whereas ARTIFACT is a valid kind that the policy, with its
// single EVIDENCE branch, has no rule for.
TEST_F(EvalTest, Evaluate) {
  struct Case {
    std::string name;
    std::string kind;
    bool debug;
    // Empty means the evaluation must succeed; otherwise this is the whole message, not a part of
    // it.
    std::string error;
  } cases[] = {
      {"evidence", "EVIDENCE", false, ""},
      {"debug", "EVIDENCE", true, ""},
      {"lower case kind", "sbom_cyclonedx_json", false,
       "invalid material kind: sbom_cyclonedx_json"},
      {"no branch", "ARTIFACT", false,
       "no execution branch matched, or all of them were ignored, for kind ARTIFACT"},
  };
  for (const auto& c : cases) {
    auto s = Evaluate({.policy_reference = policy_,
                       .material_kind = c.kind,
                       .material_path = material_,
                       .debug = c.debug},
                      base::Logger());
    if (!c.error.empty()) {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().Message(), c.error) << c.name;
      // A failed result holds no summary, so the checks below must not dereference it.
      continue;
    }
    ASSERT_TRUE(s) << c.name << ": " << s.error().Message();
    auto j = ToJson(*s);
    EXPECT_EQ(j["result"]["violations"], base::Json::array({"price 1.5"})) << c.name;
    // Reasons that were never set show as null, not as an empty list.
    EXPECT_TRUE(j["result"]["skip_reasons"].is_null());
    EXPECT_FALSE(j["result"]["skipped"].get<bool>());
    // The debug member has to be absent without the flag, not merely empty.
    EXPECT_EQ(j.contains("debug_info"), c.debug) << c.name;
    if (c.debug) {
      ASSERT_EQ(j["debug_info"]["inputs"].size(), 1u);
      // The recorded input keeps the price as a number: a string would dump with quotes around it.
      EXPECT_EQ(j["debug_info"]["inputs"][0]["data"]["price"].dump(), "1.5");
    }
  }
}

// A material of 200,000 nested arrays used to overflow the stack of the
// policy input writer.
TEST_F(EvalTest, DeeplyNestedMaterialIsRefused) {
  // The brackets balance, so the text is well-formed JSON and only its depth, 200 times the limit
  // of 1000, can be the reason for the refusal.
  auto deep = Write("deep.json", std::string(200000, '[') + std::string(200000, ']'));
  auto s =
      Evaluate({.policy_reference = policy_, .material_kind = "EVIDENCE", .material_path = deep},
               base::Logger());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("exceeds the maximum nesting depth of 1000"),
            std::string::npos)
      << s.error().Message();
}

// Runs a policy branch whose script is a WebAssembly module instead of Rego. The module ignores
// its input and hands back a fixed result.
TEST_F(EvalTest, WebAssemblyScript) {
  namespace wt = engine::wasm::testing;
  if (!wt::HaveWat2Wasm()) GTEST_SKIP() << "wat2wasm is not installed";
  // The call passes offset 0 and length 28, the exact size of {"violations":["from wasm"]}, where
  // each escaped quote counts as one byte. Changing the text means changing the length too, or the
  // JSON is cut short or runs on into zero bytes.
  auto wasm = wt::Assemble(wt::Module(R"((data (i32.const 0) "{\"violations\":[\"from wasm\"]}")
    (func (export "Execute") (result i32) (call $output (i32.const 0) (i32.const 28))
      (i32.const 0)))"));
  ASSERT_TRUE(wasm);
  // The file name must stay the same as the path in the policy below, which is relative.
  Write("check.wasm", *wasm);
  std::string policy = Write("w.yaml",
                             "apiVersion: quillbeam.dev/v1\nkind: Policy\nmetadata:\n  name: w\n"
                             "spec:\n  policies:\n    - kind: EVIDENCE\n      path: check.wasm\n");
  auto s = Evaluate(
      {.policy_reference = policy, .material_kind = "EVIDENCE", .material_path = material_},
      base::Logger());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(ToJson(*s)["result"]["violations"], base::Json::array({"from wasm"}));
}

// The policy of a document kind sees the document's members and, under
// "quillbeam_metadata", the descriptor with the crafter's annotations; a
// document that is not JSON cannot be a policy input.
TEST_F(EvalTest, DocumentKinds) {
  // The four values show where each part of the input comes from: the first is read from the
  // document itself, the other three from annotations. The OPENAPI_SPEC branch is there to stay
  // silent, since its "seen" must not turn up for an SBOM.
  const std::string policy = Write(
      "doc.yaml",
      "apiVersion: quillbeam.dev/v1\nkind: Policy\nmetadata:\n  name: doc\nspec:\n  policies:\n"
      "    - kind: SBOM_CYCLONEDX_JSON\n      embedded: |\n        package quillbeam.main\n\n"
      "        import rego.v1\n\n"
      "        violations contains sprintf(\"%v %v %v %v\", [input.metadata.component.name,\n"
      "          "
      "input.quillbeam_metadata.annotations[\"quillbeam.material.sbom.main_component.name\"],\n"
      "          "
      "input.quillbeam_metadata.annotations[\"quillbeam.material.sbom.main_component.version\"],\n"
      "          "
      "input.quillbeam_metadata.annotations[\"quillbeam.material.sbom.main_component.type\"]])\n"
      "    - kind: OPENAPI_SPEC\n      embedded: |\n        package quillbeam.main\n\n"
      "        import rego.v1\n\n        violations contains \"seen\" if input.openapi\n");
  // 64 characters is the length of a SHA-256 digest in hex.
  const std::string digest(64, 'a');
  // The component has no version of its own, only a RepoDigest property. From
  // "alpine@sha256:aaa..." the expected annotations are the full name
  // index.docker.io/library/alpine and the version sha256:aaa..., while the document's own name
  // stays "alpine".
  const std::string sbom =
      Write("sbom.cdx.json",
            R"({"bomFormat":"CycloneDX","specVersion":"1.6","version":1,"metadata":{"component":)"
            R"({"type":"container","name":"alpine","properties":[{"name":)"
            R"("aquasecurity:trivy:RepoDigest","value":"alpine@sha256:)" +
                digest + R"("}]}}})");
  auto s = Evaluate(
      {.policy_reference = policy, .material_kind = "SBOM_CYCLONEDX_JSON", .material_path = sbom},
      base::Logger());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(
      ToJson(*s)["result"]["violations"],
      base::Json::array({"alpine index.docker.io/library/alpine sha256:" + digest + " container"}));
}

// Kinds whose content is not a JSON document reach the policy as their Part
// builds them: the report inside a ZAP zip, a YAML API document as JSON, and
// a Helm chart (an archive the input never reads) as the descriptor alone.
TEST_F(EvalTest, InputOfArchiveAndYAMLKinds) {
  namespace mt = materials::testing;
  // Both archives are built in memory, the chart as a gzipped tar and the report as a zip with one
  // entry, so that no binary files need to be kept beside the tests.
  const std::string chart =
      mt::MakeArchive({{"mychart/Chart.yaml", "apiVersion: v2\nname: mychart\nversion: 0.1.0\n"},
                       {"mychart/values.yaml", "replicas: 2\n"}},
                      ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, /*gzip=*/true);
  const std::string zap =
      mt::MakeArchive({{"report_json.json",
                        R"({"@programName":"ZAP","@version":"2.14.0","site":[{"@name":"s"}]})"}},
                      ARCHIVE_FORMAT_ZIP);
  // For the chart, the keys are only "args" and "quillbeam_metadata", and no value rule applies,
  // hence "none". The ZAP report's own members stand beside those two, with "@" sorting ahead of
  // the letters. In the YAML rows 3.0.3 and 2.6.0 have two dots, so they are strings and not
  // numbers.
  struct Case {
    std::string kind, file, bytes, want;  // want: the sorted keys of the input, then a value
  } cases[] = {
      {"HELM_CHART", "mychart-0.1.0.tgz", chart, R"(["args","quillbeam_metadata"] none)"},
      {"ZAP_DAST_ZIP", "zap.zip", zap,
       R"(["@programName","@version","args","quillbeam_metadata","site"] s)"},
      {"OPENAPI_SPEC", "openapi.yaml",
       "openapi: 3.0.3\ninfo:\n  title: t\n  version: '1'\npaths: {}\n",
       R"(["args","info","openapi","paths","quillbeam_metadata"] 3.0.3)"},
      {"ASYNCAPI_SPEC", "asyncapi.yaml",
       "asyncapi: 2.6.0\ninfo:\n  title: t\n  version: '1'\nchannels:\n  c: {}\n",
       R"(["args","asyncapi","channels","info","quillbeam_metadata"] 2.6.0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // One policy text serves all rows, with the kind filled in. The three value rules may not hold
    // together with different results, as Rego treats that as a conflict; each material has at
    // most one of site, openapi and asyncapi, and the default covers the chart. The keys are
    // sorted so that the message does not depend on member order.
    const std::string policy =
        Write("k.yaml",
              "apiVersion: quillbeam.dev/v1\nkind: Policy\nmetadata:\n  name: k\nspec:\n"
              "  policies:\n    - kind: " +
                  c.kind +
                  "\n      embedded: |\n        package quillbeam.main\n\n"
                  "        import rego.v1\n\n"
                  "        value := input.site[0][\"@name\"] if input.site\n"
                  "        value := input.openapi if input.openapi\n"
                  "        value := input.asyncapi if input.asyncapi\n"
                  "        default value := \"none\"\n\n"
                  "        violations contains sprintf(\"%s %s\", [json.marshal(sort(object.keys("
                  "input))), value])\n");
    auto res = Evaluate({.policy_reference = policy,
                         .material_kind = c.kind,
                         .material_path = Write(c.file, c.bytes)},
                        base::Logger());
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(ToJson(*res)["result"]["violations"], base::Json::array({c.want}));
  }
}

TEST(ParseKeyValueTest, Cases) {
  // One list covers the three rules: "c=d=e" gives c the value "d=e", "nothing" leaves no entry,
  // and the second "a" replaces "b" with "z". Comparing whole maps also catches a stray key.
  auto m = ParseKeyValue({"a=b", "c=d=e", "nothing", "a=z"});
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "z"}, {"c", "d=e"}}));
}

// Checks the same evaluation from outside the process, where the flags, the printed layout and the
// exit code matter.
TEST_F(EvalTest, CommandLine) {
  harness::CommandLine cli;
  if (!fs::exists(cli.executable)) GTEST_SKIP() << "quillbeam is not built";
  cli.timeout = std::chrono::seconds(30);
  auto run = [&](std::vector<std::string> args) { return cli.Run(args); };
  auto ok = run({"policy", "develop", "eval", "--policy", policy_, "--material", material_,
                 "--kind", "EVIDENCE"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  // The text is compared in full, which pins the indentation of three spaces, the order of the
  // members, the null skip_reasons and the final newline. A change in any of them is visible to
  // whoever parses or compares the output.
  EXPECT_EQ(ok.out,
            "{\n   \"result\": {\n      \"violations\": [\n         \"price 1.5\"\n      ],\n"
            "      \"skip_reasons\": null,\n      \"skipped\": false\n   }\n}\n");
  auto dbg = run({"policy", "develop", "eval", "--policy", policy_, "--material", material_,
                  "--kind", "EVIDENCE", "--debug"});
  EXPECT_EQ(dbg.code, 0) << dbg.err;
  EXPECT_NE(dbg.out.find("\"debug_info\""), std::string::npos);
  auto bad = run({"policy", "develop", "eval", "--policy", policy_, "--material", material_,
                  "--kind", "sbom_cyclonedx_json"});
  // A refused kind ends with code 1 and its message on stderr.
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("invalid material kind: sbom_cyclonedx_json"), std::string::npos)
      << bad.err;

  namespace wt = engine::wasm::testing;
  // Returns instead of skipping, so that the checks already made count as a pass when only the
  // assembler is missing.
  if (!wt::HaveWat2Wasm()) return;
  auto wasm = wt::Assemble(wt::Module(R"((data (i32.const 0) "{\"violations\":[\"from wasm\"]}")
    (func (export "Execute") (result i32) (call $output (i32.const 0) (i32.const 28))
      (i32.const 0)))"));
  ASSERT_TRUE(wasm);
  Write("cli.wasm", *wasm);
  auto w = run({"policy", "develop", "eval", "--policy",
                Write("cli.yaml",
                      "apiVersion: quillbeam.dev/v1\nkind: Policy\nmetadata:\n  name: w\n"
                      "spec:\n  policies:\n    - kind: EVIDENCE\n      path: cli.wasm\n"),
                "--material", material_, "--kind", "EVIDENCE"});
  EXPECT_EQ(w.code, 0) << w.err;
  // The nine spaces are three levels of the three-space indentation.
  EXPECT_NE(w.out.find("\"violations\": [\n         \"from wasm\"\n      ]"), std::string::npos)
      << w.out;
}

// Tool reports reach policies in the readers' JSON forms, beside the
// annotations their crafters wrote.
TEST_F(EvalTest, ToolReportKinds) {
  // Writes a one-rule policy to a file named after its kind. The rule must be a single line,
  // because only its start gets the eight spaces that keep it inside the embedded YAML block.
  auto policy = [&](const std::string& kind, const std::string& rules) {
    std::string text =
        "apiVersion: quillbeam.dev/v1\nkind: Policy\nmetadata:\n  name: t\nspec:\n"
        "  policies:\n    - kind: " +
        kind +
        "\n      embedded: |\n"
        "        package quillbeam.main\n\n        import rego.v1\n\n";
    text += "        " + rules + "\n";
    return Write(kind + ".yaml", text);
  };
  const std::string ann = "input.quillbeam_metadata.annotations";
  // Each rule turns the parsed input into one sentence. In the second row three lines give two
  // records, as the seed line is not counted. The crash material adds no members of its own:
  // without the metadata and args, 0 are left. In the last row the 7 objects come from the closing
  // total, since just one object is named, and the ERROR line is the 1 finding.
  struct Case {
    std::string kind, rule, material;
    std::vector<std::string> want;
  } cases[] = {
      {"MSBUILD_LOG",
       "violations contains sprintf(\"%v errors, %v warnings by %v\", [input.summary.errors, "
       "input.summary.warnings, " +
           ann + "[\"quillbeam.material.tool.name\"]]) if true",
       "Build started.\na.cs(1,2): error CS1002: ; expected\nb.cs(3): warning CS0168: w\n"
       "Build FAILED.\n",
       {"1 errors, 1 warnings by msbuild"}},
      {"RADAMSA_REPORT",
       "violations contains sprintf(\"%v records, %v\", [count(input.elements), " + ann +
           "[\"quillbeam.material.radamsa.report.records.count\"]]) if true",
       "case: 1, output: \"a\"\nseed: 1\ncase: 2\n",
       {"2 records, 2"}},
      {"RADAMSA_CRASHES",
       "violations contains sprintf(\"%v crashes, %v other members\", [" + ann +
           "[\"quillbeam.material.radamsa.crashes.count\"], "
           "count(object.remove(input, [\"quillbeam_metadata\", \"args\"]))]) if true",
       "\x01\x02crash",
       {"1 crashes, 0 other members"}},
      {"CERTCC_DRANZER",
       "violations contains sprintf(\"%v objects, %v findings\", [input.summary.object_count, "
       "count(input.findings)]) if true",
       "Test Engine Version: $Rev: 9 $\nTesting COM Object - {A-1} X\n"
       "ERROR - broken (0x80004005)\nNumber of COM Objects   7\n",
       {"7 objects, 1 findings"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // The policy and the material are both written while the options are built, and their names
    // follow the kind. The command at the end of this test opens the MSBUILD_LOG pair again by
    // those names.
    auto s = Evaluate({.policy_reference = policy(c.kind, c.rule),
                       .material_kind = c.kind,
                       .material_path = Write(c.kind + ".material", c.material)},
                      base::Logger());
    ASSERT_TRUE(s) << s.error().Message();
    auto j = ToJson(*s);
    std::vector<std::string> got;
    for (const auto& v : j["result"]["violations"]) got.push_back(v.get<std::string>());
    EXPECT_EQ(got, c.want);
  }
  // A material the reader refuses fails the evaluation with the row's message.
  auto bad =
      Evaluate({.policy_reference = policy("RADAMSA_REPORT", "violations contains 1 if false"),
                .material_kind = "RADAMSA_REPORT",
                .material_path = Write("bad.log", "nocolon\n")},
               base::Logger());
  // The rule can never hold, so the failure has to come from reading "nocolon", which lacks the
  // colon that the lines of a valid log have.
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("invalid radamsa -M metadata log"), std::string::npos)
      << bad.error().Message();

  harness::CommandLine cli;
  if (!fs::exists(cli.executable)) GTEST_SKIP() << "quillbeam is not built";
  cli.timeout = std::chrono::seconds(30);
  // Repeats the first row through the command, on the files the loop left behind.
  harness::Outcome r = cli.Run(
      {"policy", "develop", "eval", "--policy", (dir_->path() / "MSBUILD_LOG.yaml").string(),
       "--material", (dir_->path() / "MSBUILD_LOG.material").string(), "--kind", "MSBUILD_LOG"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"1 errors, 1 warnings by msbuild\""), std::string::npos) << r.out;
}

// A policy that renders the material's template "t" through
// strings.render_template, with an argument "x" that may bind a template of
// its own.
const char* kRenderPolicy =
    "apiVersion: quillbeam.dev/v1\nkind: Policy\nmetadata:\n  name: render\nspec:\n"
    "  inputs:\n    - name: x\n  policies:\n    - kind: EVIDENCE\n      embedded: |\n"
    "        package quillbeam.main\n\n        import rego.v1\n\n"
    "        violations contains strings.render_template(input.t, {}) if input.t\n";

// The command runs under an address-space cap: memory a rendering would
// take past its bound fails for certain rather than growing for minutes.
harness::Outcome EvalCapped(harness::CommandLine& cli, const std::vector<std::string>& args) {
  // 2048u << 20 is 2147483648 bytes, or 2 GiB. The unsigned operand matters: the value is one more
  // than a 32-bit int can hold. The real executable goes in as an argument here, before the swap
  // below replaces its name.
  std::vector<std::string> run = {"--as=" + std::to_string(2048u << 20), cli.executable};
  run.insert(run.end(), args.begin(), args.end());
  std::string saved = cli.executable;
  // prlimit sets the cap and then becomes the command, so the exit code and the output are those
  // of the command itself.
  cli.executable = "/usr/bin/prlimit";
  harness::Outcome r = cli.Run(run);
  // Put back so that the next call on the same object wraps the real executable and not prlimit.
  cli.executable = saved;
  return r;
}

TEST_F(EvalTest, TemplatesEndAtTheirMemoryBoundsThroughTheCommand) {
  harness::CommandLine cli;
  if (!fs::exists(cli.executable)) GTEST_SKIP() << "quillbeam is not built";
  if (peakmem::kInstrumented)
    GTEST_SKIP() << "an address-space cap cannot hold a sanitizer's shadow memory";
  // One byte doubled 32 times would be 4294967296 bytes, twice the address-space cap, and the
  // limit of 268435456 is 2 to the 28th, about four doublings earlier. Only the length is printed,
  // so a bound on the output would not stop it.
  const std::string doubling =
      R"({{$x := "a"}}{{range 32}}{{$x = printf "%s%s" $x $x}}{{end}}{{len $x}})";
  const std::string policy = Write("render.yaml", kRenderPolicy);
  // The first row puts the template in the material, where the policy renders it. The second
  // passes it as the argument x and leaves "t" empty; an empty string still counts as true in
  // Rego, but costs nothing to render, so the failure must come from the argument.
  struct Case {
    const char* name;
    std::string material;
    std::vector<std::string> flags;
    std::string want;
  } cases[] = {
      {"the policy's template",
       base::Json({{"t", doubling}}).dump(),
       {},
       "failed to evaluate policy: memory limit of"},
      {"a binding of an argument",
       R"({"t": ""})",
       {"--input", "x=" + doubling},
       "memory limit of 268435456 bytes exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {
        "policy", "develop", "eval", "--policy", policy, "--material", Write("m.json", c.material),
        "--kind", "EVIDENCE"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    harness::Outcome r = EvalCapped(cli, args);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
    // That text is printed when an uncaught exception, such as a failed allocation, ends the
    // process. The limit has to surface as an ordinary error instead.
    EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
  }
}

// Hours of formatting within the bounds of steps and output end at the
// evaluation's deadline of 60 s, which the rendering checks. The command
// is throttled to a tenth of a processor for that minute.
TEST_F(EvalTest, RenderTemplateEndsAtTheDeadlineThroughTheCommand) {
  harness::CommandLine cli;
  if (!fs::exists(cli.executable)) GTEST_SKIP() << "quillbeam is not built";
  // Well beyond the 60 s deadline, so that a run which stops by itself can be told from one the
  // harness had to kill.
  cli.timeout = std::chrono::seconds(150);
  harness::Throttle(cli);
  // 4000000 rounds of 200000 decimals are 800 billion digits. Each result goes to a variable that
  // is dropped with its round, so nothing is output and little memory is held.
  const std::string slow = R"({{range 4000000}}{{$y := printf "%.200000f" 1.0}}{{end}})";
  harness::Outcome r = cli.Run(
      {"policy", "develop", "eval", "--policy", Write("render.yaml", kRenderPolicy), "--material",
       Write("m.json", base::Json({{"t", slow}}).dump()), "--kind", "EVIDENCE"});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("context deadline exceeded"), std::string::npos) << r.err;
}

// A small library of our own, written the way published libraries write
// theirs (composite finding keys, helpers without arguments, negated calls
// over fields a component may lack, a quoted package segment reached through
// an alias, walk() in a comprehension, the JSON Schema built-ins), through
// the command against a CycloneDX SBOM as a scanner writes it.
TEST(EvalLibrary, PublishedConstructsThroughTheCommand) {
  // The library is read from the source tree and not from a temporary folder, so this test needs
  // no fixture.
  const char* src = std::getenv("QB_SOURCE_DIR");
  if (src == nullptr) GTEST_SKIP() << "the source folder is not known";
  harness::CommandLine cli;
  if (!fs::exists(cli.executable)) GTEST_SKIP() << "quillbeam is not built";
  cli.timeout = std::chrono::seconds(60);
  fs::path dir = fs::path(src) / "src/policies/develop/testdata/library";
  // Listed in the order of the output, which is sorted: "(" comes before "c" in the metadata
  // lines.
  const std::vector<std::string> common = {
      "bare 0.0.1: no licence declared",
      "copyleft 2.0.1: licence not allowed",
      "insecure link http://copyleft.example/download",
      "metadata: (Root): Additional property lifecycles is not allowed",
      "metadata: (Root): Additional property tools is not allowed",
      "metadata: component.version: String length must be greater than or equal to 1"};
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> want;
  } cases[] = {
      {{}, common},
      {{"--input", "max_components=3"},
       [&] {
         // Works on a copy, as both rows need the common list. The extra message goes first
         // because a digit sorts before letters.
         auto w = common;
         w.insert(w.begin(), "4 components, more than 3");
         return w;
       }()},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"policy",
                                     "develop",
                                     "eval",
                                     "--policy",
                                     (dir / "policy.yaml").string(),
                                     "--material",
                                     (dir / "sbom.cdx.json").string(),
                                     "--kind",
                                     "SBOM_CYCLONEDX_JSON",
                                     "--output",
                                     "json"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    harness::Outcome r = cli.Run(args);
    // Fatal, so that the output of a failed run is not handed to the parser.
    ASSERT_EQ(r.code, 0) << r.err;
    // Parses the whole of stdout, which therefore may hold nothing but the result.
    auto j = base::Json::parse(r.out);
    std::vector<std::string> got;
    for (const auto& v : j["result"]["violations"]) got.push_back(v.get<std::string>());
    EXPECT_EQ(got, c.want) << r.out;
  }
}

}  // namespace
}  // namespace qb::policies::develop
