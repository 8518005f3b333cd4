/*
 * Runs the client against a fake HTTP server inside the test process and checks both sides: the
 * requests it sent (offsets, query text, bodies, token) and the records or error text it returned.
 * Handlers are registered before a client calls, and the requests the server recorded are read
 * back afterwards. The fixture's sleeper records the waits between retries, so a test can compare
 * them with the expected series. The last two tests need no server, since they call the scope
 * filter and the decoder directly.
 */
#include "converters/salt/client.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "converters/fake_server_test.h"

namespace salt = qb::converters::salt;
using qb::converters::testing::FakeAPI;
using qb::converters::testing::RecordingSleeper;

namespace {

// Clients made through NewClient report their waits to the one sleeper_, so a test that runs
// several clients must clear it in between if it compares waits per client.
class SaltClient : public ::testing::Test {
 protected:
  // Proxy settings inherited from the environment could send requests meant for the local server
  // elsewhere.
  void SetUp() override { qb::converters::testing::ClearProxyEnv(); }
  // The sleeper goes to the front of the list, so the options a test passes come after it.
  salt::Client NewClient(const std::string& url, std::vector<salt::ClientOption> extra = {}) {
    extra.insert(extra.begin(), salt::WithSleeper(sleeper_.Fn()));
    return salt::Client(url, "tok", std::move(extra));
  }
  RecordingSleeper sleeper_;
};

// The end offset is passed apart from the items, so a case can send one that does not match the
// number of records.
nlohmann::json Page(nlohmann::json items, int start, int end) {
  return {{"response", std::move(items)}, {"startOffset", start}, {"endOffset", end}};
}

// Identifiers continue from `from`: Endpoints(100, 5) gives e100 to e104. Pages of one list must
// not repeat them, as a page without a new record ends the list.
nlohmann::json Endpoints(int from, int count) {
  nlohmann::json items = nlohmann::json::array();
  for (int i = 0; i < count; ++i) items.push_back({{"id", fmt::format("e{}", from + i)}});
  return items;
}

// The list of offsets asked for is the real check: it shows where the client went next and where
// it stopped, which the number of records alone would not.
TEST_F(SaltClient, OffsetPaging) {
  struct Case {
    const char* name;
    // Answer to each offset asked for.
    std::function<nlohmann::json(int offset)> answer;
    // In the order of the requests; one request too many or too few fails the case.
    std::vector<std::string> offsets;
    size_t items;
  };
  // In the second case 100 records come with end offset 0, so the next offset is 0 + 100, and the
  // 5 records ending at 105 finish the list. In the third, 10 records are a short page, but the
  // end offset 250 lies ahead, so 250 is asked for and its empty answer ends the list.
  const Case kCases[] = {
      {"short page at its end offset",
       [](int) { return Page(Endpoints(0, 40), 0, 40); },
       {"0"},
       40},
      {"full page with end offset 0 moves on by 100",
       [](int off) {
         return off == 0 ? Page(Endpoints(0, 100), 0, 0) : Page(Endpoints(100, 5), 100, 105);
       },
       {"0", "100"},
       105},
      {"end offset ahead is followed",
       [](int off) {
         return off == 0 ? Page(Endpoints(0, 10), 0, 250) : Page(nlohmann::json::array(), 0, 0);
       },
       {"0", "250"},
       10},
      {"empty first page", [](int) { return Page(nlohmann::json::array(), 0, 0); }, {"0"}, 0},
  };
  for (const Case& c : kCases) {
    FakeAPI api;
    api.Handle("/v1/unified-inventory/endpoints",
               [&](const httplib::Request& req, httplib::Response& res) {
                 res.set_content(c.answer(std::stoi(req.get_param_value("offset"))).dump(),
                                 "application/json");
               });
    // The slashes at the end of the base URL must not reach the request: the path is compared
    // below without them.
    auto got = NewClient(api.URL() + "//").FetchEndpoints({}, "", "", "");
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->size(), c.items) << c.name;
    std::vector<std::string> offsets;
    for (const auto& r : api.Requests()) {
      EXPECT_EQ(r.path, "/v1/unified-inventory/endpoints");
      EXPECT_EQ(r.authorization, "Bearer tok");
      offsets.push_back(r.params.find("offset")->second);
    }
    EXPECT_EQ(offsets, c.offsets) << c.name;
  }
}

