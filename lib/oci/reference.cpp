#include "oci/reference.h"

#include <openssl/evp.h>

#include <cctype>

#include "base/hash.h"
#include "base/small_sha256.h"

namespace oci {
namespace {

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// [a-z0-9]+(?:(?:[._]|__|[-]*)[a-z0-9]+)*
bool ValidPathComponent(std::string_view s) {
  if (s.empty() || !IsLowerAlnum(s.front()) || !IsLowerAlnum(s.back())) return false;
  for (size_t i = 0; i < s.size();) {
    if (IsLowerAlnum(s[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < s.size() && !IsLowerAlnum(s[j])) ++j;
    std::string_view sep = s.substr(i, j - i);
    const bool dashes = sep.find_first_not_of('-') == std::string_view::npos;
    if (!(sep == "." || sep == "_" || sep == "__" || dashes)) return false;
    i = j;
  }
  return true;
}

// [\w][\w.-]{0,127}
bool ValidTag(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  auto word = [](char c) { return IsAlnum(c) || c == '_'; };
  if (!word(s[0])) return false;
  for (char c : s) {
    if (!word(c) && c != '.' && c != '-') return false;
  }
  return true;
}

// A host as registries are named: DNS labels joined by dots, or a bracketed
// IPv6 literal, with an optional decimal port.
bool ValidRegistryHost(std::string_view s) {
  std::string_view host = s;
  if (auto colon = s.rfind(':'); colon != std::string_view::npos && s.find(']', colon) == s.npos) {
    std::string_view port = s.substr(colon + 1);
    if (port.empty()) return false;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
    }
    host = s.substr(0, colon);
  }
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.back() != ']' || host.size() < 3) return false;
    for (char c : host.substr(1, host.size() - 2)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    }
    return true;
  }
  size_t start = 0;
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == host.npos ? host.npos : dot - start);
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!IsAlnum(c) && c != '-') return false;
    }
    if (dot == host.npos) break;
    start = dot + 1;
  }
  return true;
}

// RFC 3986 reg-name characters plus the IP-literal brackets, as a URL
// reader accepts them between "//" and the path.
bool AuthorityChar(char c) {
  if (IsAlnum(c)) return true;
  return std::string_view("-._~!$&'()*+,;=%[]").find(c) != std::string_view::npos;
}

base::Error ParseError(std::string_view text) {
  return base::Errorf("could not parse reference: {}", text);
}

}  // namespace

namespace {
std::string& DefaultRegistrySetting() {
  static std::string registry(kDefaultRegistry);
  return registry;
}
}  // namespace

std::string DefaultRegistry() { return DefaultRegistrySetting(); }
void SetDefaultRegistryForTesting(std::string registry) {
  DefaultRegistrySetting() = std::move(registry);
}

base::Result<std::string> NormalizeRegistryName(std::string_view name) {
  auto refuse = [&] {
    return base::Failf("registries must be valid RFC 3986 URI authorities: {}", name);
  };
  std::string_view host = name;
  if (auto colon = name.rfind(':'); colon != name.npos && name.find(']', colon) == name.npos) {
    for (char c : name.substr(colon + 1)) {
      if (c < '0' || c > '9') return refuse();
    }
    host = name.substr(0, colon);
  }
  if (host.starts_with("[")) {
    // An IP literal: hex digits, colons and dots between the brackets.
    if (host.size() < 3 || host.back() != ']') return refuse();
    for (char c : host.substr(1, host.size() - 2)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return refuse();
    }
  } else {
    for (char c : host) {
      if (!AuthorityChar(c) || c == '[' || c == ']') return refuse();
    }
  }
  if (name.empty() || name == kDefaultRegistryAlias) return std::string(kDefaultRegistry);
  return std::string(name);
}

