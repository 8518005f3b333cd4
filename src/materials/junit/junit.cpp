#include "materials/junit/junit.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <pugixml.hpp>

#include "base/files.h"
#include "base/gotext.h"
#include "materials/archive_reader.h"
#include "materials/junit/sniff.h"

namespace qb::materials::junit {

namespace {

// What the add command allows an archive; a JUnit archive gets the same.
constexpr Limits kArchiveLimits{.max_entries = 10000, .max_total_size = int64_t(1) << 30};

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Well-formed UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
std::optional<size_t> FirstInvalidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07;
    } else {
      return i;
    }
    if (i + len > n) return i;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return i;
      cp = cp << 6 | (p[i + k] & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return i;
    }
    i += len;
  }
  return std::nullopt;
}

bool IsXMLSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The encoding named by the XML declaration, if any.
std::optional<std::string> DeclaredEncoding(std::string_view doc) {
  if (!doc.starts_with("<?xml") || doc.size() < 6 || !IsXMLSpace(doc[5])) return std::nullopt;
  size_t end = doc.find("?>");
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view decl = doc.substr(0, end);
  size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return std::nullopt;
  size_t i = at + 8;
  while (i < decl.size() && IsXMLSpace(decl[i])) ++i;
  if (i >= decl.size() || decl[i] != '=') return std::nullopt;
  ++i;
  while (i < decl.size() && IsXMLSpace(decl[i])) ++i;
  if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) return std::nullopt;
  char q = decl[i];
  size_t close = decl.find(q, i + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(decl.substr(i + 1, close - i - 1));
}

void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | cp >> 6);
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | cp >> 12);
    out += char(0x80 | (cp >> 6 & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | cp >> 18);
    out += char(0x80 | (cp >> 12 & 0x3F));
    out += char(0x80 | (cp >> 6 & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// Resolves the five predefined entities and character references; any other
// entity reference is an error, never an expansion.
base::Result<std::string> Unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    size_t amp = raw.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(i));
      break;
    }
    out.append(raw.substr(i, amp - i));
    size_t semi = raw.find(';', amp);
    if (semi == std::string_view::npos || semi - amp > 16) {
      return base::Fail("invalid character entity (no semicolon)");
    }
    std::string_view name = raw.substr(amp + 1, semi - amp - 1);
    if (name == "lt") {
      out += '<';
    } else if (name == "gt") {
      out += '>';
    } else if (name == "amp") {
      out += '&';
    } else if (name == "apos") {
      out += '\'';
    } else if (name == "quot") {
      out += '"';
    } else if (name.size() > 1 && name[0] == '#') {
      std::string_view digits = name.substr(1);
      int base = 10;
      if (!digits.empty() && digits[0] == 'x') base = 16, digits.remove_prefix(1);
      uint32_t cp = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, base);
      bool ok = ec == std::errc() && p == digits.data() + digits.size() && !digits.empty();
      bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                     (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
      if (!ok || !allowed) {
        return base::Failf("invalid character entity &{};", std::string(name));
      }
      AppendUTF8(out, cp);
    } else {
      return base::Failf("invalid character entity &{};", std::string(name));
    }
    i = semi + 1;
  }
  return out;
}

std::string_view LocalName(const pugi::xml_node& n) {
  std::string_view name = n.name();
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

base::Result<std::string> Attr(const pugi::xml_node& n, const char* name) {
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
    std::string_view an = a.name();
    size_t colon = an.find(':');
    if (colon != std::string_view::npos) an = an.substr(colon + 1);
    if (an == name) return Unescape(a.value());
  }
  return std::string();
}

base::Result<std::map<std::string, std::string>> Attrs(const pugi::xml_node& n) {
  std::map<std::string, std::string> out;
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
    std::string_view an = a.name();
    size_t colon = an.find(':');
    if (colon != std::string_view::npos) an = an.substr(colon + 1);
    out[std::string(an)] = TRY(Unescape(a.value()));
  }
  return out;
}

// Character data directly inside `n`: sections kept literally, references
// outside them resolved.
base::Result<std::string> Text(const pugi::xml_node& n) {
  std::string out;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_cdata) {
      out += c.value();
    } else if (c.type() == pugi::node_pcdata) {
      out += TRY(Unescape(c.value()));
    }
  }
  return out;
}