// `shared` comes back for both labels with different hosts. The merged list holds it once, at the
// place and with the host of the first label's answer.
TEST_F(SaltClient, LabelsMergeByIdentifierInFirstSeenOrder) {
  FakeAPI api;
  api.Handle("/v1/unified-inventory/endpoints", [](const httplib::Request& req,
                                                   httplib::Response& res) {
    // Two records with end offset 2 make a complete list, so one request is enough for a label.
    nlohmann::json items = req.get_param_value("label") == "prod"
                               ? nlohmann::json{{{"id", "a"}}, {{"id", "shared"}, {"host", "prod"}}}
                               : nlohmann::json{{{"id", "shared"}, {"host", "api"}}, {{"id", "b"}}};
    res.set_content(Page(items, 0, 2).dump(), "application/json");
  });
  // The same identifier twice within one page shows whether a single label goes through the merge.
  api.Handle("/v1/apigovern/posture/gaps", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(Page({{{"postureGapId", "g"}}, {{"postureGapId", "g"}}}, 0, 2).dump(),
                    "application/json");
  });
  auto c = NewClient(api.URL());
  auto got = c.FetchEndpoints({"prod", "api"}, "h.*", "Surface Traffic", "sensor");
  ASSERT_TRUE(got);
  std::vector<std::string> ids;
  for (const auto& e : *got) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "shared", "b"}));
  EXPECT_EQ((*got)[1].host, "prod");
  // One label: nothing is de-duplicated.
  auto gaps = c.FetchPostureGaps({"prod"}, {}, {});
  ASSERT_TRUE(gaps);
  EXPECT_EQ(gaps->size(), 2u);
  // Without labels the request still goes out, with no label parameter at all, as the last query
  // below shows.
  auto none = c.FetchPostureGaps({}, {}, {});
  ASSERT_TRUE(none);
  auto reqs = api.Requests();
  // Compared as encoded text with the parameters sorted by name: `*` is sent as %2A and the space
  // in the source type as `+`.
  EXPECT_EQ(reqs[0].query,
            "host=h.%2A&label=prod&limit=100&offset=0&source=sensor&sourceType=Surface+Traffic");
  EXPECT_EQ(reqs.back().query, "limit=100&offset=0");
}

// These attacker records carry no identifier of their own, so duplicates are found by a key made
// from their fields. One status keeps the 3 records as sent; two statuses bring 6, which merge
// into 2.
TEST_F(SaltClient, AttackersMergeOverStatusesByKey) {
  FakeAPI api;
  api.Handle("/v2/attackers", [](const httplib::Request& req, httplib::Response& res) {
    auto body = nlohmann::json::parse(req.body);
    EXPECT_EQ(req.get_header_value("Content-Type"), "application/json");
    nlohmann::json a = {{"api", {{"id", "api1"}}},
                        {"classificationLabels", {{{"classification", "bot"}, {"ranking", 1}}}},
                        {"timeDetected", "t1"}};
    // Differs from `a` in the detection time alone. If the key left that out, the merge would give
    // 1 record and not 2.
    nlohmann::json other = a;
    other["timeDetected"] = "t2";
    res.set_content(Page({a, a, other}, 0, 3).dump(), "application/json");
    EXPECT_EQ(body["limit"], 100);
  });
  auto c = NewClient(api.URL());
  auto one = c.FetchAttackers({"open"});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 3u);
  auto two = c.FetchAttackers({"open", "fixing"});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  auto reqs = api.Requests();
  // The exact text matters: an empty status list, tested below, must leave the field out and not
  // send it empty.
  EXPECT_EQ(reqs[0].body, R"({"limit":100,"offset":0,"status":"open"})");
  auto none = c.FetchAttackers({});
  ASSERT_TRUE(none);
  EXPECT_EQ(api.Requests().back().body, R"({"limit":100,"offset":0})");
}

