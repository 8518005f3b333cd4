// Rego error values: a list of coded, located errors carried as the payload
// of a base::Error, so callers can read codes and positions back.
//
//   base::Error e = rego::MakeError("rego_parse_error", "unexpected }", loc);
//   const rego::ErrorList* list = base::As<rego::ErrorList>(e);
//   list->errors[0].loc.row;
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace rego {

struct Location {
  std::shared_ptr<const std::string> file;  // shared by every node of a module
  int row = 0;
  int col = 0;
  bool Known() const { return row > 0; }
  std::string FileName() const { return file ? *file : std::string(); }
};

struct RegoError {
  std::string code;  // "rego_parse_error", "eval_conflict_error", ...
  std::string message;
  Location loc;
  // The row of `loc` in a document that embeds the module (a YAML file
  // holding the Rego text), when the caller knows it.
  int document_row = 0;
  // "file:row: code: message" as the reference tools print it, with
  // " (document line N)" after the row when the document row is known.
  std::string Text() const;
};

struct ErrorList {
  std::vector<RegoError> errors;
};

base::Error MakeError(std::string code, std::string message, const Location& loc = {});
base::Error MakeErrors(std::vector<RegoError> errors);
// The first coded error of an error chain, or null.
const RegoError* FirstRegoError(const base::Error& e);

}  // namespace rego
