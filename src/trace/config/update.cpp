#include "trace/config/update.h"

#include <sys/stat.h>

#include <yaml-cpp/yaml.h>
#include <optional>
#include <vector>

#include "base/files.h"
#include "base/utf8.h"
#include "frame/settings.h"

namespace qb::trace::config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kYML = ".quillbeam.yml";
constexpr std::string_view kYAML = ".quillbeam.yaml";

// ---- scalars ----------------------------------------------------------

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Plain texts that YAML readers (1.1 and 1.2 alike) resolve to something
// other than a string: booleans, null, numbers, times, merge keys. Numbers
// and times are matched generously: quoting a string that only looks like
// one costs nothing.
bool ReadsAsOtherType(std::string_view s) {
  static constexpr std::string_view kWords[] = {"y",    "n",     "yes",   "no",  "true", "false",
                                                "on",   "off",   "null",  "~",   "<<",   "=",
                                                ".inf", "-.inf", "+.inf", ".nan"};
  std::string low = AsciiLower(s);
  for (std::string_view w : kWords) {
    if (low == w) return true;
  }
  std::string_view t = s;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
  if (!t.empty() && t.front() == '.') t.remove_prefix(1);
  return !t.empty() && t.front() >= '0' && t.front() <= '9';
}

// Whether the text survives as a plain scalar of block context at all.
bool PlainWritable(std::string_view s) {
  if (s.empty()) return false;
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(s.front()) != std::string_view::npos || s.front() == ' ') return false;
  if (s.back() == ' ' || s.back() == ':') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == ':' && i + 1 < s.size() && s[i + 1] == ' ') return false;
    if (c == '#' && i > 0 && s[i - 1] == ' ') return false;
    // NEL, the line and paragraph separators and a byte-order mark break or
    // vanish from plain text.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return false;
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9))
      return false;
    if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBB &&
        static_cast<unsigned char>(s[i + 2]) == 0xBF)
      return false;
  }
  return true;
}

