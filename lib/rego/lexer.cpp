#include "rego/lexer.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "rego/json.h"

namespace rego {

namespace {
bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

base::Status Lexer::Error(std::string msg, int row, int col) {
  Location loc{file_, row, col};
  return std::unexpected(MakeError("rego_parse_error", std::move(msg), loc));
}

base::Status Lexer::ReadString(Token* t) {
  // s_[pos_] is the opening quote.
  ++pos_;
  std::string out;
  while (true) {
    if (pos_ >= s_.size() || s_[pos_] == '\n')
      return Error("non-terminated string", t->row, t->col);
    char c = s_[pos_];
    if (c == '"') {
      ++pos_;
      break;
    }
    if (c != '\\') {
      out.push_back(c);
      ++pos_;
      continue;
    }
    if (pos_ + 1 >= s_.size()) return Error("non-terminated string", t->row, t->col);
    const base::JsonEscape e = base::AppendJsonEscape(out, s_.substr(pos_));
    if (e.length == 0) return Error("invalid escape in string", t->row, t->col);
    pos_ += e.length;
  }
  t->text = std::move(out);
  return {};
}

base::Status Lexer::Run(std::vector<Token>* out, std::vector<Comment>* comments) {
  bool nl = true;
  while (true) {
    // White space and comments.
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '\n') {
        nl = true;
        ++pos_;
        ++row_;
        line_start_ = pos_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (c == '#') {
        size_t end = s_.find('\n', pos_);
        if (end == std::string_view::npos) end = s_.size();
        Comment cm;
        cm.text = std::string(s_.substr(pos_ + 1, end - pos_ - 1));
        if (!cm.text.empty() && cm.text.back() == '\r') cm.text.pop_back();
        cm.loc = Location{file_, row_, int(pos_ - line_start_) + 1};
        comments->push_back(std::move(cm));
        pos_ = end;
      } else {
        break;
      }
    }
    Token t;
    t.row = row_;
    t.col = int(pos_ - line_start_) + 1;
    t.nl_before = nl;
    t.offset = pos_;
    nl = false;
    if (pos_ >= s_.size()) {
      t.kind = Tok::kEof;
      t.end = pos_;
      out->push_back(std::move(t));
      return {};
    }
    char c = s_[pos_];
    if (IsIdentStart(c)) {
      size_t start = pos_;
      while (pos_ < s_.size() && IsIdentChar(s_[pos_])) ++pos_;
      t.kind = Tok::kIdent;
      t.text = std::string(s_.substr(start, pos_ - start));
    } else if (IsDigit(c) || (c == '.' && pos_ + 1 < s_.size() && IsDigit(s_[pos_ + 1]) &&
                              (out->empty() || out->back().kind == Tok::kPunct))) {
      size_t start = pos_;
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
      if (pos_ + 1 < s_.size() && s_[pos_] == '.' && IsDigit(s_[pos_ + 1])) {
        ++pos_;
        while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
      }
      if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
        size_t save = pos_;
        ++pos_;
        if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
        if (pos_ < s_.size() && IsDigit(s_[pos_])) {
          while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
        } else {
          pos_ = save;
        }
      }
      if (pos_ < s_.size() && IsIdentStart(s_[pos_]))
        return Error("illegal number format", t.row, t.col);
      t.kind = Tok::kNumber;
      t.text = std::string(s_.substr(start, pos_ - start));
    } else if (c == '"') {
      t.kind = Tok::kString;
      if (auto st = ReadString(&t); !st) return st;
    } else if (c == '`') {
      size_t end = s_.find('`', pos_ + 1);
      if (end == std::string_view::npos) return Error("non-terminated raw string", t.row, t.col);
      t.kind = Tok::kRawString;
      t.text = std::string(s_.substr(pos_ + 1, end - pos_ - 1));
      for (size_t i = pos_; i < end; ++i)
        if (s_[i] == '\n') ++row_, line_start_ = i + 1;
      pos_ = end + 1;
    } else if (c == '$' && pos_ + 1 < s_.size() && (s_[pos_ + 1] == '"' || s_[pos_ + 1] == '`')) {
      // Template string: keep the raw text; the parser splits it.
      char q = s_[pos_ + 1];
      size_t i = pos_ + 2;
      int depth = 0;
      while (i < s_.size()) {
        if (s_[i] == '\\' && q == '"' && i + 1 < s_.size()) {
          i += 2;
          continue;
        }
        if (s_[i] == '{') ++depth;
        if (s_[i] == '}' && depth > 0) --depth;
        if (s_[i] == q && depth == 0) break;
        if (s_[i] == '\n' && q == '"') return Error("non-terminated template string", t.row, t.col);
        ++i;
      }
      if (i >= s_.size()) return Error("non-terminated template string", t.row, t.col);
      t.kind = Tok::kTemplate;
      t.text = std::string(1, q) + std::string(s_.substr(pos_ + 2, i - pos_ - 2));
      for (size_t k = pos_; k < i; ++k)
        if (s_[k] == '\n') ++row_, line_start_ = k + 1;
      pos_ = i + 1;
    } else {
      static const char* kTwo[] = {":=", "==", "!=", "<=", ">="};
      t.kind = Tok::kPunct;
      bool two = false;
      for (const char* p : kTwo) {
        if (s_.substr(pos_, 2) == p) {
          t.text = p;
          pos_ += 2;
          two = true;
          break;
        }
      }
      if (!two) {
        static const std::string_view kOne = "{}[]().,;:=<>+-*/%&|";
        if (kOne.find(c) == std::string_view::npos) {
          return Error(fmt::format("illegal token '{}'", c), t.row, t.col);
        }
        t.text = std::string(1, c);
        ++pos_;
      }
    }
    t.end = pos_;
    out->push_back(std::move(t));
  }
}

}  // namespace rego
