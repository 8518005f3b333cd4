/*
 * Runs both token clients against a fake issuer that each test starts for itself and that plays
 * the identity provider and GitHub's token endpoint. The GitHub tests build a client and then call
 * Token(), where the request, decoding, verification and claim checks take place; the GitLab tests
 * get their verdict from construction. Failures are matched by message text, whole or as a prefix,
 * and several GitHub ones by stage too, so rewording an error in the clients breaks these tests.
 */
#include "crafter/runners/oidc_clients.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "fakeoidc/issuer.h"

namespace qb::crafter::runners {
namespace {

using nlohmann::json;

// Shared by the fake endpoint, the fixture's environment and the leak checks, which search errors
// and log lines for exactly this text.
constexpr const char* kOidcRequestToken = "request-secret-1234";

// The logger's callback holds a pointer to this recorder, so the recorder must stay in place and
// outlive each client that was given the logger. Declare it before the client, as locals are
// destroyed in reverse order. The debug level lets the most detailed lines in as well.
struct OidcRecorder {
  std::vector<std::string> lines;
  base::Logger logger() {
    return base::Logger([this](base::Level, std::string_view l) { lines.emplace_back(l); }, false,
                        base::Level::kDebug);
  }
  bool Mentions(const std::string& s) const {
    for (const auto& l : lines) {
      if (l.find(s) != std::string::npos) return true;
    }
    return false;
  }
};

// Computed afresh at each call, because a deadline is an absolute moment and a shared constant
// would run out during a long test run.
Deadline OidcSoon() { return std::chrono::system_clock::now() + std::chrono::seconds(10); }

class GitHubTokenTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so tests may use issuer_ without a
  // null check.
  void SetUp() override {
    auto started = fakeoidc::Issuer::Start();
    ASSERT_TRUE(started) << started.error().Message();
    issuer_ = std::move(*started);
    issuer_->EnableGitHubTokenEndpoint(
        kOidcRequestToken, {{"job_workflow_ref", "o/r/.github/workflows/ci.yml@refs/heads/main"},
                            {"runner_environment", "github-hosted"}});
  }
  // The path is appended as is, so it may bring its own query string.
  std::map<std::string, std::string> Env(const std::string& path = "/token") {
    return {{"ACTIONS_ID_TOKEN_REQUEST_URL", issuer_->url() + path},
            {"ACTIONS_ID_TOKEN_REQUEST_TOKEN", kOidcRequestToken}};
  }
  // The issuer passed for verification is the fake's own address; a token naming another issuer
  // must therefore be refused.
  base::Result<std::unique_ptr<GitHubOIDCClient>> Client(std::map<std::string, std::string> env,
                                                         std::vector<GitHubOIDCOption> opts,
                                                         const base::Logger& logger = {}) {
    return GitHubOIDCClient::New(logger, MapEnv(std::move(env)), issuer_->url(), opts);
  }
  std::unique_ptr<fakeoidc::Issuer> issuer_;
};

TEST_F(GitHubTokenTest, ConstructionNeedsBothVariables) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string error;
    const base::Error* stage;
  } cases[] = {
      {"no url",
       {{"ACTIONS_ID_TOKEN_REQUEST_TOKEN", "x"}},
       "url: ACTIONS_ID_TOKEN_REQUEST_URL environment variable not set; does your workflow have "
       "`id-token: write` scope?",
       &ErrStageURL()},
      {"no token",
       {{"ACTIONS_ID_TOKEN_REQUEST_URL", "https://t.example/token"}},
       "token: ACTIONS_ID_TOKEN_REQUEST_TOKEN environment variable not set; does your workflow "
       "have `id-token: write` scope?",
       &ErrStageToken()},
      {"bad url",
       {{"ACTIONS_ID_TOKEN_REQUEST_URL", "not a url"}, {"ACTIONS_ID_TOKEN_REQUEST_TOKEN", "x"}},
       "url: invalid request URL \"not a url\": ",
       &ErrStageURL()},
  };
  for (const auto& c : cases) {
    auto client = Client(c.env, {});
    ASSERT_FALSE(client) << c.name;
    // A prefix match, because the "bad url" message goes on with the parser's own reason. The
    // streamed text is evaluated only when the check fails.
    EXPECT_TRUE(client.error().Message().starts_with(c.error))
        << c.name << ": " << client.error().Message();
    EXPECT_TRUE(base::Is(client.error(), *c.stage)) << c.name;
  }
}

