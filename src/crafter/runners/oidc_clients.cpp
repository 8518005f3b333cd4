/*
 * Obtains and verifies the identity tokens of GitHub Actions and GitLab CI jobs. The GitHub client
 * is only configured by New; its Token method requests a token over HTTP, verifies it through the
 * issuer's provider, checks audience and claims, and then caches it. The GitLab client does its
 * work inside New, because its token already exists in the environment or is passed in. Both
 * switch off the provider's client-id check and judge the audience here instead, by different
 * rules. Errors from the GitHub steps carry a stage error as their cause, which tells callers how
 * far the exchange got.
 */
#include "crafter/runners/oidc_clients.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/gotext.h"
#include "crafter/runners/url.h"
#include "oidc/json_limits.h"

namespace qb::crafter::runners {
namespace {

constexpr const char* kRequestURLVar = "ACTIONS_ID_TOKEN_REQUEST_URL";
constexpr const char* kRequestTokenVar = "ACTIONS_ID_TOKEN_REQUEST_TOKEN";
constexpr const char* kGitlabTokenVar = "GITLAB_OIDC";
// Added to errors about the request variables, because GitHub sets those only for jobs that have
// this permission.
constexpr const char* kScopeHint = "; does your workflow have `id-token: write` scope?";
constexpr const char* kGitlabAudience = "quillbeam";

// "%w: <rest>" with the stage as the reachable cause.
base::Error StageError(const base::Error& stage, const std::string& rest) {
  return base::Error::WithCause(fmt::format("{}: {}", stage.Message(), rest), stage);
}

int HexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  // Valid digits give 0 to 15, so a negative result marks a character that is not hexadecimal;
  // callers test for it before combining two digits.
  return -1;
}

// Decodes form-style query text without ever failing: "a%20b+c" becomes "a b c", while an
// incomplete or invalid escape such as "%4" or "%zz" is kept as it stands.
std::string QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() + 0 && HexValue(s[i + 1]) >= 0 &&
               HexValue(s[i + 2]) >= 0) {
      // For "%2F" this is 2 * 16 + 15 = 47, the code of '/'.
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      // Skips the two digits; the loop's own increment passes the percent sign.
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The query with one "audience" per value added, encoded again with the
// keys in sorted order (values of one key keep their order).
std::string AddAudience(std::string_view raw_query, const std::vector<std::string>& audience) {
  // The map's ordering is what sorts the keys in the result, and the vector keeps repeated keys in
  // their order of arrival.
  std::map<std::string, std::vector<std::string>> values;
  size_t i = 0;
  while (i < raw_query.size()) {
    size_t amp = raw_query.find('&', i);
    if (amp == std::string_view::npos) amp = raw_query.size();
    std::string_view pair = raw_query.substr(i, amp - i);
    // After the last pair `amp` equals the size, so `i` moves past the end and the loop stops.
    i = amp + 1;
    // Drops the gap in text such as "a=1&&b=2", which would otherwise add an empty key.
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key = QueryUnescape(pair.substr(0, eq));
    // A key without '=' gets an empty value, so "flag" is written back as "flag=".
    std::string value = eq == std::string_view::npos ? "" : QueryUnescape(pair.substr(eq + 1));
    values[key].push_back(value);
  }
  // Values already in the address are kept and the new ones follow them. The query "v=2" with
  // audience "x" comes out as "audience=x&v=2".
  for (const auto& a : audience) values["audience"].push_back(a);
  std::string out;
  for (const auto& [key, list] : values) {
    for (const auto& v : list) {
      if (!out.empty()) out += '&';
      out += QueryEscape(key) + "=" + QueryEscape(v);
    }
  }
  return out;
}

std::string ClaimText(const nlohmann::json& claims, const char* key) {
  auto it = claims.find(key);
  // A missing claim and one that is not text both read as empty. The caller decides what that
  // means: the GitHub path refuses the token, the GitLab path accepts it.
  return it != claims.end() && it->is_string() ? it->get<std::string>() : std::string();
}

base::Result<oidc::Provider> Discover(const std::string& issuer, Deadline deadline) {
  return oidc::Provider::Discover(issuer, {.deadline = deadline});
}

}  // namespace

