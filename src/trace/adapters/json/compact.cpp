#include "trace/adapters/json/compact.h"

#include <charconv>
#include <cstring>

#include "base/utf8.h"

namespace qb::trace::adapters::json {

namespace {

// The end of the string that opens at `at`: the first quote after it that
// an even run of backslashes precedes (the encoder's only escapes of a
// quote and a backslash are \" and \\).
size_t CompactStringEnd(std::string_view text, size_t at) {
  size_t from = at + 1;
  while (from < text.size()) {
    const void* hit = std::memchr(text.data() + from, '"', text.size() - from);
    if (!hit) break;
    size_t quote = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
    size_t slashes = 0;
    while (quote - slashes > at + 1 && text[quote - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return quote + 1;
    from = quote + 1;
  }
  return text.size();
}

int CompactHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

size_t CompactValueEnd(std::string_view text, size_t at) {
  if (at >= text.size()) return text.size();
  char c = text[at];
  if (c == '"') return CompactStringEnd(text, at);
  if (c != '{' && c != '[') {
    size_t i = at;
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']') ++i;
    return i;
  }
  // Nesting is counted, not kept: strings are the only place where a
  // bracket does not count, and they are skipped whole.
  size_t depth = 0;
  for (size_t i = at; i < text.size();) {
    c = text[i];
    if (c == '"') {
      i = CompactStringEnd(text, i);
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
    ++i;
  }
  return text.size();
}

CompactMembers::CompactMembers(std::string_view object) : text_(object), at_(1) {}

bool CompactMembers::Next(std::string_view& key, std::string_view& value) {
  if (at_ >= text_.size() || text_[at_] != '"') return false;
  size_t key_end = CompactStringEnd(text_, at_);
  if (key_end >= text_.size() || text_[key_end] != ':') return false;
  key = text_.substr(at_ + 1, key_end - at_ - 2);
  size_t value_at = key_end + 1;
  size_t value_end = CompactValueEnd(text_, value_at);
  if (value_end == value_at) return false;
  value = text_.substr(value_at, value_end - value_at);
  at_ = value_end;
  if (at_ < text_.size() && text_[at_] == ',') ++at_;
  return true;
}

CompactElements::CompactElements(std::string_view list) : text_(list), at_(1) {}

bool CompactElements::Next(std::string_view& element) {
  if (at_ >= text_.size() || text_[at_] == ']') return false;
  size_t end = CompactValueEnd(text_, at_);
  if (end == at_) return false;
  element = text_.substr(at_, end - at_);
  at_ = end;
  if (at_ < text_.size() && text_[at_] == ',') ++at_;
  return true;
}

std::string CompactString(std::string_view raw) {
  std::string out;
  if (raw.size() < 2) return out;
  std::string_view body = raw.substr(1, raw.size() - 2);
  out.reserve(body.size());
  size_t i = 0;
  while (i < body.size()) {
    size_t slash = body.find('\\', i);
    if (slash == std::string_view::npos || slash + 1 >= body.size()) {
      out.append(body.substr(i));
      break;
    }
    out.append(body.substr(i, slash - i));
    char e = body[slash + 1];
    i = slash + 2;
    switch (e) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        char32_t cp = 0;
        for (size_t k = 0; k < 4 && i < body.size(); ++k, ++i) {
          int h = CompactHex(body[i]);
          cp = cp * 16 + static_cast<char32_t>(h < 0 ? 0 : h);
        }
        base::AppendUtf8(out, cp);
        break;
      }
      default:  // the quote, the backslash and the slash stand for themselves
        out.push_back(e);
    }
  }
  return out;
}

std::optional<int64_t> CompactInt(std::string_view raw) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (ec != std::errc() || end != raw.data() + raw.size()) return std::nullopt;
  return v;
}

}  // namespace qb::trace::adapters::json
