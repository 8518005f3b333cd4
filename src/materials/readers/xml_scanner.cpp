#include "materials/readers/xml_scanner.h"

#include <array>
#include <cstring>

#include "materials/readers/xml_document.h"

namespace qb::materials {

namespace {

// The full parser's name characters: a name starts with a letter, "_", ":"
// or any byte of a multi-byte sequence and goes on with those, digits, "-"
// and ".".
enum : unsigned char { kNameStart = 1, kNameChar = 2, kSpace = 4 };

constexpr std::array<unsigned char, 256> kClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kNameStart | kNameChar;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kNameStart | kNameChar;
  for (int c = 0x80; c <= 0xFF; ++c) t[c] = kNameStart | kNameChar;
  t['_'] = t[':'] = kNameStart | kNameChar;
  for (int c = '0'; c <= '9'; ++c) t[c] = kNameChar;
  t['-'] = t['.'] = kNameChar;
  t[' '] = t['\t'] = t['\r'] = t['\n'] = kSpace;
  return t;
}();

bool Is(char c, unsigned char cls) { return kClass[static_cast<unsigned char>(c)] & cls; }

bool EqualFoldXML(std::string_view s) {
  return s.size() == 3 && (s[0] | 0x20) == 'x' && (s[1] | 0x20) == 'm' && (s[2] | 0x20) == 'l';
}

// "\r\n" and lone "\r" as "\n".
void AppendNormalized(std::string& out, std::string_view raw) {
  size_t i = 0;
  while (true) {
    size_t cr = raw.find('\r', i);
    if (cr == std::string_view::npos) {
      out.append(raw.substr(i));
      return;
    }
    out.append(raw.substr(i, cr - i));
    out += '\n';
    i = cr + 1;
    if (i < raw.size() && raw[i] == '\n') ++i;
  }
}

}  // namespace

XMLScanner::Event XMLScanner::Next() {
  if (pending_end_) {
    pending_end_ = false;
    name_ = open_.back();
    open_.pop_back();
    return kEndElement;
  }
  while (true) {
    if (pos_ >= doc_.size()) return open_.empty() && seen_element_ ? kDone : kUnsure;
    if (doc_[pos_] != '<') {
      const void* lt = std::memchr(doc_.data() + pos_, '<', doc_.size() - pos_);
      size_t end = lt ? size_t(static_cast<const char*>(lt) - doc_.data()) : doc_.size();
      std::string_view seg = doc_.substr(pos_, end - pos_);
      pos_ = end;
      if (open_.empty()) {
        for (char c : seg) {
          if (!Is(c, kSpace)) return kUnsure;
        }
        continue;
      }
      if (seg.find("]]>") != std::string_view::npos) return kUnsure;
      text_ = seg;
      cdata_ = false;
      return kText;
    }
    if (pos_ + 1 >= doc_.size()) return kUnsure;
    char c = doc_[pos_ + 1];
    if (c == '/') return EndTag();
    if (c == '?') {
      if (!SkipInstruction()) return kUnsure;
      continue;
    }
    if (c == '!') {
      std::string_view rest = doc_.substr(pos_);
      if (rest.starts_with("<!--")) {
        size_t close = doc_.find("-->", pos_ + 4);
        if (close == std::string_view::npos) return kUnsure;
        pos_ = close + 3;
        continue;
      }
      if (rest.starts_with("<![CDATA[") && !open_.empty()) {
        size_t close = doc_.find("]]>", pos_ + 9);
        if (close == std::string_view::npos) return kUnsure;
        text_ = doc_.substr(pos_ + 9, close - pos_ - 9);
        cdata_ = true;
        pos_ = close + 3;
        return kText;
      }
      return kUnsure;
    }
    return StartTag();
  }
}

