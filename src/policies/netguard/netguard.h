// An HTTP transport that reaches only publicly routable addresses, so that a
// policy or a policy URL cannot make the client talk to loopback, private,
// link-local or other special-purpose networks. The host is resolved and
// checked when the connection is made, and the checked address is the one
// connected to: a name cannot resolve to a public address for the check and
// to a private one for the connection.
//
//   auto t = netguard::RestrictTransport(nullptr);
//   auto resp = client.Do(ctx, req, netguard::WithTransport(*t, opts));
//   // refused before any byte is sent when the target is not public
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/client.h"
#include "policies/engine/context.h"

namespace qb::policies::netguard {

using engine::Context;

struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four

  static std::optional<IpAddress> Parse(std::string_view text);
  std::string ToString() const;
  // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as its IPv4 address.
  IpAddress Unmapped() const;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// False for unspecified, loopback, multicast, link-local, broadcast, private
// and the special-purpose ranges below; true for everything else.
bool IsPubliclyRoutable(const IpAddress& addr);
bool IsPubliclyRoutable(std::string_view addr);  // malformed: false

// The special-purpose ranges refused on top of the non-global and private ones.
inline constexpr std::string_view kBlockedRanges[] = {
    "0.0.0.0/8",     "100.64.0.0/10",   "192.0.0.0/24",   "192.0.2.0/24",
    "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24", "240.0.0.0/4",
    "::/96",         "64:ff9b::/96",    "64:ff9b:1::/48", "100::/64",
    "2001::/32",     "2001:2::/48",     "2001:db8::/32",  "2002::/16",
};

// "blocked outbound request": every refusal of the guard wraps it.
const base::Error& ErrBlockedRequest();

// Resolves a host name to addresses in the resolver's order; an IP literal
// resolves to itself.
using Resolver =
    std::function<base::Result<std::vector<IpAddress>>(const Context&, const std::string& host)>;
Resolver SystemResolver();

struct Dialer {
  std::chrono::milliseconds timeout{10000};
  std::chrono::seconds keep_alive{30};
};

// An open TCP connection; closes its socket unless released.
class Connection {
 public:
  Connection() = default;
  Connection(int fd, IpAddress peer) : fd_(fd), peer_(peer) {}
  Connection(Connection&& o) noexcept : fd_(o.fd_), peer_(o.peer_) { o.fd_ = -1; }
  Connection& operator=(Connection&& o) noexcept;
  ~Connection();
  int fd() const { return fd_; }
  const IpAddress& peer() const { return peer_; }
  int Release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
  IpAddress peer_;
};

// Connects to "host:port" (network "tcp").
using DialFunc = std::function<base::Result<Connection>(const Context&, const std::string& network,
                                                        const std::string& address)>;

// The host's addresses, refused as a whole ("blocked outbound request")
// when any of them is not publicly routable.
base::Result<std::vector<IpAddress>> PublicAddresses(const Resolver& resolver, const Context& ctx,
                                                     const std::string& host);

// A dial function that resolves the host, refuses the whole connection when
// any resolved address is not publicly routable, and connects to the
// addresses in order, returning the first connection made (or the last
// failure).
DialFunc PublicOnlyDialContext(Resolver resolver, Dialer dialer);

// How requests reach their servers: the settings that the guard changes.
struct Transport {
  DialFunc dial;  // none: the HTTP library connects itself
  // The addresses the HTTP client may connect to (checked as the dial
  // function checks them); none: it resolves by itself.
  std::function<base::Result<std::vector<IpAddress>>(const Context&, const std::string& host)>
      resolve;
  std::optional<std::string> proxy;  // none: taken from the environment; "": no proxy
};

// A copy of the process's default transport (own dialling, proxy from the environment).
std::shared_ptr<Transport> DefaultTransport();

// Makes the transport dial through PublicOnlyDialContext (system resolver,
// default dialer) and use no proxy, since a proxy would be dialled in place
// of the target. Changes `t` in place; none starts from DefaultTransport().
std::shared_ptr<Transport> RestrictTransport(std::shared_ptr<Transport> t);

// The process-wide restricted transport, made on first use.
std::shared_ptr<Transport> SharedRestrictedTransport();

// The HTTP client's options for a request over the transport: with a
// resolve function the client connects only to the addresses it checked,
// never resolves by itself and reuses no connection.
http::Options WithTransport(const Transport& t, http::Options o);

// Splits "host:port" ("[v6]:port" for IPv6); fails when the port is missing.
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

}  // namespace qb::policies::netguard