// Covers three kinds of status. 429 is tried again after waits of 1, 2 and 4 before the error is
// returned. 201 fails at once although it is a 2xx, because 200 alone counts as success. 401 also
// fails at once, with a hint in place of the answer body.
TEST_F(SaltClient, RetriesAndErrors) {
  struct Case {
    int status;
    std::vector<int> waits;
    std::string error;
  };
  const Case kCases[] = {
      {429,
       {1, 2, 4},
       "fetching endpoints (offset 0): max retries exceeded: Salt Security API returned 429 for "
       "/v1/unified-inventory/endpoints: slow down"},
      {201,
       {},
       "fetching endpoints (offset 0): Salt Security API returned 201 for "
       "/v1/unified-inventory/endpoints: slow down"},
      {401,
       {},
       "fetching endpoints (offset 0): Salt Security API returned 401 Unauthorized for "
       "/v1/unified-inventory/endpoints\n  → Check that your API token is valid and has READ "
       "scope"},
  };
  for (const Case& c : kCases) {
    FakeAPI api;
    api.Handle("/v1/unified-inventory/endpoints",
               [&](const httplib::Request&, httplib::Response& res) {
                 res.status = c.status;
                 res.set_content("slow down", "text/plain");
               });
    // The fixture outlives the loop's cases; without this the 201 case would still see the waits
    // 1, 2, 4 of the 429 case.
    sleeper_.waits->clear();
    auto got = NewClient(api.URL()).FetchEndpoints({}, "", "", "");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
    EXPECT_EQ(*sleeper_.waits, c.waits);
  }
  // A label fetch failing names its label.
  FakeAPI api;
  // No handler is registered, so the server answers 404. The error must name "a", the first of the
  // two labels.
  auto got = NewClient(api.URL()).FetchPostureGaps({"a", "b"}, {}, {});
  ASSERT_FALSE(got);
  // rfind with position 0 is a prefix test; what follows the status text is left open and printed
  // on failure.
  EXPECT_EQ(got.error().Message().rfind("fetching posture gaps for label \"a\": fetching posture "
                                        "gaps (offset 0): Salt Security API returned 404 Not Found",
                                        0),
            0u)
      << got.error().Message();
}

TEST_F(SaltClient, TransportFailuresAreRetried) {
  std::string url;
  {
    // The server is gone at the end of this block, which leaves a URL that nothing listens on, so
    // connecting fails.
    FakeAPI gone;
    url = gone.URL();
  }
  auto got = NewClient(url).FetchEndpoints({}, "", "", "");
  ASSERT_FALSE(got);
  // The cause after the path comes from the transport and can differ between systems, so the
  // comparison stops before it.
  EXPECT_EQ(got.error().Message().rfind("fetching endpoints (offset 0): max retries exceeded: "
                                        "executing request to /v1/unified-inventory/endpoints: ",
                                        0),
            0u)
      << got.error().Message();
  EXPECT_EQ(*sleeper_.waits, (std::vector<int>{1, 2, 4}));
}