XMLScanner::Event XMLScanner::StartTag() {
  size_t p = pos_ + 1;
  const size_t n = doc_.size();
  if (p >= n || !Is(doc_[p], kNameStart)) return kUnsure;
  size_t name_start = p;
  while (p < n && Is(doc_[p], kNameChar)) ++p;
  name_ = doc_.substr(name_start, p - name_start);
  attributes_.clear();
  while (true) {
    size_t before = p;
    while (p < n && Is(doc_[p], kSpace)) ++p;
    if (p >= n) return kUnsure;
    char c = doc_[p];
    if (c == '>') {
      pos_ = p + 1;
      open_.push_back(name_);
      seen_element_ = true;
      return kStartElement;
    }
    if (c == '/') {
      if (p + 1 >= n || doc_[p + 1] != '>') return kUnsure;
      pos_ = p + 2;
      open_.push_back(name_);
      seen_element_ = true;
      pending_end_ = true;
      return kStartElement;
    }
    // Attributes are separated by white space.
    if (p == before || !Is(c, kNameStart)) return kUnsure;
    size_t attr_start = p;
    while (p < n && Is(doc_[p], kNameChar)) ++p;
    std::string_view attr_name = doc_.substr(attr_start, p - attr_start);
    while (p < n && Is(doc_[p], kSpace)) ++p;
    if (p >= n || doc_[p] != '=') return kUnsure;
    ++p;
    while (p < n && Is(doc_[p], kSpace)) ++p;
    if (p >= n || (doc_[p] != '"' && doc_[p] != '\'')) return kUnsure;
    const char quote = doc_[p++];
    const void* close = std::memchr(doc_.data() + p, quote, n - p);
    if (!close) return kUnsure;
    size_t end = size_t(static_cast<const char*>(close) - doc_.data());
    attributes_.push_back({attr_name, doc_.substr(p, end - p)});
    p = end + 1;
  }
}

XMLScanner::Event XMLScanner::EndTag() {
  size_t p = pos_ + 2;
  const size_t n = doc_.size();
  size_t name_start = p;
  while (p < n && Is(doc_[p], kNameChar)) ++p;
  std::string_view name = doc_.substr(name_start, p - name_start);
  while (p < n && Is(doc_[p], kSpace)) ++p;
  if (p >= n || doc_[p] != '>' || open_.empty() || open_.back() != name) return kUnsure;
  pos_ = p + 1;
  name_ = name;
  open_.pop_back();
  return kEndElement;
}

// "<?target?>" or "<?target ...?>"; the XML declaration only where the
// document starts.
bool XMLScanner::SkipInstruction() {
  size_t p = pos_ + 2;
  const size_t n = doc_.size();
  if (p >= n || !Is(doc_[p], kNameStart)) return false;
  size_t target_start = p;
  while (p < n && Is(doc_[p], kNameChar)) ++p;
  if (EqualFoldXML(doc_.substr(target_start, p - target_start)) && pos_ != 0) return false;
  if (p < n && doc_[p] == '?') {
    if (p + 1 >= n || doc_[p + 1] != '>') return false;
    pos_ = p + 2;
    return true;
  }
  if (p >= n || !Is(doc_[p], kSpace)) return false;
  size_t close = doc_.find("?>", p);
  if (close == std::string_view::npos) return false;
  pos_ = close + 2;
  return true;
}

std::optional<std::string> AttributeValue(std::string_view raw) {
  std::string out;
  if (!AppendText(out, raw, false)) return std::nullopt;
  return out;
}

bool AppendText(std::string& out, std::string_view raw, bool cdata) {
  const bool cr = raw.find('\r') != std::string_view::npos;
  const bool amp = !cdata && raw.find('&') != std::string_view::npos;
  if (!amp) {
    if (cr) {
      AppendNormalized(out, raw);
    } else {
      out.append(raw);
    }
    return true;
  }
  std::string normalized;
  if (cr) {
    AppendNormalized(normalized, raw);
    raw = normalized;
  }
  auto resolved = Unescape(raw);
  if (!resolved) return false;
  out.append(*resolved);
  return true;
}

}  // namespace qb::materials
