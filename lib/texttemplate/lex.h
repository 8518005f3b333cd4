// The lexer of templates: text, delimiters with their trim markers, and the
// words of actions.
//
//   auto items = texttemplate::Lex(text);   // or the first lexing failure
//   for (const Item& it : *items) { ... }
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace texttemplate {

struct Item {
  enum Type {
    kEOF,
    kText,
    kLeftDelim,
    kRightDelim,
    kComment,
    kSpace,
    kField,       // ".name"
    kVariable,    // "$name" or "$"
    kIdentifier,  // a function's name
    kString,      // quoted, as written
    kRawString,   // back-quoted, as written
    kChar,        // a character constant, as written
    kNumber,
    kBool,
    kPipe,
    kLeftParen,
    kRightParen,
    kDeclare,   // ":="
    kAssign,    // "="
    kCharItem,  // another printable character, such as ","
    kDot,
    // Keywords.
    kBlock,
    kBreak,
    kContinue,
    kDefine,
    kElse,
    kEnd,
    kIf,
    kNil,
    kRange,
    kTemplate,
    kWith,
  };
  Type type = kEOF;
  size_t pos = 0;
  std::string val;
  int line = 1;

  // The item as parse failures quote it: "<if>", "\"}\"", "EOF".
  std::string Describe() const;
};

// Lexing failures are parse failures: "template: NAME:LINE: ..." is added
// by the parser from the failing line, kept in the error as `LexError`.
struct LexError {
  int line = 1;
  std::string message;
  int action_line = 0;  // where the action it failed in began; 0: none
};

// The items of `text`, ending with kEOF, or the first failure.
std::expected<std::vector<Item>, LexError> Lex(std::string_view text);

}  // namespace texttemplate
