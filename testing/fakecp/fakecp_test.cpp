// The fake's own scripting: faults that wear off, handlers, token shapes.
#include "fakecp/fakecp.h"

#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include "controlplane/v1/status.grpc.pb.h"

namespace qb::fakecp {
namespace {

namespace pb = controlplane::v1;

// Each call opens its own insecure channel, so the probes share no connection object. The x-probe
// header is there for the scripted handler below, which echoes it to show that request metadata is
// recorded.
grpc::Status Infoz(const std::string& addr, pb::InfozResponse* resp) {
  auto stub =
      pb::StatusService::NewStub(grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.AddMetadata("x-probe", "1");
  return stub->Infoz(&ctx, pb::InfozRequest{}, resp);
}

// Decodes the middle segment of a JWT from unpadded base64url, six bits a character, emitting a
// byte whenever eight are held. For "ey", 30 and 50 give 30*64+50 = 1970 in 12 bits; 1970 >> 4 is
// 123, the character '{', and 4 bits stay for the next round. Bits left over at the end are
// dropped.
std::string ClaimsOf(const std::string& jwt) {
  auto a = jwt.find('.'), b = jwt.rfind('.');
  std::string part = jwt.substr(a + 1, b - a - 1);
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : part) {
    const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    acc = (acc << 6) | static_cast<uint32_t>(std::strchr(tbl, c) - tbl);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

TEST(FakeServer, FaultsWearOffAndHandlersAnswer) {
  auto fake = FakeServer::Start();
  ASSERT_TRUE(fake.has_value());
  (*fake)->SetInfoz("1.0");
  (*fake)->SetFault(kInfoz,
                    {.code = grpc::StatusCode::UNAVAILABLE, .message = "later", .times = 2});
  pb::InfozResponse resp;
  EXPECT_EQ(Infoz((*fake)->Address(), &resp).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(Infoz((*fake)->Address(), &resp).error_code(), grpc::StatusCode::UNAVAILABLE);
  // The fault was set for two calls and both are spent, so the third reaches the SetInfoz answer.
  ASSERT_TRUE(Infoz((*fake)->Address(), &resp).ok());
  EXPECT_EQ(resp.version(), "1.0");

  (*fake)->SetHandler(kInfoz, [](const RecordedCall& call, std::string* out) {
    pb::InfozResponse r;
    r.set_version("from " + call.Header("x-probe"));
    *out = r.SerializeAsString();
    return grpc::Status::OK;
  });
  ASSERT_TRUE(Infoz((*fake)->Address(), &resp).ok());
  EXPECT_EQ(resp.version(), "from 1");
  // Refused calls are recorded too: two faults, one plain answer and one from the handler.
  EXPECT_EQ((*fake)->Calls(kInfoz).size(), 4u);
  EXPECT_EQ((*fake)->Calls().size(), 4u);
}

TEST(Tokens, ClaimsOfEachKind) {
  struct Case {
    std::string token, want_claims;
  } cases[] = {
      {MintUserToken("u-9"), R"({"aud":"user-auth.quillbeam","exp":4102444800,"user_id":"u-9"})"},
      {MintAPIToken("t-1", "o-1", "acme", "ci"),
       R"({"aud":["api-token-auth.quillbeam"],"jti":"t-1","org_id":"o-1","org_name":"acme","token_name":"ci"})"},
      {MintFederatedToken("https://issuer", "repo:x"),
       R"({"aud":"quillbeam","iss":"https://issuer","sub":"repo:x"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::count(c.token.begin(), c.token.end(), '.'), 2);
    // Both sides are parsed before comparing, so the order of keys in a token does not matter.
    EXPECT_EQ(nlohmann::json::parse(ClaimsOf(c.token)), nlohmann::json::parse(c.want_claims));
  }
}

}  // namespace
}  // namespace qb::fakecp
