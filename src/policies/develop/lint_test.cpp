/*
 * Exercises the linter on small policies written to a temporary directory, mostly through
 * PolicyLint::Run and, in the last test, through the built executable. Tests that expect findings
 * use the fixture's Lint helper, which demands that the run itself completes; those that expect a
 * lookup error call Run directly. Many expectations compare whole messages, so a change of
 * wording, row or order in the linter shows up here. Tests that need an outside tool or the
 * executable skip themselves, or skip that part, when it is absent.
 */
#include "policies/develop/lint.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "harness/command_line.h"
#include "policies/engine/wasm/wat_testutil.h"

namespace qb::policies::develop {
namespace {

namespace fs = std::filesystem;

// Ten rows that give no finding under the built-in configuration. Other tests append to it and
// rely on that row count, and on any issue coming from what they changed.
constexpr const char* kCleanRego = R"(# METADATA
# entrypoint: true
package main

import rego.v1

violations contains msg if {
	not input.name
	msg := "no name"
}
)";

// Makes a document with one entry whose path is `script`, resolved next to the document.
// NamesTheLoadersReadAsBooleans searches it for the text "name: p", so the name is not free to
// change.
std::string PolicyYaml(const std::string& script) {
  return "apiVersion: quillbeam.dev/v1\nkind: Policy\nmetadata:\n  name: p\nspec:\n  policies:\n"
         "    - kind: EVIDENCE\n      path: " +
         script + "\n";
}

class LintTest : public ::testing::Test {
 protected:
  // A new directory for each test, removed together with the fixture, so file names can repeat
  // between tests.
  void SetUp() override {
    auto d = base::TempDir::Create("qb-lint");
    ASSERT_TRUE(d.has_value());
    dir_ = std::make_unique<base::TempDir>(std::move(*d));
  }
  // Returns the full path, ready to hand to Lint, and replaces a file of that name. Binary mode
  // keeps the bytes as given, which the WebAssembly tests need.
  std::string Write(const std::string& name, const std::string& text) {
    auto p = dir_->path() / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  PolicyLintResult Lint(const std::string& path, bool format = false,
                        const std::string& config = "") {
    auto r = PolicyLint{}.Run({.policy_path = path, .format = format, .config = config});
    // The message is evaluated only when the expectation fails, so error() is not called on a
    // result that holds a value.
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : PolicyLintResult{};
  }
  std::string Read(const std::string& name) {
    auto t = base::ReadFile(dir_->path() / name);
    return t ? *t : "";
  }
  std::unique_ptr<base::TempDir> dir_;
};

TEST_F(LintTest, ValidPolicyThroughYaml) {
  Write("p.rego", kCleanRego);
  auto r = Lint(Write("policy.yaml", PolicyYaml("p.rego")));
  EXPECT_TRUE(r.valid) << (r.errors.empty() ? "" : r.errors[0]);
  EXPECT_TRUE(r.errors.empty());
}

TEST_F(LintTest, Issues) {
  // The rule body is never closed. Only the path and the colon after it are checked, which leaves
  // the row and the parser's wording open.
  std::string syntax = Write("syntax.rego", "package main\n\nallow if {\n\tinput.x ==\n");
  auto r = Lint(syntax);
  ASSERT_FALSE(r.valid);
  ASSERT_FALSE(r.errors.empty());
  EXPECT_EQ(r.errors[0].rfind(syntax + ":", 0), 0u) << r.errors[0];

  // A warning-level finding (no entry point) still fails the lint.
  std::string no_entry = Write("noentry.rego", "package main\n\nimport rego.v1\n\nallow := true\n");
  auto w = Lint(no_entry);
  ASSERT_FALSE(w.valid);
  ASSERT_EQ(w.errors.size(), 1u);
  // The finding sits on row 1, the package line, while the rule `allow` is on row 5, so there is
  // no "[allow]" prefix.
  EXPECT_EQ(w.errors[0],
            no_entry +
                ":1: Missing entrypoint annotation - "
                "https://docs.quillbeam.dev/policies/lint/idiomatic/no-defined-entrypoint");

  // A violation inside a rule names the rule.
  std::string in_rule =
      Write("inrule.rego", std::string(kCleanRego) + "\nshow if {\n\tprint(\"x\")\n}\n");
  auto pr = Lint(in_rule);
  // kCleanRego fills rows 1 to 10, row 11 is blank, `show` starts on row 12 and its print call is
  // on row 13.
  ASSERT_EQ(pr.errors.size(), 1u);
  EXPECT_EQ(pr.errors[0], in_rule +
                              ":13: [show]: Call to print or trace function - "
                              "https://docs.quillbeam.dev/policies/lint/style/print-or-trace-call");

  // Schema failures are issues with no line; their scripts are not followed.
  std::string bad_doc =
      Write("bad.yaml",
            "apiVersion: quillbeam.dev/v1\nkind: Nope\nmetadata:\n  name: p\n"
            "spec:\n  policies:\n    - kind: EVIDENCE\n      path: missing.rego\n");
  auto b = Lint(bad_doc);
  // missing.rego does not exist, and following it would turn the run into an error. Getting one
  // issue shows that the reference was left alone.
  ASSERT_EQ(b.errors.size(), 1u);
  EXPECT_EQ(b.errors[0].rfind(bad_doc + ": error unmarshalling raw message", 0), 0u) << b.errors[0];
  EXPECT_NE(b.errors[0].find("kind: value must equal `Policy`"), std::string::npos) << b.errors[0];
}

// Lint refuses what the loaders refuse: a plain on, off, yes, no, y or n is
// a YAML 1.1 boolean where a text is wanted.
TEST_F(LintTest, NamesTheLoadersReadAsBooleans) {
  Write("p.rego", kCleanRego);
  // The quoted cases carry their quotes into the YAML, which keeps them text. "on-call" is valid
  // unquoted because only the whole word is read as a boolean.
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {{"on", false}, {"off", false},   {"yes", false},    {"no", false}, {"y", false},
               {"n", false},  {"\"on\"", true}, {"on-call", true}, {"'no'", true}};
  for (const auto& c : cases) {
    std::string doc = PolicyYaml("p.rego");
    // Swaps the 7 characters of "name: p", so the case "on" gives "name: on" under metadata.
    doc.replace(doc.find("name: p"), 7, std::string("name: ") + c.name);
    auto r = Lint(Write("policy.yaml", doc));
    EXPECT_EQ(r.valid, c.valid) << c.name << ": " << (r.errors.empty() ? "" : r.errors[0]);
    if (!c.valid && !r.errors.empty()) {
      EXPECT_NE(r.errors[0].find("(metadata.name)"), std::string::npos) << r.errors[0];
      EXPECT_NE(r.errors[0].find("quote the value"), std::string::npos) << r.errors[0];
    }
  }
}

TEST_F(LintTest, FormatRewritesStandaloneFiles) {
  // Lacks the blank lines around the import, indents by spaces and has none around `==`, but is
  // otherwise free of findings. Formatting alone must therefore make it valid.
  std::string messy =
      "# METADATA\n# entrypoint: true\npackage main\nimport rego.v1\nallow if {\n  input.x==1\n}\n";
  std::string direct = Write("direct.rego", messy);
  auto unformatted = Lint(direct);
  ASSERT_FALSE(unformatted.valid);
  EXPECT_NE(unformatted.errors[0].find("File should be formatted with `--format`"),
            std::string::npos);
  // The same file passes now because the linter is given the formatted text, not the one on disk.
  auto r = Lint(direct, true);
  EXPECT_TRUE(r.valid) << (r.errors.empty() ? "" : r.errors[0]);
  EXPECT_EQ(Read("direct.rego"),
            "# METADATA\n# entrypoint: true\npackage main\n\nimport rego.v1\n\n"
            "allow if {\n\tinput.x == 1\n}\n");
  // The file was created with the default permissions; the rewrite leaves it at 0600. The mask
  // drops the set-id and sticky bits from the comparison.
  EXPECT_EQ(fs::status(dir_->path() / "direct.rego").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  Write("ref.rego", messy);
  std::string embedded_yaml =
      "apiVersion: quillbeam.dev/v1\nkind: Policy\nmetadata:\n  name: p\nspec:\n  policies:\n"
      "    - kind: EVIDENCE\n      path: ref.rego\n    - kind: EVIDENCE\n      embedded: |\n"
      "        package main\n        allow if {\n          input.x==1\n        }\n";
  std::string doc = Write("policy.yaml", embedded_yaml);
  // The result is ignored on purpose, since the embedded script may have findings; only the files'
  // contents matter here.
  Lint(doc, true);
  // Both files began with the same text, so a referenced script has to end up formatted just like
  // one given directly.
  EXPECT_EQ(Read("ref.rego"), Read("direct.rego"));
  // Embedded Rego is not formatted, so the document must stay the same byte for byte.
  EXPECT_EQ(Read("policy.yaml"), embedded_yaml);
}

TEST_F(LintTest, WebAssemblyFiles) {
  // The mixed-case suffix still selects the WebAssembly branch. "nope" has the 4 bytes needed for
  // the length check and fails on the magic, which is a lookup error and not an issue.
  std::string bad = Write("x.WASM", "nope");
  auto r = PolicyLint{}.Run({.policy_path = bad});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "file has .wasm extension but is not a valid WASM file");
  // The smallest valid module: magic and version 1, with no sections. The length of 8 is spelled
  // out because of the NUL bytes. It loads, so the missing export is the one thing left to report.
  std::string good = Write("y.Wasm", std::string("\0asm\1\0\0\0", 8));
  auto g = Lint(good);
  ASSERT_EQ(g.errors.size(), 1u);
  EXPECT_EQ(g.errors[0], good + ": WASM module missing required 'Execute' function export");
}

TEST_F(LintTest, WebAssemblyPluginImportingDiscover) {
  namespace wt = engine::wasm::testing;
  if (!wt::HaveWat2Wasm()) GTEST_SKIP() << "wat2wasm is not installed";
  // Imports the discover function under both module names and one WASI function. Each of them has
  // to resolve, or instantiation fails.
  auto wasm = wt::Assemble(R"((module
    (import "env" "quillbeam_discover" (func (param i64 i64) (result i64)))
    (import "extism:host/user" "quillbeam_discover" (func (param i64 i64) (result i64)))
    (import "wasi_snapshot_preview1" "fd_write" (func (param i32 i32 i32 i32) (result i32)))
    (func (export "Execute") (result i32) unreachable)))");
  ASSERT_TRUE(wasm);
  // Instantiated, never called: the trapping Execute does not run.
  EXPECT_TRUE(Lint(Write("ok.wasm", *wasm)).errors.empty());
  auto unknown = wt::Assemble(R"((module (import "env" "nope" (func))
    (func (export "Execute") (result i32) (i32.const 0))))");
  ASSERT_TRUE(unknown);
  std::string path = Write("bad.wasm", *unknown);
  auto r = Lint(path);
  // One issue and not two: once loading fails, the check for the export is not reached.
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0], path + ": failed to load WASM module: unknown import: env.nope");
}

