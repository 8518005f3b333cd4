// The connection against the fake control plane, over TLS with a test
// authority and over plaintext.
#include "frame/connection.h"

#include <gtest/gtest.h>

#include "api/error_reason.h"
#include "base/files.h"
#include "base/rpc_status.h"
#include "controlplane/v1/context.grpc.pb.h"
#include "controlplane/v1/status.grpc.pb.h"
#include "fakecp/fakecp.h"
#include "frame/errors.h"

namespace qb::frame {
namespace {

namespace pb = controlplane::v1;
using fakecp::FakeServer;

std::string Base64(std::string_view in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(tbl[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(tbl[(acc << (6 - bits)) & 63]);
  while (out.size() % 4) out.push_back('=');
  return out;
}

template <class T>
base::Status Drop(base::Result<T> r) {
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

class ConnectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new base::TempDir(*base::TempDir::Create("qb-conn"));
    auto pki = fakecp::MakeTestPKI(dir_->path() / "pki");
    ASSERT_TRUE(pki.has_value()) << pki.error().Message();
    pki_ = new fakecp::TestPKI(*pki);
    auto other = fakecp::MakeTestPKI(dir_->path() / "other");
    ASSERT_TRUE(other.has_value()) << other.error().Message();
    other_ = new fakecp::TestPKI(*other);
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete other_;
    delete dir_;
  }
  void SetUp() override {
    auto plain = FakeServer::Start();
    ASSERT_TRUE(plain.has_value());
    plain_ = std::move(*plain);
    auto tls = FakeServer::Start({.tls = *pki_});
    ASSERT_TRUE(tls.has_value());
    tls_ = std::move(*tls);
    plain_->SetInfoz("1.2.3");
    tls_->SetInfoz("1.2.3");
  }
  static base::Result<pb::InfozResponse> Infoz(const Connection& c, CallContext ctx = {}) {
    return c.Call(&pb::StatusService::Stub::Infoz, pb::InfozRequest{}, ctx);
  }

  static base::TempDir* dir_;
  static fakecp::TestPKI* pki_;
  static fakecp::TestPKI* other_;
  std::unique_ptr<FakeServer> plain_, tls_;
};
base::TempDir* ConnectionTest::dir_ = nullptr;
fakecp::TestPKI* ConnectionTest::pki_ = nullptr;
fakecp::TestPKI* ConnectionTest::other_ = nullptr;

TEST_F(ConnectionTest, MetadataOnEveryCall) {
  TokenProvider fresh = [](const CallContext&) -> base::Result<std::string> { return "fresh"; };
  struct Case {
    std::string name;
    bool tls;
    std::string token;
    std::vector<Option> opts;
    std::optional<std::string> want_auth, want_org, want_version;
  };
  std::vector<Case> cases = {
      {"plaintext",
       false,
       "tok",
       {WithInsecure(true), WithOrgName("acme"), WithCLIVersion("1.0-oss")},
       "Bearer tok",
       "acme",
       "1.0-oss"},
      {"tls ca file",
       true,
       "tok",
       {WithCAFile(pki_->ca_file.string()), WithOrgName("acme"), WithCLIVersion("1.0-oss")},
       "Bearer tok",
       "acme",
       "1.0-oss"},
      {"tls ca pem",
       true,
       "tok",
       {WithCAContent(pki_->ca_pem), WithCLIVersion("v")},
       "Bearer tok",
       "",
       "v"},
      {"tls ca base64",
       true,
       "tok",
       {WithCAContent(Base64(pki_->ca_pem))},
       "Bearer tok",
       "",
       std::nullopt},
      // The content wins; the missing file is never read.
      {"content over file",
       true,
       "tok",
       {WithCAFile("/missing/ca.pem"), WithCAContent(pki_->ca_pem)},
       "Bearer tok",
       "",
       std::nullopt},
      {"no token",
       false,
       "",
       {WithInsecure(true), WithOrgName("acme"), WithCLIVersion("1.0-oss")},
       std::nullopt,
       std::nullopt,
       "1.0-oss"},
      {"token without org", false, "tok", {WithInsecure(true)}, "Bearer tok", "", std::nullopt},
      {"provider wins",
       false,
       "tok",
       {WithInsecure(true), WithTokenProvider(fresh)},
       "Bearer fresh",
       "",
       std::nullopt},
      {"provider alone",
       true,
       "",
       {WithCAFile(pki_->ca_file.string()), WithTokenProvider(fresh)},
       "Bearer fresh",
       "",
       std::nullopt},
  };
  for (auto& c : cases) {
    FakeServer& fake = c.tls ? *tls_ : *plain_;
    fake.ClearCalls();
    std::string addr = c.tls ? "localhost:" + std::to_string(fake.Port()) : fake.Address();
    auto conn = New(addr, c.token, c.opts);
    ASSERT_TRUE(conn.has_value()) << c.name << ": " << conn.error().Message();
    auto r = Infoz(**conn);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->version(), "1.2.3");
    auto calls = fake.Calls(fakecp::kInfoz);
    ASSERT_EQ(calls.size(), 1u) << c.name;
    auto header = [&](const char* n) -> std::optional<std::string> {
      if (!calls[0].HasHeader(n)) return std::nullopt;
      return calls[0].Header(n);
    };
    EXPECT_EQ(header(kAuthorizationHeader), c.want_auth) << c.name;
    EXPECT_EQ(header(kOrganizationHeader), c.want_org) << c.name;
    EXPECT_EQ(header(kCLIVersionHeader), c.want_version) << c.name;
    EXPECT_TRUE((*conn)->Close().has_value());
  }
}

TEST_F(ConnectionTest, TLSByIPAddress) {
  auto conn = New(tls_->Address(), "tok", {WithCAFile(pki_->ca_file.string())});
  ASSERT_TRUE(conn.has_value());
  auto r = Infoz(**conn);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
}

TEST_F(ConnectionTest, CertificateProblemsAreReportedByNew) {
  auto garbage = dir_->path() / "garbage.pem";
  ASSERT_TRUE(base::WriteFileAtomic(garbage, "hello").has_value());
  struct Case {
    std::vector<Option> opts;
    std::string want_prefix;
  } cases[] = {
      {{WithCAContent("not a certificate")},
       "failed to load CA from content: failed to append CA cert to pool"},
      {{WithCAContent(Base64("still not a certificate"))},
       "failed to load CA from content: failed to append CA cert to pool"},
      {{WithCAContent("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")},
       "failed to load CA from content: failed to append CA cert to pool"},
      {{WithCAFile("/missing/ca.pem")}, "failed to load CA cert: failed to read CA cert: "},
      {{WithCAFile(garbage.string())}, "failed to load CA cert: failed to append CA cert to pool"},
  };
  for (const auto& c : cases) {
    auto conn = New(tls_->Address(), "tok", c.opts);
    ASSERT_FALSE(conn.has_value()) << c.want_prefix;
    EXPECT_EQ(conn.error().Message().rfind(c.want_prefix, 0), 0u) << conn.error().Message();
  }
}

// The store the TLS library names through its variable is the system
// store; a block in it that does not parse is skipped, and the authorities
// after it are still trusted.
TEST_F(ConnectionTest, SystemStoreSkipsBlocksThatDoNotParse) {
  // An authority of its own, so that no other test's server is trusted
  // through a store that the library keeps for the rest of the process.
  auto own = fakecp::MakeTestPKI(dir_->path() / "store-pki");
  ASSERT_TRUE(own.has_value()) << own.error().Message();
  auto server = FakeServer::Start({.tls = *own});
  ASSERT_TRUE(server.has_value());
  (*server)->SetInfoz("1.2.3");
  auto store = dir_->path() / "store.pem";
  std::string text = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" +
                     other_->ca_pem + own->ca_pem;
  ASSERT_TRUE(base::WriteFileAtomic(store, text).has_value());
  const char* saved = std::getenv("SSL_CERT_FILE");
  std::string was = saved ? saved : "";
  setenv("SSL_CERT_FILE", store.c_str(), 1);
  auto conn = New((*server)->Address(), "tok");
  if (saved)
    setenv("SSL_CERT_FILE", was.c_str(), 1);
  else
    unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  auto r = Infoz(**conn);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
}

TEST_F(ConnectionTest, InsecureIgnoresCertificates) {
  auto conn = New(plain_->Address(), "tok", {WithInsecure(true), WithCAContent("junk")});
  ASSERT_TRUE(conn.has_value());
  EXPECT_TRUE(Infoz(**conn).has_value());
}

// Every failure surfaces as the call's status, wrapped once with the stack,
// and quickly.
TEST_F(ConnectionTest, CallFailuresCarryStatusAndStack) {
  auto down = FakeServer::Start();
  ASSERT_TRUE(down.has_value());
  std::string down_addr = (*down)->Address();
  (*down)->Shutdown();

  plain_->SetFault(fakecp::kContextCurrent, {.code = grpc::StatusCode::PERMISSION_DENIED,
                                             .message = "not in org",
                                             .reason = "USER_NOT_MEMBER_OF_ORG_ERROR_NOT_IN_ORG"});
  plain_->SetFault("/controlplane.v1.StatusService/Statusz",
                   {.code = grpc::StatusCode::OK, .delay = std::chrono::seconds(5)});
  auto big = FakeServer::Start();
  ASSERT_TRUE(big.has_value());
  (*big)->SetInfoz(std::string(4096, 'x'));

  struct Case {
    std::string name;
    std::function<base::Status()> call;
    int want_code;
  };
  auto plain = *New(plain_->Address(), "tok", {WithInsecure(true)});
  auto unreachable = *New(down_addr, "tok", {WithInsecure(true)});
  auto wrong_ca = *New(tls_->Address(), "tok", {WithCAContent(other_->ca_pem)});
  auto plaintext_to_tls = *New(tls_->Address(), "tok", {WithInsecure(true)});
  auto system_roots_only = *New(tls_->Address(), "tok");
  auto small = *New((*big)->Address(), "tok", {WithInsecure(true), WithMaxRecvMsgSize(1024)});
  std::vector<Case> cases = {
      {"server down", [&]() -> base::Status { return Drop(Infoz(*unreachable)); }, 14},
      {"wrong authority", [&]() -> base::Status { return Drop(Infoz(*wrong_ca)); }, 14},
      {"plaintext to a TLS server",
       [&]() -> base::Status { return Drop(Infoz(*plaintext_to_tls)); }, 14},
      {"authority outside the system store",
       [&]() -> base::Status { return Drop(Infoz(*system_roots_only)); }, 14},
      {"over the receive limit", [&]() -> base::Status { return Drop(Infoz(*small)); }, 8},
      {"deadline",
       [&]() -> base::Status {
         return Drop(plain->Call(&pb::StatusService::Stub::Statusz, pb::StatuszRequest{},
                                 CallContext::WithTimeout(std::chrono::milliseconds(200))));
       },
       4},
  };
  for (auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    base::Status st = c.call();
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(st.has_value()) << c.name;
    const base::RpcStatus* rpc = base::RpcStatusOf(st.error());
    ASSERT_NE(rpc, nullptr) << c.name << ": " << st.error().Message();
    EXPECT_EQ(rpc->code, c.want_code) << c.name << ": " << st.error().Message();
    EXPECT_NE(base::As<StackTrace>(st.error()), nullptr) << c.name;
    EXPECT_LT(took, std::chrono::seconds(10)) << c.name;
  }

  auto cur = plain->Call(&pb::ContextService::Stub::Current, pb::ContextServiceCurrentRequest{});
  ASSERT_FALSE(cur.has_value());
  EXPECT_TRUE(api::IsUserNotMemberOfOrgErrorNotInOrg(cur.error()));
  EXPECT_EQ(cur.error().Message(), "rpc error: code = PermissionDenied desc = not in org");
  // Wrapping again keeps the one stack.
  base::Error again = WithStack(cur.error());
  EXPECT_TRUE(again.SameAs(cur.error()));
}

TEST_F(ConnectionTest, TokenProviderFailureFailsOnlyThatCall) {
  int n = 0;
  TokenProvider flaky = [&](const CallContext&) -> base::Result<std::string> {
    if (n++ == 0) return base::Fail("vault sealed");
    return "ok";
  };
  auto conn = *New(plain_->Address(), "", {WithInsecure(true), WithTokenProvider(flaky)});
  auto r = Infoz(*conn);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "getting auth token: vault sealed");
  EXPECT_TRUE(plain_->Calls(fakecp::kInfoz).empty());
  ASSERT_TRUE(Infoz(*conn).has_value());
  EXPECT_EQ(plain_->Calls(fakecp::kInfoz).at(0).Header(kAuthorizationHeader), "Bearer ok");
}

TEST_F(ConnectionTest, ReceiveLimit) {
  struct Case {
    int64_t set;
    int64_t want;
  } cases[] = {{0, 33554432}, {-5, 33554432}, {1, 1}, {1 << 20, 1 << 20}};
  for (const auto& c : cases) {
    auto conn = New(plain_->Address(), "", {WithInsecure(true), WithMaxRecvMsgSize(c.set)});
    ASSERT_TRUE(conn.has_value());
    EXPECT_EQ((*conn)->MaxRecvMsgSize(), c.want) << c.set;
  }
  auto none = New(plain_->Address(), "", {WithInsecure(true)});
  EXPECT_EQ((*none)->MaxRecvMsgSize(), kDefaultMaxRecvMsgSize);
}

TEST_F(ConnectionTest, ClosedConnectionRefusesCalls) {
  auto conn = *New(plain_->Address(), "", {WithInsecure(true)});
  ASSERT_TRUE(conn->Close().has_value());
  ASSERT_TRUE(conn->Close().has_value());
  EXPECT_FALSE(Infoz(*conn).has_value());
}

TEST_F(ConnectionTest, CertificateSettingIsFileOrInline) {
  auto file = dir_->path() / "pki" / "ca.pem";
  struct Case {
    std::string value;
    std::string want_file, want_content;
  } cases[] = {
      {"", "", ""},
      {file.string(), file.string(), ""},
      {"/no/such/file.pem", "", "/no/such/file.pem"},
      {"-----BEGIN CERTIFICATE-----", "", "-----BEGIN CERTIFICATE-----"},
  };
  for (const auto& c : cases) {
    ConnectionOptions o;
    for (auto& opt : CAOption(c.value)) opt(o);
    EXPECT_EQ(o.ca_file, c.want_file) << c.value;
    EXPECT_EQ(o.ca_content, c.want_content) << c.value;
  }
}

TEST_F(ConnectionTest, UnsendableMetadataFailsTheCall) {
  struct Case {
    std::string token, org;
  } cases[] = {{"tok\n", ""}, {"tok", "acmé"}, {"t\x01k", "acme"}};
  for (const auto& c : cases) {
    auto conn = *New(plain_->Address(), c.token, {WithInsecure(true), WithOrgName(c.org)});
    auto r = Infoz(*conn);
    ASSERT_FALSE(r.has_value()) << c.token;
    EXPECT_NE(r.error().Message().find("only printable ASCII"), std::string::npos);
  }
  EXPECT_TRUE(plain_->Calls().empty());
}

}  // namespace
}  // namespace qb::frame
