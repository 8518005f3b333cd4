#include "rego/errors.h"

#include <fmt/format.h>

namespace rego {

std::string RegoError::Text() const {
  std::string prefix;
  if (loc.Known()) {
    std::string f = loc.FileName();
    prefix = f.empty() ? fmt::format("{}:{}", loc.row, loc.col) : fmt::format("{}:{}", f, loc.row);
    if (document_row > 0) prefix += fmt::format(" (document line {})", document_row);
    prefix += ": ";
  }
  return prefix + code + ": " + message;
}

base::Error MakeError(std::string code, std::string message, const Location& loc) {
  return MakeErrors({RegoError{std::move(code), std::move(message), loc}});
}

base::Error MakeErrors(std::vector<RegoError> errors) {
  std::string text;
  if (errors.size() == 1) {
    text = errors[0].Text();
  } else {
    text = fmt::format("{} errors occurred:", errors.size());
    for (const auto& e : errors) text += "\n" + e.Text();
  }
  return base::Error::WithPayload(ErrorList{std::move(errors)}, std::move(text));
}

const RegoError* FirstRegoError(const base::Error& e) {
  const ErrorList* l = base::As<ErrorList>(e);
  if (!l || l->errors.empty()) return nullptr;
  return &l->errors[0];
}

}  // namespace rego