base::Result<Test> ReadTest(const pugi::xml_node& n) {
  Test t;
  t.name = TRY(Attr(n, "name"));
  t.classname = TRY(Attr(n, "classname"));
  t.duration_ns = ParseTestTime(TRY(Attr(n, "time")));
  t.properties = TRY(Attrs(n));
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    std::string_view name = LocalName(c);
    if (name == "skipped") {
      t.status = "skipped";
      t.message = TRY(Attr(c, "message"));
    } else if (name == "failure" || name == "error") {
      t.status = name == "failure" ? "failed" : "error";
      t.message = TRY(Attr(c, "message"));
      t.error = Error{t.message, TRY(Attr(c, "type")), TRY(Text(c))};
    } else if (name == "system-out") {
      t.stdout_text = TRY(Text(c));
    } else if (name == "system-err") {
      t.stderr_text = TRY(Text(c));
    }
  }
  return t;
}

void CountTest(Totals& totals, const Test& t) {
  ++totals.tests;
  totals.duration_ns += t.duration_ns;
  if (t.status == "passed") ++totals.passed;
  if (t.status == "skipped") ++totals.skipped;
  if (t.status == "failed") ++totals.failed;
  if (t.status == "error") ++totals.error;
}

void AddTotals(Totals& to, const Totals& from) {
  to.tests += from.tests;
  to.passed += from.passed;
  to.skipped += from.skipped;
  to.failed += from.failed;
  to.error += from.error;
  to.duration_ns += from.duration_ns;
}

// One suite element's own fields and tests; its child suites are read by
// the caller's loop.
base::Status ReadSuiteFields(const pugi::xml_node& n, Suite& s) {
  s.name = TRY(Attr(n, "name"));
  s.package = TRY(Attr(n, "package"));
  s.properties = TRY(Attrs(n));
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    std::string_view name = LocalName(c);
    if (name == "properties") {
      s.properties.clear();
      for (pugi::xml_node p = c.first_child(); p; p = p.next_sibling()) {
        if (p.type() != pugi::node_element || LocalName(p) != "property") continue;
        s.properties[TRY(Attr(p, "name"))] = TRY(Attr(p, "value"));
      }
    } else if (name == "testcase") {
      Test t = TRY(ReadTest(c));
      CountTest(s.totals, t);
      s.tests.push_back(std::move(t));
    } else if (name == "system-out") {
      s.stdout_text = TRY(Text(c));
    } else if (name == "system-err") {
      s.stderr_text = TRY(Text(c));
    }
  }
  return base::Ok();
}

bool IsSuite(const pugi::xml_node& n) {
  return n.type() == pugi::node_element && LocalName(n) == "testsuite";
}

// A suite and its direct child suites, all the way down, without recursion.
base::Result<Suite> ReadSuiteTree(const pugi::xml_node& root) {
  struct Frame {
    pugi::xml_node node;
    pugi::xml_node next;  // the next child to look at
    Suite suite;
  };
  std::vector<Frame> frames;
  frames.push_back({root, root.first_child(), {}});
  TRY(ReadSuiteFields(root, frames.back().suite));
  while (true) {
    Frame& top = frames.back();
    while (top.next && !IsSuite(top.next)) top.next = top.next.next_sibling();
    if (top.next) {
      pugi::xml_node child = top.next;
      top.next = child.next_sibling();
      frames.push_back({child, child.first_child(), {}});
      TRY(ReadSuiteFields(child, frames.back().suite));
      continue;
    }
    Suite done = std::move(top.suite);
    frames.pop_back();
    if (frames.empty()) return done;
    Suite& parent = frames.back().suite;
    AddTotals(parent.totals, done.totals);
    parent.suites.push_back(std::move(done));
  }
}

// "]]>" may only close a character data section.
base::Status CheckText(const pugi::xml_document& doc) {
  pugi::xml_node n = doc.first_child();
  while (n) {
    if (n.type() == pugi::node_pcdata &&
        std::string_view(n.value()).find("]]>") != std::string_view::npos) {
      return base::Fail("unexpected end of character data section \"]]>\"");
    }
    if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && !n.next_sibling()) {
      n = n.parent();
      if (n == doc) return base::Ok();
    }
    if (n) n = n.next_sibling();
  }
  return base::Ok();
}

base::Result<std::string> ReadCapped(EntryStream& in) {
  std::string out;
  char buf[64 * 1024];
  while (size_t n = TRY(in.Read(buf))) {
    if (int64_t(out.size() + n) > kMaxDocumentSize) {
      return base::Failf("XML document exceeds the limit of {} bytes", kMaxDocumentSize);
    }
    out.append(buf, n);
  }
  return out;
}