// One server with a self-signed certificate is called three ways: refused by default, accepted in
// insecure mode, and accepted when its certificate is given as the CA file.
TEST_F(SaltClient, SelfSignedCertificate) {
  auto dir = base::TempDir::Create("qb-salt-tls");
  ASSERT_TRUE(dir);
  std::string cert = (dir->path() / "cert.pem").string(), key = (dir->path() / "key.pem").string();
  // -nodes leaves the key without a passphrase, so the server can load it unattended. The address
  // must be in subjectAltName, because the CA file case still checks the certificate against the
  // host.
  auto made = base::RunProcess(
      {.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert, "-days",
                "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}});
  // A missing or failing openssl skips the test, as it says nothing about the client.
  if (!made || made->exit_code != 0) GTEST_SKIP() << "openssl cannot make a certificate";
  FakeAPI api(cert, key);
  api.Handle("/v1/unified-inventory/endpoints",
             [](const httplib::Request&, httplib::Response& res) {
               res.set_content(Page(Endpoints(0, 1), 0, 1).dump(), "application/json");
             });
  // Unlike a refused connection, a refused certificate is not retried: the message has no "max
  // retries exceeded" and no wait is recorded.
  auto refused = NewClient(api.URL()).FetchEndpoints({}, "", "", "");
  ASSERT_FALSE(refused);
  const std::string& msg = refused.error().Message();
  EXPECT_EQ(
      msg.rfind(
          "fetching endpoints (offset 0): executing request to /v1/unified-inventory/endpoints: ",
          0),
      0u)
      << msg;
  EXPECT_NE(msg.find("\n  → Use --insecure to skip TLS verification, or check the API URL"),
            std::string::npos)
      << msg;
  EXPECT_TRUE(sleeper_.waits->empty());
  auto accepted = NewClient(api.URL(), {salt::WithInsecure()}).FetchEndpoints({}, "", "", "");
  ASSERT_TRUE(accepted) << accepted.error().Message();
  EXPECT_EQ(accepted->size(), 1u);
  // The same server trusted through its certificate needs no insecure mode.
  auto trusted = NewClient(api.URL(), {salt::WithCAFile(cert)}).FetchEndpoints({}, "", "", "");
  EXPECT_TRUE(trusted) << trusted.error().Message();
}

// The method matches in any case ("get" finds "GET"), while host and path must be equal byte for
// byte: "H" is not "h" and "/a/" is not "/a".
TEST(SaltScope, PostureGapsByEndpointKey) {
  std::vector<salt::Endpoint> eps(1);
  eps[0].host = "h";
  eps[0].api_path = "/a";
  eps[0].method = "GET";
  struct Case {
    const char* host;
    const char* path;
    const char* method;
    bool kept;
  };
  const Case kCases[] = {
      {"h", "/a", "get", true},  {"h", "/a", "GET", true},   {"h", "/a/", "GET", false},
      {"H", "/a", "GET", false}, {"h", "/a", "POST", false},
  };
  for (const Case& c : kCases) {
    salt::PostureGap g;
    g.host = c.host;
    g.endpoint_path = c.path;
    g.method = c.method;
    EXPECT_EQ(salt::FilterPostureGapsByEndpointScope({g}, eps).size(), c.kept ? 1u : 0u)
        << c.host << c.path << c.method;
  }
}

// Keys are found whatever their case, as "Response", "ID" and "ENDOFFSET" show.
TEST(SaltDecode, LenientKeysAndRawValues) {
  auto got = salt::DecodeEndpoints(
      R"({"Response":[{"ID":"e","riskScore":1.50,"isSensitive":null,"traffic1D":{"a":[1.0,2]},"labels":null}],"startOffset":0,"ENDOFFSET":1})");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->items.size(), 1u);
  const auto& e = got->items[0];
  EXPECT_EQ(e.id, "e");
  EXPECT_EQ(got->end_offset, 1);
  ASSERT_TRUE(e.risk_score);
  // A null that was sent is kept as a present value, so it can be told from a key that was absent,
  // like internetFacing here. For labels, null counts as absent.
  ASSERT_TRUE(e.is_sensitive);
  EXPECT_TRUE(e.is_sensitive->is_null());
  EXPECT_FALSE(e.internet_facing);
  EXPECT_FALSE(e.labels);
  // The first four have a wrong type: an object for the list, a number for the identifier, text
  // for an offset, a number for a label. The last is not JSON.
  for (const char* bad : {R"({"response":{}})", R"({"response":[{"id":1}]})",
                          R"({"endOffset":"x"})", R"({"response":[{"labels":[3]}]})", "nope"})
    EXPECT_FALSE(salt::DecodeEndpoints(bad)) << bad;
}

}  // namespace
