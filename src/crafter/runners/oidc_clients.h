// The identity tokens of GitHub Actions and GitLab CI jobs: requested (GitHub)
// or taken from the job (GitLab), verified against the platform's issuer,
// and read for the claims the runners record.
//
//   auto gh = TRY(GitHubOIDCClient::New(logger, env, issuer,
//                                       {WithActor(actor), WithAudience({"quillbeam"})}));
//   GitHubToken t = TRY(gh->Token(deadline));   // cached after the first success
//   auto gl = TRY(GitlabOIDCClient::New(deadline, raw_credential, logger, env));
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "crafter/runners/env_lookup.h"
#include "crafter/runners/runner.h"
#include "oidc/provider.h"

namespace qb::crafter::runners {

// The stages of a GitHub token failure; each failure's text starts with
// its stage and keeps it reachable with base::Is.
const base::Error& ErrStageURL();
const base::Error& ErrStageHTTPRequest();
const base::Error& ErrStageToken();
const base::Error& ErrStageVerify();
const base::Error& ErrStageClaims();

struct GitHubToken {
  std::string job_workflow_ref;
  std::string runner_environment;
  std::string raw_token;
};

class GitHubOIDCClient;
using GitHubOIDCOption = std::function<void(GitHubOIDCClient&)>;
GitHubOIDCOption WithAudience(std::vector<std::string> audience);
GitHubOIDCOption WithActor(std::string actor);

class GitHubOIDCClient {
 public:
  // Reads ACTIONS_ID_TOKEN_REQUEST_URL and ACTIONS_ID_TOKEN_REQUEST_TOKEN;
  // `issuer` is the Actions token issuer the token is verified against.
  static base::Result<std::unique_ptr<GitHubOIDCClient>> New(
      const base::Logger& logger, const EnvLookup& env, std::string issuer,
      const std::vector<GitHubOIDCOption>& options = {});

  // The verified token; requested on the first call, cached after success.
  base::Result<GitHubToken> Token(Deadline deadline);

  using VerifierFunc = std::function<base::Result<oidc::Provider>(Deadline)>;

 private:
  friend GitHubOIDCOption WithAudience(std::vector<std::string>);
  friend GitHubOIDCOption WithActor(std::string);
  GitHubOIDCClient() = default;
  base::Result<std::string> Request(const std::vector<std::string>& audience, Deadline deadline);

  base::Logger logger_;
  std::string request_url_;
  VerifierFunc verifier_func_;
  std::string bearer_token_;
  std::vector<std::string> actor_;
  std::vector<std::string> audience_;
  std::optional<GitHubToken> token_;
};

struct GitlabToken {
  oidc::IDToken id_token;  // the standard fields as verified
  std::string config_ref_uri;
  std::string runner_environment;
  std::string raw_token;
};

class GitlabOIDCClient {
 public:
  // Reads CI_SERVER_URL and GITLAB_OIDC (else `raw_token`, never both) and
  // verifies the token against the GitLab instance.
  static base::Result<std::unique_ptr<GitlabOIDCClient>> New(Deadline deadline,
                                                             const std::string& raw_token,
                                                             const base::Logger& logger,
                                                             const EnvLookup& env);
  const GitlabToken& token() const { return token_; }

 private:
  GitlabToken token_;
};

// "[\"a\" \"b\"]", the quoted form of a list in messages.
std::string QuoteList(const std::vector<std::string>& values);

}  // namespace qb::crafter::runners
