#include "base/url_credentials.h"

#include <algorithm>
#include <cctype>

namespace base {
namespace {

bool SchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Where the authority that starts at `from` ends: at the path, query or
// fragment, or at a character that ends a URL written inside a text.
size_t AuthorityEnd(std::string_view s, size_t from) {
  size_t i = from;
  while (i < s.size()) {
    char c = s[i];
    if (c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' ||
        c == '`' || std::isspace(static_cast<unsigned char>(c)))
      break;
    ++i;
  }
  return i;
}

// True when "://" at `at` follows a scheme (a letter, then scheme characters).
bool AfterScheme(std::string_view s, size_t at) {
  size_t b = at;
  while (b > 0 && SchemeChar(s[b - 1])) --b;
  return b < at && std::isalpha(static_cast<unsigned char>(s[b]));
}

}  // namespace

std::string MaskUrlPasswords(std::string_view text, std::string_view mask) {
  std::string out;
  size_t done = 0;
  for (size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 3)) {
    if (!AfterScheme(text, at)) continue;
    size_t start = at + 3;
    size_t end = AuthorityEnd(text, start);
    std::string_view authority = text.substr(start, end - start);
    size_t atsign = authority.rfind('@');
    if (atsign == std::string_view::npos) continue;
    size_t colon = authority.find(':');
    if (colon == std::string_view::npos || colon > atsign) continue;
    out.append(text.substr(done, start + colon + 1 - done));
    out.append(mask);
    done = start + atsign;
  }
  if (done == 0) return std::string(text);
  out.append(text.substr(done));
  return out;
}

std::string StripUrlUserinfo(std::string_view url) {
  // The scheme starts the text: "u:pw@http://h" is no URL, and its "@"
  // counts as any other.
  size_t at = url.find("://");
  if (at != std::string_view::npos && AfterScheme(url, at) &&
      std::all_of(url.begin(), url.begin() + static_cast<long>(at), SchemeChar)) {
    // A URL that does not parse may have its password cut anywhere ("/",
    // "#" or "?" in it): everything up to the last "@" goes.
    size_t start = at + 3;
    size_t atsign = url.rfind('@');
    if (atsign == std::string_view::npos || atsign < start) return std::string(url);
    return std::string(url.substr(0, start)) + std::string(url.substr(atsign + 1));
  }
  size_t atsign = url.rfind('@');
  if (atsign == std::string_view::npos) return std::string(url);
  return std::string(url.substr(atsign + 1));
}

}  // namespace base
