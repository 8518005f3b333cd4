#include "materials/buildlog/text.h"

#include <fmt/core.h>
#include <libxml/HTMLparser.h>
#include <re2/re2.h>
#include <utf8proc.h>

#include <charconv>
#include <cstring>

#include "base/gotext.h"
#include "materials/readers/byte_streams.h"
#include "materials/readers/pattern_match.h"
#include "materials/readers/text_clean.h"

namespace qb::materials::buildlog {

namespace {

constexpr size_t kSniffBytes = 64 * 1024;
constexpr size_t kInitialLineBuffer = 64 * 1024;

// The patterns as MSBuild and VCBuild print their lines; compiled once.
struct Patterns {
  RE2 timestamp{
      R"re(^(?:\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d+)?Z |\[\d{2}:\d{2}:\d{2}\] ))re"};
  RE2 version{
      R"re(^(?:MSBuild (?i:version)|Microsoft \(R\) Build Engine (?i:version)|.*MSBuild 版本) ([0-9][^\s]*))re"};
  RE2 build_started{
      R"re(^(?:Build started\b|生成启动时间为|已經開始建置於|빌드 시작:|Der Buildvorgang wurde am .* gestartet\.|La génération a démarré|Сборка начата)|にビルドを開始しました。\s*$)re"};
  RE2 build_succeeded{
      R"re(^(?:Build succeeded\.|已成功生成。|生成成功。|建置成功。|ビルドに成功しました。|빌드했습니다\.|Der Buildvorgang wurde erfolgreich ausgeführt\.|Build erfolgreich\.|La génération a réussi\.|Сборка успешно завершена\.)\s*$)re"};
  RE2 build_failed{
      R"re(^(?:Build FAILED\.|生成失败。|建置失敗。|ビルドに失敗しました。|빌드하지 못했습니다\.|Fehler beim Buildvorgang\.|ÉCHEC de la build\.|Ошибка сборки\.)\s*$)re"};
  RE2 warning_count{
      R"re(^\s*(?:(\d+) (?:Warning\(s\)|个警告|個警告|個の警告|Warnung\(en\)|Avertissement\(s\))|경고 (\d+)개|Предупреждений: (\d+))\s*$)re"};
  RE2 error_count{
      R"re(^\s*(?:(\d+) (?:Error\(s\)|个错误|個錯誤|エラー|Fehler|Erreur\(s\))|오류 (\d+)개|Ошибок: (\d+))\s*$)re"};
  RE2 project{
      R"re(\bProject "([^"]+)" on node \d+|项目“([^”]+)”在节点 \d+ 上|節點 \d+ .*?上的專案 "([^"]+)"|ノード \d+ 上のプロジェクト "([^"]+)"|\d+ 노드의 "([^"]+)" 프로젝트|Projekt "([^"]+)" auf Knoten|Projet "([^"]+)" sur le nœud|Проект "([^"]+)" в узле)re"};
  RE2 diagnostic{
      R"re(^\s*(?:\d+(?::\d+)?>)?(.*?)(?:\((\d+)(?:([,-])(\d+))?(?:[,-]\d+)*\))?\s*:\s*(?:[^:]*?\s)?(fatal error|error|warning)(?:\s+([A-Za-z]+[0-9]+))?\s*:\s*(.*?)(?:\s+\[([^\]\-][^\]]*)\])?\s*$)re"};
  // The diagnostic pattern in its two halves, for long lines: all before the
  // message, and the project at the end.
  RE2 diagnostic_head{
      R"re(^\s*(?:\d+(?::\d+)?>)?(.*?)(?:\((\d+)(?:([,-])(\d+))?(?:[,-]\d+)*\))?\s*:\s*(?:[^:]*?\s)?(fatal error|error|warning)(?:\s+([A-Za-z]+[0-9]+))?\s*:\s*)re"};
  RE2 diagnostic_tail{R"re((?:\s+\[([^\]\-][^\]]*)\])?\s*$)re"};
  RE2 vc_project{R"re(Build started: Project: ([^,]+),)re"};
  RE2 vc_total{R"re(^.+ - (\d+) error\(s\), (\d+) warning\(s\))re"};
  RE2 tag{R"re(<[^>]*>)re"};
};

const Patterns& P() {
  static const Patterns p;
  return p;
}

std::string_view DropTrailingCR(std::string_view s) {
  while (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

bool Matches(const RE2& re, std::string_view s) {
  return RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), re);
}

std::string_view StripTimestamp(std::string_view line) {
  // Both prefixes begin with a digit or "[".
  if (line.empty() || !((line[0] >= '0' && line[0] <= '9') || line[0] == '[')) return line;
  re2::StringPiece g;
  if (P().timestamp.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(),
                          RE2::ANCHOR_START, &g, 1)) {
    line.remove_prefix(g.size());
  }
  return line;
}

int64_t ToInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

void AppendUTF8(std::string& out, uint32_t r) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(r), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// UTF-8 input: a byte-order mark dropped, the rest passed on.
class UTF8Stream : public EntryStream {
 public:
  explicit UTF8Stream(EntryStream& src) : src_(src) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    size_t n = TRY(src_.Read(buf));
    if (first_) {
      // The peeked start arrives whole in the first read.
      first_ = false;
      if (n >= 3 && std::memcmp(buf.data(), "\xEF\xBB\xBF", 3) == 0) {
        std::memmove(buf.data(), buf.data() + 3, n - 3);
        n -= 3;
        if (n == 0) return Read(buf);
      }
    }
    return n;
  }

