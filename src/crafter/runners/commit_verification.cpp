#include "crafter/runners/commit_verification.h"

#include <fmt/format.h>

#include <chrono>

#include "crafter/runners/addresses.h"
#include "crafter/runners/url.h"
#include "oidc/http.h"
#include "oidc/json_limits.h"

namespace qb::crafter::runners {
namespace {

using nlohmann::json;

constexpr auto kRequestTimeout = std::chrono::seconds(10);
// Commit answers list the changed files and can be large.
constexpr size_t kMaxAnswer = 16 << 20;
constexpr size_t kMaxErrorAnswer = 65536;
constexpr const char* kGitlabTokenHint =
    " (set GITLAB_TOKEN to a token with the read_api scope to verify commits of private and "
    "internal projects)";

void Debug(const base::Logger* logger, std::string_view msg, const base::LogFields& f = {}) {
  if (logger) logger->Debug(msg, f);
}

CommitVerification Outcome(std::string platform, VerificationStatus status, std::string reason) {
  return CommitVerification{.attempted = true,
                            .status = status,
                            .reason = std::move(reason),
                            .platform = std::move(platform)};
}

std::string Text(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string DetectSignatureType(std::string_view sig) {
  if (sig.empty()) return "";
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = sig.find_first_not_of(kSpace);
  sig = b == std::string_view::npos ? std::string_view() : sig.substr(b);
  static constexpr std::pair<std::string_view, std::string_view> kHeaders[] = {
      {"-----BEGIN PGP SIGNATURE-----", "PGP"},
      {"-----BEGIN SSH SIGNATURE-----", "SSH"},
      {"-----BEGIN SIGNED MESSAGE-----", "X509"},
      {"-----BEGIN PGP MESSAGE-----", "PGP"},
  };
  for (const auto& [header, kind] : kHeaders) {
    if (sig.starts_with(header)) return std::string(kind);
  }
  return "UNKNOWN";
}

std::pair<std::string, std::string> GitLabCredentialsFromEnv(const EnvLookup& env) {
  return {env("GITLAB_TOKEN"), env("CI_JOB_TOKEN")};
}

CommitVerification VerifyGitHubCommit(Deadline deadline, const std::string& api_base,
                                      const std::string& owner, const std::string& repo,
                                      const std::string& commit, const base::Logger* logger,
                                      const std::string& token) {
  const std::string kPlatform = "github";
  std::string url = api_base + "/repos/" + owner + "/" + repo + "/commits/" + commit;
  oidc::HttpOptions http{.deadline = deadline,
                         .timeout = kRequestTimeout,
                         .max_body = kMaxAnswer,
                         .https_only = false};
  http.headers = {{"Accept", "application/vnd.github+json"},
                  {"X-GitHub-Api-Version", "2022-11-28"}};
  if (!token.empty()) http.headers.push_back({"Authorization", "Bearer " + token});
  if (auto u = Url::Parse(url); !u || u->host.empty()) {
    std::string why = u ? "no host" : u.error().Message();
    Debug(logger, "failed to create GitHub API request", {{"error", why}});
    return Outcome(kPlatform, VerificationStatus::kUnavailable, "Failed to create request: " + why);
  }
  auto res = oidc::HttpGet(url, http);
  if (!res) {
    Debug(logger, "failed to fetch commit from GitHub",
          {{"error", res.error().Message()}, {"commit", commit}});
    return Outcome(kPlatform, VerificationStatus::kUnavailable,
                   "GitHub API error: " + res.error().Message());
  }
  if (res->status != 200) {
    Debug(logger, "GitHub API returned non-OK status",
          {{"status", res->status}, {"commit", commit}});
    std::string reason = fmt::format("GitHub API error: HTTP {}", res->status);
    if (res->status == 401 || res->status == 403) reason = "GitHub API authentication failed";
    if (res->status == 404) reason = "Commit not found";
    return Outcome(kPlatform, VerificationStatus::kUnavailable, reason);
  }
  auto doc = oidc::ParseJSONBounded(res->body);
  if (doc && !doc->is_object()) doc = base::Fail("answer is not a JSON object");
  if (doc && doc->contains("commit") && !(*doc)["commit"].is_object() &&
      !(*doc)["commit"].is_null()) {
    doc = base::Fail("\"commit\" is not an object");
  }
  if (!doc) {
    Debug(logger, "failed to decode GitHub API response", {{"error", doc.error().Message()}});
    return Outcome(kPlatform, VerificationStatus::kUnavailable,
                   "Failed to parse response: " + doc.error().Message());
  }
  const json* verification = nullptr;
  if (auto c = doc->find("commit"); c != doc->end() && c->is_object()) {
    if (auto v = c->find("verification"); v != c->end() && v->is_object()) verification = &*v;
  }
  if (!verification) {
    return Outcome(kPlatform, VerificationStatus::kNotApplicable,
                   "No signature verification data available");
  }
  auto verified_it = verification->find("verified");
  bool verified =
      verified_it != verification->end() && verified_it->is_boolean() && verified_it->get<bool>();
  CommitVerification out =
      Outcome(kPlatform, verified ? VerificationStatus::kVerified : VerificationStatus::kUnverified,
              Text(*verification, "reason"));
  out.signature_algorithm = DetectSignatureType(Text(*verification, "signature"));
  Debug(logger, "GitHub commit verification completed",
        {{"status", static_cast<int>(out.status)},
         {"reason", out.reason},
         {"verified", verified},
         {"signature_type", out.signature_algorithm}});
  return out;
}

CommitVerification VerifyGitLabCommit(Deadline deadline, const std::string& server,
                                      const std::string& project_path, const std::string& commit,
                                      const base::Logger* logger, const std::string& gitlab_token,
                                      const std::string& job_token) {
  const std::string kPlatform = "gitlab";
  std::string url = server + "/api/v4/projects/" + PathEscape(project_path) +
                    "/repository/commits/" + commit + "/signature";
  oidc::HttpOptions http{.deadline = deadline,
                         .timeout = kRequestTimeout,
                         .max_body = kMaxAnswer,
                         .https_only = false};
  if (!gitlab_token.empty()) {
    http.headers.push_back({"PRIVATE-TOKEN", gitlab_token});
  } else if (!job_token.empty()) {
    http.headers.push_back({"JOB-TOKEN", job_token});
  }
  if (auto u = Url::Parse(url); !u || u->host.empty()) {
    std::string why = u ? "no host" : u.error().Message();
    Debug(logger, "failed to create GitLab API request", {{"error", why}});
    return Outcome(kPlatform, VerificationStatus::kUnavailable, "Failed to create request: " + why);
  }
  auto res = oidc::HttpGet(url, http);
  if (!res) {
    Debug(logger, "failed to fetch commit from GitLab",
          {{"error", res.error().Message()}, {"commit", commit}});
    return Outcome(kPlatform, VerificationStatus::kUnavailable,
                   "GitLab API error: " + res.error().Message());
  }
  if (res->status != 200) {
    Debug(logger, "GitLab API returned non-OK status",
          {{"status", res->status}, {"commit", commit}});
    if (res->status == 404) {
      std::string message;
      auto err = oidc::ParseJSONBounded(std::string_view(res->body).substr(0, kMaxErrorAnswer));
      if (err && err->is_object()) message = Text(*err, "message");
      if (message.find("Signature Not Found") != std::string::npos) {
        return Outcome(kPlatform, VerificationStatus::kNotApplicable, "Commit is not signed");
      }
      std::string reason = "GitLab API error: " + (message.empty() ? "HTTP 404" : message);
      if (gitlab_token.empty()) reason += kGitlabTokenHint;
      return Outcome(kPlatform, VerificationStatus::kUnavailable, reason);
    }
    if (res->status == 401 || res->status == 403) {
      return Outcome(kPlatform, VerificationStatus::kUnavailable,
                     "GitLab API authentication failed");
    }
    return Outcome(kPlatform, VerificationStatus::kUnavailable,
                   fmt::format("GitLab API error: HTTP {}", res->status));
  }
  auto doc = oidc::ParseJSONBounded(res->body);
  if (doc && !doc->is_object()) doc = base::Fail("answer is not a JSON object");
  if (!doc) {
    Debug(logger, "failed to decode GitLab API response", {{"error", doc.error().Message()}});
    return Outcome(kPlatform, VerificationStatus::kUnavailable,
                   "Failed to parse response: " + doc.error().Message());
  }
  std::string status = Text(*doc, "verification_status");
  long long key_id = 0;
  if (auto k = doc->find("gpg_key_id"); k != doc->end() && k->is_number_integer()) {
    key_id = k->get<long long>();
  }
  CommitVerification out;
  if (status == "verified") {
    out = Outcome(kPlatform, VerificationStatus::kVerified, "Commit signed and verified");
  } else if (status == "verified_system") {
    out = Outcome(kPlatform, VerificationStatus::kVerified, "Commit signed by GitLab and verified");
  } else {
    out = Outcome(kPlatform, VerificationStatus::kUnverified, "Signature not verified: " + status);
  }
  out.signature_algorithm = Text(*doc, "signature_type");
  if (key_id != 0) {
    out.key_id = std::to_string(key_id);
  } else if (out.status == VerificationStatus::kVerified) {
    out.key_id = Text(*doc, "gpg_key_primary_keyid");
  }
  Debug(logger, "GitLab commit verification completed",
        {{"status", static_cast<int>(out.status)},
         {"reason", out.reason},
         {"verification_status", status}});
  return out;
}

std::optional<CommitVerification> GitHubCommitProcedure(const EnvLookup& env,
                                                        const base::Logger& logger,
                                                        const std::string& api_base,
                                                        Deadline deadline,
                                                        std::string_view commit) {
  std::string repository = env("GITHUB_REPOSITORY");
  if (repository.empty()) {
    logger.Debug("GITHUB_REPOSITORY not set, cannot verify commit");
    return std::nullopt;
  }
  size_t slash = repository.find('/');
  if (slash == std::string::npos || repository.find('/', slash + 1) != std::string::npos) {
    logger.Debug("invalid GITHUB_REPOSITORY format", {{"repo", repository}});
    return std::nullopt;
  }
  std::string token = env("GITHUB_TOKEN");
  if (token.empty()) {
    logger.Debug("GITHUB_TOKEN not set, API calls may be rate limited");
  } else if (std::string server = env("GITHUB_SERVER_URL");
             !server.empty() && server != kGitHubWebURL) {
    // The token was issued by that server; the public API must not see it.
    logger.Debug("GITHUB_TOKEN belongs to another GitHub server, asking the public API without it",
                 {{"server", server}});
    token.clear();
  }
  return VerifyGitHubCommit(deadline, api_base, repository.substr(0, slash),
                            repository.substr(slash + 1), std::string(commit), &logger, token);
}

std::optional<CommitVerification> GitLabCommitProcedure(const EnvLookup& env,
                                                        const base::Logger& logger,
                                                        Deadline deadline,
                                                        std::string_view commit) {
  std::string server = env("CI_SERVER_URL");
  std::string project = env("CI_PROJECT_PATH");
  if (server.empty() || project.empty()) {
    logger.Debug("CI_SERVER_URL or CI_PROJECT_PATH not set, cannot verify commit");
    return std::nullopt;
  }
  auto [gitlab_token, job_token] = GitLabCredentialsFromEnv(env);
  if (gitlab_token.empty()) {
    logger.Debug("GITLAB_TOKEN not set, only commits of public projects can be verified");
  }
  return VerifyGitLabCommit(deadline, server, project, std::string(commit), &logger, gitlab_token,
                            job_token);
}

}  // namespace qb::crafter::runners
