#include "materials/readers/xml_document.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/gotext.h"
#include "base/utf8.h"

namespace qb::materials {

namespace {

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

// Reads well-formed UTF-8 (no overlong forms, surrogates or code points
// past U+10FFFF) from `from` until it reaches `to`, a sequence that starts
// before `to` read whole, or a byte that is not well-formed: where it
// stopped, and whether it stopped at such a byte.
std::pair<size_t, bool> ReadUTF8(std::string_view s, size_t from, size_t to) {
  size_t i = from;
  while (i < to) {
    // Runs of ASCII 32 bytes at a time: reports are mostly ASCII.
    while (i + 32 <= to) {
      uint64_t w[4];
      std::memcpy(w, s.data() + i, 32);
      if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) break;
      i += 32;
    }
    while (i < to && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    if (i >= to) break;
    size_t len = base::Utf8SequenceLength(s, i);
    if (len == 0) return {i, true};
    i += len;
  }
  return {i, false};
}

std::optional<size_t> FirstInvalidUTF8(std::string_view s) {
  auto [at, bad] = ReadUTF8(s, 0, s.size());
  if (bad) return at;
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

std::string_view TrimXMLSpace(std::string_view s) {
  while (!s.empty() && IsXMLSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsXMLSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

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
      base::AppendUtf8(out, cp);
    } else {
      return base::Failf("invalid character entity &{};", std::string(name));
    }
    i = semi + 1;
  }
  return out;
}
std::string_view LocalName(std::string_view name) {
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string_view LocalName(const pugi::xml_node& n) {
  return LocalName(std::string_view(n.name()));
}

bool HasXMLAttr(const pugi::xml_node& n, const char* name) {
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
    std::string_view an = LocalName(std::string_view(a.name()));
    if (an == name) return true;
  }
  return false;
}

base::Result<std::string> XMLAttr(const pugi::xml_node& n, const char* name) {
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
    std::string_view an = LocalName(std::string_view(a.name()));
    if (an == name) return Unescape(a.value());
  }
  return std::string();
}

base::Result<std::map<std::string, std::string>> XMLAttrs(const pugi::xml_node& n) {
  std::map<std::string, std::string> out;
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
    std::string_view an = LocalName(std::string_view(a.name()));
    out[std::string(an)] = TRY(Unescape(a.value()));
  }
  return out;
}

// Character data directly inside `n`: sections kept literally, references
// outside them resolved.
base::Result<std::string> XMLText(const pugi::xml_node& n) {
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

std::optional<size_t> CheckUTF8(std::string_view s, size_t from, size_t to) {
  auto [at, bad] = ReadUTF8(s, from, to);
  if (bad) return std::nullopt;
  return at;
}

base::Result<std::string_view> XMLDocumentText(std::string_view bytes) {
  if (auto bad = FirstInvalidUTF8(bytes)) {
    return base::Failf("invalid UTF-8 at byte offset {}", *bad);
  }
  return XMLDocumentBody(bytes);
}

base::Result<std::string_view> XMLDocumentBody(std::string_view bytes) {
  size_t start = 0;
  // A UTF-8 byte-order mark is no part of the document (editors and .NET
  // tools write one before the declaration).
  if (bytes.starts_with("\xEF\xBB\xBF")) start = 3;
  while (start < bytes.size() && IsXMLSpace(bytes[start])) ++start;
  std::string_view text = bytes.substr(start);
  if (auto enc = DeclaredEncoding(text); enc && !EqualFoldASCII(*enc, "utf-8")) {
    return base::Failf("unsupported document encoding {}", base::Quote(*enc));
  }
  return text;
}

base::Status LoadXMLDocument(std::string_view bytes, pugi::xml_document& doc) {
  std::string_view text = TRY(XMLDocumentText(bytes));
  const size_t start = size_t(text.data() - bytes.data());
  // No entity expansion, no document type (skipped, never fetched), no
  // processing instructions; white space kept as the document has it.
  constexpr unsigned kFlags = pugi::parse_cdata | pugi::parse_eol | pugi::parse_ws_pcdata;
  pugi::xml_parse_result parsed =
      doc.load_buffer(text.data(), text.size(), kFlags, pugi::encoding_utf8);
  if (!parsed) {
    return base::Failf("XML syntax error at byte offset {}: {}", start + size_t(parsed.offset),
                       parsed.description());
  }
  return CheckText(doc);
}

base::Result<int64_t> XMLInt(std::string_view text) {
  std::string_view v = TrimXMLSpace(text);
  if (v.empty()) return 0;
  std::string_view digits = v;
  if (digits.front() == '+') digits.remove_prefix(1);
  int64_t out = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty()) {
    return base::Failf("invalid integer {}", base::Quote(v));
  }
  return out;
}

base::Result<double> XMLFloat(std::string_view text) {
  std::string_view v = TrimXMLSpace(text);
  if (v.empty()) return 0.0;
  std::string_view digits = v;
  if (digits.front() == '+') digits.remove_prefix(1);
  double out = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec == std::errc::result_out_of_range)
    return base::Failf("number out of range {}", base::Quote(v));
  if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty()) {
    return base::Failf("invalid number {}", base::Quote(v));
  }
  return out;
}

base::Result<bool> XMLBool(std::string_view text) {
  std::string_view v = TrimXMLSpace(text);
  if (v.empty()) return false;
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return base::Failf("invalid boolean {}", base::Quote(v));
}

}  // namespace qb::materials
