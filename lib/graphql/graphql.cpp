#include "graphql/graphql.h"

#include <fmt/core.h>

#include <optional>

#include "base/utf8.h"

namespace graphql {

bool Definition::IsType() const {
  if (extension) return false;
  switch (kind) {
    case DefinitionKind::kScalar:
    case DefinitionKind::kObject:
    case DefinitionKind::kInterface:
    case DefinitionKind::kUnion:
    case DefinitionKind::kEnum:
    case DefinitionKind::kInputObject:
      return true;
    default:
      return false;
  }
}

namespace {

enum class Tok : uint8_t {
  kEof,
  kPunct,  // text holds the one character, or "..."
  kName,
  kInt,
  kFloat,
  kString,  // text holds the value
};

struct Token {
  Tok kind = Tok::kEof;
  std::string text;
  uint32_t line = 1, column = 1;
};

std::string_view TokName(const Token& t) {
  switch (t.kind) {
    case Tok::kEof:
      return "<EOF>";
    case Tok::kName:
      return "Name";
    case Tok::kInt:
      return "Int";
    case Tok::kFloat:
      return "Float";
    case Tok::kString:
      return "String";
    case Tok::kPunct:
      break;
  }
  return "Punctuator";
}

bool NameStart(char c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool NameChar(char c) { return NameStart(c) || Digit(c); }

// The block string value: common indentation removed, leading and trailing
// blank lines dropped.
std::string BlockStringValue(std::string_view raw) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i <= raw.size(); ++i) {
    if (i == raw.size() || raw[i] == '\n' || raw[i] == '\r') {
      lines.push_back(raw.substr(start, i - start));
      if (i < raw.size() && raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  std::optional<size_t> common;
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t indent = lines[i].find_first_not_of(" \t");
    if (indent == std::string_view::npos) continue;
    if (!common || indent < *common) common = indent;
  }
  if (common) {
    for (size_t i = 1; i < lines.size(); ++i) {
      lines[i] = lines[i].size() > *common ? lines[i].substr(*common) : std::string_view();
    }
  }
  auto blank = [](std::string_view l) {
    return l.find_first_not_of(" \t") == std::string_view::npos;
  };
  while (!lines.empty() && blank(lines.front())) lines.erase(lines.begin());
  while (!lines.empty() && blank(lines.back())) lines.pop_back();
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

class Parser {
 public:
  Parser(std::string_view text, std::string_view source, Limits limits)
      : text_(text), source_(source), limits_(limits) {}

  base::Result<Document> Run() {
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") Advance(3);
    TRY(Next());
    Document doc;
    while (tok_.kind != Tok::kEof) doc.definitions.push_back(TRY(ParseDefinition()));
    return doc;
  }

 private:
  std::string_view text_;
  std::string_view source_;
  Limits limits_;
  size_t pos_ = 0;
  uint32_t line_ = 1, column_ = 1;
  Token tok_;

  base::Error ErrorAt(uint32_t line, uint32_t column, std::string_view reason) const {
    return base::Errorf("{}:{}:{}: {}", source_, line, column, reason);
  }
  base::Error Unexpected() const {
    if (tok_.kind == Tok::kEof) return ErrorAt(tok_.line, tok_.column, "Unexpected <EOF>");
    return ErrorAt(tok_.line, tok_.column,
                   fmt::format("Unexpected {} \"{}\"", TokName(tok_), tok_.text));
  }

  void Advance(size_t n) {
    for (size_t i = 0; i < n && pos_ < text_.size(); ++i, ++pos_) {
      if (text_[pos_] == '\n') {
        ++line_;
        column_ = 1;
      } else if ((unsigned char)text_[pos_] < 0x80 || (unsigned char)text_[pos_] >= 0xC0) {
        ++column_;
      }
    }
  }
  char Peek(size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }

  void SkipIgnored() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == ',' || c == '\n' || c == '\r') {
        Advance(1);
      } else if (c == '#') {
        while (pos_ < text_.size() && text_[pos_] != '\n' && text_[pos_] != '\r') Advance(1);
      } else {
        break;
      }
    }
  }