// Each stage function returns the same object on every call, created on first use, so it does not
// depend on the initialisation order of other statics.
const base::Error& ErrStageURL() {
  static const base::Error e = base::Error::New("url");
  return e;
}
const base::Error& ErrStageHTTPRequest() {
  static const base::Error e = base::Error::New("http request");
  return e;
}
const base::Error& ErrStageToken() {
  static const base::Error e = base::Error::New("token");
  return e;
}
const base::Error& ErrStageVerify() {
  static const base::Error e = base::Error::New("verify");
  return e;
}
const base::Error& ErrStageClaims() {
  static const base::Error e = base::Error::New("claims");
  return e;
}

// Quoting keeps entries apart when they contain spaces: the values a and b c give ["a" "b c"], and
// an empty list gives [].
std::string QuoteList(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ' ';
    out += base::Quote(values[i]);
  }
  return out + "]";
}

GitHubOIDCOption WithAudience(std::vector<std::string> audience) {
  // Replaces any audience set before it, so the last WithAudience wins. The captured list is
  // copied, so one option can be applied to several clients.
  return [audience = std::move(audience)](GitHubOIDCClient& c) { c.audience_ = audience; };
}

GitHubOIDCOption WithActor(std::string actor) {
  // Appends, so several actors can be given and any of them may match.
  return [actor = std::move(actor)](GitHubOIDCClient& c) { c.actor_.push_back(actor); };
}

base::Result<std::unique_ptr<GitHubOIDCClient>> GitHubOIDCClient::New(
    const base::Logger& logger, const EnvLookup& env, std::string issuer,
    const std::vector<GitHubOIDCOption>& options) {
  // Both request variables are checked before a client exists, and nothing is sent from here; a
  // job without the permission fails at this point, at no network cost.
  std::string raw_url = env(kRequestURLVar);
  if (raw_url.empty()) {
    logger.Debug(fmt::format("url: {} environment variable not set", kRequestURLVar));
    return base::Fail(StageError(ErrStageURL(), fmt::format("{} environment variable not set{}",
                                                            kRequestURLVar, kScopeHint)));
  }
  auto parsed = Url::Parse(raw_url);
  // Successful parsing is not enough. Text with neither a leading slash nor a scheme, such as
  // "token/path", is refused, and so is a scheme followed by an opaque part.
  bool request_target =
      parsed && (raw_url.starts_with('/') || (!parsed->scheme.empty() && parsed->opaque.empty()));
  if (!request_target) {
    std::string why = parsed ? "not an absolute URL or path" : parsed.error().Message();
    logger.Debug(fmt::format("invalid request URL: {}", base::Quote(raw_url)), {{"error", why}});
    return base::Fail(StageError(
        ErrStageURL(),
        fmt::format("invalid request URL {}: {}{}", base::Quote(raw_url), why, kScopeHint)));
  }
  std::string bearer = env(kRequestTokenVar);
  if (bearer.empty()) {
    logger.Debug(fmt::format("token: {} environment variable not set", kRequestTokenVar));
    return base::Fail(StageError(ErrStageToken(), fmt::format("{} environment variable not set{}",
                                                              kRequestTokenVar, kScopeHint)));
  }
  auto client = std::unique_ptr<GitHubOIDCClient>(new GitHubOIDCClient());
  client->logger_ = logger;
  client->request_url_ = raw_url;
  client->bearer_token_ = std::move(bearer);
  // Provider discovery is deferred: the closure keeps the issuer, and Token calls it only after a
  // raw token has been received.
  client->verifier_func_ = [issuer = std::move(issuer)](Deadline d) { return Discover(issuer, d); };
  // Applied last, so an option sees a client with its defaults in place and nothing here
  // overwrites what it sets.
  for (const auto& opt : options) opt(*client);
  return client;
}

