#include "policies/netguard/netguard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include "base/gotext.h"

namespace qb::policies::netguard {

namespace {

struct Prefix {
  IpAddress base;
  int bits;
};

bool InPrefix(const IpAddress& a, const Prefix& p) {
  if (a.v6 != p.base.v6) return false;
  int full = p.bits / 8, rest = p.bits % 8;
  if (!std::equal(a.bytes.begin(), a.bytes.begin() + full, p.base.bytes.begin())) return false;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a.bytes[full] & mask) == (p.base.bytes[full] & mask);
}

Prefix ParsePrefix(std::string_view cidr) {
  size_t slash = cidr.find('/');
  auto base = IpAddress::Parse(cidr.substr(0, slash));
  int bits = std::stoi(std::string(cidr.substr(slash + 1)));
  return Prefix{*base, bits};
}

const std::vector<Prefix>& Prefixes(std::initializer_list<std::string_view> cidrs,
                                    std::vector<Prefix>* store) {
  for (auto c : cidrs) store->push_back(ParsePrefix(c));
  return *store;
}

const std::vector<Prefix>& BlockedPrefixes() {
  static const std::vector<Prefix> kList = [] {
    std::vector<Prefix> v;
    for (auto c : kBlockedRanges) v.push_back(ParsePrefix(c));
    return v;
  }();
  return kList;
}

bool InAny(const IpAddress& a, const std::vector<Prefix>& list) {
  return std::any_of(list.begin(), list.end(), [&](const Prefix& p) { return InPrefix(a, p); });
}

bool IsGlobalUnicast(const IpAddress& a) {
  static std::vector<Prefix> store;
  static const std::vector<Prefix>& kNotGlobal =
      Prefixes({"0.0.0.0/32", "::/128", "127.0.0.0/8", "::1/128", "224.0.0.0/4", "ff00::/8",
                "169.254.0.0/16", "fe80::/10", "255.255.255.255/32"},
               &store);
  return !InAny(a, kNotGlobal);
}

bool IsPrivate(const IpAddress& a) {
  static std::vector<Prefix> store;
  static const std::vector<Prefix>& kPrivate =
      Prefixes({"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7"}, &store);
  return InAny(a, kPrivate);
}

void SetKeepAlive(int fd, std::chrono::seconds period) {
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  int secs = static_cast<int>(period.count());
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof(secs));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof(secs));
}

base::Result<Connection> ConnectOne(const Context& ctx, const IpAddress& ip, int port,
                                    const Dialer& d) {
  sockaddr_storage ss{};
  socklen_t len;
  if (ip.v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&s6->sin6_addr, ip.bytes.data(), 16);
    len = sizeof(sockaddr_in6);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&s4->sin_addr, ip.bytes.data(), 4);
    len = sizeof(sockaddr_in);
  }
  std::string target = ip.v6 ? fmt::format("[{}]:{}", ip.ToString(), port)
                             : fmt::format("{}:{}", ip.ToString(), port);
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Failf("dial tcp {}: {}", target, std::strerror(errno));
  Connection conn(fd, ip);
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS)
    return base::Failf("dial tcp {}: {}", target, std::strerror(errno));
  auto deadline = std::min(Context::Clock::now() + d.timeout, ctx.Deadline());
  while (true) {
    if (ctx.Cancelled()) return base::Failf("dial tcp {}: operation was canceled", target);
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Context::Clock::now());
    if (left.count() <= 0) return base::Failf("dial tcp {}: i/o timeout", target);
    pollfd p{fd, POLLOUT, 0};
    int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    if (n < 0 && errno != EINTR)
      return base::Failf("dial tcp {}: {}", target, std::strerror(errno));
    if (n > 0) break;
  }
  int err = 0;
  socklen_t elen = sizeof(err);
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
  if (err != 0) return base::Failf("dial tcp {}: {}", target, std::strerror(err));
  SetKeepAlive(fd, d.keep_alive);
  return conn;
}

}  // namespace

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  std::string s(text);
  IpAddress a;
  if (s.find(':') == std::string::npos) {
    in_addr v4;
    if (inet_pton(AF_INET, s.c_str(), &v4) != 1) return std::nullopt;
    std::memcpy(a.bytes.data(), &v4, 4);
    return a;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  a.v6 = true;
  std::memcpy(a.bytes.data(), &v6, 16);
  return a;
}

std::string IpAddress::ToString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  IpAddress u = Unmapped();
  inet_ntop(u.v6 ? AF_INET6 : AF_INET, u.bytes.data(), buf, sizeof(buf));
  return buf;
}

IpAddress IpAddress::Unmapped() const {
  if (!v6) return *this;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (!std::equal(bytes.begin(), bytes.begin() + 12, kMapped)) return *this;
  IpAddress v4;
  std::copy(bytes.begin() + 12, bytes.end(), v4.bytes.begin());
  return v4;
}

bool IsPubliclyRoutable(const IpAddress& addr) {
  IpAddress a = addr.Unmapped();
  return IsGlobalUnicast(a) && !IsPrivate(a) && !InAny(a, BlockedPrefixes());
}

