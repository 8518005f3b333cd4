#include "materials/buildlog/text.h"

#include <gtest/gtest.h>

#include "materials/readers/byte_streams.h"

namespace qb::materials::buildlog {
namespace {

base::Result<std::vector<ParsedLog>> Scan(const std::string& bytes, const Limits& limits = {}) {
  TextKind kind = SniffText(bytes);
  if (kind == TextKind::kNone) return base::Fail("not sniffed as a text log");
  MemoryStream in(bytes);
  return ParseText(in, bytes, kind, limits);
}

std::string UTF16(std::string_view ascii_or_utf8, bool big_endian, bool bom) {
  // The fixtures use code points below U+10000.
  std::string out;
  if (bom) out += big_endian ? "\xFE\xFF" : "\xFF\xFE";
  std::u32string runes;
  for (size_t i = 0; i < ascii_or_utf8.size();) {
    auto c = static_cast<unsigned char>(ascii_or_utf8[i]);
    char32_t r;
    int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    r = n == 1 ? c : c & (0xFF >> (n + 1));
    for (int k = 1; k < n; ++k) r = r << 6 | (ascii_or_utf8[i + k] & 0x3F);
    i += n;
    runes += r;
  }
  for (char32_t r : runes) {
    char hi = static_cast<char>(r >> 8), lo = static_cast<char>(r & 0xFF);
    out += big_endian ? std::string{hi, lo} : std::string{lo, hi};
  }
  return out;
}

TEST(TextLog, DiagnosticLines) {
  struct Case {
    std::string line;
    bool is_diagnostic;
    Diagnostic want;
  } cases[] = {
      {R"(src\Program.cs(12,5): warning CS0168: The variable 'e' is declared [C:\s\app.csproj])",
       true,
       {"warning", "CS0168", "The variable 'e' is declared", R"(src\Program.cs)", 12, 5,
        R"(C:\s\app.csproj)"}},
      {"a.cpp(12-14): error C2065: undeclared",
       true,
       {"error", "C2065", "undeclared", "a.cpp", 12}},
      {"4>main.c(3,1,3,9): fatal error C1083: Cannot open include file",
       true,
       {"error", "C1083", "Cannot open include file", "main.c", 3, 1}},
      {"  3:2>LINK : warning LNK4098: defaultlib conflicts",
       true,
       {"warning", "LNK4098", "defaultlib conflicts", "LINK"}},
      {"CSC : error CS2001: Source file 'x.cs' could not be found.",
       true,
       {"error", "CS2001", "Source file 'x.cs' could not be found.", "CSC"}},
      {"Build succeeded.", false, {}},
      {"    0 Error(s)", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = ParseDiagnosticLine(c.line);
    ASSERT_EQ(got.has_value(), c.is_diagnostic);
    if (!got) continue;
    EXPECT_EQ(got->severity, c.want.severity);
    EXPECT_EQ(got->code, c.want.code);
    EXPECT_EQ(got->message, c.want.message);
    EXPECT_EQ(got->file, c.want.file);
    EXPECT_EQ(got->line, c.want.line);
    EXPECT_EQ(got->column, c.want.column);
    EXPECT_EQ(got->project, c.want.project);
    // A long message makes a long line, whose groups are read from its ends
    // (once extracted over the whole line, which hung on 30 MiB lines): the
    // same fields.
    std::string long_line = c.line;
    const std::string padding(20000, 'm');
    long_line.insert(c.line.find(c.want.message) + c.want.message.size(), padding);
    auto long_got = ParseDiagnosticLine(long_line);
    ASSERT_TRUE(long_got);
    EXPECT_EQ(long_got->severity, c.want.severity);
    EXPECT_EQ(long_got->code, c.want.code);
    EXPECT_EQ(long_got->message, c.want.message + padding);
    EXPECT_EQ(long_got->file, c.want.file);
    EXPECT_EQ(long_got->line, c.want.line);
    EXPECT_EQ(long_got->column, c.want.column);
    EXPECT_EQ(long_got->project, c.want.project);
  }
  EXPECT_FALSE(ParseDiagnosticLine(std::string(20000, 'x') + " error without a colon"));
}

// One build in each language, as a localized MSBuild prints it.
struct Language {
  std::string name, started, project, succeeded, warnings, errors;
};
const Language kLanguages[] = {
    {"English", "Build started 1/2/2024 10:00:00 AM.",
     R"(Project "C:\s\app.sln" on node 1 (default targets).)", "Build succeeded.",
     "    1 Warning(s)", "    0 Error(s)"},
    {"Chinese (simplified)", "生成启动时间为 2024/1/2 10:00:00。",
     R"(项目“C:\s\app.sln”在节点 1 上(默认目标)。)", "已成功生成。", "    1 个警告",
     "    0 个错误"},
    {"Chinese (traditional)", "已經開始建置於 2024/1/2 上午 10:00:00。",
     R"(節點 1 上的專案 "C:\s\app.sln" (預設目標)。)", "建置成功。", "    1 個警告",
     "    0 個錯誤"},
    {"Japanese", "2024/01/02 10:00:00 にビルドを開始しました。",
     R"(ノード 1 上のプロジェクト "C:\s\app.sln" (既定のターゲット)。)", "ビルドに成功しました。",
     "    1 個の警告", "    0 エラー"},
    {"Korean", "빌드 시작: 2024-01-02 오전 10:00:00.",
     R"(1 노드의 "C:\s\app.sln" 프로젝트(기본 대상)입니다.)", "빌드했습니다.", "    경고 1개",
     "    오류 0개"},
    {"German", "Der Buildvorgang wurde am 02.01.2024 10:00:00 gestartet.",
     R"(Projekt "C:\s\app.sln" auf Knoten 1 (Standardziele).)",
     "Der Buildvorgang wurde erfolgreich ausgeführt.", "    1 Warnung(en)", "    0 Fehler"},
    {"French", "La génération a démarré 02/01/2024 10:00:00.",
     R"(Projet "C:\s\app.sln" sur le nœud 1 (cibles par défaut).)", "La génération a réussi.",
     "    1 Avertissement(s)", "    0 Erreur(s)"},
    {"Russian", "Сборка начата 02.01.2024 10:00:00.",
     R"(Проект "C:\s\app.sln" в узле 1 (целевые объекты по умолчанию).)",
     "Сборка успешно завершена.", "    Предупреждений: 1", "    Ошибок: 0"},
};

TEST(TextLog, EightLanguages) {
  const std::string warning = "a.cs(3,7): warning CS0168: unused [C:\\s\\a.csproj]";
  for (const auto& l : kLanguages) {
    SCOPED_TRACE(l.name);
    std::string text = l.started + "\r\n" + l.project + "\r\n" + warning + "\r\n\r\n" +
                       l.succeeded + "\r\n\r\n" + warning + "\r\n" + l.warnings + "\r\n" +
                       l.errors + "\r\n\r\nTime Elapsed 00:00:01.00\r\n";
    auto logs = Scan(text);
    ASSERT_TRUE(logs) << logs.error().Message();
    ASSERT_EQ(logs->size(), 1u);
    const ParsedLog& log = (*logs)[0];
    EXPECT_EQ(log.format, "msbuild-text");
    EXPECT_EQ(log.solution, R"(C:\s\app.sln)");
    EXPECT_EQ(log.result, "succeeded");
    ASSERT_TRUE(log.reported);
    EXPECT_EQ(log.reported->warnings, 1);
    EXPECT_EQ(log.reported->errors, 0);
    // The inline copy counts; the summary repeats it.
    ASSERT_EQ(log.diagnostics.size(), 1u);
    EXPECT_EQ(log.diagnostics[0].code, "CS0168");
  }
}

TEST(TextLog, BuildsEncodingsAndPrefixes) {
  const std::string two_builds =
      "2024-01-02T10:00:00.1234567Z MSBuild version 17.8.3+195e7f5a3 for .NET\n"
      "2024-01-02T10:00:01Z Build started 1/2/2024.\n"
      "2024-01-02T10:00:02Z 1>Project \"C:\\s\\one.sln\" on node 1 (default targets).\n"
      "2024-01-02T10:00:03Z 1>C:\\s\\a.cs(1,2): error CS1002: ; expected [C:\\s\\a.csproj]\n"
      "2024-01-02T10:00:04Z Build FAILED.\n"
      "2024-01-02T10:00:05Z     0 Warning(s)\n"
      "2024-01-02T10:00:05Z     1 Error(s)\n"
      "[10:01:00] Microsoft (R) Build Engine version 16.11.2+f32259642 for .NET Framework\n"
      "[10:01:00] Build started 1/2/2024.\n"
      "[10:01:01] Project \"C:\\s\\two.sln\" on node 1 (default targets).\n"
      "[10:01:02] Build succeeded.\n";
  auto logs = Scan(two_builds);
  ASSERT_TRUE(logs) << logs.error().Message();
  ASSERT_EQ(logs->size(), 2u);
  EXPECT_EQ((*logs)[0].tool.version, "17.8.3+195e7f5a3");
  EXPECT_EQ((*logs)[0].solution, "C:\\s\\one.sln");
  EXPECT_EQ((*logs)[0].result, "failed");
  ASSERT_EQ((*logs)[0].diagnostics.size(), 1u);
  EXPECT_EQ((*logs)[0].diagnostics[0].file, "C:\\s\\a.cs");
  EXPECT_EQ((*logs)[0].reported->errors, 1);
  EXPECT_EQ((*logs)[1].tool.version, "16.11.2+f32259642");
  EXPECT_EQ((*logs)[1].solution, "C:\\s\\two.sln");
  EXPECT_EQ((*logs)[1].result, "succeeded");
  EXPECT_FALSE((*logs)[1].reported);

  const std::string summary_only = "Build succeeded.\n    0 Warning(s)\n    0 Error(s)\n";
  for (auto [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"utf-8", summary_only},
           {"utf-8 with mark", "\xEF\xBB\xBF" + summary_only},
           {"utf-16 le without mark", UTF16(summary_only, false, false)},
           {"utf-16 le with mark", UTF16(summary_only, false, true)},
           {"utf-16 be with mark", UTF16(summary_only, true, true)},
       }) {
    SCOPED_TRACE(name);
    auto got = Scan(bytes);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].result, "succeeded");
    ASSERT_TRUE((*got)[0].reported);
    EXPECT_EQ((*got)[0].reported->warnings, 0);
    EXPECT_EQ((*got)[0].reported->errors, 0);
    EXPECT_TRUE((*got)[0].tool.version.empty());
  }

