/*
 * Splits template text into a flat list of items, each with its byte offset and starting line. Run
 * calls Text until the input is used up; Text emits the text before an action and goes on to
 * Comment or Action, which both finish in RightDelim. These methods share pos_ and line_: Emit
 * advances line_ by the newlines in an item's value, and newlines dropped by trimming are counted
 * where they are dropped. A method that fails fills err_ through Fail and returns false, which
 * ends the run without items.
 */
#include "texttemplate/lex.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/gotext.h"

namespace texttemplate {

namespace {

constexpr std::string_view kLeft = "{{";
constexpr std::string_view kRight = "}}";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Bytes from 0x80 up count as letters, so a UTF-8 name such as été is taken whole without
// decoding.
bool IsAlnum(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return c == '_' || (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
         u >= 0x80;
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

const std::map<std::string_view, Item::Type>& Keywords() {
  static const std::map<std::string_view, Item::Type> k = {
      {"block", Item::kBlock},
      {"break", Item::kBreak},
      {"continue", Item::kContinue},
      {"define", Item::kDefine},
      {"else", Item::kElse},
      {"end", Item::kEnd},
      {"if", Item::kIf},
      {"nil", Item::kNil},
      {"range", Item::kRange},
      {"template", Item::kTemplate},
      {"with", Item::kWith},
  };
  return k;
}

// "U+0023 '#'", the form failures name a character in.
std::string CharName(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    // Only printable ASCII is shown beside its number; a tab gives just U+0009.
    if (c >= 0x20 && c < 0x7f) return fmt::format("U+{:04X} '{}'", c, char(c));
    return fmt::format("U+{:04X}", c);
  }
  return fmt::format("U+{:04X}", c);
}

// Good for one Run, which moves the items out. s_ is a view, so the text must outlive the lexer;
// the items own copies of their text.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  std::expected<std::vector<Item>, LexError> Run() {
    // Empty text skips the loop and yields a lone kEOF.
    while (pos_ < s_.size()) {
      if (!Text()) return std::unexpected(err_);
    }
    Emit(Item::kEOF, pos_, "");
    return std::move(items_);
  }

 private:
  bool Fail(std::string message) {
    // action_line_ is the line where the current action began, or 0 outside one.
    err_ = {line_, std::move(message), action_line_};
    return false;
  }

  void Emit(Item::Type t, size_t start, std::string val) {
    items_.push_back({t, start, std::move(val), line_});
    // Done after the item has taken its line: a raw string over three lines carries the first, and
    // the next item starts two lines on.
    line_ += int(std::count(items_.back().val.begin(), items_.back().val.end(), '\n'));
  }

  // Looks for the closing delimiter at pos_ without moving. A space and a dash before it set trim.
  // pos_ must not be past the end of s_, or compare throws.
  bool AtRightDelim(bool* trim) const {
    if (s_.compare(pos_, 2, " -") == 0 && s_.compare(pos_ + 2, kRight.size(), kRight) == 0) {
      *trim = true;
      return true;
    }
    if (pos_ + 1 < s_.size() && IsSpace(s_[pos_]) && s_[pos_ + 1] == '-' &&
        s_.compare(pos_ + 2, kRight.size(), kRight) == 0) {
      *trim = true;
      return true;
    }
    *trim = false;
    return s_.compare(pos_, kRight.size(), kRight) == 0;
  }

  // Text up to the next action, then the action.
  bool Text() {
    size_t open = s_.find(kLeft, pos_);
    size_t end = open == std::string_view::npos ? s_.size() : open;
    size_t text_end = end;
    // The dash trims only with a space after it: {{- 3}} trims, while {{-3}} holds the number -3.
    bool left_trim = open != std::string_view::npos && open + 3 < s_.size() &&
                     s_[open + 2] == '-' && IsSpace(s_[open + 3]);
    if (left_trim) {
      while (text_end > pos_ && IsSpace(s_[text_end - 1])) --text_end;
    }
    // For "a \n{{- x}}", end is 3 and text_end falls back to 1, so the item is "a". Nothing is
    // emitted if only space was there.
    if (text_end > pos_) Emit(Item::kText, pos_, std::string(s_.substr(pos_, text_end - pos_)));
    // Lines of trimmed space still count.
    line_ += int(std::count(s_.begin() + long(text_end), s_.begin() + long(end), '\n'));
    if (open == std::string_view::npos) {
      pos_ = s_.size();
      return true;
    }
    pos_ = open;
    Emit(Item::kLeftDelim, pos_, std::string(kLeft));
    pos_ += kLeft.size();
    if (left_trim) {
      // No item covers the dash and the space after it, so a newline there is counted by hand.
      // left_trim has already checked that the index is in range.
      if (s_[pos_ + 1] == '\n') ++line_;
      pos_ += 2;
    }
    if (s_.compare(pos_, 2, "/*") == 0) return Comment();
    return Action();
  }

