// Reports of real test and analysis tools (GoogleTest, CTest, pytest,
// coverage.py, the clang static analyzer, flawfinder), made by the tools in
// the test and skipped one by one when a tool is absent; read by the report
// readers and then added without a kind through `attestation add` against
// the fake control plane.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <map>
#include <pugixml.hpp>

#include "attestation/cli_test_fixture.h"
#include "base/process.h"
#include "materials/craft.h"
#include "materials/fake_uploader_test.h"
#include "materials/junit/junit.h"

namespace qb::attestation {
namespace {

namespace fs = std::filesystem;
using Kind = workflowcontract::v1::CraftingSchema::Material;
using cli_test::Outcome;

const char kGoogleTestProgram[] = R"(#include <gtest/gtest.h>
TEST(Math, Adds) { EXPECT_EQ(1 + 1, 2); }
TEST(Math, Fails) { EXPECT_EQ(1 + 1, 3) << "planted"; }
TEST(Math, Skips) { GTEST_SKIP() << "not here"; }
TEST(Text, Passes) { SUCCEED(); }
)";

const char kPytestModule[] = R"(import pytest

def test_adds():
    assert 1 + 1 == 2

def test_fails():
    assert 1 + 1 == 3, "planted"

@pytest.mark.skip(reason="not here")
def test_skips():
    pass

def test_unicode_name_é():
    pass
)";

const char kCoveredProgram[] = R"(def used(x):
    if x > 1:
        return x * 2
    return x

def unused():
    return 0

print(used(3))
)";

// Planted faults for both analyzers: a leak, a null dereference, an unchecked
// copy into a fixed buffer.
const char kFaultyC[] = R"(#include <stdlib.h>
#include <string.h>

int leak(int n) {
  char *p = malloc(n);
  if (n > 10) return 1;
  free(p);
  return 0;
}

int deref(void) {
  int *p = 0;
  return *p;
}

void copy(const char *s) {
  char buf[8];
  strcpy(buf, s);
}
)";

bool Executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

class ToolReports : public cli_test::CLIFixture {
 protected:
  std::string Dir() const { return Home().string(); }

