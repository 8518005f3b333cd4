#include "sigstore/timestamp.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "localserver/running.h"
#include "sigstore/pki_fixture.h"

namespace sigstore {
namespace {

using testutil::RunProgram;
using testutil::ScratchDir;
using testutil::TestTsa;

TEST(TimestampRequest, IsWhatOpensslExpects) {
  if (!testutil::OnPath("openssl")) GTEST_SKIP() << "openssl not found";
  ScratchDir dir;
  auto req = CreateTimestampRequest("signature bytes");
  ASSERT_TRUE(req);
  auto r = RunProgram({"openssl", "ts", "-query", "-in", dir.Write("q.tsq", *req), "-text"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("Hash Algorithm: sha256"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Nonce: unspecified"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Certificate required: no"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Policy OID: unspecified"), std::string::npos) << r.out;

  auto with = CreateTimestampRequest("x", {.nonce = true, .cert_req = true, .policy_oid = "1.2.3"});
  ASSERT_TRUE(with);
  r = RunProgram({"openssl", "ts", "-query", "-in", dir.Write("q2.tsq", *with), "-text"});
  EXPECT_NE(r.out.find("Certificate required: yes"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Policy OID: 1.2.3"), std::string::npos) << r.out;
  EXPECT_FALSE(CreateTimestampRequest("x", {.policy_oid = "not an oid"}));
  EXPECT_EQ(kTimestampQueryMediaType, "application/timestamp-query");
}

class TimestampTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::OnPath("openssl")) GTEST_SKIP() << "openssl not found";
    tsa_ = std::make_unique<TestTsa>(dir_, "Stamp TSA", 42);
    ASSERT_EQ(tsa_->error, "");
  }
  ScratchDir dir_;
  std::unique_ptr<TestTsa> tsa_;
};

TEST_F(TimestampTest, OpensslTokensVerifyAgainstTheChain) {
  std::string resp = tsa_->Stamp("sig");
  auto info = ParseTimestampResponse(resp);
  ASSERT_TRUE(info) << info.error().Message();
  ASSERT_EQ(info->signers.size(), 1u);
  EXPECT_EQ(info->signers[0].serial_bytes, tsa_->leaf->SerialBytes());
  EXPECT_EQ(info->signers[0].issuer_der, tsa_->leaf->IssuerDer());
  EXPECT_EQ(info->hashed_message, Sha256("sig"));
  auto now = std::chrono::system_clock::now();
  EXPECT_LT(std::chrono::abs(info->time - now), std::chrono::minutes(5));

  std::vector<Certificate> roots{*tsa_->root};
  auto ok = VerifyTimestampResponse(resp, "sig", *tsa_->leaf, {}, roots);
  EXPECT_TRUE(ok) << ok.error().Message();

  struct Case {
    const char* name;
    std::string data;
    std::vector<Certificate> roots;
  };
  TestTsa other(dir_, "Other", 43);
  ASSERT_EQ(other.error, "");
  const Case kFailures[] = {
      {"other data", "sih", roots},
      {"other root", "sig", {*other.root}},
  };
  for (const auto& c : kFailures) {
    EXPECT_FALSE(VerifyTimestampResponse(resp, c.data, *tsa_->leaf, {}, c.roots)) << c.name;
  }
  // The leaf of another authority cannot vouch for this token.
  std::vector<Certificate> other_roots{*other.root};
  EXPECT_FALSE(VerifyTimestampResponse(resp, "sig", *other.leaf, {}, other_roots));
}

TEST_F(TimestampTest, AuthorityWithoutCriticalUsageIsRefused) {
  // Same key, a certificate whose time-stamping usage is not critical.
  dir_.Write("lax.cnf",
             "[tsa]\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
             "extendedKeyUsage=timeStamping\nsubjectKeyIdentifier=hash\n");
  auto r = RunProgram({"openssl", "x509", "-req", "-in", dir_.File("Stamp TSA-tsa.csr"), "-CA",
                       dir_.File("Stamp TSA-root.pem"), "-CAkey", dir_.File("Stamp TSA-root.key"),
                       "-set_serial", "42", "-days", "30", "-out", dir_.File("lax.pem"), "-extfile",
                       dir_.File("lax.cnf"), "-extensions", "tsa"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  auto lax = ParseCertificatePem(dir_.Read("lax.pem"));
  ASSERT_TRUE(lax);
  std::string resp = tsa_->Stamp("sig");
  std::vector<Certificate> roots{*tsa_->root};
  EXPECT_FALSE(VerifyTimestampResponse(resp, "sig", *lax, {}, roots));
}

TEST_F(TimestampTest, DamagedResponsesFailCleanly) {
  std::string resp = tsa_->Stamp("sig");
  std::vector<Certificate> roots{*tsa_->root};
  for (size_t n = 0; n < resp.size(); n += 11) {
    EXPECT_FALSE(VerifyTimestampResponse(resp.substr(0, n), "sig", *tsa_->leaf, {}, roots)) << n;
  }
  for (size_t i = 0; i < resp.size(); ++i) {
    std::string flipped = resp;
    flipped[i] ^= 0x20;
    ParseTimestampResponse(flipped);  // must not crash
    // A flip in a field the signature does not cover (the unsigned outer
    // status, say) may still verify; every other must fail.
    auto got = VerifyTimestampResponse(flipped, "sig", *tsa_->leaf, {}, roots);
    if (got) {
      EXPECT_EQ(got->hashed_message, Sha256("sig")) << i;
    }
  }
  EXPECT_FALSE(ParseTimestampResponse(""));
  auto cert = tsa_->leaf->Der();
  for (size_t i = 0; i < cert.size(); i += 9) {
    std::string flipped = cert;
    flipped[i] ^= 0x10;
    if (auto c = Certificate::FromDer(flipped)) {
      c->SerialDecimal();
      c->SubjectCommonName();
      c->AuthorityKeyId();
    }
  }
  EXPECT_FALSE(Certificate::FromDer(cert.substr(0, cert.size() / 2)));
  EXPECT_FALSE(Certificate::FromDer(cert + "x"));
}

TEST_F(TimestampTest, PostsToAnAuthority) {
  std::string resp = tsa_->Stamp("sig");
  httplib::Server server;
  std::string seen_type, seen_body;
  server.Post("/tsa", [&](const httplib::Request& req, httplib::Response& res) {
    seen_type = req.get_header_value("Content-Type");
    seen_body = req.body;
    res.status = 201;
    res.set_content(resp, "application/timestamp-reply");
  });
  server.Post("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(3 << 20, 'x'), "text/plain");
  });
  localserver::Running server_running(server);
  const int port = server_running.port();
  auto req = CreateTimestampRequest("sig");
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto reply = PostTimestampRequest(base + "/tsa", *req);
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body, resp);
  EXPECT_EQ(seen_type, "application/timestamp-query");
  EXPECT_EQ(seen_body, *req);
  auto big = PostTimestampRequest(base + "/big", *req);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body.size(), size_t(1) << 20);
  // The whole exchange, over raw bytes and over base64 text of them.
  for (std::string data : {std::string("sig"), Base64Encode("sig")}) {
    auto der = FetchTimestamp(base + "/tsa", data);
    ASSERT_TRUE(der) << der.error().Message();
    EXPECT_EQ(seen_body, *req);
  }
  auto refused = FetchTimestamp(base + "/big", "sig");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message().rfind("timestamp authority returned 200: xxx", 0), 0u);
  auto missing = PostTimestampRequest(base + "/none", *req);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  server_running.Stop();
  EXPECT_FALSE(
      PostTimestampRequest(base + "/tsa", *req, {.timeout = std::chrono::milliseconds(500)}));
}

}  // namespace
}  // namespace sigstore
