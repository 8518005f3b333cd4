#include "runnerctx/fetcher/errors.h"

#include <fmt/format.h>
#include <strings.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "frame/build_info.h"
#include "runnerctx/json_fields.h"

namespace qb::runnerctx::fetcher {

bool HeaderLess::operator()(std::string_view a, std::string_view b) const {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = x - 'A' + 'a';
    if (y >= 'A' && y <= 'Z') y = y - 'A' + 'a';
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

std::string HeaderValue(const Header& h, std::string_view name) {
  auto it = h.find(std::string(name));
  if (it == h.end() || it->second.empty()) return "";
  return it->second.front();
}

std::string APIError::Text() const {
  std::string s = fmt::format("API error (status {})", status_code);
  if (!message.empty()) s += ": " + message;
  return s;
}

namespace {

bool Blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  return true;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

std::string CleanAPIErrorMessage(std::string_view body) {
  if (Blank(body)) return "";
  if (auto j = json_fields::Parse(body); j && j->is_object()) {
    auto it = j->find("message");
    if (it != j->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  std::string s(body);
  ReplaceAll(s, "\r\n", " ");
  ReplaceAll(s, "\n", " ");
  return s;
}

APIError NewAPIError(int status, std::string_view body) {
  APIError e;
  e.status_code = status;
  e.message = CleanAPIErrorMessage(body);
  if (status == 401 || status == 403)
    e.type = ErrorType::kPermission;
  else if (status == 404)
    e.type = ErrorType::kNotFound;
  else if (status == 429)
    e.type = ErrorType::kRateLimit;
  return e;
}

base::Error MakeError(APIError e) {
  std::string text = e.Text();
  return base::Error::WithPayload(std::move(e), std::move(text));
}

std::string PartialDataError::Text() const {
  std::string joined;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) joined += "; ";
    joined += fmt::format("[{}] {}", errors[i].code, errors[i].message);
  }
  return "partial data retrieved with issues: " + joined;
}

base::Error MakeError(PartialDataError e) {
  std::string text = e.Text();
  return base::Error::WithPayload(std::move(e), std::move(text));
}

base::Status PermissionErrorCollector::HandleError(const std::optional<base::Error>& err,
                                                   std::string_view code, std::string_view resource,
                                                   std::string_view message) {
  if (!err) return base::Ok();
  if (const APIError* api = AsAPIError(*err)) {
    if (api->type == ErrorType::kPermission) {
      if (api->status_code == 401) {
        AddAuthenticationError(api->message);
        return base::Ok();
      }
      errors_.push_back({std::string(code), std::string(message), err->Message()});
      return base::Ok();
    }
    if (api->type == ErrorType::kNotFound) return base::Ok();
  }
  return base::Fail(base::Wrapf(*err, "error while retrieving {}: {}", resource));
}

void PermissionErrorCollector::AddAuthenticationError(std::string_view message) {
  if (auth_recorded_) return;
  auth_recorded_ = true;
  std::string shown = Blank(message) ? "invalid or expired token" : std::string(message);
  errors_.push_back({"AUTHENTICATION_FAILED",
                     fmt::format("Authentication failed: {}. Please verify your token is valid "
                                 "and not expired",
                                 shown),
                     std::string(message)});
}

std::optional<base::Error> PermissionErrorCollector::Partial() const {
  if (errors_.empty()) return std::nullopt;
  return MakeError(PartialDataError{errors_});
}

std::optional<std::vector<std::string>> ParseBranchPatterns(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view piece = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    size_t b = piece.find_first_not_of(" \t\n\r\v\f");
    size_t e = piece.find_last_not_of(" \t\n\r\v\f");
    if (b != std::string_view::npos) out.emplace_back(piece.substr(b, e - b + 1));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string AppCommitOf(std::string_view version) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t dash = version.find('-', start);
    pieces.push_back(version.substr(
        start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (pieces.size() == 3 && pieces[1] == "SNAPSHOT") return std::string(pieces[2]);
  return "";
}

std::string AppCommit() { return AppCommitOf(qb::frame::Version()); }

}  // namespace qb::runnerctx::fetcher