 private:
  EntryStream& src_;
  bool first_ = true;
};

// UTF-16 of either byte order to UTF-8; unpaired surrogates become U+FFFD.
class UTF16Stream : public EntryStream {
 public:
  UTF16Stream(EntryStream& src, bool big_endian, bool has_bom)
      : src_(src), big_endian_(big_endian), skip_(has_bom ? 2 : 0), in_(32 * 1024) {}

  base::Result<size_t> Read(std::span<char> buf) override {
    while (out_pos_ == out_.size()) {
      out_.clear();
      out_pos_ = 0;
      if (eof_) return 0;
      size_t got = TRY(src_.Read(std::span<char>(in_.data() + carry_, in_.size() - carry_)));
      if (got == 0) eof_ = true;
      size_t n = carry_ + got;
      carry_ = 0;
      size_t i = 0;
      if (skip_ > 0) {
        size_t k = std::min(skip_, n);
        i += k;
        skip_ -= k;
      }
      for (; i + 1 < n; i += 2) {
        auto b0 = static_cast<uint8_t>(in_[i]), b1 = static_cast<uint8_t>(in_[i + 1]);
        uint32_t unit = big_endian_ ? (b0 << 8 | b1) : (b1 << 8 | b0);
        Unit(unit);
      }
      if (i < n) {
        if (eof_) {
          AppendUTF8(out_, 0xFFFD);
        } else {
          in_[0] = in_[i];
          carry_ = 1;
        }
      }
      if (eof_ && high_) {
        AppendUTF8(out_, 0xFFFD);
        high_ = 0;
      }
    }
    size_t k = std::min(buf.size(), out_.size() - out_pos_);
    std::memcpy(buf.data(), out_.data() + out_pos_, k);
    out_pos_ += k;
    return k;
  }

 private:
  void Unit(uint32_t u) {
    if (high_) {
      if (u >= 0xDC00 && u <= 0xDFFF) {
        AppendUTF8(out_, 0x10000 + ((high_ - 0xD800) << 10) + (u - 0xDC00));
        high_ = 0;
        return;
      }
      AppendUTF8(out_, 0xFFFD);
      high_ = 0;
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      high_ = u;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      AppendUTF8(out_, 0xFFFD);
    } else {
      AppendUTF8(out_, u);
    }
  }
  EntryStream& src_;
  bool big_endian_;
  size_t skip_;
  std::vector<char> in_;
  size_t carry_ = 0;
  uint32_t high_ = 0;
  std::string out_;
  size_t out_pos_ = 0;
  bool eof_ = false;
};

struct Run {
  std::string version;
  std::string solution;
  std::string result;
  DiagnosticList inline_list;
  DiagnosticList summary_list;
  bool opened = false;
  bool in_summary = false;
  std::optional<Counts> reported;

