#include "connect/error_body.h"

#include <cstdint>

#include "base/rpc_status.h"
#include "base/utf8.h"

namespace connectproto {
namespace {

// A small JSON reader that walks one value. It checks structure only,
// decodes the escapes of strings and keeps any other bytes unchanged:
// peers do send messages that are not valid UTF-8, and the text of the
// failure is better kept than the whole answer lost.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  void Space() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      pos_++;
  }
  bool Eat(char c) {
    Space();
    if (pos_ < s_.size() && s_[pos_] == c) {
      pos_++;
      return true;
    }
    return false;
  }
  bool AtEnd() {
    Space();
    return pos_ == s_.size();
  }
  size_t pos() const { return pos_; }
  std::string_view Slice(size_t from) const { return s_.substr(from, pos_ - from); }

  bool String(std::string* out) {
    Space();
    if (pos_ >= s_.size() || s_[pos_] != '"') return false;
    pos_++;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        if (out) out->push_back(c);
        continue;
      }
      // The backslash is behind pos_: the escape starts one back.
      std::string scratch;
      const base::JsonEscape e = base::AppendJsonEscape(out ? *out : scratch, s_.substr(pos_ - 1));
      if (e.length == 0) return false;
      pos_ += e.length - 1;
    }
    return false;
  }

  // Any value; nesting is bounded so a deep body cannot exhaust the stack.
  bool Skip(int depth = 0) {
    if (depth > 64) return false;
    Space();
    if (pos_ >= s_.size()) return false;
    char c = s_[pos_];
    if (c == '"') return String(nullptr);
    if (c == '{') {
      pos_++;
      if (Eat('}')) return true;
      do {
        if (!String(nullptr) || !Eat(':') || !Skip(depth + 1)) return false;
      } while (Eat(','));
      return Eat('}');
    }
    if (c == '[') {
      pos_++;
      if (Eat(']')) return true;
      do {
        if (!Skip(depth + 1)) return false;
      } while (Eat(','));
      return Eat(']');
    }
    for (std::string_view word : {"true", "false", "null"})
      if (s_.substr(pos_).starts_with(word)) {
        pos_ += word.size();
        return true;
      }
    size_t start = pos_;
    while (pos_ < s_.size() &&
           (std::string_view("+-.eE").find(s_[pos_]) != std::string_view::npos ||
            (s_[pos_] >= '0' && s_[pos_] <= '9')))
      pos_++;
    return pos_ > start;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<ErrorBody> ReadErrorBody(std::string_view body) {
  Reader r(body);
  if (!r.Eat('{')) return std::nullopt;
  ErrorBody out;
  bool have_code = false;
  if (!r.Eat('}')) {
    do {
      std::string key;
      if (!r.String(&key) || !r.Eat(':')) return std::nullopt;
      r.Space();
      if (key == "code") {
        std::string name;
        if (!r.String(&name)) return std::nullopt;
        out.code = CodeOfName(name);
        have_code = true;
      } else if (key == "message") {
        std::string text;
        if (!r.String(&text)) {
          if (!r.Skip()) return std::nullopt;
          text.clear();
        }
        out.message = std::move(text);
      } else if (key == "details") {
        size_t from = r.pos();
        if (!r.Skip()) return std::nullopt;
        out.details = std::string(r.Slice(from));
      } else if (!r.Skip()) {
        return std::nullopt;
      }
    } while (r.Eat(','));
    if (!r.Eat('}')) return std::nullopt;
  }
  if (!r.AtEnd() || !have_code) return std::nullopt;
  if (out.message.size() > kMaxMessageBytes) out.message.resize(kMaxMessageBytes);
  return out;
}

int CodeOfHttpStatus(int status) {
  switch (status) {
    case 400:
      return 13;  // internal
    case 401:
      return 16;  // unauthenticated
    case 403:
      return 7;  // permission_denied
    case 404:
      return 12;  // unimplemented
    case 429:
    case 502:
    case 503:
    case 504:
      return 14;  // unavailable
    default:
      return 2;  // unknown
  }
}

int CodeOfName(std::string_view name) {
  for (int code = 1; code <= 16; code++)
    if (base::ConnectCodeName(code) == name) return code;
  return 2;
}

int HttpStatusOfCode(int code) {
  switch (code) {
    case 1:
      return 499;
    case 3:
    case 9:
    case 11:
      return 400;
    case 4:
      return 504;
    case 5:
      return 404;
    case 6:
    case 10:
      return 409;
    case 7:
      return 403;
    case 8:
      return 429;
    case 12:
      return 501;
    case 14:
      return 503;
    case 16:
      return 401;
    default:
      return 500;
  }
}

}  // namespace connectproto
