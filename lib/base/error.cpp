#include "base/error.h"

namespace base {

Error Error::New(std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  return Error(std::move(n));
}

Error Error::WithCause(std::string message, Error cause) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->causes.push_back(std::move(cause));
  return Error(std::move(n));
}

Error Error::Join(std::vector<Error> causes, std::string_view sep) {
  auto n = std::make_shared<Node>();
  for (size_t i = 0; i < causes.size(); ++i) {
    if (i) n->message += sep;
    n->message += causes[i].Message();
  }
  n->causes = std::move(causes);
  return Error(std::move(n));
}

bool Error::Is(const Error& target) const {
  return Walk([&](const Error& e) { return e.SameAs(target); });
}

Error Wrap(std::string_view op, const Error& cause) {
  std::string text;
  text.reserve(op.size() + 2 + cause.Message().size());
  text.append(op).append(": ").append(cause.Message());
  return Error::WithCause(std::move(text), cause);
}

}  // namespace base