TEST_F(GitHubTokenTest, RequestQueryAndCache) {
  auto client = Client(Env("/token?api-version=2.0"), {WithAudience({"quillbeam"})});
  ASSERT_TRUE(client) << client.error().Message();
  auto token = (*client)->Token(OidcSoon());
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(token->runner_environment, "github-hosted");
  EXPECT_EQ(token->job_workflow_ref, "o/r/.github/workflows/ci.yml@refs/heads/main");
  EXPECT_EQ(token->raw_token.substr(0, 3), "eyJ");
  // The server records requests to other paths as well, so the token request is picked out by its
  // path.
  auto seen = issuer_->server().requests();
  std::string query;
  for (const auto& r : seen) {
    if (r.path == "/token") query = r.raw_query;
  }
  // The audience joins the query already in the URL with "&"; api-version must survive.
  EXPECT_EQ(query, "api-version=2.0&audience=quillbeam");

  // The second call must be answered from the cache, which leaves the endpoint's count at 1.
  ASSERT_TRUE((*client)->Token(OidcSoon()));
  EXPECT_EQ(issuer_->token_requests(), 1);
}

TEST_F(GitHubTokenTest, EmptyAudienceAsksForNobody) {
  auto client = Client(Env(), {});
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Token(OidcSoon()));
  // Taking front() also pins the order: the token request is the first one the server sees, before
  // anything fetched for verification.
  EXPECT_EQ(issuer_->server().requests().front().raw_query, "audience=nobody");
}

TEST_F(GitHubTokenTest, AudienceAndClaimRules) {
  const std::string owner = "https://github.com/owner";
  struct Case {
    const char* name;
    // Two strings in braces become a JSON array; nlohmann builds an object only when each element
    // is itself a pair that starts with a string.
    json token_audience;  // what the service puts in the token
    json claims;
    std::string error;  // empty: accepted
  } cases[] = {
      {"exact audience", "quillbeam", {}, ""},
      {"audience with another value",
       {"quillbeam", "x"},
       {},
       "error verifying token: verify: audience not equal [\"quillbeam\"] != [\"quillbeam\" \"x\"] "
       "and none of the actors [\"https://github.com/actor\" \"https://github.com/owner\"] match "
       "the audience"},
      {"the owner's actor address", owner, {}, ""},
      {"empty runner environment",
       "quillbeam",
       {{"runner_environment", ""}},
       "error verifying claims: claims: runner environment is empty"},
      {"no workflow ref",
       "quillbeam",
       {{"job_workflow_ref", nullptr}},
       "error verifying claims: claims: job workflow ref is empty"},
  };
  for (const auto& c : cases) {
    json claims = {{"job_workflow_ref", "o/r/w.yml@refs/heads/main"},
                   {"runner_environment", "self-hosted"},
                   {"aud", c.token_audience}};
    // A case written with {} holds a JSON null, and update() throws on anything but an object.
    if (c.claims.is_object()) claims.update(c.claims);
    // Null in the table means "leave this claim out". For "no workflow ref", update() puts null
    // over the default ref and this line erases it, so the minted token lacks the claim, and the
    // client must report that as empty.
    if (claims["job_workflow_ref"].is_null()) claims.erase("job_workflow_ref");
    std::string raw = issuer_->Mint(claims);
    issuer_->server().Handle("/fixed", [raw](const fakeoidc::Request&) {
      return fakeoidc::Response{.body = json{{"value", raw}}.dump()};
    });
    // Repeated WithActor options add up: the expected message lists both addresses in this order,
    // and the case with the owner's address passes through the second one.
    auto client = Client(Env("/fixed"), {WithActor("https://github.com/actor"), WithActor(owner),
                                         WithAudience({"quillbeam"})});
    ASSERT_TRUE(client);
    auto token = (*client)->Token(OidcSoon());
    if (c.error.empty()) {
      EXPECT_TRUE(token) << c.name << ": " << token.error().Message();
    } else {
      ASSERT_FALSE(token) << c.name;
      EXPECT_EQ(token.error().Message(), c.error) << c.name;
    }
  }
}