  bool HasContent() const {
    return opened || reported || !inline_list.empty() || !summary_list.empty();
  }
};

ParsedLog ToLog(Run& run) {
  ParsedLog log;
  log.format = "msbuild-text";
  log.tool = {"msbuild", std::move(run.version)};
  log.solution = std::move(run.solution);
  log.result = std::move(run.result);
  log.reported = run.reported;
  log.diagnostics = run.inline_list.empty() ? run.summary_list.Take() : run.inline_list.Take();
  return log;
}

// Literal conditions each pattern needs, checked before the pattern runs:
// most lines of a build meet none of them, and a substring search is far
// cheaper than a pattern that must look at the whole line.
bool Contains(std::string_view line, std::string_view needle) {
  return memmem(line.data(), line.size(), needle.data(), needle.size()) != nullptr;
}
bool StartsLikeResult(std::string_view line) {
  if (line.empty()) return false;
  auto c = static_cast<unsigned char>(line[0]);
  return c == 'B' || c == 'D' || c == 'F' || c == 'L' || c >= 0x80;
}
bool MayBeVersion(std::string_view line) {
  return Contains(line, "MSBuild") || line.starts_with("Microsoft (R) Build Engine ");
}
bool MayBeBuildStarted(std::string_view line) {
  return StartsLikeResult(line) || Contains(line, "にビルドを開始しました。");
}
bool IsVersion(const Patterns& p, std::string_view line,
               std::optional<std::vector<std::string_view>>& groups) {
  if (!MayBeVersion(line)) return false;
  groups = MatchGroups(p.version, line);
  return groups.has_value();
}
bool IsBuildStarted(const Patterns& p, std::string_view line) {
  return MayBeBuildStarted(line) && Matches(p.build_started, line);
}
bool IsBuildResult(const RE2& re, std::string_view line) {
  return StartsLikeResult(line) && Matches(re, line);
}

// A diagnostic needs one of its category words; most lines have neither.
bool MayBeDiagnostic(std::string_view line) {
  return Contains(line, "error") || Contains(line, "warning");
}

// Counts a diagnostic's bytes against what the material's logs may keep.
base::Status Keep(int64_t bytes, int64_t& kept, const Limits& limits) {
  kept += bytes;
  if (kept <= limits.max_kept) return base::Ok();
  return base::Fail(fmt::format("build log diagnostics take more than {} bytes", limits.max_kept));
}

base::Status ScanMSBuild(LineReader& lines, std::vector<ParsedLog>& logs, const Limits& limits) {
  int64_t kept = limits.kept;
  const Patterns& p = P();
  Run run;
  auto close = [&](bool always) {
    if (always || run.HasContent()) logs.push_back(ToLog(run));
    run = Run();
  };
  std::optional<std::vector<std::string_view>> version;
  while (auto next = TRY(lines.Next())) {
    std::string_view line = StripTimestamp(DropTrailingCR(*next));
    if (IsVersion(p, line, version)) {
      close(false);
      run.version = ValidUTF8((*version)[1]);
      run.opened = true;
      continue;
    }
    if (IsBuildStarted(p, line)) {
      if (run.in_summary || !run.result.empty()) close(false);
      run.opened = true;
      continue;
    }
    if (IsBuildResult(p.build_succeeded, line)) {
      run.in_summary = true;
      run.result = "succeeded";
      continue;
    }
    if (IsBuildResult(p.build_failed, line)) {
      run.in_summary = true;
      run.result = "failed";
      continue;
    }
    if (run.solution.empty()) {
      if (auto g = MatchGroups(p.project, line)) run.solution = ValidUTF8(FirstGroup(*g));
    }
    if (run.in_summary) {
      if (auto g = MatchGroups(p.warning_count, line)) {
        if (!run.reported) run.reported = Counts{};
        run.reported->warnings += ToInt(FirstGroup(*g));
        continue;
      }
      if (auto g = MatchGroups(p.error_count, line)) {
        if (!run.reported) run.reported = Counts{};
        run.reported->errors += ToInt(FirstGroup(*g));
        close(true);
        continue;
      }
    }
    if (!MayBeDiagnostic(line)) continue;
    if (auto d = ParseDiagnosticLine(line)) {
      TRY(Keep((run.in_summary ? run.summary_list : run.inline_list).Add(std::move(*d)), kept,
               limits));
    }
  }
  close(false);
  return base::Ok();
}

base::Status ScanVCBuild(LineReader& lines, std::vector<ParsedLog>& logs, const Limits& limits) {
  int64_t kept = limits.kept;
  const Patterns& p = P();
  ParsedLog log;
  log.format = "vcbuild-html";
  log.tool.name = "vcbuild";
  DiagnosticList diagnostics;
  std::string project;
  while (auto next = TRY(lines.Next())) {
    std::string_view line = DropTrailingCR(*next);
    if (auto g = MatchGroups(p.vc_project, line)) {
      project = ValidUTF8(TrimASCIISpace(DecodeHTMLEntities((*g)[1])));
      continue;
    }
    std::string text(line);
    RE2::GlobalReplace(&text, p.tag, "");
    text = DecodeHTMLEntities(text);
    if (auto g = MatchGroups(p.vc_total, text)) {
      if (!log.reported) log.reported = Counts{};
      log.reported->errors += ToInt((*g)[1]);
      log.reported->warnings += ToInt((*g)[2]);
      log.result = log.reported->errors < 1 ? "succeeded" : "failed";
      continue;
    }
    if (!MayBeDiagnostic(text)) continue;
    if (auto d = ParseDiagnosticLine(text)) {
      if (d->project.empty()) d->project = project;
      TRY(Keep(diagnostics.Add(std::move(*d)), kept, limits));
    }
  }
  log.diagnostics = diagnostics.Take();
  logs.push_back(std::move(log));
  return base::Ok();
}

}  // namespace

std::string ValidUTF8(std::string_view s) { return CleanUTF8(s, "\uFFFD"); }

std::string DecodeHTMLEntities(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    size_t semi = s.find(';', i + 1);
    if (semi == std::string_view::npos || semi - i > 32) {
      out += s[i++];
      continue;
    }
    std::string name(s.substr(i + 1, semi - i - 1));
    std::optional<uint32_t> rune;
    if (!name.empty() && name[0] == '#') {
      bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
      std::string_view digits = std::string_view(name).substr(hex ? 2 : 1);
      uint32_t v = 0;
      auto [end, ec] =
          std::from_chars(digits.data(), digits.data() + digits.size(), v, hex ? 16 : 10);
      if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) {
        rune = (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) ? 0xFFFD : v;
      }
    } else if (const htmlEntityDesc* e =
                   htmlEntityLookup(reinterpret_cast<const xmlChar*>(name.c_str()))) {
      rune = e->value;
    } else if (name == "apos") {
      rune = '\'';
    }
    if (!rune) {
      out += s[i++];
      continue;
    }
    AppendUTF8(out, *rune);
    i = semi + 1;
  }
  return out;
}