std::string DoubleQuoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) {
      out += "\\N";
      ++i;
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\L" : "\\P";
      i += 2;
    } else if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBB &&
               static_cast<unsigned char>(s[i + 2]) == 0xBF) {
      out += "\\ufeff";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string EncodeString(std::string_view s) {
  if (PlainWritable(s) && !ReadsAsOtherType(s)) return std::string(s);
  return DoubleQuoted(s);
}

// ---- reading back -----------------------------------------------------

// Quoted scalars come back tagged "!", plain ones "?".
bool SameScalar(const YAML::Node& a, const YAML::Node& b) {
  if (a.Scalar() != b.Scalar()) return false;
  if (a.Tag() == b.Tag()) return true;
  bool both_untyped = (a.Tag() == "!" || a.Tag() == "?") && (b.Tag() == "!" || b.Tag() == "?");
  return both_untyped && !ReadsAsOtherType(a.Scalar());
}

bool SameNode(const YAML::Node& a, const YAML::Node& b, int depth = 0) {
  if (depth > 200) return false;
  if (a.Type() != b.Type()) return false;
  switch (a.Type()) {
    case YAML::NodeType::Scalar:
      return SameScalar(a, b);
    case YAML::NodeType::Sequence:
    case YAML::NodeType::Map: {
      if (a.size() != b.size()) return false;
      auto ia = a.begin();
      auto ib = b.begin();
      for (; ia != a.end(); ++ia, ++ib) {
        if (a.IsMap()) {
          if (!SameNode(ia->first, ib->first, depth + 1) ||
              !SameNode(ia->second, ib->second, depth + 1))
            return false;
        } else if (!SameNode(*ia, *ib, depth + 1)) {
          return false;
        }
      }
      return true;
    }
    default:
      return true;
  }
}

// Aliases are copies once the mapping is compared or written out whole, and
// aliases of aliases grow a few hundred bytes into billions of nodes: a
// document that expands past the settings reader's budget is refused before
// either starts.

bool ExpandsWithin(const YAML::Node& root, size_t left) {
  // A list of nodes still to visit, not recursion: a deep document is
  // counted as far down as it goes.
  std::vector<YAML::Node> todo{root};
  auto take = [&](const YAML::Node& n) {
    if (left == 0) return false;
    --left;
    todo.push_back(n);
    return true;
  };
  while (!todo.empty()) {
    YAML::Node n = todo.back();
    todo.pop_back();
    if (n.IsMap()) {
      for (auto it = n.begin(); it != n.end(); ++it)
        if (!take(it->first) || !take(it->second)) return false;
    } else if (n.IsSequence()) {
      for (auto it = n.begin(); it != n.end(); ++it)
        if (!take(*it)) return false;
    }
  }
  return true;
}

bool IsKey(const YAML::Node& k, std::string_view key) { return k.IsScalar() && k.Scalar() == key; }

bool ValueMatches(const YAML::Node& n, const FieldValue& value) {
  if (!n.IsScalar()) return false;
  if (const bool* b = std::get_if<bool>(&value))
    return n.Tag() == "?" && n.Scalar() == (*b ? "true" : "false");
  const std::string& s = std::get<std::string>(value);
  return n.Scalar() == s && (n.Tag() == "!" || (n.Tag() == "?" && !ReadsAsOtherType(s)));
}

std::optional<YAML::Node> Load(std::string_view text) {
  try {
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

// The new text holds the old mapping with only `key` set to `value`.
bool ReadsAsIntended(std::string_view text, const YAML::Node& old, std::string_view key,
                     const FieldValue& value) {
  auto doc = Load(text);
  if (!doc || !doc->IsMap()) return false;
  try {
    size_t want = old.IsMap() ? old.size() : 0;
    bool found = false;
    if (old.IsMap()) {
      for (auto it = old.begin(); it != old.end(); ++it) {
        if (IsKey(it->first, key)) found = true;
      }
    }
    if (!found) ++want;
    if (doc->size() != want) return false;
    auto in = doc->begin();
    bool replaced = false;
    if (old.IsMap()) {
      for (auto it = old.begin(); it != old.end(); ++it, ++in) {
        if (!replaced && IsKey(it->first, key)) {
          replaced = true;
          if (!IsKey(in->first, key) || !ValueMatches(in->second, value)) return false;
          continue;
        }
        if (!SameNode(it->first, in->first) || !SameNode(it->second, in->second)) return false;
      }
    }
    if (!found) return IsKey(in->first, key) && ValueMatches(in->second, value);
    return true;
  } catch (const YAML::Exception&) {
    return false;
  }
}

// ---- text positions ---------------------------------------------------

struct Text {
  std::string_view s;

  size_t LineStart(size_t p) const {
    size_t i = s.rfind('\n', p == 0 ? 0 : p - 1);
    return (p == 0 || i == std::string_view::npos) ? 0 : i + 1;
  }
  size_t LineEnd(size_t p) const {
    size_t i = s.find('\n', p);
    return i == std::string_view::npos ? s.size() : i;
  }
  // The end of a line's content: before a carriage return and trailing blanks.
  size_t ContentEnd(size_t start, size_t end) const {
    while (end > start && (s[end - 1] == '\r' || s[end - 1] == ' ' || s[end - 1] == '\t')) --end;
    return end;
  }
  size_t Indent(size_t start, size_t end) const {
    size_t i = start;
    while (i < end && s[i] == ' ') ++i;
    return i - start;
  }
  // First non-blank position of [p, end), or end.
  size_t SkipBlanks(size_t p, size_t end) const {
    while (p < end && (s[p] == ' ' || s[p] == '\t')) ++p;
    return p;
  }
  bool IsDocumentMarker(size_t start, size_t end) const {
    std::string_view l = s.substr(start, end - start);
    if (!l.starts_with("---") && !l.starts_with("...")) return false;
    return l.size() == 3 || l[3] == ' ' || l[3] == '\t' || l[3] == '\r';
  }
  // Where a plain scalar's text on [p, end) stops: at " #" or the line's end.
  size_t PlainEnd(size_t p, size_t end) const {
    for (size_t i = p; i < end; ++i) {
      if (s[i] == '#' && i > p && (s[i - 1] == ' ' || s[i - 1] == '\t')) return ContentEnd(p, i);
    }
    return ContentEnd(p, end);
  }
  std::optional<size_t> QuotedEnd(size_t p) const {
    char q = s[p];
    for (size_t i = p + 1; i < s.size(); ++i) {
      if (q == '"' && s[i] == '\\') {
        ++i;
        continue;
      }
      if (s[i] != q) continue;
      if (q == '\'' && i + 1 < s.size() && s[i + 1] == '\'') {
        ++i;
        continue;
      }
      return i + 1;
    }
    return std::nullopt;
  }
  std::optional<size_t> FlowEnd(size_t p) const {
    int depth = 0;
    for (size_t i = p; i < s.size(); ++i) {
      char c = s[i];
      if (c == '"' || c == '\'') {
        auto e = QuotedEnd(i);
        if (!e) return std::nullopt;
        i = *e - 1;
      } else if (c == '#' && i > 0 && (s[i - 1] == ' ' || s[i - 1] == '\t' || s[i - 1] == '\n')) {
        i = LineEnd(i) - 1;
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::nullopt;
  }
  // The end of the last content line of the lines after `from` that belong
  // to a value whose key sits at column `col`: more indented lines, and a
  // block sequence at the key's own column. Comment lines count only as
  // `comments_are_content` says; trailing blank and comment lines stay out.
  size_t NestedEnd(size_t from, size_t col, bool comments_are_content, bool plain) const {
    size_t last = from;
    size_t q = from < s.size() ? from + 1 : s.size();
    while (q < s.size()) {
      size_t le = LineEnd(q);
      size_t ce = ContentEnd(q, le);
      size_t first = SkipBlanks(q, ce);
      if (first == ce) {  // blank
        q = le + 1;
        continue;
      }
      if (IsDocumentMarker(q, le)) break;
      size_t ind = Indent(q, ce);
      bool dash = !plain && ind == col && s[q + ind] == '-' &&
                  (q + ind + 1 == ce || s[q + ind + 1] == ' ' || s[q + ind + 1] == '\t');
      if (ind <= col && !dash) {
        // A comment line less indented than the value ends it without
        // belonging to it; a block scalar would end here as well.
        break;
      }
      if (s[first] == '#' && !comments_are_content) {
        if (plain) break;  // a comment ends a plain scalar for good
        q = le + 1;
        continue;
      }
      last = plain ? PlainEnd(first, ce) : ce;
      q = le + 1;
    }
    return last;
  }
};

std::optional<size_t> Offset(std::string_view text, const YAML::Mark& m, size_t bom) {
  if (m.pos < 0) return std::nullopt;
  size_t off = static_cast<size_t>(m.pos) + bom;
  if (off >= text.size()) return std::nullopt;
  return off;
}

// The new text with the value of the first `key` replaced, or none when the
// file's layout is one this editor does not take apart (the caller then
// writes the mapping out whole).
std::optional<std::string> ReplaceInPlace(std::string_view text, const YAML::Node& doc,
                                          std::string_view key, const std::string& enc,
                                          size_t bom) {
  Text t{text};
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!IsKey(it->first, key)) continue;
    auto koff = Offset(text, it->first.Mark(), bom);
    if (!koff) return std::nullopt;
    size_t k = *koff;
    size_t col = k - t.LineStart(k);
    size_t kline_end = t.LineEnd(k);
    size_t colon;
    if (text[k] == '"' || text[k] == '\'') {
      auto e = t.QuotedEnd(k);
      if (!e || *e > kline_end) return std::nullopt;
      colon = t.SkipBlanks(*e, kline_end);
    } else {
      if (text.substr(k, key.size()) != key) return std::nullopt;
      colon = t.SkipBlanks(k + key.size(), kline_end);
    }
    if (colon >= kline_end || text[colon] != ':') return std::nullopt;
    size_t ce = t.ContentEnd(colon + 1, kline_end);
    size_t p = t.SkipBlanks(colon + 1, ce);
    std::string out;
    if (p == ce || text[p] == '#') {
      // Nothing (or only a comment) after the colon: a null value, or one on
      // the lines below. The key line's comment stays on the key line.
      std::string_view comment = text.substr(p, ce - p);
      size_t end = t.NestedEnd(kline_end, col, /*comments_are_content=*/false, /*plain=*/false);
      if (end <= kline_end) end = ce;
      out.append(text.substr(0, colon + 1));
      out += ' ';
      out += enc;
      if (!comment.empty()) {
        out += ' ';
        out.append(comment);
      }
      out.append(text.substr(end));
      return out;
    }
    size_t end;
    char c = text[p];
    if (c == '|' || c == '>') {
      end = std::max(ce, t.NestedEnd(kline_end, col, /*comments_are_content=*/true, false));
      if (end == ce) end = t.PlainEnd(p, ce);  // an empty block: keep its comment
    } else if (c == '"' || c == '\'') {
      auto e = t.QuotedEnd(p);
      if (!e) return std::nullopt;
      end = *e;
    } else if (c == '[' || c == '{') {
      auto e = t.FlowEnd(p);
      if (!e) return std::nullopt;
      end = *e;
    } else {
      end = t.PlainEnd(p, ce);
      bool has_comment = end < ce;
      if (!has_comment) {
        size_t more = t.NestedEnd(kline_end, col, false, /*plain=*/true);
        if (more > kline_end) end = more;
      }
    }
    out.append(text.substr(0, p));
    out += enc;
    out.append(text.substr(end));
    return out;
  }
  return std::nullopt;
}

std::string AppendKey(std::string_view text, const YAML::Node& doc, std::string_view key,
                      const std::string& enc, size_t bom) {
  Text t{text};
  size_t col = 0;
  size_t from = 0;
  if (doc.IsMap() && doc.size() > 0) {
    if (auto k = Offset(text, doc.begin()->first.Mark(), bom)) {
      col = *k - t.LineStart(*k);
      from = t.LineEnd(*k);
    }
  }
  // The mapping ends where a following document begins.
  size_t at = text.size();
  for (size_t q = from < text.size() ? from + 1 : text.size(); q < text.size();) {
    size_t le = t.LineEnd(q);
    if (doc.IsMap() && doc.size() > 0 && t.IsDocumentMarker(q, le)) {
      at = q;
      break;
    }
    q = le + 1;
  }
  std::string_view eol =
      text.find("\r\n") != std::string_view::npos && text.find("\r\n") + 1 == text.find('\n')
          ? "\r\n"
          : "\n";
  std::string out(text.substr(0, at));
  if (!out.empty() && out.back() != '\n') out += eol;
  out.append(col, ' ');
  out += EncodeString(key);
  out += ": ";
  out += enc;
  out += eol;
  out.append(text.substr(at));
  return out;
}

// ---- writing the mapping out whole --------------------------------------

std::string EmitScalar(const YAML::Node& n) {
  if (n.IsNull()) return "";
  const std::string& v = n.Scalar();
  const std::string& tag = n.Tag();
  std::string prefix;
  if (tag != "?" && tag != "!" && !tag.empty()) prefix = "!<" + tag + "> ";
  if (tag == "!") return prefix + DoubleQuoted(v);
  if (PlainWritable(v)) return prefix + v;
  return prefix + DoubleQuoted(v);
}

bool Emit(const YAML::Node& n, int unit, int level, std::string& out, int depth);

bool EmitValue(const YAML::Node& v, int unit, int level, std::string& out, int depth) {
  if (v.IsMap() || v.IsSequence()) {
    if (v.size() == 0) {
      out += v.IsMap() ? " {}\n" : " []\n";
      return true;
    }
    out += '\n';
    return Emit(v, unit, level + 1, out, depth + 1);
  }
  std::string s = EmitScalar(v);
  if (!s.empty()) out += ' ' + s;
  out += '\n';
  return true;
}

bool Emit(const YAML::Node& n, int unit, int level, std::string& out, int depth) {
  if (depth > 200) return false;
  std::string pad(static_cast<size_t>(unit * level), ' ');
  if (n.IsMap()) {
    for (auto it = n.begin(); it != n.end(); ++it) {
      if (!it->first.IsScalar()) return false;
      out += pad + EmitScalar(it->first) + ':';
      if (!EmitValue(it->second, unit, level, out, depth)) return false;
    }
    return true;
  }
  for (auto it = n.begin(); it != n.end(); ++it) {
    out += pad + '-';
    if (!EmitValue(*it, unit, level, out, depth)) return false;
  }
  return true;
}

std::optional<std::string> EmitWhole(const YAML::Node& doc, std::string_view key,
                                     const std::string& enc, int unit) {
  std::string out;
  bool done = false;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!it->first.IsScalar()) return std::nullopt;
    out += EmitScalar(it->first) + ':';
    if (!done && IsKey(it->first, key)) {
      done = true;
      out += ' ' + enc + '\n';
      continue;
    }
    if (!EmitValue(it->second, unit, 0, out, 0)) return std::nullopt;
  }
  if (!done) out += EncodeString(key) + ": " + enc + '\n';
  return out;
}

// Blank, comments, directives and document markers only.
bool HoldsNoContent(std::string_view text) {
  Text t{text};
  for (size_t q = 0; q < text.size();) {
    size_t le = t.LineEnd(q);
    size_t ce = t.ContentEnd(q, le);
    size_t first = t.SkipBlanks(q, ce);
    if (first < ce && text[first] != '#' && !(first == q && text[q] == '%') &&
        !t.IsDocumentMarker(q, le) &&
        !(q == 0 && text.substr(0, ce).starts_with("\xEF\xBB\xBF") && t.SkipBlanks(3, ce) == ce))
      return false;
    q = le + 1;
  }
  return true;
}

}  // namespace