TEST_F(LintTest, MissingUserConfigFallsBackToDefaults) {
  std::string rego = Write("p.rego", kCleanRego);
  std::string cfg = (dir_->path() / "nope.yaml").string();
  auto r = Lint(rego, false, cfg);
  // The script is clean, so the sole issue is the one about the configuration; linting with the
  // built-in one added nothing.
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].rfind(rego + ": failed to load user config from \"" + cfg + "\": ", 0), 0u)
      << r.errors[0];
  EXPECT_NE(r.errors[0].find("(using default config)"), std::string::npos);

  // A user file overrides the built-in levels.
  std::string strict = Write("strict.yaml",
                             "rules:\n  style:\n    line-length:\n      level: error\n"
                             "      max-line-length: 20\n");
  // `violations contains msg if {` is 28 characters long, over the limit of 20. Other findings may
  // come along, so the loop looks for the message anywhere in the list.
  auto s = Lint(rego, false, strict);
  ASSERT_FALSE(s.valid);
  bool long_line = false;
  for (const auto& e : s.errors) long_line |= e.find("Line too long") != std::string::npos;
  EXPECT_TRUE(long_line);
}

TEST_F(LintTest, LookupFailures) {
  // Each case must fail with exactly this message. A missing local file is reported as an
  // unrecognized scheme, because a path that is not found is then tried as a URL.
  struct Case {
    std::string path;
    std::string want;
  } kCases[] = {
      {(dir_->path() / "missing.yaml").string(),
       "loading resource: loading URL: unrecognized scheme: " +
           (dir_->path() / "missing.yaml").string()},
      {dir_->path().string(), "expected a file but got a directory: " + dir_->path().string()},
      {Write("notes.TXT", "x"),
       "unsupported file extension .txt, must be .yaml/.yml, .rego, or .wasm"},
      {Write("noext", "x"), "unsupported file extension , must be .yaml/.yml, .rego, or .wasm"},
  };
  for (const auto& c : kCases) {
    auto r = PolicyLint{}.Run({.policy_path = c.path});
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // A referenced script that does not exist stops the lint.
  auto ref = PolicyLint{}.Run({.policy_path = Write("policy.yaml", PolicyYaml("gone.rego"))});
  ASSERT_FALSE(ref);
  EXPECT_NE(ref.error().Message().find("unrecognized scheme"), std::string::npos);
}

TEST_F(LintTest, CommandLine) {
  harness::CommandLine cli;
  // Needs the built program, so the test is skipped where there is none.
  if (!fs::exists(cli.executable)) GTEST_SKIP() << "quillbeam is not built";
  cli.timeout = std::chrono::seconds(30);
  auto run = [&](std::vector<std::string> args) { return cli.Run(args); };
  std::string d = (dir_->path() / "pol").string();
  // The command also answers to "devel". Without a name, init writes policy.yaml and policy.rego,
  // which the runs below lint.
  auto init = run({"policy", "devel", "init", "--directory", d});
  EXPECT_EQ(init.code, 0) << init.err;
  auto ok = run({"policy", "develop", "lint", "--policy", d + "/policy.yaml"});
  EXPECT_EQ(ok.code, 0) << ok.out << ok.err;
  EXPECT_NE((ok.out + ok.err).find("policy is valid!"), std::string::npos);

  std::string cfg = dir_->path() / "absent.yaml";
  // The generated script has no findings, so the missing configuration is the single issue. The
  // table goes to stdout, with its header in capitals, and the count to stderr.
  auto bad =
      run({"policy", "develop", "lint", "--policy", d + "/policy.rego", "--regal-config", cfg});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.out.find("failed to load user config from \"" + cfg + "\": "), std::string::npos)
      << bad.out;
  EXPECT_NE(bad.out.find("ISSUE"), std::string::npos);
  EXPECT_NE(bad.err.find("1 issues found"), std::string::npos) << bad.err;

  auto json = run({"policy", "develop", "lint", "--policy", d + "/policy.rego", "--regal-config",
                   cfg, "-o", "json"});
  EXPECT_EQ(json.code, 1);
  // Only the start is compared, as the issue's text contains the temporary path. It fixes the
  // indent of three spaces and that "Valid" comes before "Errors".
  EXPECT_EQ(json.out.rfind("{\n   \"Valid\": false,\n   \"Errors\": [", 0), 0u) << json.out;

  namespace wt = engine::wasm::testing;
  // A plain condition, not a skip, so that the check after it runs without the tool too.
  if (wt::HaveWat2Wasm()) {
    auto wasm = wt::Assemble(R"((module
      (import "env" "quillbeam_discover" (func (param i64 i64) (result i64)))
      (import "extism:host/user" "quillbeam_discover" (func (param i64 i64) (result i64)))
      (func (export "Execute") (result i32) (i32.const 0))))");
    ASSERT_TRUE(wasm);
    auto plugin = run({"policy", "develop", "lint", "--policy", Write("discover.wasm", *wasm)});
    EXPECT_EQ(plugin.code, 0) << plugin.out << plugin.err;
    EXPECT_NE((plugin.out + plugin.err).find("policy is valid!"), std::string::npos);
  }

  // The first init already filled this directory, and without --force a second one must refuse to
  // overwrite it.
  auto again = run({"policy", "develop", "init", "--directory", d});
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find("already exists (use --force to overwrite)"), std::string::npos)
      << again.err;
}

}  // namespace
}  // namespace qb::policies::develop
