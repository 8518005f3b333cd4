// The head commit of the git repository that holds a folder: hash, author,
// date, message, signature and the remotes with credentials removed. A
// folder outside any repository, or a repository without a commit, has no
// head, which is not a failure.
//
//   auto commit = TRY(GitRepoHead(dir, logger));          // std::nullopt: no head
//   auto head = TRY(HeadForNewState(dir, runner, logger)); // plus PR head and platform verdict
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attestation/v1/crafting_state.pb.h"
#include "base/error.h"
#include "base/log.h"
#include "crafter/runners/env_lookup.h"
#include "crafter/runners/runner.h"

namespace qb::crafter {

struct CommitRemote {
  std::string name;
  std::string url;  // credentials removed
};

struct HeadCommit {
  std::string hash;                            // lower-case hex
  std::chrono::system_clock::time_point date;  // the author's time
  std::string author_email;
  std::string author_name;
  std::string message;  // the whole message as stored
  std::vector<CommitRemote> remotes;
  std::string signature;  // the signature block as stored, empty when unsigned
  std::optional<::attestation::v1::Commit::CommitVerification> platform_verification;
};

// Reads the head of the repository that contains `folder` (searching the
// parents); nothing when there is no repository, its format is not one we
// read, or it has no commit.
base::Result<std::optional<HeadCommit>> ReadGitHead(const std::filesystem::path& folder,
                                                    const base::Logger& logger = {});

// Drops the user name and password of a URL and the user of the short
// scp-like form ("org@host:path" becomes "host:path"), where "git@host:path"
// stays as it is; anything else that does not parse as a URL fails with
// "parsing remote url: ...".
base::Result<std::string> SanitizeRemoteURL(std::string_view url);

// The crafting state's record of a head.
::attestation::v1::Commit ToCommitRecord(const HeadCommit& head);

// The head of `folder` as the crafting state records it, without any
// CI-specific correction.
base::Result<std::optional<::attestation::v1::Commit>> GitRepoHead(
    const std::filesystem::path& folder, const base::Logger& logger = {});

// On a GitHub pull-request run (event "pull_request" only), the head commit
// of the pull request from the event file; empty otherwise or on any
// failure.
std::string ResolveGitHubPRHeadSHA(const runners::EnvLookup& env);

// Replaces the head's hash with `sha` and, when that commit is in the local
// repository, its author, date, message and signature. Never fails; the
// remotes and the platform verdict stay.
void OverrideHeadWithPRCommit(HeadCommit& head, const std::filesystem::path& folder,
                              std::string_view sha, const base::Logger& logger = {});

// The head recorded in a new crafting state: the head of `folder`, moved to
// the pull request's own head on GitHub pull-request runs, with the
// runner's verdict on its signature (asked with a 10-second deadline).
base::Result<std::optional<::attestation::v1::Commit>> HeadForNewState(
    const std::filesystem::path& folder, const runners::SupportedRunner& runner,
    const base::Logger& logger = {}, const runners::EnvLookup& env = runners::ProcessEnv());

}  // namespace qb::crafter
