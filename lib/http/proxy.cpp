// Proxy selection by the environment, read in either case: libcurl reads
// only the lower-case http_proxy (and HTTPS_PROXY in both), while the tools
// around us accept both spellings of every variable.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.h"

namespace http {

namespace {

std::string EnvEither(const char* lower, const char* upper) {
  if (const char* v = std::getenv(lower); v && *v) return v;
  if (const char* v = std::getenv(upper); v && *v) return v;
  return "";
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct IpBytes {
  int family = 0;
  unsigned char bytes[16] = {};
};

std::optional<IpBytes> ParseIp(const std::string& text) {
  IpBytes ip;
  if (inet_pton(AF_INET, text.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, text.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

bool InCidr(const IpBytes& ip, const std::string& cidr) {
  size_t slash = cidr.find('/');
  auto net = ParseIp(cidr.substr(0, slash));
  if (!net || net->family != ip.family) return false;
  int max_bits = ip.family == AF_INET ? 32 : 128;
  int bits = std::atoi(cidr.c_str() + slash + 1);
  if (bits < 0 || bits > max_bits) return false;
  for (int i = 0; i < bits; ++i) {
    int mask = 0x80 >> (i % 8);
    if ((ip.bytes[i / 8] & mask) != (net->bytes[i / 8] & mask)) return false;
  }
  return true;
}

// NO_PROXY: names match themselves and their subdomains (a leading "." or
// "*." is the same), "name:port" only that port, addresses and CIDR ranges
// by address, "*" everything.
bool NoProxyMatches(std::string_view list, const std::string& host, int port) {
  std::optional<IpBytes> host_ip = ParseIp(host);
  size_t i = 0;
  while (i < list.size()) {
    size_t j = list.find_first_of(", ", i);
    if (j == std::string_view::npos) j = list.size();
    std::string entry = LowerAscii(list.substr(i, j - i));
    i = j + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (host_ip && InCidr(*host_ip, entry)) return true;
      continue;
    }
    if (entry.front() == '[') {  // "[v6]" or "[v6]:port"
      size_t close = entry.find(']');
      if (close == std::string::npos) continue;
      std::string addr = entry.substr(1, close - 1);
      if (close + 1 < entry.size() && entry[close + 1] == ':' &&
          std::atoi(entry.c_str() + close + 2) != port)
        continue;
      if (addr == host) return true;
      continue;
    }
    if (std::count(entry.begin(), entry.end(), ':') == 1) {
      size_t colon = entry.find(':');
      if (std::atoi(entry.c_str() + colon + 1) != port) continue;
      entry.resize(colon);
    }
    if (entry.starts_with("*.")) entry.erase(0, 1);
    if (entry.starts_with('.')) {
      std::string bare = entry.substr(1);
      if (host == bare || host.ends_with(entry)) return true;
      continue;
    }
    if (host == entry || (!host_ip && host.ends_with("." + entry))) return true;
  }
  return false;
}

}  // namespace

std::string ProxyFor(std::string_view url) {
  std::optional<UrlParts> parts = ParseUrl(url);
  if (!parts || IsLoopbackHost(parts->host)) return "";
  if (NoProxyMatches(EnvEither("no_proxy", "NO_PROXY"), parts->host, parts->port)) return "";
  std::string proxy = parts->scheme == "https" ? EnvEither("https_proxy", "HTTPS_PROXY")
                                               : EnvEither("http_proxy", "HTTP_PROXY");
  if (proxy.empty()) proxy = EnvEither("all_proxy", "ALL_PROXY");
  return proxy;
}

}  // namespace http
