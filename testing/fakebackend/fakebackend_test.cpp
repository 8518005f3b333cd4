#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "backend/v1/status.pb.h"
#include "base/rpc_status.h"
#include "connect/unary.h"
#include "controlplane/v1/organization.pb.h"
#include "fakebackend/connect_server.h"
#include "fakebackend/status_fake.h"
#include "http/client.h"
#include "platformapi/status_client.h"

namespace qb::fakebackend {
namespace {

namespace pb = backend::v1;

// The fake control plane's model with the organisation "acme" and its
// owner "u-1"; callers are checked.
std::shared_ptr<Model> SeededModel() {
  auto cp = std::make_shared<fakecp::Model>();
  auto now = fakecp::Clock::now();
  fakecp::FakeOrg org;
  org.item.set_id("org-acme");
  org.item.set_name("acme");
  cp->orgs.push_back(org);
  fakecp::FakeOrg other;
  other.item.set_id("org-other");
  other.item.set_name("other");
  cp->orgs.push_back(other);
  cp->users.push_back({"u-1", "ada@example.com", "Ada", "", now});
  cp->memberships.push_back(
      {"m-1", "org-acme", "u-1", controlplane::v1::MEMBERSHIP_ROLE_ORG_OWNER, true, now, now});
  cp->enforce = true;
  return std::make_shared<Model>(cp);
}

connectproto::ClientOption Identity(std::string token, std::string org) {
  return connectproto::WithInterceptor(
      [token, org](const google::protobuf::MethodDescriptor*, http::Headers& h) -> base::Status {
        if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
        if (!org.empty()) h.emplace_back("Quillbeam-Organization", org);
        return {};
      });
}

int CodeOf(const base::Error& err) {
  const base::RpcStatus* s = base::RpcStatusOf(err);
  return s ? s->code : -1;
}

TEST(FakeBackend, StatusServiceChecksRequestsAndCallers) {
  auto model = SeededModel();
  auto srv = ConnectServer::Start();
  ASSERT_TRUE(srv) << srv.error().Message();
  InstallStatus(**srv, model, {.version = "9.9.9"});
  connectproto::HttpClient http({.use_proxy_env = false});
  auto base = base::Context::Background();

  auto open = platformapi::NewStatusServiceClient(http, (*srv)->URL());
  auto info = open->Infoz(base, {});
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->version(), "9.9.9");
  EXPECT_TRUE(open->Statusz(base, {}));

  pb::StatusServiceListIncidentsRequest good;
  good.mutable_pagination()->set_page(1);
  good.mutable_pagination()->set_page_size(10);
  pb::StatusServiceListIncidentsRequest page0 = good;
  page0.mutable_pagination()->set_page(0);
  pb::StatusServiceListIncidentsRequest bad_filter = good;
  bad_filter.mutable_filters()->set_resource_id("");

  std::string login = fakecp::MintUserToken("u-1");
  struct Case {
    std::string name;
    std::string token, org;
    const pb::StatusServiceListIncidentsRequest* req;
    int code;
  };
  const Case kCases[] = {
      {"member", login, "acme", &good, 0},
      {"page 0", login, "acme", &page0, 3},
      {"page 0 without a token", "", "", &page0, 3},
      {"resource id set but empty", login, "acme", &bad_filter, 3},
      {"no token", "", "acme", &good, 16},
      {"another organisation", login, "other", &good, 7},
  };
  for (const auto& c : kCases) {
    auto client =
        platformapi::NewStatusServiceClient(http, (*srv)->URL(), {Identity(c.token, c.org)});
    auto r = client->ListIncidents(base, *c.req);
    if (c.code == 0) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(r->pagination().page(), 1);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(CodeOf(r.error()), c.code) << c.name << ": " << r.error().Message();
    }
  }
  auto calls = (*srv)->CallsOf(kListIncidents);
  ASSERT_EQ(calls.size(), std::size(kCases));
  EXPECT_EQ(calls[1].code, 3);
  // Open procedures carry no credentials from a client made without options.
  for (const auto& c : (*srv)->CallsOf(kInfoz)) EXPECT_FALSE(c.call.HasHeader("authorization"));
}