TEST_F(GitHubTokenTest, ServiceFailures) {
  // Signed with the issuer's own RSA key and carrying the right audience, so the foreign "iss" is
  // what has to get it refused.
  std::string foreign = fakeoidc::SignToken(
      {{"alg", "RS256"}, {"kid", "rsa-1"}},
      {{"iss", "https://elsewhere.example"}, {"aud", "quillbeam"}, {"exp", 4102444800}},
      &issuer_->rsa());
  // Issuer and audience are right here; the algorithm "none", with no key, is the reason for
  // refusal.
  std::string none = fakeoidc::SignToken(
      {{"alg", "none"}}, {{"iss", issuer_->url()}, {"aud", "quillbeam"}, {"exp", 4102444800}},
      nullptr);
  struct Case {
    const char* name;
    // The oversized body is 10 << 20 = 10485760 bytes against a limit of 1048576, and it must fail
    // as a request error, before any JSON parsing.
    fakeoidc::Response answer;
    std::string error_prefix;
    const base::Error* stage;
  } cases[] = {
      {"403",
       {.status = 403, .body = "no id-token permission"},
       "error retrieving request token: http request: response: 403 Forbidden: no id-token "
       "permission",
       &ErrStageHTTPRequest()},
      {"not json",
       {.body = "<html>"},
       "error decoding payload: token: parsing JSON: ",
       &ErrStageToken()},
      {"10 MB answer",
       {.body = std::string(10 << 20, 'x')},
       "error retrieving request token: http request: response body exceeds 1048576 bytes",
       &ErrStageHTTPRequest()},
      {"value not a text",
       {.body = R"({"value": 5})"},
       "error decoding payload: token: parsing JSON",
       &ErrStageToken()},
      {"foreign issuer",
       {.body = json{{"value", foreign}}.dump()},
       "error verifying token: verify: could not verify token: token issued by a different "
       "provider",
       &ErrStageVerify()},
      {"unsigned",
       {.body = json{{"value", none}}.dump()},
       "error verifying token: verify: could not verify token: unsupported signing algorithm "
       "\"none\"",
       &ErrStageVerify()},
  };
  for (const auto& c : cases) {
    issuer_->server().Handle("/fixed", [a = c.answer](const fakeoidc::Request&) { return a; });
    // A fresh recorder for each case ties a leaked line to the case named in the failure.
    OidcRecorder rec;
    auto client = Client(Env("/fixed"), {WithAudience({"quillbeam"})}, rec.logger());
    ASSERT_TRUE(client);
    auto token = (*client)->Token(OidcSoon());
    ASSERT_FALSE(token) << c.name;
    EXPECT_TRUE(token.error().Message().starts_with(c.error_prefix))
        << c.name << ": " << token.error().Message();
    EXPECT_TRUE(base::Is(token.error(), *c.stage)) << c.name;
    EXPECT_EQ(token.error().Message().find(kOidcRequestToken), std::string::npos);
    EXPECT_FALSE(rec.Mentions(kOidcRequestToken)) << c.name;
  }
}

// A token service (or a proxy before it) that quotes the request in its
// refusal: the request token never reaches a log line, at any level.
TEST_F(GitHubTokenTest, AnAnswerQuotingTheRequestTokenIsLoggedWithoutIt) {
  // Sends the received Authorization header back in the body, which puts the request token into
  // the client's error text.
  issuer_->server().Handle("/echo", [](const fakeoidc::Request& r) {
    return fakeoidc::Response{.status = 400,
                              .body = "rejected: Authorization: " + r.Header("authorization")};
  });
  OidcRecorder rec;
  base::Logger log = rec.logger();
  auto client = Client(Env("/echo"), {WithAudience({"quillbeam"})}, log);
  ASSERT_TRUE(client);
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto token = (*client)->Token(OidcSoon());
    ASSERT_FALSE(token);
    // The peer's words are in the error as it stands, as they were said ...
    ASSERT_NE(token.error().Message().find("rejected: Authorization: bearer "), std::string::npos)
        << token.error().Message();
    // ... and leave the process scrubbed, the way every log line does.
    log.Debug("token request failed", {{"error", token.error()}});
    // The same error is logged twice, as a field and as the message itself, since both ways must
    // be scrubbed.
    log.Error(token.error().Message());
  }
  // Without this check, an empty log would satisfy the next one.
  ASSERT_FALSE(rec.lines.empty());
  EXPECT_FALSE(rec.Mentions(kOidcRequestToken));
  // Only the token may be replaced; the words around it must remain readable.
  EXPECT_TRUE(rec.Mentions("Authorization: bearer [REDACTED]"));
}