bool IsLoopbackRegistry(std::string_view registry) {
  std::string_view host = registry;
  if (host.starts_with("[")) {
    return host == "[::1]" || host.starts_with("[::1]:");
  }
  if (auto colon = host.rfind(':'); colon != host.npos) host = host.substr(0, colon);
  if (host == "localhost") return true;
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  size_t start = 0;
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    std::string_view p = host.substr(start, dot == host.npos ? host.npos : dot - start);
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != p.npos) return false;
    if (std::stoi(std::string(p)) > 255) return false;
    ++parts;
    if (dot == host.npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

base::Result<Digest> Digest::Parse(std::string_view text) {
  auto colon = text.find(':');
  if (colon == text.npos) return base::Failf("invalid digest {}: missing algorithm", text);
  std::string_view alg = text.substr(0, colon);
  std::string_view hex = text.substr(colon + 1);
  size_t want = 0;
  if (alg == "sha256") {
    want = 64;
  } else if (alg == "sha512") {
    want = 128;
  } else {
    return base::Failf("invalid digest {}: unsupported algorithm", text);
  }
  if (hex.size() != want) return base::Failf("invalid digest {}: wrong length", text);
  for (char c : hex) {
    if (!IsHex(c)) return base::Failf("invalid digest {}: not lower-case hex", text);
  }
  Digest d;
  d.algorithm_ = std::string(alg);
  d.hex_ = std::string(hex);
  return d;
}

Digest Digest::Of(std::string_view bytes, std::string_view algorithm) {
  Digest d;
  d.algorithm_ = algorithm == "sha512" ? "sha512" : "sha256";
  if (d.algorithm_ == "sha256") {
    // Manifests are small, and OpenSSL's first digest (fetching the
    // algorithm from its provider) costs a registry lookup more than half a
    // millisecond.
    d.hex_ = base::SmallSha256Hex(bytes);
    return d;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha512(), nullptr);
  d.hex_ = base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
  return d;
}

base::Result<Reference> Reference::Parse(std::string_view text, const ParseOptions& opts) {
  Reference ref;
  std::string_view rest = text;
  if (auto at = rest.find('@'); at != rest.npos) {
    auto d = Digest::Parse(rest.substr(at + 1));
    if (!d) return base::Fail(base::Wrap(ParseError(text).Message(), d.error()));
    ref.digest_ = d->String();
    rest = rest.substr(0, at);
  }
  std::string tag;
  auto slash = rest.rfind('/');
  if (auto colon = rest.rfind(':'); colon != rest.npos && (slash == rest.npos || colon > slash)) {
    tag = std::string(rest.substr(colon + 1));
    if (!ValidTag(tag)) return base::Fail(ParseError(text));
    rest = rest.substr(0, colon);
  }
  if (rest.empty() || rest.size() > 255) return base::Fail(ParseError(text));

  std::string_view path = rest;
  std::string registry;
  if (auto first = rest.find('/'); first != rest.npos) {
    std::string_view head = rest.substr(0, first);
    if (head.find_first_of(".:") != head.npos || head == "localhost" ||
        head.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != head.npos) {
      if (!ValidRegistryHost(head)) return base::Fail(ParseError(text));
      registry = std::string(head);
      path = rest.substr(first + 1);
    }
  }
  size_t start = 0;
  while (true) {
    size_t next = path.find('/', start);
    if (!ValidPathComponent(path.substr(start, next == path.npos ? path.npos : next - start))) {
      return base::Fail(ParseError(text));
    }
    if (next == path.npos) break;
    start = next + 1;
  }

  if (registry.empty()) registry = opts.default_registry;
  if (registry == kDefaultRegistryAlias) registry = std::string(kDefaultRegistry);
  ref.registry_ = std::move(registry);
  ref.repository_ = std::string(path);
  // The public default registry keeps official images under "library/".
  if (ref.registry_ == kDefaultRegistry && ref.repository_.find('/') == std::string::npos) {
    ref.repository_ = "library/" + ref.repository_;
  }
  if (!ref.is_digest()) ref.tag_ = tag.empty() ? std::string(kDefaultTag) : std::move(tag);
  return ref;
}

std::string Reference::String() const {
  if (is_digest()) return FullName() + "@" + digest_;
  return FullName() + ":" + tag_;
}

}  // namespace oci