TEST(FakeBackend, ProtocolEdges) {
  auto srv = ConnectServer::Start();
  ASSERT_TRUE(srv) << srv.error().Message();
  InstallStatus(**srv, std::make_shared<Model>());
  auto base = base::Context::Background();
  struct Case {
    std::string name, path, content_type, body;
    int status;
  };
  const Case kCases[] = {
      {"text/plain", kInfoz, "text/plain", "{}", 415},
      {"unknown service", "/backend.v1.NoService/Infoz", "application/json", "{}", 404},
      {"unknown method", "/backend.v1.StatusService/Nope", "application/json", "{}", 404},
      {"other package", "/controlplane.v1.StatusService/Infoz", "application/json", "{}", 404},
      {"json", kInfoz, "application/json", "{}", 200},
      {"json with charset", kInfoz, "application/json; charset=utf-8", "{}", 200},
      {"strict json", kInfoz, "application/json", R"({"nope":1})", 400},
      {"bad proto", kInfoz, "application/proto", "\xff\xff", 400},
      {"no handler", "/backend.v1.StatusService/ListIncidents", "application/json",
       R"({"pagination":{"page":1,"pageSize":1}})", 200},
  };
  for (const auto& c : kCases) {
    auto r = http::Fetch(base,
                         {.method = "POST",
                          .url = (*srv)->URL() + c.path,
                          .headers = {{"Content-Type", c.content_type}},
                          .body = c.body,
                          .has_body = true},
                         {.proxy = http::Proxy::kNone});
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
  }

  // Compressed once when asked, in either codec and on errors too.
  for (const char* type : {"application/json", "application/proto"})
    for (const char* body : {"", "\xff"}) {
      auto r = http::Fetch(base,
                           {.method = "POST",
                            .url = (*srv)->URL() + kInfoz,
                            .headers = {{"Content-Type", type}, {"Accept-Encoding", "gzip"}},
                            .body = body,
                            .has_body = true},
                           {.proxy = http::Proxy::kNone});
      ASSERT_TRUE(r);
      EXPECT_EQ(r->HeaderValues("content-encoding").size(), r->body.empty() ? 0u : 1u)
          << type << " " << r->status;
    }

  // Scripted answers, faults and delays per procedure; gzip when asked.
  connectproto::HttpClient http({.use_proxy_env = false});
  auto client = platformapi::NewStatusServiceClient(
      http, (*srv)->URL() + "/", {connectproto::WithCodec(connectproto::Codec::kJson)});
  (*srv)->SetFault(kInfoz, 14, "down for maintenance");
  auto r = client->Infoz(base, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unavailable: down for maintenance");
  (*srv)->SetFault(kInfoz, 0, "");
  (*srv)->SetDelay(kStatusz, std::chrono::milliseconds(500));
  auto slow = client->Statusz(base.WithTimeout(std::chrono::milliseconds(100)), {});
  ASSERT_FALSE(slow);
  EXPECT_EQ(CodeOf(slow.error()), 4);
  EXPECT_TRUE(client->Infoz(base, {}));
}

TEST(FakeBackend, InfozWireForms) {
  pb::InfozResponse info;
  info.set_version("1.2.3");
  info.set_commit("abc");
  info.set_chart_version("4.5.6");
  info.set_backend_db_ok(true);
  info.set_quillbeam_db_ok(true);
  info.set_emails_enabled(true);
  info.set_saml_enabled(true);
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(info, &json).ok());
  auto parsed = nlohmann::json::parse(json);
  std::set<std::string> keys;
  for (const auto& [k, v] : parsed.items()) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"version", "commit", "chartVersion", "backend_db_ok",
                                         "quillbeam_db_ok", "emails_enabled", "saml_enabled"}));
  pb::InfozResponse back;
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(json, &back).ok());
  EXPECT_EQ(back.SerializeAsString(), info.SerializeAsString());
  pb::InfozResponse only;
  only.set_backend_db_ok(true);
  EXPECT_EQ(only.SerializeAsString(), std::string("\x10\x01", 2));
  only.Clear();
  only.set_commit("c");
  EXPECT_EQ(only.SerializeAsString(), std::string("\x2a\x01"
                                                  "c",
                                                  3));
  EXPECT_EQ(pb::InfozResponse().SerializeAsString(), "");
}

}  // namespace
}  // namespace qb::fakebackend
