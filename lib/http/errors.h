// The kinds of failure of an HTTP exchange, as a payload that stays
// recognisable through any wrapping of the error.
//
//   if (const http::Failure* f = http::FailureOf(err); f && f->kind == http::ErrorKind::kTls) ...
//   if (http::IsKind(err, http::ErrorKind::kTooLarge)) ...
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace http {

enum class ErrorKind {
  kTimeout,    // the time-out or the context's deadline ran out
  kCancelled,  // the context was cancelled
  kRefused,    // no connection: refused, unreachable, the name did not resolve
  kTls,        // handshake or certificate failure
  kTooLarge,   // the body passed its cap
  kStatus,     // an answer the caller does not accept (set by callers, see StatusError)
  kRedirect,   // a redirect the policy refuses, or too many
  kInvalid,    // a request that cannot be made (bad URL, scheme, options)
  kTransport,  // any other failure on the way
};

struct Failure {
  ErrorKind kind = ErrorKind::kTransport;
  int status = 0;            // kStatus: the answer's status
  size_t limit = 0;          // kTooLarge: the cap
  bool certificate = false;  // kTls: the server certificate did not verify
  bool deadline = false;     // kTimeout: it was the context's deadline
  std::string summary;       // libcurl's short text of the failure, when it came from there
};

// The Failure anywhere in the chain, or null.
inline const Failure* FailureOf(const base::Error& err) { return err.As<Failure>(); }
inline bool IsKind(const base::Error& err, ErrorKind kind) {
  const Failure* f = FailureOf(err);
  return f && f->kind == kind;
}

// An error of kind kStatus with the caller's own text.
inline base::Error StatusError(int status, std::string message) {
  return base::Error::WithPayload(Failure{.kind = ErrorKind::kStatus, .status = status},
                                  std::move(message));
}

// libcurl's short text of a transport failure where there is one, else the
// error's own text.
inline std::string ShortText(const base::Error& err) {
  const Failure* f = FailureOf(err);
  return f && !f->summary.empty() ? f->summary : err.Message();
}

// `err` with ShortText as its text and its Failure kept, for callers whose
// messages have always carried libcurl's short texts.
inline base::Error WithShortText(const base::Error& err) {
  const Failure* f = FailureOf(err);
  if (!f) return err;
  return base::Error::WithPayload(*f, ShortText(err));
}

// The kind's name, for logs ("timeout", "refused", ...).
const char* KindName(ErrorKind kind);

}  // namespace http
