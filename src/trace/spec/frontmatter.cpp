#include "trace/spec/frontmatter.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <optional>
#include <sstream>
#include <vector>

#include "base/utf8.h"
#include "materials/ai/session.h"

namespace qb::trace::spec {

namespace {

// The length of a white-space character at the front of `s`, or 0.
size_t SpaceAt(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (s.size() >= 2 && c == 0xC2 &&
      (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xA0))
    return 2;
  if (s.size() >= 3) {
    unsigned cp = ((c & 0x0F) << 12) | ((static_cast<unsigned char>(s[1]) & 0x3F) << 6) |
                  (static_cast<unsigned char>(s[2]) & 0x3F);
    if ((c & 0xF0) == 0xE0 && (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
                               cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000))
      return 3;
  }
  return 0;
}

size_t SpaceBefore(std::string_view s) {
  for (size_t n : {size_t(1), size_t(2), size_t(3)}) {
    if (s.size() >= n && SpaceAt(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

std::string_view TrimRightLine(std::string_view l) {
  while (!l.empty() && (l.back() == '\r' || l.back() == '\t' || l.back() == ' '))
    l.remove_suffix(1);
  return l;
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) {
      out.push_back(text.substr(i));
      return out;
    }
    out.push_back(text.substr(i, j - i));
    i = j + 1;
  }
}

// The first `n` characters (a byte that is no UTF-8 counts as one).
std::string_view CutChars(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 1;
    if (i + len > s.size()) len = 1;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
        len = 1;
        break;
      }
    }
    i += len;
    ++count;
  }
  return s.substr(0, i);
}

std::string Limit(std::string_view s, size_t n) {
  s = TrimSpace(s);
  return std::string(TrimSpace(CutChars(s, n)));
}

// The document's root when it is a scalar. A header value is one small
// scalar, so the reader's events are taken as they come instead of building
// a node tree that is read once and dropped (a third of the reader's time).
class RootScalar : public YAML::EventHandler {
 public:
  std::optional<std::string> value;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override { seen_ = true; }
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { seen_ = true; }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string& v) override {
    if (!seen_) value = v;
    seen_ = true;
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    seen_ = true;
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    seen_ = true;
  }
  void OnMapEnd() override {}

 private:
  bool seen_ = false;
};

// Printable ASCII and well-formed UTF-8 sequences, beginning and ending
// with no blank: text a block scalar keeps byte for byte.
bool PrintableLine(std::string_view s) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ') return false;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) return false;
      ++i;
      continue;
    }
    size_t n = base::Utf8SequenceLength(s, i);
    if (n < 2) return false;
    i += n;
  }
  return true;
}

// Where a quoted scalar that starts `text` closes, or npos.
size_t QuotedEnd(std::string_view text) {
  char q = text[0];
  for (size_t i = 1; i < text.size(); ++i) {
    if (q == '"' && text[i] == '\\') {
      ++i;
      continue;
    }
    if (text[i] != q) continue;
    if (q == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
      ++i;
      continue;
    }
    return i + 1;
  }
  return std::string_view::npos;
}

std::string DecodeValue(std::string_view first, const std::vector<std::string_view>& cont) {
  auto joined = [&](std::string head) {
    for (std::string_view c : cont) {
      head += '\n';
      head.append(c);
    }
    return head;
  };
  if (!first.empty() && (first[0] == '|' || first[0] == '>')) {
    // Block scalar: its lines are text to the YAML reader, never structure.
    // The common forms are read here: in a fresh process the YAML reader's
    // first scalar costs more than the rest of a hook's reads.
    if (auto s = ReadSimpleBlock(first, cont)) return *s;
    if (auto s = YAMLRootScalar(joined(std::string(first)) + "\n")) return *s;
  } else if (!first.empty() && (first[0] == '"' || first[0] == '\'')) {
    std::string doc = joined(std::string(first));
    // Only a lone quoted scalar (and a comment) goes to the YAML reader, so
    // the reader never builds structure out of a header.
    size_t end = QuotedEnd(doc);
    if (end != std::string_view::npos) {
      std::string_view rest = TrimSpace(std::string_view(doc).substr(end));
      if (rest.empty() || rest[0] == '#') {
        if (auto s = YAMLRootScalar(doc)) return *s;
      }
    }
  }
  std::string out(first);
  for (std::string_view c : cont) {
    std::string_view t = TrimSpace(c);
    if (t.empty() || t[0] == '#') continue;
    out += ' ';
    out.append(t);
  }
  return std::string(TrimSpace(out));
}

}  // namespace