Encoding ChooseEncoding(std::string_view b) {
  if (b.starts_with("\xFF\xFE")) return Encoding::kUTF16LE;
  if (b.starts_with("\xFE\xFF")) return Encoding::kUTF16BE;
  if (b.size() >= 2) {
    size_t n = std::min<size_t>(64, b.size() & ~size_t{1});
    bool zeros = true;
    for (size_t i = 1; i < n; i += 2) zeros = zeros && b[i] == 0;
    if (zeros) return Encoding::kUTF16LE;
  }
  return Encoding::kUTF8;
}

std::unique_ptr<EntryStream> DecodingStream(EntryStream& src, std::string_view first_bytes) {
  bool bom = first_bytes.starts_with("\xFF\xFE") || first_bytes.starts_with("\xFE\xFF");
  switch (ChooseEncoding(first_bytes)) {
    case Encoding::kUTF16LE:
      return std::make_unique<UTF16Stream>(src, false, bom);
    case Encoding::kUTF16BE:
      return std::make_unique<UTF16Stream>(src, true, bom);
    case Encoding::kUTF8:
      break;
  }
  return std::make_unique<UTF8Stream>(src);
}

std::string DecodeText(std::string_view bytes) {
  MemoryStream in(bytes);
  auto dec = DecodingStream(in, bytes);
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    auto n = dec->Read(buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

TextKind SniffText(std::string_view first_bytes) {
  const Patterns& p = P();
  std::string text = DecodeText(first_bytes.substr(0, kSniffBytes));
  if (base::AsciiLower(text).find("<html") != std::string::npos &&
      text.find("Build Log") != std::string::npos) {
    return TextKind::kVCBuild;
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    line = TrimASCIISpace(StripTimestamp(DropTrailingCR(line)));
    if (Matches(p.version, line) || Matches(p.build_started, line) ||
        Matches(p.build_succeeded, line) || Matches(p.build_failed, line)) {
      return TextKind::kMSBuild;
    }
  }
  return TextKind::kNone;
}

// Past this length a line's groups are read from its ends: extracting them
// over the whole line costs the regular expression engine's slowest path
// on every byte of it.
constexpr size_t kWholeMatchLine = 16 * 1024;
// The span at either end of a long line that the file, code and project
// (not the message) must lie in.
constexpr size_t kDiagnosticEndSpan = 8 * 1024;

// The groups of the diagnostic pattern over a long line: the head, up to
// the message, on the line's first bytes; the project on its last bytes;
// the message whatever lies between.
std::optional<std::vector<std::string_view>> LongDiagnosticGroups(std::string_view line) {
  const Patterns& p = P();
  auto head = MatchGroups(p.diagnostic_head, line.substr(0, kDiagnosticEndSpan));
  if (!head) return std::nullopt;
  std::string_view rest = line.substr((*head)[0].size());
  const size_t from = rest.size() > kDiagnosticEndSpan ? rest.size() - kDiagnosticEndSpan : 0;
  std::string_view window = rest.substr(from);
  auto tail = MatchGroups(p.diagnostic_tail, window);
  std::vector<std::string_view> g(9);
  for (size_t i = 0; i < head->size() && i < 7; ++i) g[i] = (*head)[i];
  size_t message_end = rest.size();
  if (tail) {
    message_end = from + static_cast<size_t>((*tail)[0].data() - window.data());
    g[8] = (*tail)[1];
  }
  g[7] = rest.substr(0, message_end);
  g[0] = line;
  return g;
}

std::optional<Diagnostic> ParseDiagnosticLine(std::string_view line) {
  auto g = line.size() > kWholeMatchLine ? LongDiagnosticGroups(line)
                                         : MatchGroups(P().diagnostic, line);
  if (!g) return std::nullopt;
  Diagnostic d;
  d.file = ValidUTF8(TrimASCIISpace((*g)[1]));
  d.code = ValidUTF8((*g)[6]);
  d.message = ValidUTF8((*g)[7]);
  d.project = ValidUTF8((*g)[8]);
  d.severity = (*g)[5] == "warning" ? "warning" : "error";
  d.line = ToInt((*g)[2]);
  if ((*g)[3] == ",") d.column = ToInt((*g)[4]);
  return d;
}

base::Result<std::vector<ParsedLog>> ParseText(EntryStream& in, std::string_view first_bytes,
                                               TextKind kind, const Limits& limits) {
  auto decoded = DecodingStream(in, first_bytes.substr(0, 4096));
  LineReader lines(*decoded, kInitialLineBuffer, limits.max_line);
  std::vector<ParsedLog> logs;
  auto st = kind == TextKind::kVCBuild ? ScanVCBuild(lines, logs, limits)
                                       : ScanMSBuild(lines, logs, limits);
  if (!st) return base::Fail(base::Wrap("reading build log", st.error()));
  return logs;
}

}  // namespace qb::materials::buildlog