  // Runs a tool in the test folder; its exit code, or -1 when it did not run.
  int Run(std::vector<std::string> argv, std::string* out = nullptr) {
    auto r = base::RunProcess(
        {.argv = std::move(argv),
         .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + Dir(), "LANG=C.UTF-8"},
         .cwd = Dir(),
         .timeout = std::chrono::seconds(120)});
    if (!r) return -1;
    if (out) *out = r->stdout_text;
    return r->exit_code;
  }

  bool PythonHas(const std::string& module) {
    return Executable("/usr/bin/python3") &&
           Run({"/usr/bin/python3", "-c", "import " + module}) == 0;
  }

  // Each report, or "" when its tool is absent.
  std::string GoogleTestXML() {
    if (!Executable("/usr/bin/c++")) return "";
    WriteFile("sample_test.cpp", kGoogleTestProgram);
    if (Run({"/usr/bin/c++", "-std=c++17", "sample_test.cpp", "-o", "sample_test", "-lgtest",
             "-lgtest_main", "-pthread"}) != 0) {
      return "";
    }
    Run({Dir() + "/sample_test", "--gtest_output=xml:" + Dir() + "/gtest.xml"});
    return fs::exists(Dir() + "/gtest.xml") ? Dir() + "/gtest.xml" : "";
  }

  std::string CTestXML() {
    if (!Executable("/usr/bin/ctest")) return "";
    fs::create_directories(Dir() + "/ctest");
    WriteFile("ctest/CTestTestfile.cmake",
              "add_test(passes \"/bin/true\")\nadd_test(fails \"/bin/false\")\n"
              "add_test(also_passes \"/bin/true\")\n");
    Run({"/usr/bin/ctest", "--test-dir", Dir() + "/ctest", "--output-junit", Dir() + "/ctest.xml"});
    return fs::exists(Dir() + "/ctest.xml") ? Dir() + "/ctest.xml" : "";
  }

  std::string PytestXML() {
    if (!PythonHas("pytest")) return "";
    WriteFile("test_sample.py", kPytestModule);
    Run({"/usr/bin/python3", "-m", "pytest", "-q", "-p", "no:cacheprovider",
         "--junitxml=" + Dir() + "/pytest.xml", "test_sample.py"});
    return fs::exists(Dir() + "/pytest.xml") ? Dir() + "/pytest.xml" : "";
  }

  std::string CoverageXML() {
    if (!PythonHas("coverage")) return "";
    WriteFile("prog.py", kCoveredProgram);
    const std::string data = "--data-file=" + Dir() + "/.coverage";
    if (Run({"/usr/bin/python3", "-m", "coverage", "run", "--branch", data, "prog.py"}) != 0 ||
        Run({"/usr/bin/python3", "-m", "coverage", "xml", data, "-o", Dir() + "/coverage.xml"}) !=
            0) {
      return "";
    }
    return Dir() + "/coverage.xml";
  }

  std::string ClangSARIF() {
    if (!Executable("/usr/bin/clang")) return "";
    WriteFile("faults.c", kFaultyC);
    Run({"/usr/bin/clang", "--analyze", "--analyzer-output", "sarif", "-o", Dir() + "/clang.sarif",
         "faults.c"});
    return fs::exists(Dir() + "/clang.sarif") ? Dir() + "/clang.sarif" : "";
  }

  std::string FlawfinderSARIF() {
    if (!Executable("/usr/bin/flawfinder")) return "";
    WriteFile("faults.c", kFaultyC);
    std::string out;
    if (Run({"/usr/bin/flawfinder", "--sarif", "faults.c"}, &out) < 0 || out.empty()) return "";
    return WriteFile("flawfinder.sarif", out);
  }

  std::string Zip(const std::string& name,
                  const std::vector<std::pair<std::string, std::string>>& entries) {
    const std::string path = Dir() + "/" + name;
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    EXPECT_NE(za, nullptr);
    for (const auto& [entry, bytes] : entries) {
      zip_source_t* src = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
      zip_file_add(za, entry.c_str(), src, ZIP_FL_ENC_UTF_8);
    }
    EXPECT_EQ(zip_close(za), 0);
    return path;
  }

  // The crafted material of `path` as `kind`, through an in-memory store.
  base::Result<materials::CraftResult> CraftAs(Kind::MaterialType kind, const std::string& path) {
    auto uploader = std::make_shared<materials::testing::FakeUploader>();
    return materials::Craft({}, materials::testing::Contract(kind), path, {uploader, 0, "fake"},
                            nullptr, {}, std::nullopt);
  }
};

int64_t Attr(const pugi::xml_node& n, const char* name) { return n.attribute(name).as_llong(0); }

// Every suite's totals equal the counts the tool wrote on its element.
void ExpectToolTotals(const std::string& path) {
  SCOPED_TRACE(path);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(path.c_str()));
  std::map<std::string, pugi::xml_node> elements;
  for (auto n : doc.select_nodes("//testsuite")) {
    elements[n.node().attribute("name").as_string()] = n.node();
  }
  auto suites = materials::junit::Ingest(path);
  ASSERT_TRUE(suites) << suites.error().Message();
  ASSERT_FALSE(suites->empty());
  std::vector<const materials::junit::Suite*> all;
  for (const auto& s : *suites) all.push_back(&s);
  for (size_t i = 0; i < all.size(); ++i) {
    for (const auto& child : all[i]->suites) all.push_back(&child);
  }
  for (const auto* s : all) {
    SCOPED_TRACE(s->name);
    auto it = elements.find(std::string(s->name));
    ASSERT_NE(it, elements.end());
    const pugi::xml_node& e = it->second;
    EXPECT_EQ(s->totals.tests, Attr(e, "tests"));
    EXPECT_EQ(s->totals.failed, Attr(e, "failures"));
    EXPECT_EQ(s->totals.error, Attr(e, "errors"));
    EXPECT_EQ(s->totals.skipped, Attr(e, "skipped"));
    EXPECT_EQ(s->totals.passed,
              Attr(e, "tests") - Attr(e, "failures") - Attr(e, "errors") - Attr(e, "skipped"));
  }
}