bool IsPubliclyRoutable(std::string_view addr) {
  auto a = IpAddress::Parse(addr);
  return a && IsPubliclyRoutable(*a);
}

const base::Error& ErrBlockedRequest() {
  static const base::Error kErr = base::Error::New("blocked outbound request");
  return kErr;
}

base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  std::string_view host, port;
  if (!address.empty() && address[0] == '[') {
    size_t end = address.find(']');
    if (end == std::string_view::npos) return base::Fail("missing ']' in address");
    if (end + 1 >= address.size() || address[end + 1] != ':')
      return base::Fail("missing port in address");
    host = address.substr(1, end - 1);
    port = address.substr(end + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return base::Fail("missing port in address");
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return base::Fail("too many colons in address");
    port = address.substr(colon + 1);
  }
  return std::pair<std::string, std::string>(host, port);
}

Resolver SystemResolver() {
  return [](const Context&, const std::string& host) -> base::Result<std::vector<IpAddress>> {
    if (auto lit = IpAddress::Parse(host)) return std::vector<IpAddress>{*lit};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) return base::Failf("lookup {}: {}", host, gai_strerror(rc));
    std::vector<IpAddress> out;
    for (addrinfo* p = res; p; p = p->ai_next) {
      IpAddress a;
      if (p->ai_family == AF_INET) {
        std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, 4);
      } else if (p->ai_family == AF_INET6) {
        a.v6 = true;
        std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, 16);
      } else {
        continue;
      }
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    freeaddrinfo(res);
    return out;
  };
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = o.fd_;
    peer_ = o.peer_;
    o.fd_ = -1;
  }
  return *this;
}

Connection::~Connection() {
  if (fd_ >= 0) close(fd_);
}

base::Result<std::vector<IpAddress>> PublicAddresses(const Resolver& resolver, const Context& ctx,
                                                     const std::string& host) {
  auto addrs = resolver(ctx, host);
  if (!addrs) return base::Fail(base::Wrapf(addrs.error(), "resolving {}: {}", base::Quote(host)));
  if (addrs->empty())
    return base::Fail(base::Wrapf(ErrBlockedRequest(), "{1}: {0} did not resolve to any address",
                                  base::Quote(host)));
  for (const auto& a : *addrs) {
    if (!IsPubliclyRoutable(a))
      return base::Fail(base::Wrapf(ErrBlockedRequest(),
                                    "{2}: {0} resolves to non-public address {1}",
                                    base::Quote(host), a.ToString()));
  }
  return addrs;
}

DialFunc PublicOnlyDialContext(Resolver resolver, Dialer dialer) {
  return [resolver = std::move(resolver), dialer](
             const Context& ctx, const std::string&,
             const std::string& address) -> base::Result<Connection> {
    auto hp = SplitHostPort(address);
    if (!hp)
      return base::Fail(
          base::Wrapf(ErrBlockedRequest(), "{1}: malformed address {0}", base::Quote(address)));
    const auto& [host, port_text] = *hp;
    int port = 0;
    auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || ptr != port_text.data() + port_text.size() || port < 0 || port > 65535)
      return base::Fail(
          base::Wrapf(ErrBlockedRequest(), "{1}: malformed address {0}", base::Quote(address)));
    auto addrs = PublicAddresses(resolver, ctx, host);
    if (!addrs) return base::Fail(addrs.error());
    std::optional<base::Error> last;
    for (const auto& a : *addrs) {
      auto c = ConnectOne(ctx, a, port, dialer);
      if (c) return std::move(*c);
      last = c.error();
    }
    return base::Fail(*last);
  };
}

std::shared_ptr<Transport> DefaultTransport() { return std::make_shared<Transport>(); }

std::shared_ptr<Transport> RestrictTransport(std::shared_ptr<Transport> t) {
  if (!t) t = DefaultTransport();
  t->dial = PublicOnlyDialContext(SystemResolver(), Dialer{});
  Resolver resolver = SystemResolver();
  t->resolve = [resolver](const Context& ctx, const std::string& host) {
    return PublicAddresses(resolver, ctx, host);
  };
  t->proxy = std::string();
  return t;
}

std::shared_ptr<Transport> SharedRestrictedTransport() {
  static const std::shared_ptr<Transport> kShared = RestrictTransport(nullptr);
  return kShared;
}

http::Options WithTransport(const Transport& t, http::Options o) {
  if (t.proxy) {
    o.proxy = t.proxy->empty() ? http::Proxy::kNone : http::Proxy::kExplicit;
    o.proxy_url = *t.proxy;
  }
  if (!t.resolve) return o;
  auto resolve = t.resolve;
  o.resolve = [resolve](const base::Context& ctx, const std::string& host,
                        int) -> base::Result<std::vector<std::string>> {
    std::vector<IpAddress> addrs = TRY(resolve(ctx, host));
    std::vector<std::string> out;
    for (const IpAddress& a : addrs) out.push_back(a.Unmapped().ToString());
    return out;
  };
  return o;
}

}  // namespace qb::policies::netguard
