// Reading the answers of a Connect unary call: the error body
// ({"code": "not_found", "message": "...", "details": [...]}) and the
// mapping of HTTP statuses to codes for answers without one.
//
//   auto e = connectproto::ReadErrorBody(resp.body);
//   int code = e ? e->code : connectproto::CodeOfHttpStatus(resp.status);
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace connectproto {

// Messages of peers are kept up to this many bytes.
inline constexpr size_t kMaxMessageBytes = 4096;

struct ErrorBody {
  int code = 2;         // unknown names read as unknown
  std::string message;  // bytes as sent (invalid UTF-8 kept), cut at kMaxMessageBytes
  std::string details;  // the "details" member as JSON text, empty when absent
};

// The error of a JSON object body with a string "code"; none for anything
// else. Tolerant of invalid UTF-8 inside strings, which it keeps as bytes.
std::optional<ErrorBody> ReadErrorBody(std::string_view body);

// The code of an answer without an error body: 400 internal,
// 401 unauthenticated, 403 permission_denied, 404 unimplemented,
// 429/502/503/504 unavailable, anything else unknown.
int CodeOfHttpStatus(int status);

// The code of a name ("not_found" → 5); unknown (2) for other names.
int CodeOfName(std::string_view name);

// The HTTP status a server answers a code with.
int HttpStatusOfCode(int code);

}  // namespace connectproto