base::Result<std::string> GitHubOIDCClient::Request(const std::vector<std::string>& audience,
                                                    Deadline deadline) {
  // Parsed afresh from the stored address on each call, so audiences added for one request do not
  // pile up in the next.
  auto u = Url::Parse(request_url_);
  if (!u) {
    return base::Fail(
        StageError(ErrStageHTTPRequest(), "creating request: " + u.error().Message()));
  }
  u->raw_query = AddAudience(u->raw_query, audience);
  u->force_query = false;
  oidc::HttpOptions http{.deadline = deadline};
  // The request token travels only over https (plain http to a loopback
  // host aside) and never follows a redirect.
  http.headers.push_back({"Authorization", "bearer " + bearer_token_});
  auto res = oidc::HttpGet(u->String(), http);
  if (!res) return base::Fail(StageError(ErrStageHTTPRequest(), res.error().Message()));
  // Only the 2xx range counts as success. Other answers put the status line and the body into the
  // error.
  if (res->status < 200 || res->status > 299) {
    return base::Fail(StageError(ErrStageHTTPRequest(),
                                 fmt::format("response: {}: {}", res->status_line, res->body)));
  }
  return std::move(res->body);
}

base::Result<GitHubToken> GitHubOIDCClient::Token(Deadline deadline) {
  // The cache is filled only after each check below has passed, so a failed attempt leaves it
  // empty and the next call starts again from the request.
  if (token_) return *token_;
  // Without a configured audience the token is requested for "nobody", and the comparison further
  // down then expects exactly that.
  std::vector<std::string> audience =
      audience_.empty() ? std::vector<std::string>{"nobody"} : audience_;
  logger_.Debug(fmt::format("requesting token with audience: {}", base::FormatList(audience)));
  auto body = Request(audience, deadline);
  if (!body) return base::Fail(base::Wrap("error retrieving request token", body.error()));

  logger_.Debug("decoding token request payload");
  auto payload = oidc::ParseJSONBounded(*body);
  std::string raw;
  // The order of these tests matters: each one makes the next valid, and the last keeps get from
  // throwing on a value that is not text.
  if (payload && payload->is_object() && payload->contains("value") &&
      (*payload)["value"].is_string()) {
    raw = (*payload)["value"].get<std::string>();
  } else {
    std::string why = payload ? "no text member \"value\"" : payload.error().Message();
    return base::Fail(
        base::Wrap("error decoding payload", StageError(ErrStageToken(), "parsing JSON: " + why)));
  }

  logger_.Debug(fmt::format("verifying token with audience: {} and actor: {}",
                            base::FormatList(audience), base::FormatList(actor_)));
  auto provider = verifier_func_(deadline);
  if (!provider) {
    return base::Fail(base::Wrap(
        "error verifying token",
        StageError(ErrStageVerify(), "creating verifier: " + provider.error().Message())));
  }
  // The client-id check is off because the audience may legitimately be an actor's address; the
  // comparison below takes its place and must stay with it.
  auto verified = provider->Verify(raw, {.skip_client_id_check = true});
  if (!verified) {
    return base::Fail(base::Wrap(
        "error verifying token",
        StageError(ErrStageVerify(), "could not verify token: " + verified.error().Message())));
  }
  // The whole list has to be equal, so a token for "quillbeam" and a second audience does not
  // match.
  bool audience_ok = verified->audience == audience;
  for (size_t i = 0; !audience_ok && i < actor_.size(); ++i) {
    // An actor matches only as the single audience. With actors A and B, a token for {B} is
    // accepted, but one for {A, B} is not.
    audience_ok = verified->audience == std::vector<std::string>{actor_[i]};
  }
  if (!audience_ok) {
    return base::Fail(base::Wrap(
        "error verifying token",
        StageError(
            ErrStageVerify(),
            fmt::format("audience not equal {} != {} and none of the actors {} match "
                        "the audience",
                        QuoteList(audience), QuoteList(verified->audience), QuoteList(actor_)))));
  }

  logger_.Debug("decoding verified token claims");
  GitHubToken token;
  // Claims are read from the verified result, not from the raw text.
  token.job_workflow_ref = ClaimText(verified->claims, "job_workflow_ref");
  token.runner_environment = ClaimText(verified->claims, "runner_environment");
  token.raw_token = raw;

  logger_.Debug("verifying token claims");
  // Both claims are required because the GitHub runner answers its workflow path and environment
  // from them; an empty one would pass unnoticed there.
  if (token.job_workflow_ref.empty()) {
    return base::Fail(base::Wrap("error verifying claims",
                                 StageError(ErrStageClaims(), "job workflow ref is empty")));
  }
  if (token.runner_environment.empty()) {
    return base::Fail(base::Wrap("error verifying claims",
                                 StageError(ErrStageClaims(), "runner environment is empty")));
  }
  // Stored last, so the cache holds only a token that passed every check.
  token_ = token;
  return token;
}