  base::Status Next() {
    SkipIgnored();
    tok_ = Token{};
    tok_.line = line_;
    tok_.column = column_;
    if (pos_ >= text_.size()) return base::Ok();
    const char c = Peek();
    if (std::string_view("!$&()[]{}:=@|").find(c) != std::string_view::npos) {
      tok_.kind = Tok::kPunct;
      tok_.text = std::string(1, c);
      Advance(1);
      return base::Ok();
    }
    if (c == '.') {
      if (Peek(1) == '.' && Peek(2) == '.') {
        tok_.kind = Tok::kPunct;
        tok_.text = "...";
        Advance(3);
        return base::Ok();
      }
      return base::Fail(ErrorAt(line_, column_, "Unexpected character \".\""));
    }
    if (NameStart(c)) {
      const size_t start = pos_;
      while (NameChar(Peek())) Advance(1);
      tok_.kind = Tok::kName;
      tok_.text = std::string(text_.substr(start, pos_ - start));
      return base::Ok();
    }
    if (c == '-' || Digit(c)) return LexNumber();
    if (c == '"') return LexString();
    if ((unsigned char)c < 0x20 || (unsigned char)c >= 0x7F) {
      return base::Fail(
          ErrorAt(line_, column_, fmt::format("Unexpected character 0x{:02x}", (unsigned char)c)));
    }
    return base::Fail(ErrorAt(line_, column_, fmt::format("Unexpected character \"{}\"", c)));
  }

  base::Status LexNumber() {
    const size_t start = pos_;
    const uint32_t line = line_, column = column_;
    auto bad = [&] { return base::Fail(ErrorAt(line, column, "Invalid number")); };
    if (Peek() == '-') Advance(1);
    if (Peek() == '0') {
      Advance(1);
      if (Digit(Peek())) return bad();
    } else if (Digit(Peek())) {
      while (Digit(Peek())) Advance(1);
    } else {
      return bad();
    }
    bool is_float = false;
    if (Peek() == '.') {
      is_float = true;
      Advance(1);
      if (!Digit(Peek())) return bad();
      while (Digit(Peek())) Advance(1);
    }
    if (Peek() == 'e' || Peek() == 'E') {
      is_float = true;
      Advance(1);
      if (Peek() == '+' || Peek() == '-') Advance(1);
      if (!Digit(Peek())) return bad();
      while (Digit(Peek())) Advance(1);
    }
    if (NameStart(Peek()) || Peek() == '.') return bad();
    tok_.kind = is_float ? Tok::kFloat : Tok::kInt;
    tok_.text = std::string(text_.substr(start, pos_ - start));
    return base::Ok();
  }

  base::Status LexString() {
    const uint32_t line = line_, column = column_;
    if (Peek(1) == '"' && Peek(2) == '"') {
      Advance(3);
      std::string raw;
      while (true) {
        if (pos_ >= text_.size()) return base::Fail(ErrorAt(line, column, "Unterminated string"));
        if (Peek() == '"' && Peek(1) == '"' && Peek(2) == '"') {
          Advance(3);
          break;
        }
        if (Peek() == '\\' && Peek(1) == '"' && Peek(2) == '"' && Peek(3) == '"') {
          raw += "\"\"\"";
          Advance(4);
          continue;
        }
        raw += Peek();
        Advance(1);
      }
      tok_.kind = Tok::kString;
      tok_.text = BlockStringValue(raw);
      return base::Ok();
    }
    Advance(1);
    std::string value;
    while (true) {
      const char c = Peek();
      if (pos_ >= text_.size() || c == '\n' || c == '\r') {
        return base::Fail(ErrorAt(line, column, "Unterminated string"));
      }
      if (c == '"') {
        Advance(1);
        break;
      }
      if (c != '\\') {
        value += c;
        Advance(1);
        continue;
      }
      const char e = Peek(1);
      Advance(2);
      switch (e) {
        case '"':
          value += '"';
          break;
        case '\\':
          value += '\\';
          break;
        case '/':
          value += '/';
          break;
        case 'b':
          value += '\b';
          break;
        case 'f':
          value += '\f';
          break;
        case 'n':
          value += '\n';
          break;
        case 'r':
          value += '\r';
          break;
        case 't':
          value += '\t';
          break;
        case 'u': {
          uint32_t cp = 0;
          for (int i = 0; i < 4; ++i) {
            const char h = Peek();
            int d = Digit(h)                 ? h - '0'
                    : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                    : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                             : -1;
            if (d < 0) return base::Fail(ErrorAt(line_, column_, "Invalid escape sequence"));
            cp = cp * 16 + uint32_t(d);
            Advance(1);
          }
          base::AppendUtf8(value, cp);
          break;
        }
        default:
          return base::Fail(ErrorAt(line_, column_, "Invalid escape sequence"));
      }
    }
    tok_.kind = Tok::kString;
    tok_.text = std::move(value);
    return base::Ok();
  }