  bool Comment() {
    size_t start = pos_;
    size_t close = s_.find("*/", pos_ + 2);
    if (close == std::string_view::npos) return Fail("unclosed comment");
    pos_ = close + 2;
    bool trim = false;
    // A comment must fill its action: only the closing delimiter, trimming or not, may follow.
    if (!AtRightDelim(&trim)) return Fail("comment ends before closing delimiter");
    Emit(Item::kComment, start, std::string(s_.substr(start, pos_ - start)));
    return RightDelim(trim);
  }

  bool RightDelim(bool trim) {
    if (trim) {
      // Steps over the space and dash that AtRightDelim found at this pos_, so the item starts at
      // the delimiter itself.
      if (s_[pos_] == '\n') ++line_;
      pos_ += 2;
    }
    Emit(Item::kRightDelim, pos_, std::string(kRight));
    pos_ += kRight.size();
    if (trim) {
      // Text never sees this space, so its newlines are counted here.
      while (pos_ < s_.size() && IsSpace(s_[pos_])) {
        if (s_[pos_] == '\n') ++line_;
        ++pos_;
      }
    }
    return true;
  }

  bool Action() {
    action_line_ = line_;
    int parens = 0;
    while (true) {
      bool trim = false;
      // Tested before each item, so a delimiter ends the action wherever an item could start.
      // Inside a quoted string it is not seen, as Quote takes the string whole.
      if (AtRightDelim(&trim)) {
        if (parens == 0) {
          action_line_ = 0;
          return RightDelim(trim);
        }
        return Fail("unclosed left paren");
      }
      if (pos_ >= s_.size()) return Fail("unclosed action");
      char c = s_[pos_];
      size_t start = pos_;
      if (IsSpace(c)) {
        while (pos_ < s_.size() && IsSpace(s_[pos_])) {
          bool t = false;
          // The last space before a dash and delimiter belongs to the trim marker: in "x  -}}" the
          // first space becomes an item and the second is left for AtRightDelim.
          if (AtRightDelim(&t) && t) break;
          ++pos_;
        }
        if (pos_ > start) Emit(Item::kSpace, start, std::string(s_.substr(start, pos_ - start)));
        continue;
      }
      if (c == '=') {
        ++pos_;
        Emit(Item::kAssign, start, "=");
      } else if (c == ':') {
        if (s_.compare(pos_, 2, ":=") != 0) return Fail("expected :=");
        pos_ += 2;
        Emit(Item::kDeclare, start, ":=");
      } else if (c == '|') {
        ++pos_;
        Emit(Item::kPipe, start, "|");
      } else if (c == '"') {
        if (!Quote('"', Item::kString, "unterminated quoted string")) return false;
      } else if (c == '`') {
        size_t close = s_.find('`', pos_ + 1);
        if (close == std::string_view::npos) return Fail("unterminated raw quoted string");
        pos_ = close + 1;
        Emit(Item::kRawString, start, std::string(s_.substr(start, pos_ - start)));
      } else if (c == '\'') {
        if (!Quote('\'', Item::kChar, "unterminated character constant")) return false;
      } else if (c == '$') {
        ++pos_;
        while (pos_ < s_.size() && IsAlnum(s_[pos_])) ++pos_;
        // A failed terminator test means pos_ is still inside the text, so CharName can read the
        // byte there.
        if (!AtTerminator()) return Fail(fmt::format("bad character {}", CharName(s_, pos_)));
        Emit(Item::kVariable, start, std::string(s_.substr(start, pos_ - start)));
      } else if (c == '.' && pos_ + 1 < s_.size() && IsDigit(s_[pos_ + 1])) {
        // Tested before the plain dot, so .5 is a number and not a field.
        if (!Number()) return false;
      } else if (c == '.') {
        ++pos_;
        if (AtTerminator()) {
          Emit(Item::kDot, start, ".");
          continue;
        }
        while (pos_ < s_.size() && IsAlnum(s_[pos_])) ++pos_;
        if (pos_ == start + 1 || !AtTerminator())
          return Fail(fmt::format("bad character {}", CharName(s_, pos_)));
        // A dot is also a terminator, so .A.B gives two field items.
        Emit(Item::kField, start, std::string(s_.substr(start, pos_ - start)));
      } else if (c == '+' || c == '-' || IsDigit(c)) {
        if (!Number()) return false;
      } else if (IsAlnum(c)) {
        while (pos_ < s_.size() && IsAlnum(s_[pos_])) ++pos_;
        if (!AtTerminator()) return Fail(fmt::format("bad character {}", CharName(s_, pos_)));
        std::string word(s_.substr(start, pos_ - start));
        // The whole word is looked up, so "ending" is an identifier and not the keyword end.
        if (auto it = Keywords().find(word); it != Keywords().end()) {
          Emit(it->second, start, word);
        } else if (word == "true" || word == "false") {
          Emit(Item::kBool, start, word);
        } else {
          Emit(Item::kIdentifier, start, word);
        }
      } else if (c == '(') {
        ++pos_;
        ++parens;
        Emit(Item::kLeftParen, start, "(");
      } else if (c == ')') {
        ++pos_;
        // A closing paren with none open brings the count to -1 and fails at once.
        if (--parens < 0) return Fail("unexpected right paren");
        Emit(Item::kRightParen, start, ")");
      } else if (static_cast<unsigned char>(c) < 0x7f && static_cast<unsigned char>(c) >= 0x20) {
        ++pos_;
        Emit(Item::kCharItem, start, std::string(1, c));
      } else {
        // What is left is control bytes and 0x7F, since bytes from 0x80 up were taken as letters.
        return Fail(fmt::format("unrecognized character in action: {}", CharName(s_, pos_)));
      }
    }
  }

