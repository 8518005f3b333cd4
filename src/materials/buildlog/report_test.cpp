#include <gtest/gtest.h>

#include "materials/archive/archive_fixture_test.h"
#include "materials/archive/archive_reader.h"
#include "materials/buildlog/binlog_test_writer.h"
#include "materials/buildlog/buildlog.h"
#include "materials/buildlog/crafter.h"
#include "peakmem/peak_memory.h"
// After the crafter: it uses the contract record the crafter declares.
#include "materials/fake_uploader_test.h"

namespace qb::materials::buildlog {
namespace {

using Kind = workflowcontract::v1::CraftingSchema::Material;
using materials::testing::Gzip;
using materials::testing::Scratch;
using materials::testing::Zip;
using testing::BinlogWriter;

// A binary log with one warning, as MSBuild 17 writes it.
std::string Binlog() {
  BinlogWriter w;
  int64_t sln = w.String("C:\\s\\app.sln");
  int64_t msg = w.String("unused");
  int64_t code = w.String("CS0168");
  int64_t file = w.String("a.cs");
  int64_t proj = w.String("C:\\s\\a.csproj");
  w.ProjectStarted(sln).Diagnostic(false, msg, code, file, proj, 3, 7).BuildFinished(true);
  return w.Bytes();
}

std::string TextLog(std::string_view version = "17.8.3") {
  return "MSBuild version " + std::string(version) +
         " for .NET\n"
         "Build started 1/2/2024.\n"
         "Project \"C:\\s\\app.sln\" on node 1 (default targets).\n"
         "a.cs(3,7): warning CS0168: unused [C:\\s\\a.csproj]\n"
         "b.cs(1,2): error CS1002: ; expected\n"
         "Build FAILED.\n"
         "a.cs(3,7): warning CS0168: unused [C:\\s\\a.csproj]\n"
         "    1 Warning(s)\n"
         "    1 Error(s)\n";
}

TEST(BuildLogReport, GoldenArchive) {
  auto r = Parse(Zip({{"b.log", TextLog()}, {"README.md", "# notes\n"}, {"a.binlog", Binlog()}}));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->JSON().dump(),
            R"({"tool":{"name":"msbuild"},"logs":[)"
            R"({"source":"a.binlog","solution":"C:\\s\\app.sln","format":"msbuild-binlog",)"
            R"("tool":{"name":"msbuild"},"result":"succeeded",)"
            R"("summary":{"warnings":1,"errors":0,"by_code":{"CS0168":1}},)"
            R"("parsed":{"warnings":1,"errors":0}},)"
            R"({"source":"b.log","solution":"C:\\s\\app.sln","format":"msbuild-text",)"
            R"("tool":{"name":"msbuild","version":"17.8.3"},"result":"failed",)"
            R"("summary":{"warnings":1,"errors":1,"by_code":{"CS0168":1,"CS1002":1}},)"
            R"("parsed":{"warnings":1,"errors":1},"reported":{"warnings":1,"errors":1}}],)"
            R"("skipped":["README.md"],)"
            R"("summary":{"warnings":1,"errors":1,"by_code":{"CS0168":1,"CS1002":1}},)"
            R"("diagnostics":[)"
            R"({"severity":"warning","code":"CS0168","message":"unused","file":"a.cs","line":3,)"
            R"("column":7,"project":"C:\\s\\a.csproj","occurrences":2,"logs":[0,1]},)"
            R"({"severity":"error","code":"CS1002","message":"; expected","file":"b.cs","line":1,)"
            R"("column":2,"occurrences":1,"logs":[1]}]})");