base::Result<std::vector<Suite>> IngestArchive(const std::filesystem::path& path, Format format,
                                               std::string_view entry_error,
                                               std::string_view walk_error) {
  std::vector<Suite> suites;
  std::optional<base::Error> entry_failure;
  auto walked = WalkPath(
      path, format, kArchiveLimits, [&](std::string_view name, EntryStream& in) -> base::Status {
        if (!name.ends_with(".xml")) return base::Ok();
        auto bytes = ReadCapped(in);
        auto read = bytes ? ReadXML(*bytes)
                          : base::Result<std::vector<Suite>>(std::unexpected(bytes.error()));
        if (!read) {
          entry_failure = base::Error::WithCause(
              fmt::format("{} {}: {}", entry_error, base::Quote(name), read.error().Message()),
              read.error());
          return base::Fail(*entry_failure);
        }
        for (auto& s : *read) suites.push_back(std::move(s));
        return base::Ok();
      });
  if (!walked) {
    // The walker names the entry too; the entry's own message says enough.
    if (entry_failure) return base::Fail(*entry_failure);
    return base::Fail(base::Wrap(walk_error, walked.error()));
  }
  return suites;
}

}  // namespace

Suite::~Suite() {
  std::vector<Suite> pending = std::move(suites);
  while (!pending.empty()) {
    Suite s = std::move(pending.back());
    pending.pop_back();
    for (Suite& c : s.suites) pending.push_back(std::move(c));
    s.suites.clear();
  }
}

int64_t ParseTestTime(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (c != ',') s += c;
  }
  if (s.empty()) return 0;
  {
    std::string_view v = s;
    if (v.front() == '+') v.remove_prefix(1);
    double secs = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
    if (ec == std::errc() && p == v.data() + v.size()) {
      double us = std::trunc(secs * 1e6);
      if (!std::isfinite(us) || std::fabs(us) > 9.2e12) return 0;
      return int64_t(us) * 1000;
    }
  }
  // A duration with units: [+-]? (number unit)+, as in "1m30.5s".
  std::string_view v = s;
  bool neg = false;
  if (v.front() == '-' || v.front() == '+') neg = v.front() == '-', v.remove_prefix(1);
  if (v == "0") return 0;
  if (v.empty()) return 0;
  double total = 0;
  while (!v.empty()) {
    size_t i = 0;
    while (i < v.size() && ((v[i] >= '0' && v[i] <= '9') || v[i] == '.')) ++i;
    if (i == 0 || (i == 1 && v[0] == '.')) return 0;
    double num = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + i, num);
    if (ec != std::errc() || p != v.data() + i) return 0;
    v.remove_prefix(i);
    static constexpr std::pair<std::string_view, double> kUnits[] = {
        {"ns", 1},   {"us", 1e3}, {"\xC2\xB5s", 1e3}, {"\xCE\xBCs", 1e3},
        {"ms", 1e6}, {"s", 1e9},  {"m", 60e9},        {"h", 3600e9}};
    double scale = 0;
    for (const auto& [unit, mult] : kUnits) {
      if (v.starts_with(unit)) {
        scale = mult;
        v.remove_prefix(unit.size());
        break;
      }
    }
    if (scale == 0) return 0;
    total += num * scale;
  }
  if (!std::isfinite(total) || total > 9.2e18) return 0;
  return neg ? -int64_t(total) : int64_t(total);
}

base::Result<std::vector<Suite>> ReadXML(std::string_view bytes) {
  if (auto bad = FirstInvalidUTF8(bytes)) {
    return base::Failf("invalid UTF-8 at byte offset {}", *bad);
  }
  size_t start = 0;
  while (start < bytes.size() && IsXMLSpace(bytes[start])) ++start;
  std::string_view doc_text = bytes.substr(start);
  if (auto enc = DeclaredEncoding(doc_text); enc && !EqualFoldASCII(*enc, "utf-8")) {
    return base::Failf("unsupported document encoding {}", base::Quote(*enc));
  }
  // No entity expansion, no document type (skipped, never fetched), no
  // processing instructions; white space kept as the document has it.
  constexpr unsigned kFlags = pugi::parse_cdata | pugi::parse_eol | pugi::parse_ws_pcdata;
  pugi::xml_document doc;
  pugi::xml_parse_result parsed =
      doc.load_buffer(doc_text.data(), doc_text.size(), kFlags, pugi::encoding_utf8);
  if (!parsed) {
    return base::Failf("XML syntax error at byte offset {}: {}", start + size_t(parsed.offset),
                       parsed.description());
  }
  TRY(CheckText(doc));

  // Every suite outside another, wherever it stands, in document order.
  std::vector<Suite> suites;
  pugi::xml_node n = doc.first_child();
  while (n) {
    if (IsSuite(n)) {
      suites.push_back(TRY(ReadSuiteTree(n)));
    } else if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && !n.next_sibling()) {
      n = n.parent();
      if (n == doc) return suites;
    }
    if (n) n = n.next_sibling();
  }
  return suites;
}