std::optional<std::string> ReadSimpleBlock(std::string_view indicator,
                                           const std::vector<std::string_view>& lines) {
  if (lines.empty() || indicator.empty() || indicator.size() > 2) return std::nullopt;
  if (indicator[0] != '|' && indicator[0] != '>') return std::nullopt;
  if (indicator.size() == 2 && indicator[1] != '-') return std::nullopt;
  const bool folded = indicator[0] == '>';
  const bool strip = indicator.size() == 2;
  // One indentation for all: a line indented more is kept with its spaces
  // (and, folded, breaks the folding), one indented less ends the scalar.
  const size_t indent = lines[0].find_first_not_of(' ');
  if (indent == 0 || indent == std::string_view::npos) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.size() <= indent || line.find_first_not_of(' ') != indent) return std::nullopt;
    std::string_view text = line.substr(indent);
    if (!PrintableLine(text)) return std::nullopt;
    if (i > 0) out += folded ? ' ' : '\n';
    out.append(text);
  }
  if (!strip) out += '\n';  // clipped: the last line's break stays
  return out;
}

// What YAML::Load(doc) would hold as a scalar: its first document, parsed
// by the same reader.
std::optional<std::string> YAMLRootScalar(const std::string& doc) {
  try {
    std::istringstream in(doc);
    YAML::Parser parser(in);
    RootScalar root;
    if (!parser.HandleNextDocument(root)) return std::nullopt;
    return std::move(root.value);
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = SpaceAt(s)) s.remove_prefix(n);
  while (size_t n = SpaceBefore(s)) s.remove_suffix(n);
  return s;
}

void Meta::Normalize() {
  role = materials::ai::session::ResolveSpecRole(role);
  title = Limit(title, kMaxTitle);
  description = Limit(description, kMaxDescription);
}

SplitText Split(std::string_view text) {
  SplitText out{.frontmatter = {}, .body = text, .body_offset = 0};
  size_t start = 0;
  while (start < text.size() &&
         (text[start] == '\r' || text[start] == '\n' || text[start] == '\t' || text[start] == ' '))
    ++start;
  std::string_view rest = text.substr(start);
  if (!rest.starts_with("---")) return out;
  size_t first_end = rest.find('\n');
  if (first_end == std::string_view::npos) return out;
  if (TrimRightLine(rest.substr(0, first_end)) != "---") return out;
  size_t line = first_end + 1;
  while (line <= rest.size()) {
    size_t end = rest.find('\n', line);
    size_t stop = end == std::string_view::npos ? rest.size() : end;
    if (TrimRightLine(rest.substr(line, stop - line)) == "---") {
      size_t fm_end = line == first_end + 1 ? line : line - 1;
      out.frontmatter = std::string(rest.substr(first_end + 1, fm_end - (first_end + 1)));
      out.body_offset = start + (end == std::string_view::npos ? rest.size() : end + 1);
      out.body = text.substr(out.body_offset);
      return out;
    }
    if (end == std::string_view::npos) break;
    line = end + 1;
  }
  return out;
}

Frontmatter ParseHeader(std::string_view text) {
  Frontmatter fm;
  std::vector<std::string_view> lines = Lines(text);
  auto blank = [&](size_t k) { return TrimRightLine(lines[k]).empty(); };
  auto indented = [&](size_t k) {
    return !lines[k].empty() && (lines[k][0] == ' ' || lines[k][0] == '\t');
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = TrimRightLine(lines[i]);
    if (line.empty() || line[0] == ' ' || line[0] == '\t' || line[0] == '#' || line == "---" ||
        line == "...")
      continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = TrimSpace(line.substr(0, colon));
    std::string_view first = TrimSpace(line.substr(colon + 1));
    std::vector<std::string_view> cont;
    for (;;) {
      size_t k = i + 1;
      while (k < lines.size() && blank(k)) ++k;
      if (k >= lines.size() || !indented(k)) break;
      ++i;
      std::string_view c = lines[i];
      if (!c.empty() && c.back() == '\r') c.remove_suffix(1);
      cont.push_back(c);
    }
    std::string* slot = key == "kind"          ? &fm.kind
                        : key == "uri"         ? &fm.uri
                        : key == "role"        ? &fm.meta.role
                        : key == "title"       ? &fm.meta.title
                        : key == "description" ? &fm.meta.description
                                               : nullptr;
    if (slot) *slot = DecodeValue(first, cont);
  }
  return fm;
}

Meta ParseMeta(std::string_view text) {
  Meta m = ParseHeader(text).meta;
  m.Normalize();
  return m;
}

}  // namespace qb::trace::spec
