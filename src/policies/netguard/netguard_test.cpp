#include "policies/netguard/netguard.h"

#include <gtest/gtest.h>

#include <map>

namespace qb::policies::netguard {
namespace {

TEST(Netguard, IsPubliclyRoutable) {
  struct Case {
    const char* addr;
    bool want;
  };
  const Case kCases[] = {
      {"8.8.8.8", true},
      {"2606:4700:4700::1111", true},
      {"", false},
      {"not-an-ip", false},
      {"0.0.0.0", false},
      {"::", false},
      {"127.0.0.1", false},
      {"::1", false},
      {"224.0.0.1", false},
      {"ff02::1", false},
      {"169.254.1.1", false},
      {"fe80::1", false},
      {"255.255.255.255", false},
      {"10.1.2.3", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.1", true},
      {"192.168.1.1", false},
      {"fd00::1", false},
      {"100.64.0.1", false},
      {"198.18.0.1", false},
      {"192.0.2.1", false},
      {"240.0.0.1", false},
      {"2001:db8::1", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:8.8.8.8", true},
      {"64:ff9b::808:808", false},
      {"2002::1", false},
      {"2001::1", false},
      {"100::1", false},
      {"0.1.2.3", false},
      {"203.0.113.9", false},
      {"198.51.100.1", false},
      {"192.0.0.8", false},
      {"64:ff9b:1::1", false},
      {"2001:2::1", false},
      {"::8.8.8.8", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(IsPubliclyRoutable(c.addr), c.want) << c.addr;
}

Resolver FakeResolver(std::map<std::string, std::vector<std::string>> table) {
  return [table](const Context&, const std::string& host) -> base::Result<std::vector<IpAddress>> {
    if (auto lit = IpAddress::Parse(host)) return std::vector<IpAddress>{*lit};
    auto it = table.find(host);
    if (it == table.end()) return base::Failf("lookup {}: no such host", host);
    std::vector<IpAddress> out;
    for (const auto& a : it->second) out.push_back(*IpAddress::Parse(a));
    return out;
  };
}

TEST(Netguard, DialRefusals) {
  auto dial = PublicOnlyDialContext(FakeResolver({{"localhost", {"127.0.0.1"}},
                                                  {"mixed", {"8.8.8.8", "10.0.0.1"}},
                                                  {"empty", {}},
                                                  {"v6", {"::1"}}}),
                                    Dialer{});
  struct Case {
    const char* address;
    std::string want;
    bool blocked;
  };
  const Case kCases[] = {
      {"localhost:80",
       "blocked outbound request: \"localhost\" resolves to non-public address 127.0.0.1", true},
      {"mixed:443", "blocked outbound request: \"mixed\" resolves to non-public address 10.0.0.1",
       true},
      {"v6:443", "blocked outbound request: \"v6\" resolves to non-public address ::1", true},
      {"[::1]:443", "blocked outbound request: \"::1\" resolves to non-public address ::1", true},
      {"empty:80", "blocked outbound request: \"empty\" did not resolve to any address", true},
      {"localhost", "blocked outbound request: malformed address \"localhost\"", true},
      {"a:b:c", "blocked outbound request: malformed address \"a:b:c\"", true},
      {"unknown:80", "resolving \"unknown\": lookup unknown: no such host", false},
  };
  for (const auto& c : kCases) {
    auto conn = dial(Context::Background(), "tcp", c.address);
    ASSERT_FALSE(conn) << c.address;
    EXPECT_EQ(conn.error().Message(), c.want);
    EXPECT_EQ(base::Is(conn.error(), ErrBlockedRequest()), c.blocked) << c.address;
  }
}

TEST(Netguard, SystemResolverRefusesLoopbackName) {
  auto dial = PublicOnlyDialContext(SystemResolver(), Dialer{});
  auto conn = dial(Context::Background(), "tcp", "localhost:80");
  ASSERT_FALSE(conn);
  EXPECT_TRUE(base::Is(conn.error(), ErrBlockedRequest())) << conn.error().Message();
  EXPECT_EQ(conn.error().Message().rfind(
                "blocked outbound request: \"localhost\" resolves to non-public address ", 0),
            0u);
}

TEST(Netguard, RestrictTransport) {
  auto t = std::make_shared<Transport>();
  t->proxy = "http://127.0.0.1:3128";
  auto r = RestrictTransport(t);
  EXPECT_EQ(r.get(), t.get());  // changed in place
  ASSERT_TRUE(r->proxy);
  EXPECT_EQ(*r->proxy, "");  // no proxy at all, not even from the environment
  EXPECT_TRUE(static_cast<bool>(r->dial));

  auto fresh = RestrictTransport(nullptr);
  EXPECT_TRUE(static_cast<bool>(fresh->dial));
  EXPECT_EQ(SharedRestrictedTransport().get(), SharedRestrictedTransport().get());
}

TEST(Netguard, SplitHostPort) {
  struct Case {
    const char* in;
    bool ok;
    std::string host, port;
  };
  const Case kCases[] = {
      {"a:1", true, "a", "1"},   {"[::1]:443", true, "::1", "443"}, {"a", false, "", ""},
      {"::1:80", false, "", ""}, {"[::1]", false, "", ""},          {":80", true, "", "80"},
  };
  for (const auto& c : kCases) {
    auto got = SplitHostPort(c.in);
    EXPECT_EQ(got.has_value(), c.ok) << c.in;
    if (got && c.ok) {
      EXPECT_EQ(got->first, c.host);
      EXPECT_EQ(got->second, c.port);
    }
  }
}

}  // namespace
}  // namespace qb::policies::netguard
