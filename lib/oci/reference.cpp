#include "oci/reference.h"

#include <fmt/core.h>

namespace oci {
namespace {

constexpr std::string_view kDefaultRegistry = "index.docker.io";

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A path segment: lower-case letters and digits, joined by ".", "_", "__"
// or runs of "-".
bool ValidSegment(std::string_view s) {
  if (s.empty() || !IsLowerAlnum(s.front()) || !IsLowerAlnum(s.back())) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (IsLowerAlnum(c) || c == '-') continue;
    if (c != '.' && c != '_') return false;
    const bool double_underscore = c == '_' && s[i + 1] == '_';
    if (double_underscore) ++i;
    if (!IsLowerAlnum(s[i + 1])) return false;
  }
  return true;
}

bool ValidTag(std::string_view t) {
  if (t.empty() || t.size() > 128) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    const bool word =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!word && (i == 0 || (c != '.' && c != '-'))) return false;
  }
  return true;
}

bool ValidDigest(std::string_view d) {
  const size_t colon = d.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == d.size()) return false;
  for (char c : d.substr(0, colon)) {
    if (!IsLowerAlnum(c) && c != '+' && c != '.' && c != '_' && c != '-') return false;
  }
  for (char c : d.substr(colon + 1)) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool ValidRegistry(std::string_view r) {
  if (r.empty()) return false;
  for (char c : r) {
    const bool ok = IsLowerAlnum(c) || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == ':' ||
                    c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

base::Result<Reference> Reference::Parse(std::string_view text) {
  Reference ref;
  std::string_view rest = text;
  if (const size_t at = rest.find('@'); at != std::string_view::npos) {
    ref.digest_ = std::string(rest.substr(at + 1));
    rest = rest.substr(0, at);
    if (!ValidDigest(ref.digest_)) {
      return base::Failf("could not parse reference: {}: invalid digest", text);
    }
  }
  // A colon after the last slash starts the tag; one before it belongs to
  // the registry's port.
  const size_t slash = rest.rfind('/');
  const size_t colon = rest.rfind(':');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    ref.tag_ = std::string(rest.substr(colon + 1));
    rest = rest.substr(0, colon);
    if (!ValidTag(ref.tag_)) return base::Failf("could not parse reference: {}: invalid tag", text);
  }
  std::string_view path = rest;
  const size_t first = rest.find('/');
  if (first != std::string_view::npos) {
    std::string_view head = rest.substr(0, first);
    if (head.find_first_of(".:") != std::string_view::npos || head == "localhost") {
      ref.registry_ = std::string(head);
      path = rest.substr(first + 1);
    }
  }
  if (ref.registry_.empty() || ref.registry_ == "docker.io") ref.registry_ = kDefaultRegistry;
  if (!ValidRegistry(ref.registry_)) {
    return base::Failf("could not parse reference: {}: invalid registry", text);
  }
  if (path.empty()) return base::Failf("could not parse reference: {}: empty repository", text);
  for (size_t start = 0;;) {
    const size_t end = path.find('/', start);
    std::string_view seg =
        path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    if (!ValidSegment(seg)) {
      return base::Failf(
          "could not parse reference: {}: repository can only contain the characters "
          "`abcdefghijklmnopqrstuvwxyz0123456789_-./`",
          text);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  ref.repository_ = std::string(path);
  if (ref.registry_ == kDefaultRegistry && ref.repository_.find('/') == std::string::npos) {
    ref.repository_ = "library/" + ref.repository_;
  }
  return ref;
}

}  // namespace oci