  bool IsPunct(char c) const {
    return tok_.kind == Tok::kPunct && tok_.text.size() == 1 && tok_.text[0] == c;
  }
  bool IsKeyword(std::string_view k) const { return tok_.kind == Tok::kName && tok_.text == k; }

  base::Status Expect(char c) {
    if (!IsPunct(c)) {
      if (tok_.kind == Tok::kEof) return base::Fail(Unexpected());
      return base::Fail(
          ErrorAt(tok_.line, tok_.column,
                  fmt::format("Expected {}, found {} \"{}\"", c, TokName(tok_), tok_.text)));
    }
    return Next();
  }
  base::Status ExpectKeyword(std::string_view k) {
    if (!IsKeyword(k)) return base::Fail(Unexpected());
    return Next();
  }
  base::Result<std::string> Name() {
    if (tok_.kind != Tok::kName) return base::Fail(Unexpected());
    std::string name = tok_.text;
    TRY(Next());
    return name;
  }
  base::Result<std::string> Description() {
    if (tok_.kind != Tok::kString) return std::string();
    std::string d = tok_.text;
    TRY(Next());
    return d;
  }

  base::Status Type(int depth) {
    if (depth > limits_.max_depth)
      return base::Fail(ErrorAt(tok_.line, tok_.column, "Nesting too deep"));
    if (IsPunct('[')) {
      TRY(Next());
      TRY(Type(depth + 1));
      TRY(Expect(']'));
    } else {
      TRY(Name());
    }
    if (IsPunct('!')) TRY(Next());
    return base::Ok();
  }

  base::Status Value(int depth) {
    if (depth > limits_.max_depth)
      return base::Fail(ErrorAt(tok_.line, tok_.column, "Nesting too deep"));
    switch (tok_.kind) {
      case Tok::kInt:
      case Tok::kFloat:
      case Tok::kString:
      case Tok::kName:
        return Next();
      case Tok::kPunct:
        if (IsPunct('[')) {
          TRY(Next());
          while (!IsPunct(']')) {
            if (tok_.kind == Tok::kEof) return base::Fail(Unexpected());
            TRY(Value(depth + 1));
          }
          return Next();
        }
        if (IsPunct('{')) {
          TRY(Next());
          while (!IsPunct('}')) {
            TRY(Name());
            TRY(Expect(':'));
            TRY(Value(depth + 1));
          }
          return Next();
        }
        [[fallthrough]];
      default:
        return base::Fail(Unexpected());
    }
  }

  base::Status Directives() {
    while (IsPunct('@')) {
      TRY(Next());
      TRY(Name());
      if (IsPunct('(')) {
        TRY(Next());
        do {
          TRY(Name());
          TRY(Expect(':'));
          TRY(Value(0));
        } while (!IsPunct(')'));
        TRY(Next());
      }
    }
    return base::Ok();
  }

  // ( InputValueDefinition+ ) or { InputValueDefinition+ }
  base::Status InputValues(char close, std::vector<std::string>& names) {
    TRY(Next());
    do {
      TRY(Description());
      names.push_back(TRY(Name()));
      TRY(Expect(':'));
      TRY(Type(0));
      if (IsPunct('=')) {
        TRY(Next());
        TRY(Value(0));
      }
      TRY(Directives());
    } while (!IsPunct(close));
    return Next();
  }