namespace {

base::Result<GitlabToken> ParseGitlabToken(const std::string& server, const std::string& raw,
                                           Deadline deadline) {
  // The server address from the job's environment serves as the issuer to discover.
  auto provider = oidc::Provider::Discover(server, {.deadline = deadline});
  if (!provider)
    return base::Fail(base::Wrap("failed to connect to OIDC provider", provider.error()));
  auto verified = provider->Verify(raw, {.skip_client_id_check = true});
  if (!verified) return base::Fail(base::Wrap("token verification failed", verified.error()));
  const auto& aud = verified->audience;
  // Membership is enough here: a token for "quillbeam" and other audiences passes, unlike on the
  // GitHub path, which compares whole lists.
  if (std::find(aud.begin(), aud.end(), kGitlabAudience) == aud.end()) {
    return base::Failf("invalid audience: expected {}", base::Quote(kGitlabAudience));
  }
  GitlabToken token;
  token.config_ref_uri = ClaimText(verified->claims, "ci_config_ref_uri");
  token.runner_environment = ClaimText(verified->claims, "runner_environment");
  token.raw_token = raw;
  // Moved last, because `aud` and the claims read above still belong to `verified`.
  token.id_token = std::move(*verified);
  return token;
}

}  // namespace

base::Result<std::unique_ptr<GitlabOIDCClient>> GitlabOIDCClient::New(Deadline deadline,
                                                                      const std::string& raw_token,
                                                                      const base::Logger& logger,
                                                                      const EnvLookup& env) {
  std::string server = env("CI_SERVER_URL");
  logger.Debug("retrieved provider URL", {{"providerURL", server}});
  // Checked before any token is looked at, since no token can be verified without its issuer.
  if (server.empty()) return base::Failf("{} environment variable not set", "CI_SERVER_URL");

  // Only a starting value; each branch below assigns the real outcome.
  base::Result<GitlabToken> token = base::Fail("no token");
  // The environment's token takes precedence over the one passed in. If it fails verification,
  // that failure is final and the passed token is not tried.
  if (std::string from_env = env(kGitlabTokenVar); !from_env.empty()) {
    logger.Debug(
        fmt::format("retrieved token content from environment variable {}", kGitlabTokenVar));
    token = ParseGitlabToken(server, from_env, deadline);
  } else if (raw_token.empty()) {
    token = base::Failf("no token provided, neither explicitly nor as an environment variable {}",
                        kGitlabTokenVar);
  } else {
    logger.Debug("no token content in environment variable, trying to parse from raw token");
    token = ParseGitlabToken(server, raw_token, deadline);
    // Only the passed token gets this extra wrapping, so the message shows which of the two
    // sources was rejected.
    if (!token) {
      token = base::Fail(base::Wrapf(token.error(), "invalid authentication token provided, {}"));
    }
  }
  if (!token) return base::Fail(base::Wrap("failed to load token", token.error()));
  logger.Debug("OIDC token loaded successfully");
  auto client = std::make_unique<GitlabOIDCClient>();
  // Reached only after verification, so a client returned from here holds a verified token.
  client->token_ = std::move(*token);
  return client;
}

}  // namespace qb::crafter::runners