  // What may directly follow a name, field or variable. The end of the text counts too, and Action
  // then reports the unclosed action.
  bool AtTerminator() const {
    if (pos_ >= s_.size()) return true;
    char c = s_[pos_];
    if (IsSpace(c) || c == '.' || c == ',' || c == '|' || c == ':' || c == ')' || c == '(' ||
        c == '=')
      return true;
    return s_.compare(pos_, kRight.size(), kRight) == 0;
  }

  // The item keeps its quotes and backslashes as written. A backslash takes the next byte with it,
  // so an escaped quote does not end the string, but a newline fails even after a backslash.
  bool Quote(char q, Item::Type t, const char* unterminated) {
    size_t start = pos_++;
    while (true) {
      if (pos_ >= s_.size() || s_[pos_] == '\n') return Fail(unterminated);
      char c = s_[pos_++];
      if (c == '\\') {
        if (pos_ >= s_.size() || s_[pos_] == '\n') return Fail(unterminated);
        ++pos_;
      } else if (c == q) {
        break;
      }
    }
    Emit(t, start, std::string(s_.substr(start, pos_ - start)));
    return true;
  }

  // Checks only the shape and keeps the text; no value is worked out here.
  bool Number() {
    size_t start = pos_;
    if (s_[pos_] == '+' || s_[pos_] == '-') ++pos_;
    std::string_view digits = "0123456789_";
    if (s_.compare(pos_, 1, "0") == 0 && pos_ + 1 < s_.size()) {
      // Setting bit 0x20 lowers a letter, so 0X and 0x are read alike.
      char p = char(s_[pos_ + 1] | 0x20);
      if (p == 'x') digits = "0123456789abcdefABCDEF_", pos_ += 2;
      if (p == 'o') digits = "01234567_", pos_ += 2;
      if (p == 'b') digits = "01_", pos_ += 2;
    }
    auto run = [&](std::string_view set) {
      while (pos_ < s_.size() && set.find(s_[pos_]) != std::string_view::npos) ++pos_;
    };
    run(digits);
    if (pos_ < s_.size() && s_[pos_] == '.') ++pos_, run(digits);
    // The hex set has 23 characters and the decimal one 11, so the length tells them apart. In
    // hex, e is a digit, and the exponent letter is p, as in 0x1p4.
    bool hex = digits.size() > 12;
    if (pos_ < s_.size() && (hex ? (s_[pos_] | 0x20) == 'p' : (s_[pos_] | 0x20) == 'e')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      run("0123456789_");
    }
    // A letter or digit right after the number fails, and the message includes it: 12ab is
    // reported as "12a".
    if (pos_ < s_.size() && IsAlnum(s_[pos_])) {
      ++pos_;
      return Fail(
          fmt::format("bad number syntax: {}", base::Quote(s_.substr(start, pos_ - start))));
    }
    Emit(Item::kNumber, start, std::string(s_.substr(start, pos_ - start)));
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  int line_ = 1;
  int action_line_ = 0;
  std::vector<Item> items_;
  LexError err_;
};

}  // namespace

// Keywords are shown in angle brackets, other items quoted. A value over 10 bytes is cut to its
// first 10, with dots after the quoted part.
std::string Item::Describe() const {
  switch (type) {
    case kEOF:
      return "EOF";
    case kBlock:
    case kBreak:
    case kContinue:
    case kDefine:
    case kElse:
    case kEnd:
    case kIf:
    case kNil:
    case kRange:
    case kTemplate:
    case kWith:
      return "<" + val + ">";
    default:
      break;
  }
  if (val.size() > 10) return base::Quote(val.substr(0, 10)) + "...";
  return base::Quote(val);
}

std::expected<std::vector<Item>, LexError> Lex(std::string_view text) { return Lexer(text).Run(); }

}  // namespace texttemplate