TEST_F(GitHubTokenTest, PastDeadlineFailsWithoutWaiting) {
  auto client = Client(Env(), {WithAudience({"quillbeam"})});
  ASSERT_TRUE(client);
  auto token = (*client)->Token(std::chrono::system_clock::now() - std::chrono::seconds(5));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().Message(),
            "error retrieving request token: http request: context deadline exceeded");
  // A zero count shows that the expired deadline stopped the call before a token was requested.
  EXPECT_EQ(issuer_->token_requests(), 0);
}

// Inherits the issuer and its setup. This Client() hides the base class's function of the same
// name, and because New verifies at once, a bad token already fails here.
class GitlabTokenTest : public GitHubTokenTest {
 protected:
  base::Result<std::unique_ptr<GitlabOIDCClient>> Client(std::map<std::string, std::string> env,
                                                         const std::string& raw) {
    return GitlabOIDCClient::New(OidcSoon(), raw, {}, MapEnv(std::move(env)));
  }
};

TEST_F(GitlabTokenTest, LoadingRules) {
  // Two audiences are fine for GitLab as long as "quillbeam" is among them, whereas the GitHub
  // client refuses this same list.
  json claims = {{"aud", {"quillbeam", "x"}},
                 {"ci_config_ref_uri", "gitlab.example/g/p//.gitlab-ci.yml@refs/heads/main"},
                 {"runner_environment", "gitlab-hosted"}};
  std::string good = issuer_->Mint(claims);
  std::string ec = issuer_->Mint(claims, fakeoidc::KeyKind::kEC);
  std::string wrong_aud = issuer_->Mint({{"aud", "other"}});
  // A claim of the wrong type does not fail the load; the runner environment just reads as empty.
  std::string numeric_env = issuer_->Mint({{"aud", "quillbeam"}, {"runner_environment", 5}});
  std::string server = issuer_->url();
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    // A refused raw credential adds "invalid authentication token provided" to the message. With
    // wrong_aud in GITLAB_OIDC that part is absent, which shows which source was used.
    std::string raw;
    std::string error;  // empty: accepted
    std::string runner_environment;
  } cases[] = {
      {"from GITLAB_OIDC",
       {{"CI_SERVER_URL", server}, {"GITLAB_OIDC", good}},
       "",
       "",
       "gitlab-hosted"},
      {"ec key", {{"CI_SERVER_URL", server}, {"GITLAB_OIDC", ec}}, "", "", "gitlab-hosted"},
      {"from the raw credential", {{"CI_SERVER_URL", server}}, good, "", "gitlab-hosted"},
      {"GITLAB_OIDC wins and does not fall back",
       {{"CI_SERVER_URL", server}, {"GITLAB_OIDC", wrong_aud}},
       good,
       "failed to load token: invalid audience: expected \"quillbeam\"",
       ""},
      {"raw credential refused",
       {{"CI_SERVER_URL", server}},
       wrong_aud,
       "failed to load token: invalid authentication token provided, invalid audience: expected "
       "\"quillbeam\"",
       ""},
      {"no token",
       {{"CI_SERVER_URL", server}},
       "",
       "failed to load token: no token provided, neither explicitly nor as an environment "
       "variable GITLAB_OIDC",
       ""},
      {"no server", {{"GITLAB_OIDC", good}}, "", "CI_SERVER_URL environment variable not set", ""},
      {"runner environment not a text",
       {{"CI_SERVER_URL", server}, {"GITLAB_OIDC", numeric_env}},
       "",
       "",
       ""},
      {"api token as raw credential",
       {{"CI_SERVER_URL", server}},
       "qb-api-token",
       "failed to load token: invalid authentication token provided, token verification failed: "
       "malformed token",
       ""},
      {"plain http to another host",
       {{"CI_SERVER_URL", "http://gitlab.example"}, {"GITLAB_OIDC", good}},
       "",
       "failed to load token: failed to connect to OIDC provider: fetching discovery document: "
       "refusing plain http to gitlab.example: https is required",
       ""},
  };
  for (const auto& c : cases) {
    auto client = Client(c.env, c.raw);
    if (c.error.empty()) {
      ASSERT_TRUE(client) << c.name << ": " << client.error().Message();
      EXPECT_EQ((*client)->token().runner_environment, c.runner_environment) << c.name;
      EXPECT_FALSE((*client)->token().raw_token.empty());
    } else {
      ASSERT_FALSE(client) << c.name;
      EXPECT_TRUE(client.error().Message().starts_with(c.error))
          << c.name << ": " << client.error().Message();
    }
  }
}

}  // namespace
}  // namespace qb::crafter::runners
