/*
 * Implements detection, identity, commit checks and reporting for GitHub Actions jobs. New makes
 * one attempt at an identity token and stores the outcome; the runner environment, federated token
 * and workflow path are then answered from that stored token alone. Detection, the run address and
 * the report location are read from the environment at the time of each call. Having no token is
 * an ordinary state, in which the token-based answers are unknown or empty.
 */
#include "crafter/runners/github_action.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "crafter/runners/commit_verification.h"

namespace qb::crafter::runners {
namespace {

using Runner = workflowcontract::v1::CraftingSchema::Runner;

}  // namespace

std::unique_ptr<GitHubAction> GitHubAction::New(const RunnerOptions& opts) {
  const std::string& web = opts.addresses.github_web;
  // WithAudience sets the audience to request, while each WithActor adds one more address that is
  // accepted as a token's sole audience. For the actor "octo" that is the web address followed by
  // "/octo".
  auto client = GitHubOIDCClient::New(
      opts.logger, opts.env, opts.addresses.github_actions_issuer,
      {WithActor(web + "/" + opts.env("GITHUB_ACTOR")),
       WithActor(web + "/" + opts.env("GITHUB_REPOSITORY_OWNER")), WithAudience({"quillbeam"})});
  std::optional<GitHubToken> token;
  // Either failure leaves `token` empty and is logged at debug level only, since discovery also
  // builds this runner on machines that are not GitHub's. The client is dereferenced only after
  // the first test has passed.
  if (!client) {
    opts.logger.Debug("failed creating GitHub OIDC client", {{"error", client.error()}});
  } else if (auto t = (*client)->Token(opts.setup_deadline); !t) {
    opts.logger.Debug("failed to get github token", {{"error", t.error()}});
  } else {
    token = std::move(*t);
  }
  return std::make_unique<GitHubAction>(opts.env, opts.addresses, opts.logger, std::move(token));
}

bool GitHubAction::CheckEnv() const {
  for (const char* name : {"CI", "GITHUB_REPOSITORY", "GITHUB_RUN_ID"}) {
    // A variable that is set but empty counts as missing, and values are not compared: CI=1 passes
    // here just as CI=true does.
    if (Get(name).empty()) return false;
  }
  return true;
}

RunnerEnvironment GitHubAction::Environment() const {
  if (!token_) return RunnerEnvironment::kUnknown;
  if (token_->runner_environment == "github-hosted") return RunnerEnvironment::kManaged;
  if (token_->runner_environment == "self-hosted") return RunnerEnvironment::kSelfHosted;
  // A claim value other than the two above is reported as unknown instead of being assigned to
  // either side.
  return RunnerEnvironment::kUnknown;
}

std::string GitHubAction::FederatedToken() const { return token_ ? token_->raw_token : ""; }

RunnerType GitHubAction::ID() const { return Runner::GITHUB_ACTION; }

std::vector<EnvVarDefinition> GitHubAction::ListEnvVars() const {
  return {{"GITHUB_ACTOR", false, true},       {"GITHUB_REF", false, false},
          {"GITHUB_REPOSITORY", false, false}, {"GITHUB_REPOSITORY_OWNER", false, false},
          {"GITHUB_RUN_ID", false, false},     {"GITHUB_SHA", false, false},
          {"RUNNER_NAME", false, false},       {"RUNNER_OS", false, false},
          {"GITHUB_EVENT_NAME", true, false},  {"GITHUB_HEAD_REF", true, false},
          {"GITHUB_BASE_REF", true, false},    {"GITHUB_EVENT_PATH", true, false}};
}

base::Status GitHubAction::Report(std::string_view content, std::string_view url) const {
  std::string path = Get("GITHUB_STEP_SUMMARY");
  if (path.empty()) return base::Fail("GITHUB_STEP_SUMMARY environment variable not set");
  std::string text = "## Quillbeam Attestation Report\n\n```\n";
  text.append(content);
  // The closing fence follows the content directly, so the content has to end with a newline for
  // the fence to start its own line.
  text += "```\n";
  if (!url.empty()) {
    text += "\n[View Attestation Details](";
    text.append(url);
    text += ")\n";
  }
  // Appending keeps what is already in the summary. The mode matters only when this call creates
  // the file.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return base::Fail(
        base::Wrap("failed to open GITHUB_STEP_SUMMARY", base::ErrnoError("open " + path, errno)));
  }
  size_t done = 0;
  // write may accept fewer bytes than asked. If 600 of 1000 are taken, the next round starts at
  // offset 600 with 400 left. An interrupted call is retried without moving `done`.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Captured before close, which may overwrite errno.
      base::Error err = base::ErrnoError("write " + path, errno);
      ::close(fd);
      return base::Fail(base::Wrap("failed to write to GITHUB_STEP_SUMMARY", err));
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return base::Ok();
}

std::string GitHubAction::RunURI() const {
  std::string repo = Get("GITHUB_REPOSITORY");
  std::string run = Get("GITHUB_RUN_ID");
  // Both parts are required, so no partial address is returned. Repository "o/r" and run "7" give
  // the web address followed by "/o/r/actions/runs/7".
  if (repo.empty() || run.empty()) return {};
  return addresses_.github_web + "/" + repo + "/actions/runs/" + run;
}

std::optional<CommitVerification> GitHubAction::VerifyCommitSignature(
    Deadline deadline, std::string_view commit_hash) const {
  // A runner built with an empty lookup passes an empty map instead, so the procedure receives
  // something callable.
  return GitHubCommitProcedure(env() ? env() : MapEnv({}), logger_, addresses_.github_api, deadline,
                               commit_hash);
}

std::string GitHubAction::WorkflowFilePath() const {
  return token_ ? token_->job_workflow_ref : "";
}

}  // namespace qb::crafter::runners