base::Result<std::vector<Suite>> Ingest(const std::filesystem::path& path) {
  const std::string shown = base::Quote(path.string());
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec(errno, std::generic_category());
    return base::Failf("opening file {}: open {}: {}", shown, path.string(), ec.message());
  }
  std::string head(512, '\0');
  in.read(head.data(), 512);
  if (in.gcount() == 0) {
    return base::Failf("reading file {}: {}", shown, in.bad() ? "read failed" : "EOF");
  }
  in.close();

  std::string type = SniffContentType(head);
  type = type.substr(0, type.find(';'));
  if (type == "text/xml" || type == "application/xml") {
    if (!base::PathExists(path)) {
      return base::Fail(base::Wrap("invalid file path", base::Error::New("file does not exist")));
    }
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (!ec && int64_t(size) > kMaxDocumentSize) {
      return base::Failf("invalid JUnit XML file: XML document exceeds the limit of {} bytes",
                         kMaxDocumentSize);
    }
    auto bytes = base::ReadFile(path);
    if (!bytes) return base::Fail(base::Wrap("invalid JUnit XML file", bytes.error()));
    auto suites = ReadXML(*bytes);
    if (!suites) return base::Fail(base::Wrap("invalid JUnit XML file", suites.error()));
    return suites;
  }
  if (type == "application/zip") {
    auto suites = IngestArchive(path, Format::kZip, "could not ingest JUnit XML file",
                                "could not open zip archive");
    if (!suites) return base::Fail(base::Wrap("could not ingest Zip archive ", suites.error()));
    return suites;
  }
  if (type == "application/x-gzip") {
    auto suites =
        IngestArchive(path, Format::kTarGz, "can't ingest JUnit XML file", "can't read tar header");
    if (!suites) return base::Fail(base::Wrap("could not ingest GZip archive", suites.error()));
    return suites;
  }
  return base::Failf("invalid JUnit XML file: {}", path.string());
}

base::Json SuitesJSON(const std::vector<Suite>& suites) {
  auto error_json = [](const Error& e) {
    base::Json j = base::Json::object();
    if (!e.message.empty()) j["message"] = e.message;
    if (!e.type.empty()) j["type"] = e.type;
    if (!e.body.empty()) j["body"] = e.body;
    return j;
  };
  auto test_json = [&](const Test& t) {
    base::Json j = {{"name", t.name},
                    {"classname", t.classname},
                    {"duration", t.duration_ns},
                    {"status", t.status},
                    {"message", t.message}};
    j["error"] = t.error ? error_json(*t.error) : base::Json(nullptr);
    j["properties"] = base::Json::object();
    for (const auto& [k, v] : t.properties) j["properties"][k] = v;
    if (!t.stdout_text.empty()) j["stdout"] = t.stdout_text;
    if (!t.stderr_text.empty()) j["stderr"] = t.stderr_text;
    return j;
  };
  // Nested suites are written from the innermost out, so depth costs no stack.
  struct Frame {
    const Suite* suite;
    size_t next = 0;
    base::Json children = base::Json::array();
  };
  base::Json out = base::Json::array();
  for (const Suite& top : suites) {
    std::vector<Frame> frames{{&top}};
    while (!frames.empty()) {
      Frame& f = frames.back();
      if (f.next < f.suite->suites.size()) {
        frames.push_back({&f.suite->suites[f.next++]});
        continue;
      }
      const Suite& s = *f.suite;
      base::Json j = {{"name", s.name}, {"package", s.package}};
      if (!s.properties.empty()) {
        for (const auto& [k, v] : s.properties) j["properties"][k] = v;
      }
      if (!s.tests.empty()) {
        j["tests"] = base::Json::array();
        for (const Test& t : s.tests) j["tests"].push_back(test_json(t));
      }
      if (!f.children.empty()) j["suites"] = std::move(f.children);
      if (!s.stdout_text.empty()) j["stdout"] = s.stdout_text;
      if (!s.stderr_text.empty()) j["stderr"] = s.stderr_text;
      j["totals"] = {{"tests", s.totals.tests},     {"passed", s.totals.passed},
                     {"skipped", s.totals.skipped}, {"failed", s.totals.failed},
                     {"error", s.totals.error},     {"duration", s.totals.duration_ns}};
      frames.pop_back();
      if (frames.empty()) {
        out.push_back(std::move(j));
      } else {
        frames.back().children.push_back(std::move(j));
      }
    }
  }
  return out;
}

}  // namespace qb::materials::junit