  // Sniffing trims leading blanks; scanning wants the start line at the start.
  EXPECT_EQ(SniffText("   Build started 1/2/2024.\n"), TextKind::kMSBuild);
  EXPECT_EQ(SniffText("Just a README\nwith words\n"), TextKind::kNone);
  EXPECT_EQ(SniffText("\x89PNG\r\n\x1a\n"), TextKind::kNone);
  // A summary warning is used only when the build printed none inline.
  auto summary_warning = Scan("Build succeeded.\na.cs(1): warning CS1: w\n    1 Warning(s)\n");
  ASSERT_TRUE(summary_warning);
  ASSERT_EQ(summary_warning->size(), 1u);
  EXPECT_EQ((*summary_warning)[0].diagnostics.size(), 1u);
  // An over-long line fails the reading.
  auto long_line = Scan("Build started.\n" + std::string(200, 'x') + "\n", {.max_line = 100});
  ASSERT_FALSE(long_line);
  EXPECT_EQ(long_line.error().Message(), "reading build log: line exceeds 100 bytes");
}

TEST(TextLog, VCBuild) {
  const std::string html =
      "<html><head><title>Build Log</title></head><body><pre>\r\n"
      "<h3>------- Build started: Project: My&amp;App, Configuration: Debug|Win32 -------</h3>\r\n"
      "<font color=red>main.cpp(10) : warning C4996: &quot;strcpy&quot; unsafe</font>\r\n"
      "lib.cpp(3) : error C2065: 'x' : undeclared [other.vcproj]\r\n"
      "MyApp - 0 error(s), 2 warning(s)\r\n"
      "<h3>------- Build started: Project: Lib, Configuration: Debug|Win32 -------</h3>\r\n"
      "Lib - 1 error(s), 0 warning(s)\r\n"
      "</pre></body></html>\r\n";
  EXPECT_EQ(SniffText(html), TextKind::kVCBuild);
  auto logs = Scan(html);
  ASSERT_TRUE(logs) << logs.error().Message();
  ASSERT_EQ(logs->size(), 1u);
  const ParsedLog& log = (*logs)[0];
  EXPECT_EQ(log.format, "vcbuild-html");
  EXPECT_EQ(log.tool.name, "vcbuild");
  EXPECT_EQ(log.result, "failed");
  ASSERT_TRUE(log.reported);
  EXPECT_EQ(log.reported->errors, 1);
  EXPECT_EQ(log.reported->warnings, 2);
  ASSERT_EQ(log.diagnostics.size(), 2u);
  EXPECT_EQ(log.diagnostics[0].message, "\"strcpy\" unsafe");
  EXPECT_EQ(log.diagnostics[0].project, "My&App");
  EXPECT_EQ(log.diagnostics[1].project, "other.vcproj");
  EXPECT_EQ(DecodeHTMLEntities("&lt;&#65;&#x42;&eacute;&bogus;&"), "<AB\xC3\xA9&bogus;&");
}

}  // namespace
}  // namespace qb::materials::buildlog
