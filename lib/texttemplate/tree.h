// The parsed form of a template, shared by the parser and the executor.
//
//   auto tree = texttemplate::ParseTree("t", "{{ .a }}", options);
//   for (const Node& n : tree->templates.at("t")->nodes) { ... }
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "texttemplate/template.h"

namespace texttemplate {

struct Pipe;

// An operand of a command.
struct Arg {
  enum Kind { kField, kVariable, kIdentifier, kDot, kNil, kBool, kNumber, kString, kPipe };
  Kind kind = kDot;
  size_t pos = 0;
  // kVariable: "$x"; kIdentifier: the function; kNumber/kString: the text
  // as written.
  std::string name;
  // The fields read after the operand: ".a.b" of kField, "$x.a",
  // "(pipe).a".
  std::vector<std::string> fields;
  Value constant;                    // kBool, kNumber, kString
  std::shared_ptr<const Pipe> pipe;  // kPipe

  std::string String() const;
};

struct Command {
  size_t pos = 0;
  std::vector<Arg> args;
  std::string String() const;
};

struct Pipe {
  size_t pos = 0;
  bool is_assign = false;         // "$x = ..." rather than "$x := ..."
  std::vector<std::string> decl;  // the declared or assigned variables
  std::vector<Command> cmds;
  std::string String() const;
};

struct Node {
  enum Kind { kText, kAction, kIf, kWith, kRange, kTemplate, kBreak, kContinue };
  Kind kind = kText;
  size_t pos = 0;
  std::string text;                  // kText; kTemplate: the template's name
  std::shared_ptr<const Pipe> pipe;  // kAction, kIf, kWith, kRange, kTemplate (may be null)
  std::vector<Node> list, else_list;
  std::string String() const;
};

struct Definition {
  std::string name;
  std::vector<Node> nodes;
};

struct Tree {
  std::string name;  // the name given to Parse, first in every message
  std::string source;
  Options options;
  FuncMap funcs;  // the caller's functions, copied
  std::map<std::string, std::shared_ptr<const Definition>> templates;

  // "NAME:LINE:COL" of a byte offset, as execution failures give it.
  std::string Location(size_t pos) const;
};

base::Result<std::shared_ptr<Tree>> ParseTree(std::string name, std::string_view text,
                                              const Options& options);

// The names of the predefined functions.
bool IsBuiltin(std::string_view name);

}  // namespace texttemplate