base::Result<std::string> EncodeScalar(const FieldValue& value) {
  if (const bool* b = std::get_if<bool>(&value)) return std::string(*b ? "true" : "false");
  const std::string& s = std::get<std::string>(value);
  if (!base::IsValidUtf8(s)) return base::Fail("the value is not valid UTF-8");
  return EncodeString(s);
}

int YAMLIndent(std::string_view text) {
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view line = text.substr(i, j - i);
    size_t n = 0;
    while (n < line.size() && line[n] == ' ') ++n;
    bool more = false;
    for (size_t k = n; k < line.size(); ++k) {
      if (line[k] != ' ') more = true;
    }
    if (n >= 1 && n <= 8 && more) return n == 1 ? 2 : static_cast<int>(n);
    i = j + 1;
  }
  return 2;
}

base::Result<std::string> UpdateYAMLText(std::string_view text, std::string_view key,
                                         const FieldValue& value, std::string_view file_name) {
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return base::Failf("parse {}: yaml: line {}: {}", file_name, e.mark.line + 1, e.msg);
  }
  auto enc = EncodeScalar(value);
  if (!enc) return base::Fail(base::Wrapf(enc.error(), "update {} in {}: {}", key, file_name));
  size_t bom = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  bool empty = !doc.IsDefined() || doc.IsNull();
  if ((empty && !HoldsNoContent(text)) || (!empty && !doc.IsMap()))
    return base::Failf("update {} in {}: expected a top-level YAML mapping", key, file_name);
  if (!empty && !ExpandsWithin(doc, frame::YamlNodeBudget(text.size())))
    return base::Failf("update {} in {}: the document's aliases expand past its node budget", key,
                       file_name);

  if (!empty && doc.Style() != YAML::EmitterStyle::Flow) {
    bool present = false;
    for (auto it = doc.begin(); it != doc.end(); ++it) present = present || IsKey(it->first, key);
    std::optional<std::string> edited =
        present ? ReplaceInPlace(text, doc, key, *enc, bom) : AppendKey(text, doc, key, *enc, bom);
    if (edited && ReadsAsIntended(*edited, doc, key, value)) return std::move(*edited);
  } else if (empty) {
    std::string edited = AppendKey(text, doc, key, *enc, bom);
    if (ReadsAsIntended(edited, doc, key, value)) return edited;
  }
  // A layout the editor does not take apart (a flow mapping, anchors shared
  // across keys, an odd key form): the mapping is written out whole, losing
  // its comments but none of its settings.
  auto whole =
      EmitWhole(empty ? YAML::Node(YAML::NodeType::Map) : doc, key, *enc, YAMLIndent(text));
  if (whole && ReadsAsIntended(*whole, doc, key, value)) return std::move(*whole);
  return base::Failf("marshal {}: the settings would not read back as written", file_name);
}

