// Tokens of Rego source text, with positions and the line breaks the
// grammar depends on (a line feed ends an expression in a body).
//
//   rego::Lexer lx(file, text);
//   std::vector<rego::Token> toks; std::vector<rego::Comment> comments;
//   base::Status st = lx.Run(&toks, &comments);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "rego/ast.h"

namespace rego {

enum class Tok : uint8_t { kEof, kIdent, kNumber, kString, kRawString, kTemplate, kPunct };

struct Token {
  Tok kind = Tok::kEof;
  std::string text;  // identifier, punctuation, number text, or the decoded string
  int row = 0, col = 0;
  bool nl_before = false;  // a line break separates it from the previous token
  size_t offset = 0;
  size_t end = 0;  // offset just past the token
};

class Lexer {
 public:
  Lexer(std::shared_ptr<const std::string> file, std::string_view text)
      : file_(std::move(file)), s_(text) {}
  base::Status Run(std::vector<Token>* out, std::vector<Comment>* comments);

 private:
  base::Status Error(std::string msg, int row, int col);
  base::Status ReadString(Token* t);
  std::shared_ptr<const std::string> file_;
  std::string_view s_;
  size_t pos_ = 0;
  int row_ = 1;
  size_t line_start_ = 0;
};

}  // namespace rego