  auto empty = Parse("Build started.\nBuild succeeded.\n");
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(empty->JSON().dump(),
            R"({"tool":{"name":"msbuild"},"logs":[{"format":"msbuild-text","tool":)"
            R"({"name":"msbuild"},"result":"succeeded","summary":{"warnings":0,"errors":0,)"
            R"("by_code":{}},"parsed":{"warnings":0,"errors":0}}],"summary":{"warnings":0,)"
            R"("errors":0,"by_code":{}},"diagnostics":[]})");
}

TEST(BuildLogReport, ArchivesAndFolding) {
  std::string inner = Zip({{"x.log", TextLog()}});
  std::string deep = Zip({{"deep.zip", inner}});
  struct Case {
    std::string name, bytes;
    std::vector<std::string> want_sources;
    std::vector<std::string> want_skipped;
    std::string want_error;  // a prefix
  } cases[] = {
      {"zip in a zip",
       Zip({{"outer.zip", inner}, {"top.log", TextLog()}}),
       {"outer.zip/x.log", "top.log"},
       {},
       ""},
      {"zip in a zip in a zip",
       Zip({{"outer.zip", deep}}),
       {},
       {},
       R"(reading build log archive: processing entry "outer.zip": processing entry "deep.zip": )"
       R"(archive "outer.zip/deep.zip" is inside another archive within the material: move its )"
       R"(logs up one level)"},
      {"import archive alone",
       Zip({{"msbuild.ProjectImports.zip", inner}}),
       {},
       {},
       "no build log found"},
      {"import archive beside a log",
       Zip({{"msbuild.ProjectImports.zip", inner}, {"msbuild.binlog", Binlog()}}),
       {"msbuild.binlog"},
       {"msbuild.ProjectImports.zip"},
       ""},
      {"tar.gz name holding a binary log",
       Zip({{"logs.tar.gz", Binlog()}}),
       {"logs.tar.gz"},
       {},
       ""},
      {"nested archive holding no log",
       Zip({{"n.zip", Zip({{"r.txt", "x"}})}, {"a.log", TextLog()}}),
       {"a.log"},
       {"n.zip/r.txt"},
       ""},
      {"gzip text log", Gzip(TextLog()), {}, {}, "reading build log archive: "},
      {"damaged binary log in an archive",
       Zip({{"x.binlog", Binlog().substr(0, 30)}}),
       {},
       {},
       R"(reading build log archive: processing entry "x.binlog": parsing "x.binlog": )"},
      {"two builds in one text", TextLog() + TextLog("16.0"), {"", ""}, {}, ""},
      {"plain text", "hello\n", {}, {}, "no build log found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Parse(c.bytes);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Message().starts_with(c.want_error)) << r.error().Message();
      if (c.want_error == "no build log found") {
        EXPECT_TRUE(r.error().SameAs(kErrNoBuildLog));
      }
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    std::vector<std::string> sources;
    for (const auto& l : r->logs) sources.push_back(l.source);
    EXPECT_EQ(sources, c.want_sources);
    EXPECT_EQ(r->skipped, c.want_skipped);
  }

  // Paths differing in case fold together and keep the first spelling.
  auto folded = Parse(
      "Build started.\nSRC\\A.cs(1,1): warning W1: w\nsrc\\a.cs(1,1): warning W1: w\n"
      "src\\a.cs(1,1): warning W1: other text\n");
  ASSERT_TRUE(folded) << folded.error().Message();
  ASSERT_EQ(folded->diagnostics.size(), 2u);
  EXPECT_EQ(folded->diagnostics[0].file, "SRC\\A.cs");
  EXPECT_EQ(folded->diagnostics[0].occurrences, 2);
  EXPECT_EQ(folded->logs[0].parsed.warnings, 3);
  EXPECT_EQ(folded->logs[0].summary.warnings, 2);
}

TEST(BuildLogReport, LimitsAtTheirEdges) {
  std::string log = TextLog();
  std::string three = Zip({{"a.log", log}, {"b.log", log}, {"c.log", log}});
  std::string inner = Zip({{"x.log", log}});
  std::string nested = Zip({{"in.zip", inner}});
  struct Case {
    std::string name, bytes;
    Limits limits;
    std::string want_error;  // contained in the message; empty: accepted
  } cases[] = {
      {"entries at the limit", three, {.max_entries = 3}, ""},
      {"entries above the limit",
       three,
       {.max_entries = 2},
       "archive exceeds the maximum number of entries"},
      {"nested entries share the count",
       nested,
       {.max_entries = 1},
       "archive exceeds the maximum number of entries"},
      {"nested at the limit", nested, {.max_nested = int64_t(inner.size())}, ""},
      {"nested above the limit",
       nested,
       {.max_nested = int64_t(inner.size()) - 1},
       R"(archive "in.zip" is larger than 0 MiB: add its logs to the material's archive directly)"},
      {"bytes at the limit", three, {.max_bytes = int64_t(3 * log.size())}, ""},
      {"bytes above the limit",
       three,
       {.max_bytes = int64_t(3 * log.size()) - 1},
       "archive exceeds the maximum uncompressed size"},
      {"nested bytes count twice", nested, {.max_bytes = int64_t(inner.size() + log.size())}, ""},
      {"nested bytes above",
       nested,
       {.max_bytes = int64_t(inner.size() + log.size()) - 1},
       "archive exceeds the maximum uncompressed size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Parse(c.bytes, c.limits);
    if (c.want_error.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(c.want_error), std::string::npos) << r.error().Message();
  }
}

// Lines that a few compressed kilobytes unfold into: the longest line a
// small input may hold is 8 MiB and 16 bytes a byte of it, so the reading
// ends at once instead of holding and matching tens of megabytes a line.
TEST(BuildLogReport, LongLinesOfASmallArchive) {
  std::string line = "a.cs(1,1): warning CS0168: " + std::string(9 << 20, 'x');
  std::string archive = materials::testing::TarGz(
      {{"logs/a.log", "Build started.\n" + line + "\nBuild succeeded.\n"}});
  ASSERT_LT(archive.size(), 64u << 10);
  auto r = Parse(archive);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find(
                fmt::format("line exceeds {} bytes", (8u << 20) + 16 * archive.size())),
            std::string::npos)
      << r.error().Message();
  auto peak = peakmem::Measure([&] { (void)Parse(archive); });
  ASSERT_TRUE(peak.ok);
  EXPECT_LT(peak.growth_bytes, 10 * archive.size() + (200u << 20));
}

// Distinct diagnostics that a small archive unfolds into are kept within a
// budget shared by all of its logs (32 MiB and 2 bytes a byte of the input):
// 1.3 MB of tar.gz held 850 MB of warnings.
TEST(BuildLogReport, KeptDiagnosticsOfAnArchiveAreBounded) {
  const auto log = [](int n, size_t width) {
    std::string text = "Build started.\n";
    for (int i = 0; i < n; ++i) {
      text += fmt::format("a.cs({},1): warning CS0168: {} {}\n", i, std::string(width, 'x'), i);
    }
    return text + "Build succeeded.\n";
  };
  const std::string one = log(200, 1000);
  const Limits small{.max_kept = 700000};
  ASSERT_TRUE(Parse(materials::testing::TarGz({{"logs/a.log", one}}), small));
  auto both = Parse(materials::testing::TarGz({{"logs/a.log", one}, {"logs/b.log", one}}), small);
  ASSERT_FALSE(both);
  EXPECT_NE(both.error().Message().find(
                "parsing \"logs/b.log\": reading build log: build log diagnostics take more "
                "than 700000 bytes"),
            std::string::npos)
      << both.error().Message();

  const std::string archive = materials::testing::TarGz({{"logs/a.log", log(6000, 4000)}});
  ASSERT_LT(archive.size(), 2u << 20);
  auto big = Parse(archive);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().Message().find(fmt::format("build log diagnostics take more than {} bytes",
                                                   (32 << 20) + 2 * archive.size())),
            std::string::npos)
      << big.error().Message();
  if (peakmem::kInstrumented) GTEST_SKIP() << "a sanitizer's memory is not the code's";
  auto peak = peakmem::Measure([&] { (void)Parse(archive); });
  ASSERT_TRUE(peak.ok);
  EXPECT_LT(peak.growth_bytes, 10 * archive.size() + (200u << 20));
}

TEST(BuildLogReport, Files) {
  Scratch s;
  auto zip_named_text = ParseFile(s.Write("build.zip", TextLog()));
  ASSERT_TRUE(zip_named_text) << zip_named_text.error().Message();
  EXPECT_EQ(zip_named_text->logs.at(0).format, "msbuild-text");
  auto bin = ParseFile(s.Write("msbuild.binlog", Binlog()));
  ASSERT_TRUE(bin) << bin.error().Message();
  EXPECT_EQ(bin->logs.at(0).format, "msbuild-binlog");
  auto archived = ParseFile(s.Write("logs", materials::testing::TarGz({{"a.binlog", Binlog()}})));
  ASSERT_TRUE(archived) << archived.error().Message();
  EXPECT_EQ(archived->logs.at(0).source, "a.binlog");
  // The first entry's name, read as a number, looks like a log version.
  auto short_name = ParseFile(s.Write("short", materials::testing::TarGz({{"a", TextLog()}})));
  ASSERT_TRUE(short_name) << short_name.error().Message();
  EXPECT_EQ(short_name->logs.at(0).source, "a");
  auto missing = ParseFile(s.Path("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("can't open the file: "));
}

TEST(MSBuildLogCrafter, AnnotationsAndRefusals) {
  Scratch s;
  auto uploader = std::make_shared<materials::testing::FakeUploader>();
  auto crafter = NewMSBuildLogCrafter(materials::testing::Contract(Kind::MSBUILD_LOG),
                                      {uploader, 0, "fake"}, {});
  ASSERT_TRUE(crafter);

  auto readme = (*crafter)->Craft({}, s.Write("README", "# Read me\n"));
  ASSERT_FALSE(readme);
  EXPECT_EQ(readme.error().Message(),
            "input does not look like a build log: unexpected material type");
  EXPECT_TRUE(base::Is(readme.error(), kErrUnexpectedMaterialType));
  EXPECT_FALSE(base::Is(readme.error(), kErrNoBuildLog));

  auto damaged = (*crafter)->Craft({}, s.Write("x.binlog", Binlog().substr(0, 40)));
  ASSERT_FALSE(damaged);
  EXPECT_FALSE(base::Is(damaged.error(), kErrUnexpectedMaterialType));
  EXPECT_TRUE(uploader->blobs.empty());

  auto res = (*crafter)->Craft({}, s.Write("logs.zip", Zip({{"a.binlog", Binlog()},
                                                            {"b.log", TextLog()},
                                                            {"c.log", TextLog()},
                                                            {"d.log", TextLog()}})));
  ASSERT_TRUE(res) << res.error().Message();
  const auto& ann = res->material.annotations();
  EXPECT_EQ(ann.at("quillbeam.material.tool.name"), "msbuild");
  EXPECT_EQ(ann.count("quillbeam.material.tool.version"), 0u);
  EXPECT_EQ(ann.at("quillbeam.material.tools"), R"(["msbuild","msbuild@17.8.3"])");
  EXPECT_EQ(ann.at("quillbeam.material.msbuild_log.logs.count"), "4");
  EXPECT_EQ(ann.at("quillbeam.material.msbuild_log.warnings.count"), "1");
  EXPECT_EQ(ann.at("quillbeam.material.msbuild_log.errors.count"), "1");
  ASSERT_EQ(uploader->blobs.size(), 1u);

  auto text = (*crafter)->Craft({}, s.Write("build.log", TextLog()));
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(text->material.annotations().at("quillbeam.material.tool.version"), "17.8.3");

  EXPECT_EQ(
      NewMSBuildLogCrafter(materials::testing::Contract(Kind::SARIF), {}, {}).error().Message(),
      "material type is not a build log");
}

}  // namespace
}  // namespace qb::materials::buildlog