fs::path ResolveQuillbeamYMLPath(const fs::path& root) {
  struct stat st;
  for (std::string_view name : {kYML, kYAML}) {
    fs::path p = root / name;
    if (::lstat(p.c_str(), &st) == 0) return p;
  }
  return root / kYML;
}

std::string QuillbeamYMLName(const fs::path& root) {
  return ResolveQuillbeamYMLPath(root).filename().string();
}

base::Status UpdateQuillbeamYMLField(const fs::path& root, std::string_view key,
                                     const FieldValue& value) {
  fs::path path = ResolveQuillbeamYMLPath(root);
  std::string name = path.filename().string();
  std::string text;
  mode_t mode = 0600;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    auto read = base::ReadFile(path);
    if (!read) return base::Fail(base::Wrapf(read.error(), "read {}: {}", name));
    text = std::move(*read);
  } else if (errno != ENOENT) {
    return base::Fail(
        base::Wrapf(base::ErrnoError("stat " + path.string(), errno), "read {}: {}", name));
  }
  std::string updated = TRY(UpdateYAMLText(text, key, value, name));
  // A settings file that is a link is replaced by a file rather than
  // written through: a cloned repository's link must not aim the write
  // elsewhere.
  return base::WriteFileAtomic(path, updated, mode);
}

}  // namespace qb::trace::config
