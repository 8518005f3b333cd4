// URL parsing and writing with the rules of the reference URL reader that
// CI systems, git hosts and registries are checked against: the same texts
// are accepted, refused and written back byte for byte.
//
//   auto u = TRY(Url::Parse("https://user:pw@host/a%20b"));
//   u.user.reset();
//   u.String();                       // "https://host/a%20b"
//   PathEscape("my proj/x");          // "my%20proj%2Fx"
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qb::crafter::runners {

struct UrlUserinfo {
  std::string username;
  std::optional<std::string> password;
};

struct Url {
  std::string scheme;  // lower case
  std::string opaque;  // "mailto:x" and other rootless forms
  std::optional<UrlUserinfo> user;
  std::string host;      // host or host:port
  std::string path;      // decoded
  std::string raw_path;  // the encoded form when it differs from the default encoding
  bool omit_host = false;
  bool force_query = false;
  std::string raw_query;
  std::string fragment;
  std::string raw_fragment;

  // Refuses control characters, malformed schemes, bad escapes, bad ports
  // and hosts, with the reference reader's messages.
  static base::Result<Url> Parse(std::string_view raw);

  std::string EscapedPath() const;
  std::string String() const;
  // Sets the path from its encoded form (keeping a non-default encoding).
  base::Status SetPath(std::string_view escaped);
};

// Escapes a text as one path segment ("/" becomes "%2F", a blank "%20").
std::string PathEscape(std::string_view s);
// Escapes a text for a query component (a blank becomes "+").
std::string QueryEscape(std::string_view s);
// "k1=v1&k2=v2" with keys in sorted order, both sides query-escaped.
std::string EncodeQuery(const std::map<std::string, std::string>& values);
// Lexical path cleaning: no doubled slashes, no "." or ".." segments, no
// trailing slash; "." for an empty result.
std::string CleanPath(std::string_view path);

}  // namespace qb::crafter::runners