TEST_F(ToolReports, JUnitFromRealTools) {
  std::vector<std::string> reports;
  for (const auto& path : {GoogleTestXML(), CTestXML(), PytestXML()}) {
    if (path.empty()) continue;
    ExpectToolTotals(path);
    auto crafted = CraftAs(Kind::JUNIT_XML, path);
    EXPECT_TRUE(crafted) << path << ": " << crafted.error().Message();
    reports.push_back(path);
  }
  if (reports.empty()) GTEST_SKIP() << "no JUnit-writing tool installed";

  std::vector<std::pair<std::string, std::string>> entries;
  size_t want_suites = 0;
  for (const auto& path : reports) {
    entries.emplace_back("results/" + fs::path(path).filename().string(), ReadFile(path));
    want_suites += materials::junit::Ingest(path)->size();
  }
  const std::string zip = Zip("results.zip", entries);
  auto suites = materials::junit::Ingest(zip);
  ASSERT_TRUE(suites) << suites.error().Message();
  EXPECT_EQ(suites->size(), want_suites);
  EXPECT_TRUE(CraftAs(Kind::JUNIT_XML, zip));
}

TEST_F(ToolReports, SARIFAndCoberturaFromRealTools) {
  bool any = false;
  for (const auto& path : {ClangSARIF(), FlawfinderSARIF()}) {
    if (path.empty()) continue;
    any = true;
    SCOPED_TRACE(path);
    auto log = base::Json::parse(ReadFile(path));
    const auto& driver = log["runs"][0]["tool"]["driver"];
    auto crafted = CraftAs(Kind::SARIF, path);
    ASSERT_TRUE(crafted) << crafted.error().Message();
    const auto& ann = crafted->material.annotations();
    EXPECT_EQ(ann.at("quillbeam.material.tool.name"), driver["name"].get<std::string>());
    if (driver.contains("version")) {
      EXPECT_EQ(ann.at("quillbeam.material.tool.version"), driver["version"].get<std::string>());
    }
    EXPECT_EQ(ann.count("quillbeam.material.size"), 0u);
  }
  if (const std::string cov = CoverageXML(); !cov.empty()) {
    any = true;
    auto crafted = CraftAs(Kind::COBERTURA_XML, cov);
    EXPECT_TRUE(crafted) << crafted.error().Message();
    // Not a JUnit report: detection must reach the coverage kinds.
    EXPECT_FALSE(CraftAs(Kind::JUNIT_XML, cov));
  }
  if (!any) GTEST_SKIP() << "no analyzer or coverage tool installed";
}

TEST_F(ToolReports, AddWithoutKindFindsEachKind) {
  ASSERT_EQ(Init().code, 0);
  std::u16string sigcheck =
      u"Path\tVerified\tDate\tPublisher\r\nC:\\tools\\a.exe\tSigned\t1/1/2024\tContoso\r\n";
  std::string utf16 = "\xFF\xFE";
  for (char16_t u : sigcheck) utf16 += {char(u & 0xFF), char(u >> 8)};

  struct Case {
    std::string name;
    std::string path;
    std::string want_kind;
  } cases[] = {
      {"gtest", GoogleTestXML(), "JUNIT_XML"},
      {"ctest", CTestXML(), "JUNIT_XML"},
      {"pytest", PytestXML(), "JUNIT_XML"},
      {"clang", ClangSARIF(), "SARIF"},
      {"flawfinder", FlawfinderSARIF(), "SARIF"},
      {"coverage", CoverageXML(), "COBERTURA_XML"},
      {"gitleaks",
       WriteFile(
           "gitleaks.json",
           R"([{"RuleID": "aws-access-token", "File": "a.env", "Fingerprint": "a.env:aws:1"}])"),
       "GITLEAKS_JSON"},
      {"zap",
       Zip("zap.zip", {{"report.html", "<html></html>"},
                       {"report_json.json", R"({"@programName": "ZAP", "site": []})"}}),
       "ZAP_DAST_ZIP"},
      {"sigcheck", WriteFile("sigcheck.txt", utf16), "SYSINTERNALS_SIGCHECK"},
  };
  std::map<std::string, std::string> want;
  for (const auto& c : cases) {
    if (c.path.empty()) continue;
    Outcome r = Add({"--name", c.name, "--value", c.path});
    EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
    want[c.name] = c.want_kind;
  }
  std::map<std::string, std::string> got;
  const base::Json status = Status();
  for (const auto& m : status["materials"]) {
    got[m.value("name", "")] = m.value("type", "");
  }
  EXPECT_EQ(got, want) << status.dump();
}

}  // namespace
}  // namespace qb::attestation
