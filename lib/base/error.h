// Errors as values.
//
// An `Error` is an immutable chain of failures: each link has the full text a
// person sees, the causes it wraps (more than one for a joined error), and
// optionally a typed payload that callers can recover with `As<T>()` however
// deep it sits in the chain. `Result<T>` is `std::expected<T, Error>`.
//
//   Result<int> Parse(std::string_view s) {
//     if (s.empty()) return Fail("empty input");
//     ...
//   }
//   auto n = Parse(text);
//   if (!n) return Fail(Wrap("reading count", n.error()));   // "reading count: empty input"
//
// Sentinels compare by identity: `static const Error kErrX = Error::New("x")`,
// then `Is(err, kErrX)` finds it through any wrapping.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace base {

class Error {
 public:
  // A fresh error with no cause.
  static Error New(std::string message);

  // An error with its own text that wraps `cause` (the "%w" of the texts).
  static Error WithCause(std::string message, Error cause);

  // An error that joins several causes; its text is theirs joined by `sep`.
  static Error Join(std::vector<Error> causes, std::string_view sep = "\n");

  // An error carrying a typed payload. Without a cause the text is `message`;
  // `Tag` keeps the cause's text (a marker such as a graceful-exit wrapper).
  template <class T>
  static Error WithPayload(T payload, std::string message,
                           std::optional<Error> cause = std::nullopt) {
    Error e = cause ? WithCause(std::move(message), std::move(*cause)) : New(std::move(message));
    e.node_->payload = std::make_shared<const std::any>(std::move(payload));
    return e;
  }
  template <class T>
  static Error Tag(T payload, Error cause) {
    std::string text = cause.Message();
    return WithPayload(std::move(payload), std::move(text), std::move(cause));
  }

  const std::string& Message() const { return node_->message; }
  const char* what() const { return node_->message.c_str(); }
  const std::vector<Error>& Causes() const { return node_->causes; }

  // The payload of this link only.
  template <class T>
  const T* Payload() const {
    if (!node_->payload) return nullptr;
    return std::any_cast<T>(node_->payload.get());
  }

  // The first payload of type T in the chain, depth first (this link first).
  template <class T>
  const T* As() const {
    if (const T* p = Payload<T>()) return p;
    for (const Error& c : node_->causes) {
      if (const T* p = c.As<T>()) return p;
    }
    return nullptr;
  }

  // True when `target` (compared by identity) is this error or any cause.
  bool Is(const Error& target) const;

  // Identity of this link, for sentinel comparison.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

  // Calls `visit` for every link, depth first, stopping when it returns true.
  template <class F>
  bool Walk(F&& visit) const {
    if (visit(*this)) return true;
    for (const Error& c : node_->causes) {
      if (c.Walk(visit)) return true;
    }
    return false;
  }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    std::shared_ptr<const std::any> payload;
  };
  explicit Error(std::shared_ptr<Node> n) : node_(std::move(n)) {}
  std::shared_ptr<Node> node_;
};

template <class T = void>
using Result = std::expected<T, Error>;

using Status = Result<void>;

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }
template <class T>
const T* As(const Error& err) {
  return err.As<T>();
}

// "op: cause", the usual wrapping of a layer.
Error Wrap(std::string_view op, const Error& cause);

// A wrapped error whose text is formatted, with "{}" standing for the cause's
// text when the format ends with it, e.g. Wrapf(e, "reading {}: {}", path).
template <class... A>
Error Wrapf(const Error& cause, fmt::format_string<A..., const std::string&> f, A&&... a) {
  return Error::WithCause(fmt::format(f, std::forward<A>(a)..., cause.Message()), cause);
}

template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... a) {
  return Error::New(fmt::format(f, std::forward<A>(a)...));
}

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error::New(std::move(message)));
}
inline std::unexpected<Error> Fail(const char* message) {
  return std::unexpected<Error>(Error::New(message));
}
template <class... A>
std::unexpected<Error> Failf(fmt::format_string<A...> f, A&&... a) {
  return std::unexpected<Error>(Error::New(fmt::format(f, std::forward<A>(a)...)));
}

// Status helpers.
inline Status Ok() { return {}; }

namespace detail {
template <class T>
T TryValue(Result<T>&& r) {
  return std::move(*r);
}
inline void TryValue(Status&&) {}
}  // namespace detail

}  // namespace base

// TRY(expr): evaluates a Result; on failure returns its error from the
// enclosing function, else yields the value (void for Status).
// Each expansion names its temporary after __COUNTER__, so a TRY nested in
// another's expression shadows nothing.
#define TRY(...) QB_TRY_IMPL(QB_TRY_NAME(__COUNTER__), __VA_ARGS__)

// TRY_WRAP(op, expr): like TRY, wrapping the failure as "op: cause".
#define TRY_WRAP(op, ...) QB_TRY_WRAP_IMPL(QB_TRY_NAME(__COUNTER__), op, __VA_ARGS__)

#define QB_TRY_NAME(n) QB_TRY_CONCAT(try_result_, n)
#define QB_TRY_CONCAT(a, b) QB_TRY_CONCAT2(a, b)
#define QB_TRY_CONCAT2(a, b) a##b
#define QB_TRY_IMPL(var, ...)                                   \
  ({                                                            \
    auto&& var = (__VA_ARGS__);                                 \
    if (!var) return ::std::unexpected(std::move(var).error()); \
    ::base::detail::TryValue(std::move(var));                   \
  })
#define QB_TRY_WRAP_IMPL(var, op, ...)                                   \
  ({                                                                     \
    auto&& var = (__VA_ARGS__);                                          \
    if (!var) return ::std::unexpected(::base::Wrap((op), var.error())); \
    ::base::detail::TryValue(std::move(var));                            \
  })
