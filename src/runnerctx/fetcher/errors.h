// How provider failures travel through a repository fetch. A provider client
// turns every unsuccessful answer into an `APIError` (a typed payload that
// survives wrapping); the fetch's `PermissionErrorCollector` keeps permission
// problems as entries of the document instead of aborting, and the fetch ends
// with a `PartialDataError` beside a usable repository.
//
//   PermissionErrorCollector c;
//   TRY(c.HandleError(err, "PERMISSION_TAGS", "tags", msg));   // 401/403/404 -> ok
//   if (auto e = c.Partial()) return {repo, *e};
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qb::runnerctx::fetcher {

// Answer headers: names compared without regard to case, each with its values.
struct HeaderLess {
  bool operator()(std::string_view a, std::string_view b) const;
};
using Header = std::map<std::string, std::vector<std::string>, HeaderLess>;

// The first value of `name`, or empty.
std::string HeaderValue(const Header& h, std::string_view name);

enum class ErrorType { kUnknown = 0, kPermission = 1, kNotFound = 2, kRateLimit = 3 };

// One unsuccessful HTTP answer of a provider API.
struct APIError {
  int status_code = 0;
  std::string message;
  ErrorType type = ErrorType::kUnknown;
  Header header;

  // "API error (status %d)" and ": message" when there is one.
  std::string Text() const;
};

// The message of a response body: a JSON object's non-empty "message", else
// the body with its line breaks turned into spaces; empty for a blank body.
std::string CleanAPIErrorMessage(std::string_view body);

APIError NewAPIError(int status, std::string_view body);
// The error value carrying `e` as its payload, with its text.
base::Error MakeError(APIError e);

// The APIError anywhere in `err`'s chain, or null.
inline const APIError* AsAPIError(const base::Error& err) { return err.As<APIError>(); }

struct PermissionError {
  std::string code;
  std::string message;
  std::string original_message;
};

struct PartialDataError {
  std::vector<PermissionError> errors;
  // "partial data retrieved with issues: [CODE] message; ..."
  std::string Text() const;
};
base::Error MakeError(PartialDataError e);

class PermissionErrorCollector {
 public:
  // Records a permission failure (401 once for the whole fetch, 403 under
  // `code`), swallows a not-found, and passes anything else on as
  // "error while retrieving <resource>: <cause>".
  base::Status HandleError(const std::optional<base::Error>& err, std::string_view code,
                           std::string_view resource, std::string_view message);
  void AddAuthenticationError(std::string_view message);
  void Append(PermissionError e) { errors_.push_back(std::move(e)); }

  const std::vector<PermissionError>& Errors() const { return errors_; }
  bool Empty() const { return errors_.empty(); }
  // A PartialDataError of the entries so far, or nothing when empty.
  std::optional<base::Error> Partial() const;

 private:
  std::vector<PermissionError> errors_;
  bool auth_recorded_ = false;
};

// Comma-separated patterns, trimmed, empty pieces dropped; nothing at all
// (no filter) for an empty text.
std::optional<std::vector<std::string>> ParseBranchPatterns(std::string_view text);

// The commit of a "x-SNAPSHOT-commit" build version, else empty.
std::string AppCommit();
std::string AppCommitOf(std::string_view version);

}  // namespace qb::runnerctx::fetcher