  base::Status Fields(std::vector<std::string>& names) {
    TRY(Next());
    do {
      TRY(Description());
      names.push_back(TRY(Name()));
      if (IsPunct('(')) {
        std::vector<std::string> args;
        TRY(InputValues(')', args));
      }
      TRY(Expect(':'));
      TRY(Type(0));
      TRY(Directives());
    } while (!IsPunct('}'));
    return Next();
  }

  base::Status Implements() {
    if (!IsKeyword("implements")) return base::Ok();
    TRY(Next());
    if (IsPunct('&')) TRY(Next());
    TRY(Name());
    while (IsPunct('&')) {
      TRY(Next());
      TRY(Name());
    }
    return base::Ok();
  }

  base::Result<Definition> ParseDefinition() {
    Definition d;
    d.line = tok_.line;
    d.column = tok_.column;
    d.description = TRY(Description());
    if (IsKeyword("extend")) {
      if (!d.description.empty()) return base::Fail(Unexpected());
      d.extension = true;
      TRY(Next());
    }
    if (tok_.kind != Tok::kName) return base::Fail(Unexpected());
    const std::string keyword = tok_.text;
    if (keyword == "schema") {
      d.kind = DefinitionKind::kSchema;
      TRY(Next());
      TRY(Directives());
      if (!d.extension || IsPunct('{')) {
        TRY(Expect('{'));
        do {
          std::string operation = TRY(Name());
          if (operation != "query" && operation != "mutation" && operation != "subscription") {
            return base::Fail(
                ErrorAt(tok_.line, tok_.column, fmt::format("Unexpected Name \"{}\"", operation)));
          }
          TRY(Expect(':'));
          d.members.push_back(TRY(Name()));
        } while (!IsPunct('}'));
        TRY(Next());
      }
      return d;
    }
    if (keyword == "scalar") {
      d.kind = DefinitionKind::kScalar;
      TRY(Next());
      d.name = TRY(Name());
      TRY(Directives());
      return d;
    }
    if (keyword == "type" || keyword == "interface") {
      d.kind = keyword == "type" ? DefinitionKind::kObject : DefinitionKind::kInterface;
      TRY(Next());
      d.name = TRY(Name());
      TRY(Implements());
      TRY(Directives());
      if (IsPunct('{')) TRY(Fields(d.members));
      return d;
    }
    if (keyword == "union") {
      d.kind = DefinitionKind::kUnion;
      TRY(Next());
      d.name = TRY(Name());
      TRY(Directives());
      if (IsPunct('=')) {
        TRY(Next());
        if (IsPunct('|')) TRY(Next());
        d.members.push_back(TRY(Name()));
        while (IsPunct('|')) {
          TRY(Next());
          d.members.push_back(TRY(Name()));
        }
      }
      return d;
    }
    if (keyword == "enum") {
      d.kind = DefinitionKind::kEnum;
      TRY(Next());
      d.name = TRY(Name());
      TRY(Directives());
      if (IsPunct('{')) {
        TRY(Next());
        do {
          TRY(Description());
          if (IsKeyword("true") || IsKeyword("false") || IsKeyword("null")) {
            return base::Fail(Unexpected());
          }
          d.members.push_back(TRY(Name()));
          TRY(Directives());
        } while (!IsPunct('}'));
        TRY(Next());
      }
      return d;
    }
    if (keyword == "input") {
      d.kind = DefinitionKind::kInputObject;
      TRY(Next());
      d.name = TRY(Name());
      TRY(Directives());
      if (IsPunct('{')) TRY(InputValues('}', d.members));
      return d;
    }
    if (keyword == "directive" && !d.extension) {
      d.kind = DefinitionKind::kDirective;
      TRY(Next());
      TRY(Expect('@'));
      d.name = TRY(Name());
      if (IsPunct('(')) TRY(InputValues(')', d.members));
      if (IsKeyword("repeatable")) TRY(Next());
      TRY(ExpectKeyword("on"));
      if (IsPunct('|')) TRY(Next());
      TRY(Name());
      while (IsPunct('|')) {
        TRY(Next());
        TRY(Name());
      }
      return d;
    }
    return base::Fail(Unexpected());
  }
};

}  // namespace

base::Result<Document> ParseSchema(std::string_view text, std::string_view source_name,
                                   Limits limits) {
  return Parser(text, source_name, limits).Run();
}

}  // namespace graphql
